// The request handler: the action table byte for byte, request decoding, and how the handler
// ends on read and write errors.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "driver/control.hpp"
#include "support/control_fakes.hpp"

namespace {

using gbtest::ScriptedDriver;
using sdk::Reply;
using sdk::Value;

// Holds the request handler to exact output. A table of cases scripts a fake driver and a fake
// configuration lookup, passes one request to handleMessage and compares the whole reply text, the
// recorded driver calls and the shared flags. Separate tests cover messages that get no reply,
// then run the serving loop over a scripted connection to see where it stops and what it logs. The
// last test pins the connection information and the URL built from it. Expected replies come from
// two small builders that paste their arguments in unescaped, so callers must pass text that is
// already valid inside JSON.
std::string respond(std::string_view id, int code, std::string_view resultJson) {
    return "{\"requestId\":\"" + std::string(id) + "\",\"data\":{\"code\":" + std::to_string(code) +
           ",\"result\":" + std::string(resultJson) + "}}\n";
}
// Makes the result part for replies that carry only a message, to be passed to respond as its
// resultJson. The text goes between the quotes as it is, so a quote or backslash in it would have
// to be escaped by the caller.
std::string msg(std::string_view text) { return "{\"message\":\"" + std::string(text) + "\"}"; }

// One row of the table. The driver is scripted by setup before the request is handled, and check
// looks at the recorded calls after the reply has been compared.
struct ActionCase {
    // Also becomes the test's name, with each character that is not a letter or digit turned into
    // an underscore. Two rows must therefore still differ after that change, because GoogleTest
    // refuses duplicate parameter names.
    std::string name;
    std::string request;
    std::function<void(ScriptedDriver&)> setup;
    std::vector<sdk::Result<std::string>> config;  // answers of the configuration lookup
    // The complete reply, trailing newline included.
    std::string response;
    std::function<void(const ScriptedDriver::Calls&)> check;
};

// The case's name, not its bytes, in the test's name.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

// For rows that keep the fake driver's preset answers.
const auto none = [](ScriptedDriver&) {};
const auto noCheck = [](const ScriptedDriver::Calls&) {};

std::vector<ActionCase> actionCases() {
    const std::string typeErrStr = "json: cannot unmarshal string into value of type object";
    return {
        {"unknown action, letter case counts",
         R"({"requestId":"7","action":"Run"})",
         none,
         {},
         respond("7", 400, msg("未找到执行动作")),
         [](auto& c) { EXPECT_TRUE(c.runs.empty()); }},
        {"no action at all",
         R"({"requestId":"8"})",
         none,
         {},
         respond("8", 400, msg("未找到执行动作")),
         noCheck},
        {"no request id is echoed empty",
         R"({"action":"nope"})",
         none,
         {},
         respond("", 400, msg("未找到执行动作")),
         noCheck},

        {"run without data gives an empty command",
         R"({"requestId":"1","action":"run"})",
         none,
         {},
         respond("1", 200, msg("指令写入成功")),
         [](auto& c) {
             ASSERT_EQ(c.runs.size(), 1u);
             EXPECT_EQ(c.runs[0].NodeId, "");
             EXPECT_TRUE(c.runs[0].Command.isNull());
         }},
        {"run with null data",
         R"({"requestId":"1","action":"run","data":null})",
         none,
         {},
         respond("1", 200, msg("指令写入成功")),
         [](auto& c) { EXPECT_EQ(c.runs.size(), 1u); }},
        {"run decodes keys without regard to case",
         R"({"RequestID":"2","ACTION":"run","Data":{"NODEID":"n1","serialNo":"s9","command":{"a":[1]}}})",
         [](ScriptedDriver& d) {
             d.runAnswer = Value(Value::Object{{"ok", Value(true)}});
         },
         {},
         respond("2", 200, R"({"ok":true})"),
         [](auto& c) {
             ASSERT_EQ(c.runs.size(), 1u);
             EXPECT_EQ(c.runs[0].NodeId, "n1");
             EXPECT_EQ(c.runs[0].SerialNo, "s9");
             EXPECT_EQ(c.runs[0].Command,
                       Value(Value::Object{{"a", Value(Value::Array{Value(1.0)})}}));
         }},
        {"run with text data",
         R"({"requestId":"3","action":"run","data":"x"})",
         none,
         {},
         respond("3", 400, msg("指令转换错误," + typeErrStr)),
         [](auto& c) { EXPECT_TRUE(c.runs.empty()); }},
        {"run with a number for nodeId",
         R"({"requestId":"3","action":"run","data":{"nodeId":5}})",
         none,
         {},
         respond(
             "3", 400,
             msg("指令转换错误,json: cannot unmarshal number into field nodeId of type string")),
         noCheck},
        {"run driver error",
         R"({"requestId":"4","action":"run","data":{}})",
         [](ScriptedDriver& d) { d.runAnswer = sdk::fail("设备离线"); },
         {},
         respond("4", 400, msg("设备离线")),
         noCheck},
        {"run result escapes <>&",
         R"({"requestId":"5","action":"run"})",
         [](ScriptedDriver& d) { d.runAnswer = Value("<a&b>"); },
         {},
         respond("5", 200, R"("\u003ca\u0026b\u003e")"),
         noCheck},

        {"batchRun default message",
         R"({"requestId":"b","action":"batchRun","data":{"nodeIds":["x","y"]}})",
         none,
         {},
         respond("b", 200, msg("指令写入成功")),
         [](auto& c) {
             ASSERT_EQ(c.batchRuns.size(), 1u);
             EXPECT_EQ(c.batchRuns[0].NodeIds, (std::vector<std::string>{"x", "y"}));
         }},
        {"batchRun with an object for nodeIds",
         R"({"requestId":"b","action":"batchRun","data":{"nodeIds":{}}})",
         none,
         {},
         respond(
             "b", 400,
             msg("指令转换错误,json: cannot unmarshal object into field nodeIds of type array")),
         [](auto& c) { EXPECT_TRUE(c.batchRuns.empty()); }},
        {"batchRun names the first node id that is no text",
         R"({"requestId":"b","action":"batchRun","data":{"nodeIds":["x",1,[],"y"],"serialNo":2}})",
         none,
         {},
         respond("b", 400,
                 msg("指令转换错误,json: cannot unmarshal number into field nodeIds[1] of type "
                     "string")),
         [](auto& c) { EXPECT_TRUE(c.batchRuns.empty()); }},
        {"batchRun result",
         R"({"requestId":"b","action":"batchRun"})",
         [](ScriptedDriver& d) {
             d.batchRunAnswer = Value(Value::Array{Value(1.5), Value()});
         },
         {},
         respond("b", 200, "[1.5,null]"),
         noCheck},
        {"batchRun driver error",
         R"({"requestId":"b","action":"batchRun"})",
         [](ScriptedDriver& d) { d.batchRunAnswer = sdk::fail("bad"); },
         {},
         respond("b", 400, msg("bad")),
         noCheck},

        {"writeTag default message",
         R"({"requestId":"w","action":"writeTag","data":{"nodeId":"n"}})",
         none,
         {},
         respond("w", 200, msg("数据点写入成功")),
         [](auto& c) { ASSERT_EQ(c.writeTags.size(), 1u); }},
        {"writeTag with a number for data",
         R"({"requestId":"w","action":"writeTag","data":5})",
         none,
         {},
         respond("w", 400,
                 msg("数据点转换错误,json: cannot unmarshal number into value of type object")),
         noCheck},
        {"writeTag result",
         R"({"requestId":"w","action":"writeTag"})",
         [](ScriptedDriver& d) { d.writeTagAnswer = Value(3); },
         {},
         respond("w", 200, "3"),
         noCheck},
        {"writeTag driver error",
         R"({"requestId":"w","action":"writeTag"})",
         [](ScriptedDriver& d) { d.writeTagAnswer = sdk::fail("只读"); },
         {},
         respond("w", 400, msg("只读")),
         noCheck},

        {"debug with a number",
         R"({"requestId":"d","action":"debug","data":5})",
         none,
         {},
         respond("d", 400, msg("数据非字符串")),
         [](auto& c) { EXPECT_TRUE(c.debugs.empty()); }},
        {"debug without data",
         R"({"requestId":"d","action":"debug"})",
         none,
         {},
         respond("d", 400, msg("数据非字符串")),
         noCheck},
        {"debug with null data",
         R"({"requestId":"d","action":"debug","data":null})",
         none,
         {},
         respond("d", 400, msg("数据非字符串")),
         noCheck},
        {"debug passes the text's bytes, none gives null",
         R"({"requestId":"d","action":"debug","data":"摄像头 \"1\""})",
         none,
         {},
         respond("d", 200, "null"),
         [](auto& c) {
             ASSERT_EQ(c.debugs.size(), 1u);
             EXPECT_EQ(c.debugs[0], "摄像头 \"1\"");
         }},
        {"debug result unchanged",
         R"({"requestId":"d","action":"debug","data":""})",
         [](ScriptedDriver& d) {
             d.debugAnswer = Value(Value::Object{{"k", Value("v")}});
         },
         {},
         respond("d", 200, R"({"k":"v"})"),
         noCheck},
        {"debug driver error",
         R"({"requestId":"d","action":"debug","data":""})",
         [](ScriptedDriver& d) { d.debugAnswer = sdk::fail("no"); },
         {},
         respond("d", 400, msg("no")),
         noCheck},

