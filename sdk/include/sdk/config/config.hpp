#pragma once
// The process configuration: one key-value store fed, in order of precedence, by the command
// line (--project only, when given), the environment (the key in capitals, dots kept:
// LOG.LEVEL; set-but-empty counts as unset), the file etc/config.* below the working directory
// (YAML whatever its extension; nested mappings give dotted keys) and the defaults.
// Keys are matched without regard to letter case.
//
// Threads: load() (or a test's replacement store) runs once on the main thread before any other
// thread starts; afterwards the store is read-only and may be read from any thread. Environment
// variables are looked up at read time, so nobody may change the environment once threads run.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.hpp"

namespace sdk::config {

/// What the store is built from; tests fill it directly.
struct Sources {
    std::string program = "gb28181-driver";  // argv[0], named in the usage text
    std::vector<std::string> args;           // process arguments after the program name
    std::string workDir = ".";               // where etc/ is searched
    /// What --version prints (one line); empty: the program has no --version.
    std::string version;
    /// Lookup of environment variables; may be empty (no environment).
    std::function<const char*(const char*)> getenv;
};

/// The usage text of the command line ("Usage of <program>:" and the option list, with
/// --version when the program has one).
std::string usage(std::string_view program, bool version = false);

class Store {
public:
    /// Why the store could not be built, and how the process must end: exit code 2 with the
    /// description and usage on standard error (and the description on standard output) for
    /// the command line, a fatal line and status 1 for the file; --version is a "failure" too,
    /// the version line on standard output and status 0.
    using Failure = StartFailure;

    /// Parses the command line, reads etc/config.* below sources.workDir and registers the
    /// defaults. Never throws.
    static std::expected<Store, Failure> build(const Sources& sources);

    /// A store of the defaults and the environment only (no command line, no file).
    static Store defaultsOnly(std::function<const char*(const char*)> getenv);

    /// A text key; numbers and booleans in the file read as their written form; "" when unset.
    std::string getString(std::string_view key) const;
    /// An integer key; text is parsed as decimal, 0x hexadecimal or leading-0 octal, else 0.
    std::int64_t getInt(std::string_view key) const;
    /// A boolean key: true, t, yes, on or 1 in any letter case (YAML's true among them) is true;
    /// anything else, unset included, is false, so that a typo leaves an optional behaviour off.
    bool getBool(std::string_view key) const;

    /// One value as a source holds it.
    struct Entry {
        std::string text;
        bool plain = false;  // an unquoted YAML scalar (may be a YAML number or boolean)
    };

private:
    std::map<std::string, std::string> cli_, defaults_;
    std::map<std::string, Entry> file_;
    std::function<const char*(const char*)> getenv_;

    std::optional<Entry> lookup(std::string_view key) const;
};

/// Loads the process configuration from argv, the environment and ./etc into the process-wide
/// store. On failure the store is left as it was and the failure says how the process must end
/// (the command-line problems with status 2, the file problems with a fatal line and status 1,
/// --version with status 0). `version` is the line --version prints; empty: no such option.
std::expected<void, StartFailure> load(int argc, char** argv, std::string_view version = {});

/// The loaded store; before load() a store of the defaults and the environment.
const Store& store();

inline std::string getString(std::string_view key) { return store().getString(key); }
inline std::int64_t getInt(std::string_view key) { return store().getInt(key); }
inline bool getBool(std::string_view key) { return store().getBool(key); }

}  // namespace sdk::config
