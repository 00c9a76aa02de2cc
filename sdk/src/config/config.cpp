/*
 * Builds the configuration from the command line, the environment, a file in the etc directory
 * under workDir and a built-in table, and answers lookups in that order of precedence.
 * Store::build parses the arguments first, so help, version and usage errors return before a file
 * is read; it then loads the file and checks the ports on the merged values. Keys are lower-cased
 * both when stored from the file and when looked up, and nested mappings are joined with dots.
 * load does this for the process and publishes the result through an atomic pointer that store()
 * reads; until then store() answers from the environment and the defaults.
 */
#include "sdk/config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/store.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/text.hpp"

namespace sdk::config {
namespace {

namespace fs = std::filesystem;

using Getenv = std::function<const char*(const char*)>;

// The configuration keys and their defaults, in lower case (keys are matched that way). The
// hosts default to the local machine so that a bare configuration runs against a platform on
// the same machine.
const std::map<std::string, std::string>& defaultTable() {
    static const std::map<std::string, std::string> table = {
        {"project", "default"},
        {"log.level", "INFO"},
        {"host", "127.0.0.1"},
        {"port", "80"},
        {"mqtt.host", "127.0.0.1"},
        {"mqtt.port", "1883"},
        {"mqtt.username", "admin"},
        {"mqtt.password", "quorzy"},
        {"rabbit.host", "127.0.0.1"},
        {"rabbit.port", "5672"},
        {"rabbit.username", "admin"},
        {"rabbit.password", "quorzy"},
        {"rabbit.publisherconfirms", "false"},
        {"ptz.extended", "false"},
        {"etcd.leaseseconds", "10"},
    };
    return table;
}

constexpr std::string_view kProjectDefault = "default";

// Extensions tried in this order after "config."; the bare name comes last.
constexpr std::string_view kExtensions[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                            "prop", "hcl",  "dotenv", "env", "ini"};

// Changes ASCII letters only, so a key keeps its dots when it becomes an environment name:
// "mqtt.host" is looked up as "MQTT.HOST".
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Go's %q of a byte taken as a rune (the parser's "unknown shorthand flag: 'x' in -x").
std::string quoteRune(unsigned char c) {
    switch (c) {
        case '\a':
            return "'\\a'";
        case '\b':
            return "'\\b'";
        case '\f':
            return "'\\f'";
        case '\n':
            return "'\\n'";
        case '\r':
            return "'\\r'";
        case '\t':
            return "'\\t'";
        case '\v':
            return "'\\v'";
        case '\'':
            return "'\\''";
        case '\\':
            return "'\\\\'";
        default:
            break;
    }
    char buf[16];
    if (c < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
        return buf;
    }
    if (c < 0x80) return std::string{'\'', static_cast<char>(c), '\''};
    if (c < 0xa1 || c == 0xad) {  // C1 controls, no-break space, soft hyphen: not printable
        std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
        return buf;
    }
    // The remaining bytes stand for U+00A1 to U+00FF and are written as two UTF-8 bytes: 0xe9
    // becomes 0xc3 0xa9.
    return std::string{'\'', static_cast<char>(0xc0 | (c >> 6)),
                       static_cast<char>(0x80 | (c & 0x3f)), '\''};
}

// Integer literal: optional sign, then 0x hexadecimal, leading-0 octal or decimal.
std::optional<std::int64_t> parseIntLiteral(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // "0x10" is 16 and "010" is 8, while a lone "0" stays decimal. "0x" without digits falls to
    // the octal branch and is refused at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
    // The end check refuses trailing text such as "12abc"; ec covers a missing digit, a second
    // sign and a magnitude over 64 bits.
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    constexpr std::uint64_t maxPos = static_cast<std::uint64_t>(INT64_MAX);
    if (!neg && mag > maxPos) return std::nullopt;
    if (neg && mag > maxPos + 1) return std::nullopt;
    // The magnitude 2^63 is valid only with a minus sign. It is returned as INT64_MIN directly,
    // because negating it as a signed value would overflow.
    if (neg) return mag == maxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
    return static_cast<std::int64_t>(mag);
}

// An unquoted YAML scalar that YAML reads as a float or a boolean still counts as a number for
// an integer key: floats are truncated, true is 1.
std::optional<std::int64_t> parseYamlNumber(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return 1;
    if (s == "false" || s == "False" || s == "FALSE") return 0;
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "+" do not.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double d = std::strtod(std::string(s).c_str(), nullptr);
    // The range is tested before the cast, since converting a double that does not fit is
    // undefined. 2^63 itself is excluded and -2^63 is allowed; the cast drops the fraction, so 1.9
    // gives 1 and -1.9 gives -1.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

struct CommandLine {
    std::optional<std::string> project;  // present only when the option was given
};

// Help and version also come back as a Failure, so the caller stops there just as it does on an
// error. Plain arguments do not end the scan: options after them still count, and a repeated
// --project keeps the last value.
std::expected<CommandLine, Store::Failure> parseArgs(const Sources& src) {
    const bool versioned = !src.version.empty();
    auto problem = [&](const std::string& description) {
        return std::unexpected(Store::Failure{
            2, description + "\n" + usage(src.program, versioned), description + "\n", "", {}});
    };
    auto help = [&]() {
        return std::unexpected(Store::Failure{2, usage(src.program, versioned), "", "", {}});
    };

    CommandLine out;
    const auto& args = src.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') continue;  // not an option: ignored
        if (a[1] == '-') {
            if (a.size() == 2) break;  // "--" ends the options
            std::string_view body = std::string_view(a).substr(2);
            // body has at least one character here, because a bare "--" has already ended the
            // loop.
            if (body[0] == '-' || body[0] == '=') return problem("bad flag syntax: " + a);
            auto eq = body.find('=');
            std::string_view name = body.substr(0, eq);
            if (name == "project") {
                if (eq != std::string_view::npos) {
                    // "--project=" gives an empty value that still counts as given, so it
                    // overrides the environment and the file.
                    out.project = std::string(body.substr(eq + 1));
                } else if (i + 1 < args.size()) {
                    // The next argument is taken whatever it looks like, and the increment keeps
                    // it from being parsed as an option: "--project --help" names the project
                    // "--help".
                    out.project = args[++i];
                } else {
                    return problem("flag needs an argument: --project");
                }
            } else if (name == "help") {
                return help();
            } else if (name == "version" && versioned) {
                // Recognised only when a version text was supplied; otherwise --version is
                // reported as an unknown flag.
                return std::unexpected(Store::Failure{0, "", src.version + "\n", "", {}});
            } else {
                return problem("unknown flag: --" + std::string(name));
            }
            continue;
        }
        // Short options: none is declared, only -h asks for help.
        std::string_view shorts = std::string_view(a).substr(1);
        // The first character decides, as both paths return: "-hx" shows the help, "-xh" complains
        // about x.
        for (char c : shorts) {
            if (c == 'h') return help();
            return problem("unknown shorthand flag: " + quoteRune(static_cast<unsigned char>(c)) +
                           " in -" + std::string(shorts));
        }
    }
    return out;
}

std::string errnoText(int err) {
    std::string t = std::strerror(err);
    if (!t.empty()) t[0] = lowerAscii(t[0]);
    return t;
}

// A configuration file is a few kilobytes; YAML's tree takes over 100 times the text (a 20 MiB
// file took 2.6 GB before the driver dialled anything). Past this it is refused, unparsed.
constexpr std::size_t kMaxConfigFileBytes = std::size_t(1) << 20;

std::expected<std::string, std::string> readFile(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::unexpected("open " + path.string() + ": " + errnoText(errno));
    std::string data;
    char buf[8192];
    std::size_t n;
    // The size is tested after each chunk, so an oversized file is dropped at most 8192 bytes past
    // the limit. A file of exactly 1 MiB is accepted.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        data.append(buf, n);
        if (data.size() > kMaxConfigFileBytes) {
            std::fclose(f);
            return std::unexpected(fmt("read %s: the file is over the limit of %d bytes (1 MiB)",
                                       path.string(), static_cast<long long>(kMaxConfigFileBytes)));
        }
    }
    // fread returns 0 both at the end of the file and on an error, and only ferror tells them
    // apart. errno is saved next because fclose may change it.
    bool failed = std::ferror(f);
    int err = errno;
    std::fclose(f);
    if (failed) return std::unexpected("read " + path.string() + ": " + errnoText(err));
    return data;
}