        {"schema as one JSON string",
         R"({"requestId":"s","action":"schema"})",
         [](ScriptedDriver& d) { d.schemaAnswer = std::string("{\"a\":\"<b>\"}\n"); },
         {},
         respond("s", 200, R"("{\"a\":\"\u003cb\u003e\"}\n")"),
         [](auto& c) { EXPECT_EQ(c.schemas, 1); }},
        {"schema error",
         R"({"requestId":"s","action":"schema"})",
         [](ScriptedDriver& d) { d.schemaAnswer = sdk::fail("无模式"); },
         {},
         respond("s", 400, msg("无模式")),
         noCheck},

        {"start hands the document over, [] included",
         R"({"requestId":"st","action":"start"})",
         none,
         {std::string("[]")},
         respond("st", 200, msg("驱动启动成功")),
         [](auto& c) { EXPECT_EQ(c.starts, (std::vector<std::string>{"[]"})); }},
        {"start lookup failure",
         R"({"requestId":"st","action":"start"})",
         none,
         {sdk::fail("connection refused")},
         respond("st", 400, msg("查询配置错误,connection refused")),
         [](auto& c) { EXPECT_TRUE(c.starts.empty()); }},
        {"start driver error",
         R"({"requestId":"st","action":"start"})",
         [](ScriptedDriver& d) { d.startAnswer = sdk::fail("配置错误"); },
         {std::string("[{}]")},
         respond("st", 400, msg("配置错误")),
         noCheck},
        {"reload",
         R"({"requestId":"r","action":"reload"})",
         none,
         {std::string("[{\"a\":1}]")},
         respond("r", 200, msg("驱动重启成功")),
         [](auto& c) {
             EXPECT_EQ(c.reloads, (std::vector<std::string>{"[{\"a\":1}]"}));
             EXPECT_TRUE(c.starts.empty());
         }},
        {"reload lookup failure",
         R"({"requestId":"r","action":"reload"})",
         none,
         {sdk::fail("503")},
         respond("r", 400, msg("查询配置错误,503")),
         [](auto& c) { EXPECT_TRUE(c.reloads.empty()); }},
        {"reload driver error",
         R"({"requestId":"r","action":"reload"})",
         [](ScriptedDriver& d) { d.reloadAnswer = sdk::fail("x"); },
         {std::string("[]")},
         respond("r", 400, msg("x")),
         noCheck},

        {"only the first JSON value counts",
         R"({"requestId":"f","action":"x"} {"requestId":"g"} junk)",
         none,
         {},
         respond("f", 400, msg("未找到执行动作")),
         noCheck},
        {"only the first JSON value holds the data",
         R"({"requestId":"f","action":"run"} {"data":{"nodeId":"z"}})",
         none,
         {},
         respond("f", 200, msg("指令写入成功")),
         [](auto& c) {
             ASSERT_EQ(c.runs.size(), 1u);
             EXPECT_EQ(c.runs[0].NodeId, "");
         }},
        // Data is filled from each key that names it in byte order of the keys, the last of
        // equal keys: "data" after "Data", wherever either stands.
        {"data before the action, of the greatest key",
         R"({"data":{"nodeId":"a"},"DATA":{"nodeId":5},"Data":{"nodeId":"b"},"requestId":"k","action":"run"})",
         none,
         {},
         respond("k", 200, msg("指令写入成功")),
         [](auto& c) {
             ASSERT_EQ(c.runs.size(), 1u);
             EXPECT_EQ(c.runs[0].NodeId, "a");
         }},
        {"data twice, the last counts",
         R"({"requestId":"k","action":"writeTag","data":{"nodeId":5},"data":{"nodeId":"b"}})",
         none,
         {},
         respond("k", 200, msg("数据点写入成功")),
         [](auto& c) {
             ASSERT_EQ(c.writeTags.size(), 1u);
             EXPECT_EQ(c.writeTags[0].NodeId, "b");
         }},
        {"debug data that is a list",
         R"({"requestId":"d","action":"debug","data":[["x"]]})",
         none,
         {},
         respond("d", 400, msg("数据非字符串")),
         [](auto& c) { EXPECT_TRUE(c.debugs.empty()); }},
    };
}

