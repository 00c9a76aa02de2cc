// Black-box tests of the built gb28181-driver: how it starts and how it ends. Each case runs
// the program from a working folder of its own with its own etc/config.yaml, environment and
// arguments; the platform is platform-sim, the broker the shared mosquitto of scripts/test.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "support/platform_sim.hpp"
#include "system/blackbox_driver.hpp"

namespace {

using namespace std::chrono_literals;
using bb::Config;
using bb::Driver;
using sdk::Level;

/// Lines of a text (without their line feeds).
std::vector<std::string> lines(const std::string& text) {
    // Returns one entry per line and no extra entry for a final line feed, so an empty text gives
    // an empty vector. "a\nb" is cut at 1 and then, with no further line feed, at the end of the
    // text (3), giving "a" and "b"; "a\n\nb" keeps its empty middle line. Counting lines with
    // size() relies on this.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Used with regex_match, so the whole line must fit. Only the shape of date and time is checked,
// while the version number and the two spaces before it are literal and have to follow any change
// in the program's version line.
const std::regex kVersionLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 版本:  v3\.0\.7)");

class BlackboxStartup : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so a program that was not built
    // is reported as such and not as a series of failed starts.
    void SetUp() override {
        ASSERT_EQ(::access(bb::kDriverProgram.c_str(), X_OK), 0)
            << bb::kDriverProgram << " missing: build target gb28181-driver";
    }
};

// ---------------------------------------------------------------------------------------------
// Start-up that ends at once: the exit status and what was written.