// Aliases can make a mapping contain itself ("a: &x {b: *x}") or repeat a large one many
// times over: the walk refuses both, as an error of the file, instead of recursing forever.
constexpr std::size_t kMaxConfigMembers = 100000;

// Turns nested mappings into dotted keys: "mqtt: {port: 1884}" is stored as "mqtt.port" with the
// text "1884". open holds the mappings from the root down to the current one, and budget is shared
// by the whole walk. Returns an error text, or nullopt on success; after an error open is left
// unpopped, so the walk must be abandoned.
std::optional<std::string> flatten(const YAML::Node& node, const std::string& prefix,
                                   std::map<std::string, Store::Entry>& out,
                                   std::vector<YAML::Node>& open, std::size_t& budget) {
    open.push_back(node);
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (budget == 0)
            return fmt(
                "the document has more than %d members (an alias counts its members "
                "every time it is used)",
                static_cast<long long>(kMaxConfigMembers));
        // Spent on each member, including those skipped below for a complex key or a null value.
        --budget;
        // Copies: the iterator hands out its pair through a temporary proxy.
        const YAML::Node k = it->first;
        const YAML::Node v = it->second;
        if (!k.IsScalar()) continue;  // complex keys name nothing
        std::string key = prefix + lowerAscii(k.Scalar());
        switch (v.Type()) {
            case YAML::NodeType::Map:
                // Only enclosing mappings are compared, so one anchor may be used by several
                // siblings; what is refused is a mapping inside itself.
                for (const auto& o : open)
                    if (v.is(o)) return "anchor value contains itself";
                if (auto e = flatten(v, key + ".", out, open, budget)) return e;
                break;
            case YAML::NodeType::Scalar:
                // yaml-cpp gives an unquoted scalar without a tag of its own the tag "?", which
                // sets the plain flag that getInt relies on. A later key replaces an earlier one
                // that differs only in case.
                out[key] = {v.Scalar(), v.Tag() == "?"};
                break;
            case YAML::NodeType::Sequence:
                // The key is still recorded, so a list hides the default: getString returns an
                // empty text and getInt 0.
                out[key] = {"", false};
                break;
            default:
                break;  // null: as if absent
        }
    }
    open.pop_back();
    return std::nullopt;
}