// Carries no state. Each row builds its own app, driver, configuration and flags inside the test
// body, so rows can't affect one another.
class ActionTable : public ::testing::TestWithParam<ActionCase> {};

// Runs one row in a fixed order: script the driver, handle the request, compare the reply, then
// inspect calls, flags and lookups.
TEST_P(ActionTable, AnswersByteForByte) {
    const auto& tc = GetParam();
    gbtest::ControlApp ctl;
    ScriptedDriver driver;
    tc.setup(driver);
    // A row without configuration answers gets a single "[]". The start and reload rows all bring
    // their own answer, so this fallback serves rows that are expected to make no lookup.
    gbtest::ScriptedConfig config(tc.config.empty() ? std::vector<sdk::Result<std::string>>{"[]"}
                                                    : tc.config);
    sdk::ControlHooks hooks;
    // std::function stores a copy of its callable. Passing a reference makes the lookups land in
    // the local config, whose record is checked below.
    hooks.driverConfig = std::ref(config);
    sdk::ControlFlags flags;

    auto reply = sdk::handleMessage(*ctl.app, driver, flags, hooks, tc.request);
    // Stops here for any other kind, since the text would then not be a reply to compare. The text
    // is printed to show what came back instead.
    ASSERT_EQ(reply.kind, Reply::Kind::Respond) << reply.text;
    EXPECT_EQ(reply.text, tc.response);
    // A fatal failure inside check ends only that lambda, so the flag and lookup checks below
    // still run.
    tc.check(driver.calls());

    // Only start and reload touch the flag and the lookup; both set the flag whatever follows.
    bool takesOver = tc.request.find("\"start\"") != std::string::npos ||
                     tc.request.find("\"reload\"") != std::string::npos;
    // Holds for failures too: the rows where the lookup or the driver fails expect the flag to be
    // set as well.
    EXPECT_EQ(flags.reloadFlag.load(), takesOver);
    EXPECT_EQ(config.lookups().size(), takesOver ? 1u : 0u);
    if (takesOver) {
        // The same project, driver and service ids appear in the connection information test at
        // the end, here in the order project, driver, service.
        EXPECT_EQ(config.lookups()[0], (std::vector<std::string>{"default", "d1", "s1"}));
    }
    // Handling a message must leave the connection flag alone; it starts out false and is still
    // false here.
    EXPECT_FALSE(flags.wsConnected.load());
}

