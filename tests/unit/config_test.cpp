// Configuration loading: precedence of the sources, typing of the values, the file search and
// the ways the process ends on a bad command line or a missing or broken file.
#include "sdk/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using sdk::config::Sources;
using sdk::config::Store;

// A fresh working folder with an etc/ below it, removed afterwards.
class WorkDir {
public:
    // mkdtemp replaces the six X in place, so it needs a writable buffer, here the string's own.
    WorkDir() {
        std::string tmpl = (fs::temp_directory_path() / "gbcfg-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        fs::create_directories(fs::path(dir_) / "etc");
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // before a store is built. The name is taken relative to etc/, and an existing file is
    // replaced.
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(fs::path(dir_) / "etc" / name) << content;
    }
    const std::string& path() const { return dir_; }
    std::string etc() const { return dir_ + "/etc"; }

private:
    std::string dir_;
};

using Env = std::map<std::string, std::string>;

// Gives Store::build everything it would otherwise take from the process: the arguments without
// the program name, the environment and the working folder. A test thus depends neither on the
// real environment nor on the current folder.
Sources sources(const WorkDir& wd, std::vector<std::string> args, const Env& env) {
    Sources s;
    s.program = "gb28181-driver";
    s.args = std::move(args);
    // The map is captured by copy, so the returned pointers refer to texts owned by the function
    // object and not by the caller. A missing name gives nullptr, as getenv does, which differs
    // from a variable set to an empty text.
    s.getenv = [env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    s.workDir = wd.path();
    return s;
}

// One row: the sources, the key asked for and what it must read as.
struct Row {
    // Shown in the trace when the row fails.
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::string file;  // content of etc/config.yaml
    std::string key;
    std::string wantText;
    // Checked on every row, also where the key is a text; it is 0 when the value does not read as
    // an integer.
    std::int64_t wantInt;
};

TEST(Config, PrecedenceAndTyping) {
    const std::string projectFile = "project: f\n";
    // Worked values: 0x50 is 5*16 = 80, 0755 is 7*64 + 5*8 + 5 = 493, and 08 is 0 because 8 is no
    // octal digit. 9223372036854775808 is one past the largest 64-bit integer and gives 0, not the
    // nearest limit. A plain 8080.9 in the file is a number and is cut to 8080, while the same
    // characters in quotes or from the environment are a text and give 0. Likewise a plain true
    // reads as 1, but yes stays a text and reads as 0.
    const Row rows[] = {
        // project: command line, then environment, then file, then "default"
        {"option wins", {"--project", "p1"}, {{"PROJECT", "e"}}, projectFile, "project", "p1", 0},
        {"option after =", {"--project=p2"}, {{"PROJECT", "e"}}, projectFile, "project", "p2", 0},
        {"empty option counts", {"--project="}, {{"PROJECT", "e"}}, projectFile, "project", "", 0},
        {"last option wins", {"--project", "a", "--project=b"}, {}, "", "project", "b", 0},
        {"value after the option is taken as is",
         {"--project", "--x"},
         {},
         "",
         "project",
         "--x",
         0},
        {"env over file", {}, {{"PROJECT", "e"}}, projectFile, "project", "e", 0},
        {"empty env is unset", {}, {{"PROJECT", ""}}, projectFile, "project", "f", 0},
        {"file", {}, {}, projectFile, "project", "f", 0},
        {"nothing gives default", {}, {}, "", "project", "default", 0},
        {"empty in file stays empty", {}, {}, "project: \"\"\n", "project", "", 0},
        {"null in file is absent", {}, {}, "project: ~\n", "project", "default", 0},
        {"args that are not options", {"run", "--project", "p", "x"}, {}, "", "project", "p", 0},
        {"after -- nothing is an option",
         {"--", "--project", "p"},
         {},
         "",
         "project",
         "default",
         0},
        // the environment variable is the key in capitals, dots kept, no prefix
        {"env dotted",
         {},
         {{"LOG.LEVEL", "debug"}},
         "log:\n  level: warn\n",
         "log.level",
         "debug",
         0},
        {"env with underscore is not it", {}, {{"LOG_LEVEL", "debug"}}, "", "log.level", "INFO", 0},
        {"env for an unregistered key", {}, {{"DRIVER.ID", "d1"}}, "", "driver.id", "d1", 0},
        {"file nested", {}, {}, "mqtt:\n  host: h\n  port: 1884\n", "mqtt.host", "h", 0},
        {"file dotted key", {}, {}, "mqtt.host: h2\n", "mqtt.host", "h2", 0},
        {"keys without case", {}, {}, "Log:\n  LEVEL: Warn\n", "LOG.level", "Warn", 0},
        {"env asked in other case", {}, {{"MQTT.HOST", "eh"}}, "", "Mqtt.Host", "eh", 0},
        // defaults
        {"default log.level", {}, {}, "", "log.level", "INFO", 0},
        {"default host", {}, {}, "", "host", "127.0.0.1", 0},
        {"default port", {}, {}, "", "port", "80", 80},
        {"default mqtt.host", {}, {}, "", "mqtt.host", "127.0.0.1", 0},
        {"default mqtt.port", {}, {}, "", "mqtt.port", "1883", 1883},
        {"default mqtt.username", {}, {}, "", "mqtt.username", "admin", 0},
        {"default mqtt.password", {}, {}, "", "mqtt.password", "quorzy", 0},
        {"default rabbit.host", {}, {}, "", "rabbit.host", "127.0.0.1", 0},
        {"default rabbit.port", {}, {}, "", "rabbit.port", "5672", 5672},
        {"default rabbit.username", {}, {}, "", "rabbit.username", "admin", 0},
        {"default rabbit.password", {}, {}, "", "rabbit.password", "quorzy", 0},
        {"default rabbit.publisherConfirms", {}, {}, "", "rabbit.publisherConfirms", "false", 0},
        {"default ptz.extended", {}, {}, "", "ptz.extended", "false", 0},
        {"no default for credentials", {}, {}, "", "credentials.ak", "", 0},
        {"no default for driver.id", {}, {}, "", "driver.id", "", 0},
        {"null falls back to default", {}, {}, "mqtt:\n  port:\n", "mqtt.port", "1883", 1883},
        // texts keep the written form of numbers and booleans
        {"number as text", {}, {}, "driver:\n  id: 7\n", "driver.id", "7", 7},
        {"decimal as written", {}, {}, "driver:\n  name: 1.50\n", "driver.name", "1.50", 1},
        {"boolean as written",
         {},
         {},
         "driver:\n  distributed: true\n",
         "driver.distributed",
         "true",
         1},
        {"yes stays yes", {}, {}, "driver:\n  distributed: yes\n", "driver.distributed", "yes", 0},
        {"quoted text",
         {},
         {},
         "driver:\n  sendMethod: 'rabbit'\n",
         "driver.sendmethod",
         "rabbit",
         0},
        // integers from text (checks.workers: any integer key): decimal, 0x hexadecimal, leading-0
        // octal, else 0
        {"int decimal", {}, {}, "checks:\n  workers: 8080\n", "checks.workers", "8080", 8080},
        {"int negative", {}, {}, "checks:\n  workers: -12\n", "checks.workers", "-12", -12},
        {"int hex", {}, {}, "checks:\n  workers: \"0x50\"\n", "checks.workers", "0x50", 80},
        {"int octal", {}, {}, "checks:\n  workers: \"0755\"\n", "checks.workers", "0755", 493},
        {"int bad octal", {}, {}, "checks:\n  workers: \"08\"\n", "checks.workers", "08", 0},
        {"int text", {}, {}, "checks:\n  workers: \"abc\"\n", "checks.workers", "abc", 0},
        {"int trailing junk", {}, {{"CHECKS.WORKERS", "80x"}}, "", "checks.workers", "80x", 0},
        {"int from env hex", {}, {{"CHECKS.WORKERS", "0x1F"}}, "", "checks.workers", "0x1F", 31},
        {"int from env spaces", {}, {{"CHECKS.WORKERS", " 81"}}, "", "checks.workers", " 81", 0},
        {"int overflow",
         {},
         {},
         "checks:\n  workers: \"9223372036854775808\"\n",
         "checks.workers",
         "9223372036854775808",
         0},
        {"int min",
         {},
         {},
         "checks:\n  workers: -9223372036854775808\n",
         "checks.workers",
         "-9223372036854775808",
         INT64_MIN},
        {"int from plain float",
         {},
         {},
         "checks:\n  workers: 8080.9\n",
         "checks.workers",
         "8080.9",
         8080},
        {"int from quoted float",
         {},
         {},
         "checks:\n  workers: \"8080.9\"\n",
         "checks.workers",
         "8080.9",
         0},
        {"int from env float",
         {},
         {{"CHECKS.WORKERS", "8080.9"}},
         "",
         "checks.workers",
         "8080.9",
         0},
        {"int from boolean", {}, {}, "checks:\n  workers: true\n", "checks.workers", "true", 1},
        {"int from list", {}, {}, "checks:\n  workers: [1, 2]\n", "checks.workers", "", 0},
    };
    // The rows are independent: each has its own folder and its own store.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        WorkDir wd;
        // The file is written even when the row gives no content. An empty file is a valid
        // configuration, whereas a missing one would make the build fail.
        wd.write("config.yaml", r.file);
        auto store = Store::build(sources(wd, r.args, r.env));
        // Stops the whole test, not just the row, since the reads below need a store.
        ASSERT_TRUE(store.has_value()) << store.error().stderrText << store.error().fatalLine;
        // Both reads use the same key: the text keeps the written form, and the integer is derived
        // from it or from its type in the file.
        EXPECT_EQ(store->getString(r.key), r.wantText);
        EXPECT_EQ(store->getInt(r.key), r.wantInt);
    }
}

// Booleans (rabbit.publisherConfirms, ptz.extended): true, t, yes, on or 1 in any letter case;
// anything else, unset included, is false, so that a typo leaves an optional behaviour off.
TEST(Config, BooleanKeys) {
    struct Case {
        const char* what;
        Env env;
        std::string file;
        bool want;
    };
    // The rows to note are the last ones: an empty variable does not override the file, so its
    // true stands, and a blank before true makes the value unknown and therefore false. A list is
    // false even when its only member is true.
    const Case cases[] = {
        {"default", {}, "", false},
        {"YAML true", {}, "ptz:\n  extended: true\n", true},
        {"YAML True", {}, "ptz:\n  extended: True\n", true},
        {"yes", {}, "ptz:\n  extended: yes\n", true},
        {"quoted on", {}, "ptz:\n  extended: \"on\"\n", true},
        {"quoted 1", {}, "ptz:\n  extended: \"1\"\n", true},
        {"YAML false", {}, "ptz:\n  extended: false\n", false},
        {"0", {}, "ptz:\n  extended: 0\n", false},
        {"typo", {}, "ptz:\n  extended: ture\n", false},
        {"list", {}, "ptz:\n  extended: [true]\n", false},
        {"env 1", {{"PTZ.EXTENDED", "1"}}, "", true},
        {"env t", {{"PTZ.EXTENDED", "t"}}, "", true},
        {"env TRUE over file false", {{"PTZ.EXTENDED", "TRUE"}}, "ptz:\n  extended: false\n", true},
        {"env false over file true",
         {{"PTZ.EXTENDED", "false"}},
         "ptz:\n  extended: true\n",
         false},
        {"env empty is unset", {{"PTZ.EXTENDED", ""}}, "ptz:\n  extended: true\n", true},
        {"env with blanks", {{"PTZ.EXTENDED", " true"}}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkDir wd;
        wd.write("config.yaml", c.file);
        // No command line here: the key is set from the environment or the file alone.
        auto store = Store::build(sources(wd, {}, c.env));
        ASSERT_TRUE(store.has_value()) << store.error().fatalLine;
        EXPECT_EQ(store->getBool("ptz.extended"), c.want);
        // Asked a second time in another letter case, since keys are compared without it.
        EXPECT_EQ(store->getBool("PTZ.Extended"), c.want);
    }
}

// Each row puts files with different ids side by side, so the id that is read tells which file was
// chosen.
TEST(Config, FileSearchOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, value of driver.id
        std::vector<std::string> dirs;                           // directories named like files
        std::string want;
    };
    // Most rows set two neighbours of the order against each other. The directory named
    // config.json would come first by name, so reading y shows that only files are considered, and
    // config.txt is not looked for at all.
    const Case cases[] = {
        {"json first, parsed as YAML", {{"config.json", "j"}, {"config.yaml", "y"}}, {}, "j"},
        {"toml before yaml", {{"config.toml", "t"}, {"config.yaml", "y"}}, {}, "t"},
        {"yaml before yml", {{"config.yml", "m"}, {"config.yaml", "y"}}, {}, "y"},
        {"ini before bare", {{"config.ini", "i"}, {"config", "b"}}, {}, "i"},
        {"env before ini", {{"config.ini", "i"}, {"config.env", "e"}}, {}, "e"},
        {"bare name last", {{"config", "b"}}, {}, "b"},
        {"props", {{"config.props", "p"}, {"config.prop", "q"}}, {}, "p"},
        {"directories do not count", {{"config.yaml", "y"}}, {"config.json"}, "y"},
        {"unknown extension ignored", {{"config.txt", "x"}, {"config.hcl", "h"}}, {}, "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkDir wd;
        // The content is YAML whatever the extension, so each file must be parsed as YAML to yield
        // its id.
        for (const auto& [name, id] : c.files) wd.write(name, "driver:\n  id: " + id + "\n");
        for (const auto& d : c.dirs) fs::create_directories(fs::path(wd.etc()) / d);
        auto store = Store::build(sources(wd, {}, {}));
        ASSERT_TRUE(store.has_value()) << store.error().fatalLine;
        EXPECT_EQ(store->getString("driver.id"), c.want);
    }
}

// Covers the two ways to end: code 2 for the command line, with texts for the standard streams and
// no fatal line, and code 1 for the configuration file, with a fatal line only.
TEST(Config, Failures) {
    const std::string usage =
        "Usage of gb28181-driver:\n      --project string   项目id (default \"default\")\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Kept apart from the content, because an empty file loads while a missing one is an
        // error.
        bool withFile;
        std::string fileContent;
        int exitCode;
        std::string stderrText, stdoutText, fatalLine;
    };
    // <etc> stands for the folder, whose name is random and known only once the row runs.
    const std::string missing = "读取配置, Config File \"config\" Not Found in [\"<etc>\"]";
    // A single dash introduces short options, so -project is read as the letter p and refused. The
    // row without a file still ends with code 2, which shows that the command line is judged
    // first. The oversized file is 7 + 1048576 = 1048583 bytes, 7 over the limit; its bulk is a
    // comment that would parse, so only the size can be the reason for the refusal.
    const Case cases[] = {
        {"unknown option",
         {"--nope"},
         true,
         "",
         2,
         "unknown flag: --nope\n" + usage,
         "unknown flag: --nope\n",
         ""},
        {"unknown option with value",
         {"--nope=1", "--project", "p"},
         true,
         "",
         2,
         "unknown flag: --nope\n" + usage,
         "unknown flag: --nope\n",
         ""},
        {"missing value",
         {"x", "--project"},
         true,
         "",
         2,
         "flag needs an argument: --project\n" + usage,
         "flag needs an argument: --project\n",
         ""},
        {"unknown short option",
         {"-x"},
         true,
         "",
         2,
         "unknown shorthand flag: 'x' in -x\n" + usage,
         "unknown shorthand flag: 'x' in -x\n",
         ""},
        {"single-dash project is short",
         {"-project", "p"},
         true,
         "",
         2,
         "unknown shorthand flag: 'p' in -project\n" + usage,
         "unknown shorthand flag: 'p' in -project\n",
         ""},
        {"bad syntax",
         {"---a"},
         true,
         "",
         2,
         "bad flag syntax: ---a\n" + usage,
         "bad flag syntax: ---a\n",
         ""},
        {"help short", {"-h"}, true, "", 2, usage, "", ""},
        {"help long", {"--project", "p", "--help"}, true, "", 2, usage, "", ""},
        {"command line before file",
         {"--nope"},
         false,
         "",
         2,
         "unknown flag: --nope\n" + usage,
         "unknown flag: --nope\n",
         ""},
        {"missing file", {"--project", "p"}, false, "", 1, "", "", missing},
        {"broken YAML",
         {},
         true,
         "a: [1, 2\n",
         1,
         "",
         "",
         "读取配置, While parsing config: yaml: line"},
        {"not a mapping",
         {},
         true,
         "- a\n- b\n",
         1,
         "",
         "",
         "读取配置, While parsing config: yaml: line"},
        {"file past its size limit, refused unparsed",
         {},
         true,
         "a: 1\n#" + std::string(1 << 20, 'x') + "\n",
         1,
         "",
         "",
         "读取配置, read <etc>/config.yaml: the file is over the limit of 1048576 bytes (1 MiB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkDir wd;
        if (c.withFile) wd.write("config.yaml", c.fileContent);
        // The environment holds good values on every row, which must not rescue a bad command line
        // or a missing file.
        auto store = Store::build(sources(wd, c.args, {{"PROJECT", "e"}, {"DRIVER.ID", "d"}}));
        // From here on the error is read, so a store that was built has to stop the test.
        ASSERT_FALSE(store.has_value());
        const auto& f = store.error();
        EXPECT_EQ(f.exitCode, c.exitCode);
        EXPECT_EQ(f.stderrText, c.stderrText);
        EXPECT_EQ(f.stdoutText, c.stdoutText);
        std::string want = c.fatalLine;
        // The 5 is the length of the placeholder, which gives way to this row's real folder.
        if (auto at = want.find("<etc>"); at != std::string::npos) want.replace(at, 5, wd.etc());
        // rfind from position 0 can match only at the front, so the wanted text is taken as a
        // beginning: a YAML message goes on with the line and the cause. An empty text would match
        // any beginning, which is why the rows with code 2 compare in full.
        if (c.exitCode == 1 && want != missing)
            EXPECT_EQ(f.fatalLine.rfind(want, 0), 0u) << f.fatalLine;
        else
            EXPECT_EQ(f.fatalLine, want);
    }
}

// --version exists only for a program that says what to print: it prints that line on standard
// output and ends with 0, before the file is looked for; the usage names it then.
TEST(Config, VersionOption) {
    const std::string usage =
        "Usage of gb28181-driver:\n      --project string   项目id (default \"default\")\n";
    // Follows the usage text only where a program has set a version.
    const std::string versionLine = "      --version          打印版本并退出\n";
    struct Case {
        const char* what;
        // Empty means that the program offers no --version, and the option is then refused like an
        // unknown one.
        std::string version;
        std::vector<std::string> args;
        int exitCode;
        std::string stderrText, stdoutText;
    };
    // In the second row --nope comes after --version and goes unreported: the options are taken in
    // order and the version ends the reading. Asking for help still ends with 2, while the version
    // ends with 0.
    const Case cases[] = {
        {"prints the version",
         "gb28181-driver v9.8.7",
         {"--version"},
         0,
         "",
         "gb28181-driver v9.8.7\n"},
        {"after other options", "v1", {"--project", "p", "--version", "--nope"}, 0, "", "v1\n"},
        {"help names it", "v1", {"-h"}, 2, usage + versionLine, ""},
        {"unknown flag shows it",
         "v1",
         {"--nope"},
         2,
         "unknown flag: --nope\n" + usage + versionLine,
         "unknown flag: --nope\n"},
        {"absent without a version",
         "",
         {"--version"},
         2,
         "unknown flag: --version\n" + usage,
         "unknown flag: --version\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkDir wd;  // no config file: --version must not need one
        auto src = sources(wd, c.args, {});
        src.version = c.version;
        auto store = Store::build(src);
        // No store comes back even for the successful --version. The error carries what the
        // process has to print and its exit code, which may be 0.
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().exitCode, c.exitCode);
        EXPECT_EQ(store.error().stderrText, c.stderrText);
        EXPECT_EQ(store.error().stdoutText, c.stdoutText);
        // Stays empty on every row: none of these endings concerns the configuration file.
        EXPECT_EQ(store.error().fatalLine, "");
    }
}

// Every port the driver dials or listens on is judged at start-up, from whichever source gives
// it: one outside 1 to 65535 (or no number) is a configuration error that names the key, where
// it used to be cut to an int and dialled as port 0 or -1. The file's member limit is named too.
TEST(Config, ValuesChecked) {
    // Each row sets ports through the environment, the file or both, and gives the full line
    // expected.
    struct Case {
        const char* what;
        Env env;
        std::string file;
        std::string fatalLine;  // empty: the store builds
    };
    // Longer than a message may quote: the last but one row expects its first 64 characters and
    // then the total length.
    const std::string big(200, '9');
    // The large values are chosen for what 32 bits would keep of them: 4294967296 is 2^32 and
    // leaves 0, and 9223372036854775807 has all its low bits set and leaves -1. The limits 1 and
    // 65535 themselves are accepted, as is 0x1f90, which is 8080, and a listener port with a
    // leading zero. A listener port that is no number at all builds here, unlike the same fault in
    // the other ports.
    const Case cases[] = {
        {"defaults", {}, "", ""},
        {"edges and a metrics listener",
         {{"PORT", "1"}, {"METRICS.LISTEN", "[::1]:09464"}},
         "mqtt:\n  port: 65535\nrabbit:\n  port: 0x1f90\n",
         ""},
        {"malformed listener is the listener's to report", {{"METRICS.LISTEN", "x:http"}}, "", ""},
        {"platform port past 2^32",
         {{"PORT", "4294967296"}},
         "",
         "读取配置, port: 4294967296 不是端口(1到65535)"},
        {"MQTT port 2^63-1 in the file",
         {},
         "mqtt:\n  port: 9223372036854775807\n",
         "读取配置, mqtt.port: 9223372036854775807 不是端口(1到65535)"},
        {"AMQP port 0", {{"RABBIT.PORT", "0"}}, "", "读取配置, rabbit.port: 0 不是端口(1到65535)"},
        {"negative", {{"MQTT.PORT", "-1883"}}, "", "读取配置, mqtt.port: -1883 不是端口(1到65535)"},
        {"no number", {{"PORT", "eighty"}}, "", "读取配置, port: eighty 不是端口(1到65535)"},
        {"metrics port 0",
         {{"METRICS.LISTEN", "127.0.0.1:0"}},
         "",
         "读取配置, metrics.listen: 127.0.0.1:0 不是端口(1到65535)"},
        {"metrics port past 65535",
         {},
         "metrics:\n  listen: 127.0.0.1:65536\n",
         "读取配置, metrics.listen: 127.0.0.1:65536 不是端口(1到65535)"},
        {"a long value is cut",
         {{"PORT", big}},
         "",
         "读取配置, port: " + big.substr(0, 64) + " ...[cut, 200 bytes in all] 不是端口(1到65535)"},
        {"too many members",
         {},
         [] {
             // The loop runs from 0 to 100000 inclusive, so it writes 100001 members, one more
             // than allowed. They take 888900 bytes, under the 1048576 of the size limit, so the
             // member count is what gets refused.
             std::string f;
             // No alias: plain members past the limit (well within the size limit).
             for (int i = 0; i <= 100000; ++i) f += std::to_string(i) + ": 1\n";
             return f;
         }(),
         "读取配置, While parsing config: yaml: the document has more than 100000 members (an "
         "alias counts its members every time it is used)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkDir wd;
        wd.write("config.yaml", c.file);
        auto store = Store::build(sources(wd, {}, c.env));
        // An empty line marks a row that must load; there is no error to look at then.
        if (c.fatalLine.empty()) {
            EXPECT_TRUE(store.has_value()) << store.error().fatalLine;
            continue;
        }
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().exitCode, 1);
        // Compared in full, so the key, the quoted value and the range are all fixed by the row.
        EXPECT_EQ(store.error().fatalLine, c.fatalLine);
    }
}

// A file that exists but cannot be opened has to be reported as such, and not as missing.
TEST(Config, UnreadableFile) {
    WorkDir wd;
    wd.write("config.yaml", "a: 1\n");
    // Takes every permission from the file only. The folder keeps its own, so the file can still
    // be found, and be removed at the end.
    fs::permissions(fs::path(wd.etc()) / "config.yaml", fs::perms::none);
    // Root reads every file: as root, the load runs as nobody.
    auto got = gbtest::runUnprivileged(wd.path(), [&] {
        // The outcome is turned into one text inside the callback, so that success, code and
        // message can be compared together outside it.
        auto store = Store::build(sources(wd, {}, {}));
        if (store.has_value()) return std::string("loaded");
        return std::to_string(store.error().exitCode) + " " + store.error().fatalLine;
    });
    // A failure to run the callback is kept apart from a failure of the load, which would show in
    // the text below.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, "1 读取配置, open " + wd.etc() + "/config.yaml: permission denied");
}

// The relative folder must be resolved in the message, or it would not tell the operator where the
// file was looked for.
TEST(Config, RelativeWorkDirIsReportedAbsolute) {
    WorkDir wd;
    // The current folder belongs to the whole process, so it has to be put back for the tests that
    // follow.
    auto old = fs::current_path();
    fs::current_path(wd.path());
    Sources s;
    s.workDir = ".";
    auto store = Store::build(s);
    // Put back before the first assertion: a failing one returns at once and would leave the
    // process in a folder that is about to be removed.
    fs::current_path(old);
    ASSERT_FALSE(store.has_value());
    // The canonical path is needed because the temporary folder may be reached through a symbolic
    // link, while the current folder is reported with links resolved.
    EXPECT_EQ(store.error().fatalLine, "读取配置, Config File \"config\" Not Found in [\"" +
                                           fs::canonical(wd.path()).string() + "/etc\"]");
}

// load() returns the failure and leaves the process store as it was.
TEST(ConfigLoad, ReturnsTheFailureAndKeepsTheStore) {
    WorkDir good;
    good.write("config.yaml", "driver:\n  id: before\n");
    // Has an etc/ folder but no configuration file in it.
    WorkDir empty;
    auto old = fs::current_path();
    // load() is given no folder, so the current one decides which etc/ is read.
    fs::current_path(good.path());
    // argv consists of pointers to writable characters, so the arguments are arrays and not
    // literals.
    char prog[] = "gb28181-driver";
    char* argv[] = {prog, nullptr};
    // Fills the process store with the value that has to outlast both failures below.
    ASSERT_TRUE(sdk::config::load(1, argv).has_value());

    char bad[] = "--nope";
    char* badArgv[] = {prog, bad, nullptr};
    // The good folder is still current, so only the command line can make this load fail.
    auto r = sdk::config::load(2, badArgv);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().exitCode, 2);
    // Compared at the front only: what the usage lists after the program name does not matter
    // here.
    EXPECT_EQ(r.error().stderrText.rfind("unknown flag: --nope\nUsage of gb28181-driver:", 0), 0u)
        << r.error().stderrText;

    fs::current_path(empty.path());
    // The second kind of failure: the arguments are good again, but the current folder has no
    // file.
    r = sdk::config::load(1, argv);
    fs::current_path(old);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().exitCode, 1);
    EXPECT_EQ(r.error().fatalLine.rfind("读取配置, Config File", 0), 0u) << r.error().fatalLine;
    // Read through the process-wide function, so it shows the store of the first load after a
    // refused command line and a missing file.
    EXPECT_EQ(sdk::config::getString("driver.id"), "before");
}

// The good path through the process store, with one value from each of three sources: the file,
// the command line and the defaults.
TEST(ConfigLoad, LoadsTheProcessStore) {
    WorkDir wd;
    wd.write("config.yaml", "driver:\n  id: d9\n");
    auto old = fs::current_path();
    fs::current_path(wd.path());
    char prog[] = "gb28181-driver";
    char opt[] = "--project=p9";
    char* argv[] = {prog, opt, nullptr};
    // The result is not looked at; the three reads below show whether the store was filled.
    sdk::config::load(2, argv);
    // The values are in the store by now, so the reads no longer depend on the folder.
    fs::current_path(old);
    EXPECT_EQ(sdk::config::getString("driver.id"), "d9");
    EXPECT_EQ(sdk::config::getString("project"), "p9");
    // Set neither in the file nor on the command line, so the built-in default has to show
    // through.
    EXPECT_EQ(sdk::config::getInt("mqtt.port"), 1883);
}

}  // namespace