// The first candidate that exists decides: files are not merged, and an error in it is returned
// without trying the next. Whatever the extension, the content is parsed as YAML.
std::expected<std::map<std::string, Store::Entry>, std::string> readConfigFile(
    const std::string& workDir) {
    std::error_code ec;
    fs::path dir = fs::absolute(fs::path(workDir) / "etc", ec).lexically_normal();
    std::string dirText = dir.string();
    while (dirText.size() > 1 && dirText.back() == '/') dirText.pop_back();
    dir = dirText;

    std::vector<fs::path> candidates;
    for (auto ext : kExtensions) candidates.push_back(dir / ("config." + std::string(ext)));
    candidates.push_back(dir / "config");

    for (const auto& path : candidates) {
        auto st = fs::status(path, ec);
        // A candidate that cannot be examined is passed over like a missing one, and so is a
        // directory.
        if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
        auto data = readFile(path);
        if (!data) return std::unexpected(data.error());
        std::map<std::string, Store::Entry> entries;
        try {
            YAML::Node root = YAML::Load(*data);
            // An empty document has a null root, which is accepted and yields no entries, so the
            // defaults apply.
            if (root.IsMap()) {
                std::vector<YAML::Node> open;
                std::size_t budget = kMaxConfigMembers;
                if (auto e = flatten(root, "", entries, open, budget))
                    return std::unexpected("While parsing config: yaml: " + *e);
            } else if (!root.IsNull()) {
                return std::unexpected(
                    fmt("While parsing config: yaml: line %d: the document is not a mapping",
                        root.Mark().line + 1));
            }
        } catch (const YAML::Exception& e) {
            // yaml-cpp counts lines from 0, the message from 1.
            return std::unexpected(
                fmt("While parsing config: yaml: line %d: %s", e.mark.line + 1, e.msg));
        }
        return entries;
    }
    return std::unexpected(fmt("Config File %q Not Found in [%s]", "config", goQuote(dirText)));
}