INSTANTIATE_TEST_SUITE_P(Control, ActionTable, ::testing::ValuesIn(actionCases()),
                         [](const auto& info) {
                             std::string n;
                             // The cast matters because std::isalnum is undefined for negative
                             // values, which a plain char can hold for non-ASCII bytes. As an
                             // example, "run with null data" becomes run_with_null_data.
                             for (char c : info.param.name)
                                 n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return n;
                         });

// Messages that produce no answer.
TEST(ControlHandler, MessagesWithoutAnswer) {
    struct Case {
        std::string message;
        Reply::Kind kind;
    };
    // A leading null is skipped even when an action follows it. Broken JSON, a value that is not
    // an object, and a requestId or action of the wrong type all count as read errors. That
    // differs from wrong data inside a well-formed request, which the table above expects to be
    // answered with code 400.
    const std::vector<Case> cases = {
        {"null", Reply::Kind::Skip},
        {"  null {\"action\":\"run\"}", Reply::Kind::Skip},
        {"not json", Reply::Kind::ReadError},
        {"", Reply::Kind::ReadError},
        {"[1,2]", Reply::Kind::ReadError},
        {"\"run\"", Reply::Kind::ReadError},
        {"{\"requestId\":7,\"action\":\"run\"}", Reply::Kind::ReadError},
        {"{\"requestId\":\"1\",\"action\":true}", Reply::Kind::ReadError},
        {"{\"requestId\":\"1\",\"action\":\"run\"", Reply::Kind::ReadError},
    };
    for (const auto& tc : cases) {
        gbtest::ControlApp ctl;
        ScriptedDriver driver;
        gbtest::ScriptedConfig config;
        sdk::ControlHooks hooks;
        hooks.driverConfig = std::ref(config);
        sdk::ControlFlags flags;
        auto reply = sdk::handleMessage(*ctl.app, driver, flags, hooks, tc.message);
        EXPECT_EQ(reply.kind, tc.kind) << tc.message << " -> " << reply.text;
        // Only a read error has to explain itself; the text of a skipped message is left
        // unchecked.
        if (tc.kind == Reply::Kind::ReadError) {
            EXPECT_FALSE(reply.text.empty()) << tc.message;
        }
        // Several of these messages name the run action, so this shows that none of them reaches
        // the driver before being turned down.
        EXPECT_TRUE(driver.calls().runs.empty()) << tc.message;
    }
}