TEST_F(BlackboxStartup, FailingStartsEndWithTheirStatusAndMessage) {
    int closed = gbtest::freePort();  // nobody listens: broker connections are refused
    Config cfg;
    // Broker and platform both point at the closed port, so a start that accepts its configuration
    // still ends by itself, at the broker connection.
    cfg.mqttPort = closed;
    cfg.port = closed;
    // Goes with the case that has no file: the environment names all these keys and the start must
    // still fail, which shows that variables can override a configuration file but not replace it.
    const gbtest::Env everyKey = {
        {"DRIVER.ID", "d1"},        {"DRIVER.NAME", "cam"},
        {"HOST", "127.0.0.1"},      {"PORT", std::to_string(closed)},
        {"MQTT.HOST", "127.0.0.1"}, {"MQTT.PORT", std::to_string(closed)},
        {"LOG.LEVEL", "debug"},     {"PROJECT", "p1"},
    };
    // Copied after the ports were set, so both variants keep the closed ports and differ from cfg
    // in a single blank field.
    Config noId = cfg, noName = cfg;
    noId.id.clear();
    noName.name.clear();

    struct Case {
        const char* name;
        std::optional<std::string> yaml;  // none: no configuration file
        gbtest::Env env;
        std::vector<std::string> args;
        // The table uses two values: 1 where the driver logs a fatal message, 2 where it turns
        // down an empty id or name, stops on its options or prints help.
        int status;
        // The fatal or error message expected on standard error ("" for none).
        std::string errMessage;
        // Shows how far the start got. In the table it is true just for the cases that reach the
        // broker connection; a missing file, an empty id or name, and the option cases all end
        // before the project id is logged.
        bool projectLogged;  // whether "项目ID: ..." came before the end
    };
    // Messages are matched as substrings, so those that go on with run-dependent detail, such as
    // the searched folders or the connection error, are cut off before it.
    const std::vector<Case> cases = {
        {"no configuration file, every key in the environment",
         std::nullopt,
         everyKey,
         {},
         1,
         "level=fatal msg=\"读取配置, Config File \\\"config\\\" Not Found in [",
         false},
        {"empty driver id", noId.yaml(), {}, {}, 2, "驱动id或name不能为空", false},
        {"empty driver name", noName.yaml(), {}, {}, 2, "驱动id或name不能为空", false},
        // A variable that is set but empty counts as unset: the file's id and name stay.
        {"empty variables do not blank the file",
         cfg.yaml(),
         {{"DRIVER.ID", ""}, {"DRIVER.NAME", ""}},
         {},
         1,
         "level=fatal msg=\"连接mqtt错误, 消息队列连接错误,",
         true},
        {"id and name from the environment only",
         noId.yaml(),
         {{"DRIVER.ID", "d-env"}, {"DRIVER.NAME", "n-env"}},
         {},
         1,
         "level=fatal msg=\"连接mqtt错误, 消息队列连接错误,",
         true},
        {"unreachable MQTT broker",
         cfg.yaml(),
         {},
         {},
         1,
         "level=fatal msg=\"连接mqtt错误, 消息队列连接错误,",
         true},
        {"unreachable MQTT broker, rabbit send method",
         cfg.yaml(),
         {{"DRIVER.SENDMETHOD", "rabbit"}, {"RABBIT.PORT", std::to_string(closed)}},
         {},
         1,
         "level=fatal msg=\"连接mqtt错误, 消息队列连接错误,",
         true},
        {"unknown option", cfg.yaml(), {}, {"--bogus"}, 2, "bogus", false},
        {"option without its value", cfg.yaml(), {}, {"--project"}, 2, "project", false},
        {"-h", cfg.yaml(), {}, {"-h"}, 2, "项目id", false},
        {"--help", cfg.yaml(), {}, {"--help"}, 2, "项目id", false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d(c.yaml, c.env, c.args);
        auto status = d.proc().waitExit(30s);
        // The optional is empty when the time runs out, so this has to stop the test before
        // *status is read. As a fatal assertion inside the loop it also leaves the remaining cases
        // unrun.
        ASSERT_TRUE(status.has_value()) << "did not end by itself\n" << d.err();
        EXPECT_EQ(*status, c.status) << d.err();
        std::string err = d.err(), out = d.out();
        // Help goes wherever the parser prints its usage; everything else to standard error.
        bool help = !c.args.empty() && (c.args[0] == "-h" || c.args[0] == "--help");
        // An empty errMessage would be found at position 0, so such a case passes here whatever
        // was printed.
        EXPECT_NE((help ? err + out : err).find(c.errMessage), std::string::npos) << err << out;
        // Compares two booleans, so a project line that appears too early fails just as a missing
        // one does.
        EXPECT_EQ(err.find("项目ID: ") != std::string::npos, c.projectLogged) << err;

        // The message text selects the cases for this block, so it must stay identical to the
        // table's entry; if only one of the two is changed, these checks are no longer reached.
        if (c.errMessage == "驱动id或name不能为空") {
            // Nothing is logged or connected before: the version line, then the message.
            auto errLines = lines(err);
            // Guards errLines[0] below, which would be out of range if nothing had been written.
            ASSERT_FALSE(errLines.empty());
            EXPECT_TRUE(std::regex_match(errLines[0], kVersionLine)) << errLines[0];
            EXPECT_EQ(err.find("level="), std::string::npos) << err;
            EXPECT_EQ(out, "");
        }
        // Picks "--bogus" and a bare "--project". "-h" fails the "--" test, "--help" is excluded
        // by name, and the empty id and name cases, which also end with 2, have no arguments. The
        // size test has to come before args[0] is read.
        if (c.status == 2 && c.args.size() == 1 && c.args[0].starts_with("--") &&
            c.args[0] != "--help") {
            // The parser's description goes to standard error with the usage, and once more as
            // a line on standard output.
            auto outLines = lines(out);
            ASSERT_EQ(outLines.size(), 1u) << out;
            EXPECT_NE(outLines[0].find(c.errMessage), std::string::npos) << out;
            // The line from standard output is itself the search text, so both streams must carry
            // the same description, not merely mention the same option.
            EXPECT_NE(err.find(outLines[0]), std::string::npos) << err;
            EXPECT_NE(err.find("项目id"), std::string::npos) << "no usage text\n" << err;
        }
        if (c.status == 1) {
            // Exactly one, so a start that logs a fatal message and then carries on to a second
            // one fails.
            EXPECT_EQ(bb::countOf(err, "level=fatal"), 1u) << err;
        }
        EXPECT_EQ(err.find("guest"), std::string::npos) << "credentials in the output";
    }
}

// Each row starts a driver whose broker port is closed: it logs the project id, fails to connect
// and ends with 1, so the id can be read from standard error without a broker or a platform.
TEST_F(BlackboxStartup, ProjectIdComesFromOptionThenEnvironmentThenFileThenDefault) {
    int closed = gbtest::freePort();
    struct Case {
        std::string file, env;
        std::vector<std::string> args;
        std::string expected;
    };
    // The first four rows add one source at a time, and each added source has to win over those
    // before it. The later rows vary the form: "--project=value", stray words around the option,
    // and a value with a space and non-ASCII characters.
    const std::vector<Case> cases = {
        {"", "", {}, "default"},
        {"p-file", "", {}, "p-file"},
        {"p-file", "p-env", {}, "p-env"},
        {"p-file", "p-env", {"--project", "p-opt"}, "p-opt"},
        {"p-file", "p-env", {"--project=p-opt"}, "p-opt"},
        {"", "", {"stray", "--project", "p-opt", "words"}, "p-opt"},  // other arguments ignored
        {"p-file", "", {"--project", "项目 一"}, "项目 一"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + "/" + c.env + "/" + c.expected);
        Config cfg;
        cfg.project = c.file;
        cfg.mqttPort = closed;
        gbtest::Env env;
        // Added only when the row has a value, so that an empty string in the table means a
        // variable that is not set, rather than one set to nothing.
        if (!c.env.empty()) env.emplace_back("PROJECT", c.env);
        Driver d(cfg.yaml(), env, c.args);
        // Compares the optional itself with 1; an empty one, from a driver that did not end in
        // time, is unequal and fails here too.
        ASSERT_EQ(d.proc().waitExit(30s), 1) << d.err();
        EXPECT_EQ(bb::countLines(d.err(), Level::Info, "项目ID: " + c.expected), 1u) << d.err();
    }
}

// ---------------------------------------------------------------------------------------------
// A running driver: what the platform sees of it, and the end by signal.

/// Lower-case hexadecimal of the bytes of `text`.
std::string hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned. As a signed char the first byte of "国", 0xE5, would be negative
    // and the shift below would index before the start of digits.
    for (unsigned char c : text) {
        // High half first, then low half: '{' is 0x7b, so it gives '7' and then 'b'.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// An absent member and one that is not a string both give "<missing>", so a comparison fails with
// readable text and no null pointer is followed.
std::string member(const sdk::Value& v, const char* name) {
    auto m = v.find(name);
    return m && m->isString() ? m->asString() : std::string("<missing>");
}

// Runs the same sequence once per signal: load the simulator with a configuration, start the
// driver, compare what the simulator recorded with what the driver logged, then send the signal
// and check the end.
TEST_F(BlackboxStartup, PlatformSeesConnectionAndFetchAndASignalEndsWithStatus0) {
    if (!bb::mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    // The fixed 4 is the UUID version and [89ab] its variant, so a random-looking id of another
    // UUID kind is refused. Upper-case digits are refused as well.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    struct Case {
        int sig;
        // Serves as the trace label and also as the text expected after "关闭服务, " in the log, so it
        // must be spelled as the driver prints it.
        const char* signalName;
    };
    // Lives outside the loop to carry the id from the first process to the second. It starts
    // empty, which no valid id equals, so the first comparison passes.
    std::string previousService;
    for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
        SCOPED_TRACE(c.signalName);
        // A new simulator for each signal, so that the recorded requests belong to one driver and
        // the count of one fetch below has a meaning.
        gbtest::PlatformSim platform;
        ASSERT_TRUE(platform.ok()) << platform.error();
        const std::string doc = bb::configDocument({{"m1", "枪机", {}, 1, ""}});
        // Has to be posted before the driver starts, because the driver fetches its configuration
        // while starting.
        ASSERT_TRUE(platform.controlRaw("POST", "/_sim/config", doc));

        Config cfg;
        cfg.port = platform.port();
        cfg.mqttPort = bb::mqttPort();
        // The file and the command line disagree on purpose: "p-conn" must show up in the
        // connection information, the request header and the log, and "p-file" in none of them.
        cfg.project = "p-file";
        cfg.distributed = "east<&>";
        cfg.id = "drv-" + std::to_string(::getpid());
        Driver d(cfg.yaml(), {}, {"--project", "p-conn"});
        ASSERT_TRUE(platform.waitForDriver()) << d.err();
        // Being connected is not enough: the configuration arrives afterwards, and reading the
        // request list before this line is logged could miss the fetch.
        ASSERT_TRUE(d.waitOut("通用摄像头驱动配置")) << d.out() << d.err();

        // Connection information, as the driver service decoded it from the dial.
        auto state = platform.control("GET", "/_sim/state");
        ASSERT_TRUE(state);
        const sdk::Value* drv = state->find("driver");
        ASSERT_TRUE(drv);
        const sdk::Value* info = drv->find("connInfo");
        ASSERT_TRUE(info && info->isObject()) << "connInfo not JSON";
        std::string service = member(*info, "serviceId");
        EXPECT_TRUE(std::regex_match(service, uuid4)) << service;
        EXPECT_NE(service, previousService) << "service id repeated across processes";
        previousService = service;
        const std::string infoText = R"({"distributed":"east\u003c\u0026\u003e","driverId":")" +
                                     cfg.id +
                                     R"(","driverName":"国标摄像头","projectId":"p-conn",)"
                                     R"("serviceId":")" +
                                     service + R"("})";
        EXPECT_EQ(member(*drv, "connInfoHex"), hex(infoText)) << infoText;
        EXPECT_EQ(member(*drv, "format"), "hex");

        // One configuration fetch, on the path of this driver and service, without a token,
        // handed to the camera driver byte for byte.
        std::vector<sdk::Value> fetches;
        // Selects by the end of the path, so a second fetch under a wrong driver or service id
        // would be counted too. The simulator's own "/_sim/config" ends the same way, so the count
        // of one also needs requests() to leave control calls out.
        for (const auto& r : platform.requests())
            if (gbtest::field(r, "path").ends_with("/config")) fetches.push_back(r);
        ASSERT_EQ(fetches.size(), 1u);
        EXPECT_EQ(gbtest::field(fetches[0], "method"), "GET");
        // The service id comes from the connection information, so this ties the fetch to the same
        // identity the driver gave when it connected.
        EXPECT_EQ(gbtest::field(fetches[0], "path"),
                  "/driver/driver/" + cfg.id + "/" + service + "/config");
        EXPECT_EQ(gbtest::header(fetches[0], "x-request-project"), "p-conn");
        EXPECT_FALSE(gbtest::hasHeader(fetches[0], "authorization"));
        EXPECT_EQ(bb::countLines(d.out(), Level::Info, "通用摄像头驱动配置:" + doc + "\n"), 1u)
            << d.out();
        EXPECT_EQ(bb::countLines(d.err(), Level::Info, "项目ID: p-conn"), 1u) << d.err();

        ASSERT_TRUE(d.proc().signal(c.sig));
        auto status = d.proc().waitExit(20s);
        ASSERT_TRUE(status.has_value()) << "did not end after the signal";
        EXPECT_EQ(*status, 0);
        // Status 0 alone does not tell why the driver ended; this line shows that it received this
        // very signal and went through its own shutdown.
        EXPECT_EQ(bb::countLines(d.out(), Level::Debug, std::string("关闭服务, ") + c.signalName),
                  1u)
            << d.out();
        EXPECT_EQ(d.err().find("level=fatal"), std::string::npos) << d.err();
    }
}