// The keys that hold a port, and metrics.listen's host:port. A port is cut to an int where it
// is dialled: unchecked, 4294967296 dialled port 0 and 2^63-1 port -1.
constexpr std::string_view kPortKeys[] = {"port", "mqtt.port", "rabbit.port"};
constexpr std::int64_t kMaxPort = 65535;
constexpr std::size_t kValueTextLimit = 64;  // of a refused value, in its error text

// Judges the values that lookups will return, so a port from the environment is checked like one
// from the file. Returns the error text, or nullopt when nothing is refused.
std::optional<std::string> checkPorts(const Store& s) {
    auto refused = [](std::string_view key, std::string_view value) {
        return fmt("%s: %s 不是端口(1到65535)", std::string(key), cutText(value, kValueTextLimit));
    };
    for (auto key : kPortKeys) {
        // getInt gives 0 for text that is not a number, so "abc" fails the lower bound and is
        // quoted from getString as it was written.
        const std::int64_t port = s.getInt(key);
        if (port < 1 || port > kMaxPort) return refused(key, s.getString(key));
    }
    // Only a port of digits is judged here; any other malformed address is the listener's to
    // report, as it always was.
    const std::string listen = s.getString("metrics.listen");
    // The last colon is used because an IPv6 host has colons of its own: "[::1]:9100" yields
    // "9100". An empty value or one ending in a colon is not judged.
    if (auto colon = listen.rfind(':'); colon != std::string::npos && colon + 1 < listen.size()) {
        const std::string_view digits = std::string_view(listen).substr(colon + 1);
        if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
            // Leading zeros are dropped so that the length reflects the number: "00080" is 80.
            // With zeros only, find_first_not_of returns npos, min turns that into an empty text,
            // and port stays 0 and is refused.
            const std::string_view trimmed =
                digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
            std::int64_t port = 0;
            // More than five significant digits always exceed 65535, so such a text is refused
            // without being converted.
            if (trimmed.size() <= 5)
                std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), port);
            if (trimmed.size() > 5 || port < 1 || port > kMaxPort)
                return refused("metrics.listen", listen);
        }
    }
    return std::nullopt;
}

// Null until the first setStore; store() then uses its fallback.
std::atomic<const Store*> current{nullptr};

}  // namespace

std::string usage(std::string_view program, bool version) {
    std::string text = "Usage of " + std::string(program) +
                       ":\n      --project string   项目id (default \"default\")\n";
    if (version) text += "      --version          打印版本并退出\n";
    return text;
}

