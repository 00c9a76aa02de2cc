#pragma once
// The process configuration: one key-value store fed, in order of precedence, by the command
// line (--project only), the environment (the key in capitals, dots kept: LOG.LEVEL), the file
// etc/config.* below the working directory (YAML whatever its extension) and the defaults.
// Keys are matched without regard to letter case.
//
// load() runs once on the main thread before anything else; afterwards the store is read-only
// and may be read from any thread.

#include <cstdint>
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
    std::vector<std::string> args;                  // process arguments after the program name
    std::function<const char*(const char*)> getenv;  // lookup of environment variables
    std::string workDir = ".";                       // where etc/ is searched
};

class Store {
public:
    /// Builds the store. On failure the error says what the process must report; `exitCode`
    /// tells how it must end (2: command line, 1: file).
    struct Failure {
        int exitCode;
        std::string stderrText;  // printed on standard error (usage etc.)
        std::string stdoutText;  // printed on standard output
        std::string fatalLine;   // logged at fatal level on the process logger, if not empty
    };
    static std::expected<Store, Failure> build(const Sources& sources);

    /// A text key; numbers and booleans in the file read as their written form.
    std::string getString(std::string_view key) const;
    /// An integer key; text is parsed as decimal, 0x hexadecimal or leading-0 octal, else 0.
    std::int64_t getInt(std::string_view key) const;

private:
    std::map<std::string, std::string> cli_, file_, defaults_;
    std::function<const char*(const char*)> getenv_;
    std::optional<std::string> lookup(std::string_view key) const;
};

/// Loads the process configuration from argv, the environment and ./etc; ends the process on
/// failure as the configuration rules say.
void load(int argc, char** argv);

/// The loaded store (load() must have run).
const Store& store();

inline std::string getString(std::string_view key) { return store().getString(key); }
inline std::int64_t getInt(std::string_view key) { return store().getInt(key); }

}  // namespace sdk::config