// ---------------------------------------------------------------------------------------------
// The action table, answered by the camera driver through the control channel.

TEST_F(BlackboxStartup, EveryActionIsAnsweredAsTheTableSays) {
    if (!bb::mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    gbtest::PlatformSim platform;
    ASSERT_TRUE(platform.ok()) << platform.error();
    const std::string node = "act-" + std::to_string(::getpid());
    // The camera's media server is one that nobody serves: no action below reaches it.
    std::string host = "127.0.0.1:" + std::to_string(gbtest::freePort());
    // One camera with one node; the run, batchRun and writeTag requests below address it by the
    // same node id, while "nobody" is in no configuration.
    const std::string config = bb::configDocument(
        {{"m1", "球机", {{node, {bb::gbId("3402", 1), bb::gbId("3402", 2)}, "1"}}, 1, host}});
    ASSERT_TRUE(platform.controlRaw("POST", "/_sim/config", config));

    Config cfg;
    cfg.port = platform.port();
    cfg.mqttPort = bb::mqttPort();
    Driver d(cfg.yaml());
    ASSERT_TRUE(platform.waitForDriver()) << d.err();
    ASSERT_TRUE(d.waitOut("通用摄像头驱动配置")) << d.out() << d.err();

    struct Case {
        const char* name;
        bb::json request;    // requestId, action, data
        std::string answer;  // exact, without the line feed; or a prefix when `prefix`
        bool prefix = false;
    };
    // Without a third argument data is sent as JSON null, so the member is present but empty; the
    // schema, reload and start requests go out this way.
    const auto req = [](const char* id, const char* action, bb::json data = nullptr) {
        return bb::json{{"requestId", id}, {"action", action}, {"data", std::move(data)}};
    };
    // The rows run in order against one driver process, so a row that ended it or broke its
    // connection would fail the ones after it. An empty list is written as array() because bare
    // braces would not make a JSON array.
    const std::vector<Case> cases = {
        {"unknown action (letter case counts)", req("1", "Run"),
         R"({"requestId":"1","data":{"code":400,"result":{"message":"未找到执行动作"}}})"},
        {"run: empty ops",
         req("2", "run", {{"nodeId", node}, {"command", {{"ops", bb::json::array()}}}}),
         R"({"requestId":"2","data":{"code":200,"result":""}})"},
        {"run: node not configured", req("3", "run", {{"nodeId", "nobody"}, {"command", {}}}),
         R"({"requestId":"3","data":{"code":400,"result":{"message":"平台中未找到该设备"}}})"},
        {"run: data of the wrong kind", req("4", "run", "text"),
         R"({"requestId":"4","data":{"code":400,"result":{"message":"指令转换错误,)", true},
        {"run: unknown op",
         req("5", "run", {{"nodeId", node}, {"command", {{"ops", {{{"action", "cameraup"}}}}}}}),
         R"({"requestId":"5","data":{"code":400,"result":{"message":"未知指令"}}})"},
        {"run: preset without a number",
         req("6", "run",
             {{"nodeId", node}, {"command", {{"ops", {{{"action", "cameraPreset"}}}}}}}),
         R"({"requestId":"6","data":{"code":400,"result":{"message":"计算校验值失败"}}})"},
        {"batchRun: no nodes", req("7", "batchRun", {{"nodeIds", bb::json::array()}}),
         R"({"requestId":"7","data":{"code":200,"result":{"message":"指令写入成功"}}})"},
        {"batchRun: second node not configured",
         req("8", "batchRun",
             {{"nodeIds", {node, "nobody"}}, {"command", {{"ops", bb::json::array()}}}}),
         R"({"requestId":"8","data":{"code":400,"result":{"message":"平台中未找到该设备"}}})"},
        {"writeTag", req("9", "writeTag", {{"nodeId", node}}),
         R"({"requestId":"9","data":{"code":200,"result":{"message":"数据点写入成功"}}})"},
        {"debug", req("10", "debug", "anything"),
         R"({"requestId":"10","data":{"code":200,"result":"implement me"}})"},
        {"debug: not a string", req("11", "debug", 5),
         R"({"requestId":"11","data":{"code":400,"result":{"message":"数据非字符串"}}})"},
        {"schema", req("12", "schema"), R"({"requestId":"12","data":{"code":200,"result":")", true},
        {"reload", req("13", "reload"),
         R"({"requestId":"13","data":{"code":200,"result":{"message":"驱动重启成功"}}})"},
        {"start", req("14", "start"),
         R"({"requestId":"14","data":{"code":200,"result":{"message":"驱动启动成功"}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = platform.controlRaw("POST", "/_sim/send", c.request.dump());
        ASSERT_TRUE(body) << body.error().text;
        ASSERT_TRUE(body->ends_with("\n")) << *body;
        // Removes only the line feed checked just above; that check also guarantees that the size
        // is at least 1, so the subtraction cannot wrap.
        std::string answer = body->substr(0, body->size() - 1);
        // Prefix rows are those whose answer goes on with text not pinned here: the detail of a
        // conversion error, and the long schema document.
        if (c.prefix)
            EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        else
            EXPECT_EQ(answer, c.answer);
    }

    // The schema arrives as one JSON string: the parenthesised object-literal document.
    auto schema = platform.controlRaw("POST", "/_sim/send", req("s", "schema").dump());
    ASSERT_TRUE(schema);
    // With exceptions switched off, text that is not JSON gives a discarded value, which the
    // is_object check then refuses.
    auto outer = bb::json::parse(*schema, nullptr, false);
    ASSERT_TRUE(outer.is_object());
    ASSERT_TRUE(outer["data"]["result"].is_string());
    std::string doc = outer["data"]["result"].get<std::string>();
    EXPECT_TRUE(doc.starts_with("({\n")) << doc.substr(0, 20);
    EXPECT_TRUE(doc.ends_with("})"));
    EXPECT_NE(doc.find("\"sovrane\""), std::string::npos);

    // What the driver logged on the way; a configuration lookup that fails answers 400.
    EXPECT_EQ(bb::countLines(d.out(), Level::Warning, "未实现WriteTag"), 1u);
    // The log counts mirror the table, which has one writeTag, one reload and one unknown op, so a
    // further row of these kinds changes them. They also have to be taken before the loop below
    // sends reload again.
    EXPECT_EQ(bb::countLines(d.out(), Level::Info, "reload"), 1u);
    // The line feeds on both sides demand a bare line of its own, without the level and time of a
    // log entry.
    EXPECT_EQ(bb::countOf(d.out(), "\n未知指令\n"), 1u) << d.out();
    // Read back from the recorded requests, because the path contains the service id that the
    // driver made up at start.
    std::string configPath;
    for (const auto& r : platform.requests())
        if (gbtest::field(r, "path").ends_with("/config")) configPath = gbtest::field(r, "path");
    // Set only after the table has run, since its reload and start rows expect success and need
    // the configuration to be served.
    platform.addOverride({{"path", configPath}, {"status", 500.0}, {"body", "down"}});
    for (const char* action : {"start", "reload"}) {
        auto body = platform.controlRaw("POST", "/_sim/send", req("f", action).dump());
        ASSERT_TRUE(body);
        EXPECT_TRUE(body->starts_with(
            R"({"requestId":"f","data":{"code":400,"result":{"message":"查询配置错误,)"))
            << *body;
    }
    // A failed lookup must be an answer only: the driver that just refused start and reload is
    // still alive.
    EXPECT_TRUE(d.running());
}

// ptz.extended reaches the driver from its file or its environment: off, the schema is today's
// document and a tour is an unknown action; on, the schema offers the tours and a tour number
// out of range is refused by name.
TEST_F(BlackboxStartup, ExtendedPtzFollowsItsSettingFromFileOrEnvironment) {
    if (!bb::mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    // Binary mode keeps the bytes as they are, because the document is compared exactly.
    std::ifstream in(std::string(GB_SOURCE_DIR) + "/tests/fixtures/schema-document.txt",
                     std::ios::binary);
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function instead of a string.
    const std::string today((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A fixture that cannot be opened reads as empty. The "on" rows would then pass their "differs
    // from today" check for no reason.
    ASSERT_FALSE(today.empty());

    struct Case {
        const char* name;
        std::string yaml;  // added to the file
        gbtest::Env env;
        bool on;
    };
    // Appended to the generated file as it stands, so that text has to end with a line feed and
    // must not already have a ptz key.
    const std::string fileOn = "ptz:\n  extended: true\n";
    // Covers the default, each source alone, and a conflict in which the environment's "false"
    // must win over the file's true. "yes" has to be accepted as true.
    const std::vector<Case> cases = {
        {"default: off", "", {}, false},
        {"file: on", fileOn, {}, true},
        {"environment: on", "", {{"PTZ.EXTENDED", "yes"}}, true},
        {"environment off over file on", fileOn, {{"PTZ.EXTENDED", "false"}}, false},
    };
    const auto req = [](const char* id, const char* action, bb::json data = nullptr) {
        return bb::json{{"requestId", id}, {"action", action}, {"data", std::move(data)}};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gbtest::PlatformSim platform;
        ASSERT_TRUE(platform.ok()) << platform.error();
        const std::string node = "ext-" + std::to_string(::getpid());
        const std::string host = "127.0.0.1:" + std::to_string(gbtest::freePort());  // unserved
        ASSERT_TRUE(platform.controlRaw(
            "POST", "/_sim/config",
            bb::configDocument({{"m1",
                                 "球机",
                                 {{node, {bb::gbId("3402", 1), bb::gbId("3402", 2)}, "1"}},
                                 1,
                                 host}})));
        Config cfg;
        cfg.port = platform.port();
        cfg.mqttPort = bb::mqttPort();
        Driver d(cfg.yaml() + c.yaml, c.env);
        ASSERT_TRUE(platform.waitForDriver()) << d.err();
        ASSERT_TRUE(d.waitOut("通用摄像头驱动配置")) << d.out() << d.err();

        auto schema = platform.controlRaw("POST", "/_sim/send", req("s", "schema").dump());
        ASSERT_TRUE(schema);
        auto outer = bb::json::parse(*schema, nullptr, false);
        // The order matters: indexing is only reached for an object, and a missing member then
        // counts as not a string.
        ASSERT_TRUE(outer.is_object() && outer["data"]["result"].is_string()) << *schema;
        const std::string doc = outer["data"]["result"].get<std::string>();
        // When on, only the presence of the new names is checked; when off, the document must
        // equal the fixture byte for byte, so any change to the default schema needs the fixture
        // changed with it.
        if (c.on) {
            EXPECT_NE(doc, today);
            EXPECT_NE(doc.find("\"cameraCruise\""), std::string::npos);
            EXPECT_NE(doc.find("\"dataParam\""), std::string::npos);
        } else {
            EXPECT_EQ(doc, today);
        }

        // 256 is the first number above the range 1-255. Both settings answer 400, so the message
        // alone tells them apart: off, the action is unknown; on, it is known and its number is
        // refused.
        const bb::json tour = {
            {"nodeId", node},
            {"command", {{"ops", {{{"action", "cameraCruise"}, {"value", 256}}}}}}};
        auto body = platform.controlRaw("POST", "/_sim/send", req("r", "run", tour).dump());
        ASSERT_TRUE(body);
        // Compares the whole body, including the closing line feed that the action table test
        // strips first.
        EXPECT_EQ(*body,
                  std::string(R"({"requestId":"r","data":{"code":400,"result":{"message":")") +
                      (c.on ? "巡航号应为1-255" : "未知指令") + "\"}}}\n");
    }
}

}  // namespace