TEST(ControlHandler, UnencodableResultEndsLikeAWriteError) {
    gbtest::ControlApp ctl;
    ScriptedDriver driver;
    // JSON has no way to write NaN, so the driver call succeeds and the failure comes only when
    // the reply is encoded.
    driver.runAnswer = Value(std::numeric_limits<double>::quiet_NaN());
    sdk::ControlHooks hooks;
    sdk::ControlFlags flags;
    // The second request would earn a 400 reply for its unknown action. Finding nothing written
    // therefore shows that serving ended at the first one and did not merely skip it.
    auto conn = std::make_shared<gbtest::ScriptedConn>(std::vector<std::string>{
        R"({"requestId":"1","action":"run"})", R"({"requestId":"2","action":"x"})"});
    sdk::serveRequests(*ctl.app, driver, flags, hooks, *conn);
    EXPECT_TRUE(conn->written().empty());
    auto warns = ctl.logs.messages(sdk::Level::Warning);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("写数据错误, ")) << warns[0];
}

// One request at a time in arrival order; a null message is passed over; the first unreadable
// message ends the handler without an answer and with one warning.
TEST(ControlHandler, ServesInOrderUntilAReadFails) {
    gbtest::ControlApp ctl;
    ScriptedDriver driver;
    sdk::ControlHooks hooks;
    sdk::ControlFlags flags;
    // Five messages: a request, a null, a request, broken JSON and one more request. Two replies
    // are expected, and the last message lies beyond the point where serving stops.
    auto conn = std::make_shared<gbtest::ScriptedConn>(std::vector<std::string>{
        R"({"requestId":"1","action":"run"})", "null", R"({"requestId":"2","action":"writeTag"})",
        "{oops", R"({"requestId":"3","action":"run"})"});
    sdk::serveRequests(*ctl.app, driver, flags, hooks, *conn);

    EXPECT_EQ(conn->written(),
              (std::vector<std::string>{respond("1", 200, msg("指令写入成功")),
                                        respond("2", 200, msg("数据点写入成功"))}));
    auto warns = ctl.logs.messages(sdk::Level::Warning);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("读数据错误: ")) << warns[0];
    // The prefix alone is not enough: the decoder's reason must follow it.
    EXPECT_GT(warns[0].size(), std::string("读数据错误: ").size());
    // Two run requests are scripted, so a count of one proves that the request after the broken
    // message was not carried out.
    EXPECT_EQ(driver.calls().runs.size(), 1u);
}