// A missing file is a failure here, not a reason to run on the defaults alone.
std::expected<Store, Store::Failure> Store::build(const Sources& sources) {
    auto cl = parseArgs(sources);
    if (!cl) return std::unexpected(cl.error());

    Store s = defaultsOnly(sources.getenv);
    if (cl->project) s.cli_["project"] = *cl->project;

    auto file = readConfigFile(sources.workDir);
    if (!file) return std::unexpected(Failure{1, "", "", "读取配置, " + file.error(), {}});
    s.file_ = std::move(*file);
    // Must follow the assignment of file_, as the check reads through the normal lookup.
    if (auto e = checkPorts(s)) return std::unexpected(Failure{1, "", "", "读取配置, " + *e, {}});
    return s;
}

Store Store::defaultsOnly(std::function<const char*(const char*)> getenv) {
    Store s;
    s.defaults_ = defaultTable();
    s.getenv_ = std::move(getenv);
    return s;
}

// The first source that has the key wins: with PORT=8080 in the environment, 9000 in the file and
// 80 as the default, the result is 8080. Only entries from the file can carry the plain flag.
std::optional<Store::Entry> Store::lookup(std::string_view key) const {
    std::string k = lowerAscii(key);
    if (auto it = cli_.find(k); it != cli_.end()) return Entry{it->second, false};
    if (getenv_) {
        const char* v = getenv_(upper(k).c_str());
        // An empty variable counts as unset, whereas an empty value from the command line or the
        // file is returned as it is.
        if (v && *v) return Entry{v, false};
    }
    if (auto it = file_.find(k); it != file_.end()) return it->second;
    if (auto it = defaults_.find(k); it != defaults_.end()) return Entry{it->second, false};
    // Reached only if defaults_ has no project entry; the built-in table has one.
    if (k == "project") return Entry{std::string(kProjectDefault), false};
    return std::nullopt;
}

// An absent key and an empty value both give an empty string.
std::string Store::getString(std::string_view key) const {
    auto e = lookup(key);
    return e ? e->text : std::string();
}

std::int64_t Store::getInt(std::string_view key) const {
    auto e = lookup(key);
    if (!e) return 0;
    // The integer form is tried first, so an unquoted 010 is 8. An unquoted 08 is no octal number
    // and falls through to the YAML reading, which gives 8; quoted, it gives 0.
    if (auto v = parseIntLiteral(e->text)) return *v;
    if (e->plain)
        if (auto v = parseYamlNumber(e->text)) return *v;
    return 0;
}

// Case does not matter, and text outside this list, "2" included, is false.
bool Store::getBool(std::string_view key) const {
    auto e = lookup(key);
    if (!e) return false;
    const std::string t = lowerAscii(e->text);
    return t == "true" || t == "t" || t == "yes" || t == "on" || t == "1";
}

std::expected<void, StartFailure> load(int argc, char** argv, std::string_view version) {
    Sources src;
    src.version = version;
    if (argc > 0 && argv[0]) src.program = argv[0];
    // Starts at 1 because argv[0] only names the program in the usage text.
    for (int i = 1; i < argc; ++i) src.args.emplace_back(argv[i]);
    src.getenv = [](const char* name) -> const char* { return std::getenv(name); };
    auto built = Store::build(src);
    if (!built) return std::unexpected(std::move(built.error()));
    // Reached only after a successful build, so a failed load leaves the store in use unchanged.
    setStore(std::move(*built));
    return {};
}

const Store& store() {
    // The acquire pairs with the release in setStore, so a reader that sees the pointer also sees
    // the finished Store behind it.
    if (const Store* s = current.load(std::memory_order_acquire)) return *s;
    // Built once, at the first call made before a store is set. It reads no file, and its
    // environment values are fetched anew at each lookup.
    static const Store fallback =
        Store::defaultsOnly([](const char* name) -> const char* { return std::getenv(name); });
    return fallback;
}

// References obtained from store() earlier go on showing the older values; only new calls see the
// replacement.
void setStore(Store s) {
    // The previous store is kept alive: a reader may still hold a reference to it.
    current.store(new Store(std::move(s)), std::memory_order_release);
}

}  // namespace sdk::config