TEST(ControlHandler, EndsOnReadAndWriteErrors) {
    {
        gbtest::ControlApp ctl;
        ScriptedDriver driver;
        sdk::ControlHooks hooks;
        sdk::ControlFlags flags;
        // With no messages scripted, the very first read fails, and the fake reports EOF.
        gbtest::ScriptedConn conn({});
        sdk::serveRequests(*ctl.app, driver, flags, hooks, conn);
        EXPECT_EQ(ctl.logs.messages(sdk::Level::Warning),
                  (std::vector<std::string>{"读数据错误: EOF"}));
    }
    {
        gbtest::ControlApp ctl;
        ScriptedDriver driver;
        sdk::ControlHooks hooks;
        sdk::ControlFlags flags;
        gbtest::ScriptedConn conn(
            {R"({"requestId":"1","action":"run"})", R"({"requestId":"2","action":"run"})"});
        // Reading still works; only sending the first reply fails. The driver has acted by then,
        // which is why one run is counted below although no answer got out.
        conn.failWrites("broken pipe");
        sdk::serveRequests(*ctl.app, driver, flags, hooks, conn);
        EXPECT_EQ(ctl.logs.messages(sdk::Level::Warning),
                  (std::vector<std::string>{"写数据错误, broken pipe"}));
        // The driver ran the first request; the second was never read.
        EXPECT_EQ(driver.calls().runs.size(), 1u);
    }
}

// Part of the wire form: the connection information for d1/cam/s1/""/default.
TEST(ControlChannel, ConnectionInformationAndUrl) {
    // Host and port are given here because both appear in the URL checked below.
    gbtest::ControlApp ctl("platform.local", 8080);
    const std::string json =
        R"({"distributed":"","driverId":"d1","driverName":"cam","projectId":"default","serviceId":"s1"})";
    EXPECT_EQ(sdk::connInfoJson(*ctl.app), json);

    std::string hex;
    char buf[3];
    // Iterating as unsigned char keeps bytes from 0x80 up positive. As a negative char, 0xe6 would
    // be widened to ffffffe6 and cut to "ff" by the three-byte buffer, which holds two digits and
    // the terminator.
    for (unsigned char c : json) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
    }
    // Checks the test's own encoding first: 7b, 22 and 64 are the bytes of {"d, the start of the
    // JSON.
    ASSERT_TRUE(hex.starts_with("7b2264"));
    EXPECT_EQ(sdk::controlUrl(*ctl.app),
              "ws://platform.local:8080/driver/ws?connInfo=" + hex + "&format=hex");

    ctl.app->driverName = "a<b>&c";
    ctl.app->distributed = "是";
    EXPECT_EQ(
        sdk::connInfoJson(*ctl.app),
        R"({"distributed":"是","driverId":"d1","driverName":"a\u003cb\u003e\u0026c","projectId":"default","serviceId":"s1"})");
    // Non-ASCII goes out as UTF-8 bytes, hex-encoded.
    EXPECT_NE(sdk::controlUrl(*ctl.app).find("e698af"), std::string::npos);
}

}  // namespace
