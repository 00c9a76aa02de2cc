// Command execution: which control requests a command sends, in which order, on a fake clock.
#include "services/driver/run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/ptz.hpp"
#include "support/fake_app.hpp"

namespace camera {
namespace {

using std::chrono::milliseconds;

// Requests are compared as exact text, so the letter case counts: stops are expected in upper
// case, the up, down, left, right and preset texts in lower case.
constexpr std::string_view kStop = "A50F0100000000B5";
// Expected both for a node id the driver does not know and for a command it cannot decode or
// encode, so this text alone does not tell which of them happened.
constexpr std::string_view kNotFound = "平台中未找到该设备";

/// A request as the fake media server saw it: fake time in ms and the ptzcmd text.
using Sent = std::pair<long, std::string>;

// Where one request went. The defaulted comparison lets EXPECT_EQ check all three strings at once.
struct Target {
    std::string host, sipId, channel;
    bool operator==(const Target&) const = default;
};

// Fixture that replaces sending, sleeping and printing with lambdas writing to its own members.
// Nothing really waits: a sleep only moves `now`, so the times in `sent` are exact and a test can
// state them to the millisecond.
class RunTest : public ::testing::Test {
protected:
    void SetUp() override { makeDriver(); }

    // A fresh driver (driver-wide speed 3) whose Run sends to the recorder, with cam1..cam3 on
    // three media servers.
    void makeDriver(std::size_t maxOps = CameraDriverOptions{}.maxRunOps,
                    std::size_t maxNodeIds = CameraDriverOptions{}.maxBatchNodeIds) {
        // Only the two limits and the run callbacks are set here; the other options keep their
        // defaults.
        CameraDriverOptions options;
        options.maxRunOps = maxOps;
        options.maxBatchNodeIds = maxNodeIds;
        RunOptions& o = options.run;
        // Records the request before deciding whether it fails, so refused attempts and retries
        // show up in `sent` as well. The views are copied into strings because the recorder keeps
        // them after the call has returned.
        o.send = [this](std::string_view host, std::string_view sipId, std::string_view channel,
                        std::string_view ptz) -> sdk::Result<void> {
            // Taken before the push, so the first request has index 0, the same numbering that
            // `failures` uses.
            int index = int(sent.size());
            sent.emplace_back(now.count(), std::string(ptz));
            targets.push_back({std::string(host), std::string(sipId), std::string(channel)});
            if (auto it = failures.find(index); it != failures.end()) return sdk::fail(it->second);
            return sdk::ok();
        };
        // The only thing that moves the fake time during a run. Requests with no sleep between
        // them therefore carry the same time.
        o.sleep = [this](milliseconds d) { now += d; };
        o.printLine = [this](std::string_view line) { printed.emplace_back(line); };
        CameraDriverHooks quiet;
        // A stub that returns true at once, so whatever the driver calls through this hook has no
        // effect in these tests.
        quiet.once = [](CameraDriver&, const std::string&, const CheckIdMap&, std::stop_token) {
            return true;
        };
        driver = std::make_unique<CameraDriver>(std::move(options), std::move(quiet));

        // Builds a JSON array of three models with one camera each. For i = 2 the piece starts
        // with a comma, names the model m2 and the camera cam2, and ends host, sipId and
        // sipChannel in figures that differ per camera, so a request sent to the wrong one is
        // noticed.
        std::string models = "[";
        for (int i = 1; i <= 3; ++i)
            models += sdk::fmt(
                R"(%s{"name":"m%d","device":{"settings":{"sipHost":"10.0.0.%d:8081"}},)"
                R"("devices":[{"id":"cam%d","device":{"settings":{)"
                R"("sipId":"3402000000132000000%d","sipChannel":"3402000000131000000%d"}}}]})",
                i > 1 ? "," : "", i, i, i, i, i);
        models += "]";
        gbtest::ProcessLogCapture quietProcessLog;
        ASSERT_TRUE(driver->handleModels(models).has_value());
        // Later tests address cam1 to cam3 by name, so a model that was dropped while loading has
        // to show up here and not as a puzzling "not found" further on.
        ASSERT_EQ(driver->cameraCount(), 3u);
    }

    // Text that does not parse marks the test as failed but still yields a null value. The
    // expectation matters because a null command runs as one without ops, and a typo could
    // otherwise pass for a command that sends nothing.
    static sdk::Value json(std::string_view text) {
        auto v = sdk::json::parse(text);
        EXPECT_TRUE(v.has_value()) << text;
        return v.value_or(sdk::Value());
    }

    sdk::Answer run(const std::string& node, const sdk::Value& command) {
        return driver->Run(app, sdk::Command{node, "sn-1", command});
    }

    // Gives each table row a clean start. The new driver is what brings the camera speed back to 3
    // and the limits back to their defaults. The lines logged to `app` are kept, so a test that
    // compares logs must not count on this to empty them.
    void reset() {
        sent.clear();
        targets.clear();
        printed.clear();
        failures.clear();
        now = milliseconds(0);
        makeDriver();
    }

    gbtest::FakeApp app;
    std::unique_ptr<CameraDriver> driver;
    milliseconds now{0};
    std::vector<Sent> sent;
    // Runs parallel to `sent`: entry i is the destination of request i. Keeping it apart spares
    // the expected sequences from repeating host and ids.
    std::vector<Target> targets;
    std::vector<std::string> printed;
    std::map<int, std::string> failures;  // request index -> error text of the fake server
};

// One or more commands run in order on cam1; the requests they send, with fake times.
struct Sequence {
    // Shown through SCOPED_TRACE when a row fails, since all rows share one test.
    std::string_view name;
    // An op's `param` names an entry in `params`, and a bound entry wins over the op's own
    // `value`. With `"speed":5` bound the move goes out for 5; when `params` lacks the entry, the
    // op's value 2 is used; a bound null removes the value 3, and the preset then fails.
    std::vector<std::string_view> commands;  // JSON of each command
    // The requests of all commands of the row together, on one clock that is not set back between
    // commands.
    std::vector<Sent> sent;
    std::string_view error;  // of the last command; empty: success with the empty text
    // Tells a stored speed from the one a move uses: the row that stores 40 expects 40 here,
    // although its move is sent for speed 10.
    int speedAfter;          // cameraSpeed afterwards
};

// A move without `continue` is a jog: the driver waits 500 ms and then sends a stop. Later ops
// without a `continue` of their own inherit that. In "jog then stop" the move goes out at 0, its
// automatic stop at 500, the explicit stop also at 500, and the automatic stop after that one at
// 1000. In the expected moves the speed appears as 25 times its value in hex: 3 gives 4b (75), 5
// gives 7d (125), 10 gives fa (250).
const std::vector<Sequence> kSequences = {
    {"jog up with speed from the form",
     {R"({"name":"up","form":[{"name":"speed","type":"number"}],"params":{"speed":5},
         "ops":[{"action":"cameraUp","continue":false,"param":"speed"}]})"},
     {{0, "a50f01087d7d00b7"}, {500, std::string(kStop)}},
     "",
     3},
    {"continuous up: no stop",
     {R"({"params":{"speed":5},"ops":[{"action":"cameraUp","continue":true,"param":"speed"}]})"},
     {{0, "a50f01087d7d00b7"}},
     "",
     3},
    {"jog then stop: the stop policy carries over",
     {R"({"ops":[{"action":"cameraUp"},{"action":"cameraStop"}]})"},
     {{0, "a50f01084b4b0053"},
      {500, std::string(kStop)},
      {500, std::string(kStop)},
      {1000, std::string(kStop)}},
     "",
     3},
    {"lone stop", {R"({"ops":[{"action":"cameraStop"}]})"}, {{0, std::string(kStop)}}, "", 3},
    {"speed 7 then a move without value in a later command",
     {R"({"ops":[{"action":"cameraSpeed","value":7}]})",
      R"({"ops":[{"action":"cameraUp","continue":true}]})"},
     {{0, ""}, {0, "a50f0108afaf001b"}},
     "",
     7},
    {"speed 40 is kept unclamped; the move clamps to 10",
     {R"({"ops":[{"action":"cameraSpeed","Value":40},{"action":"cameraUp","continue":true}]})"},
     {{0, ""}, {0, "a50f0108fafa00b1"}},
     "",
     40},
    {"speed from text, unparsable text, none",
     {R"({"ops":[{"action":"cameraSpeed","value":"8"}]})",
      R"({"ops":[{"action":"cameraSpeed","value":"fast"}]})",
      R"({"ops":[{"action":"cameraSpeed","value":6.7},{"action":"cameraSpeed"}]})"},
     {{0, ""}, {0, ""}, {0, ""}, {0, ""}},
     "",
     3},
    {"params without the op's entry: the op keeps its value",
     {R"({"params":{"other":9},"ops":[{"action":"cameraUp","continue":true,"param":"speed","value":2}]})"},
     {{0, "a50f010832320021"}},
     "",
     3},
    {"params null: nothing is bound",
     {R"({"params":null,"ops":[{"action":"cameraUp","continue":true,"value":6}]})"},
     {{0, "a50f0108969600e9"}},
     "",
     3},
    {"an op without param binds the empty name",
     {R"({"params":{"":4},"ops":[{"action":"cameraUp","continue":true,"value":9}]})"},
     {{0, "a50f010864640085"}},
     "",
     3},
    {"a bound null replaces the value",
     {R"({"params":{"p":null},"ops":[{"action":"cameraPreset","param":"p","value":3}]})"},
     {},
     "计算校验值失败",
     3},
    {"presets and zoom",
     {R"({"params":{"n":"12"},"ops":[{"action":"setCameraPreset","param":"n"},
         {"action":"cameraPreset","value":3},{"action":"delCameraPreset","value":255},
         {"action":"cameraZoomIn","continue":true},{"action":"cameraZoomOut"}]})"},
     {{0, "a50f0181000c0042"},
      {0, "a50f01820003003a"},
      {0, "a50f018300ff0037"},
      {0, "A50F011000005015"},
      {0, "A50F012000005025"},
      {500, std::string(kStop)}},
     "",
     3},
    {"after a continuous move, a preset gets no stop; after a jog, speed does",
     {R"({"ops":[{"action":"cameraLeft","continue":true},{"action":"cameraPreset","value":1},
         {"action":"cameraRight"},{"action":"cameraSpeed","value":5}]})"},
     {{0, "a50f01024b4b004d"},
      {0, "a50f018200010038"},
      {0, "a50f01014b4b004c"},
      {500, std::string(kStop)},
      {500, ""},
      {1000, std::string(kStop)}},
     "",
     5},
    {"preset value not a number: earlier ops ran, later do not",
     {R"({"ops":[{"action":"cameraDown","continue":true},{"action":"cameraPreset","value":"abc"},
         {"action":"cameraStop"}]})"},
     {{0, "a50f01044b4b004f"}},
     "计算校验值失败",
     3},
    {"unknown action (case matters): earlier ops ran, later do not",
     {R"({"ops":[{"action":"cameraLeft","continue":true},{"action":"cameraup"},
         {"action":"cameraStop"}]})"},
     {{0, "a50f01024b4b004d"}},
     "未知指令",
     3},
    {"keys matched without regard to case",
     {R"({"OPS":[{"ACTION":"cameraUp","Continue":true,"VALUE":2}]})"},
     {{0, "a50f010832320021"}},
     "",
     3},
    {"empty ops", {R"({"name":"nothing","ops":[]})"}, {}, "", 3},
    {"null command decodes to no ops", {"null"}, {}, "", 3},
    {"command not an object", {R"("cameraUp")"}, {}, kNotFound, 3},
    {"ops of the wrong kind", {R"({"ops":{"action":"cameraUp"}})"}, {}, kNotFound, 3},
    {"continue of the wrong kind",
     {R"({"ops":[{"action":"cameraUp","continue":"yes"}]})"},
     {},
     kNotFound,
     3},
};

// Plays each row of kSequences on a fresh driver and compares requests, destinations, answer and
// final speed.
TEST_F(RunTest, SequencesOfOps) {
    for (const auto& s : kSequences) {
        SCOPED_TRACE(std::string(s.name));
        reset();
        sdk::Answer last;
        // All commands of a row use the same driver, which is how a speed of 7 set by the first
        // reaches the move in the second. Only the last answer is kept, so `error` says nothing
        // about the earlier commands.
        for (auto c : s.commands) last = run("cam1", json(c));
        EXPECT_EQ(sent, s.sent);
        for (const auto& t : targets)
            EXPECT_EQ(t, (Target{"10.0.0.1:8081", "34020000001320000001", "34020000001310000001"}));
        if (s.error.empty()) {
            // Must be fatal, because the next line dereferences the answer. It leaves the whole
            // test, so the rows after a failing one are not played.
            ASSERT_TRUE(last.has_value()) << last.error().text;
            EXPECT_EQ(*last, sdk::Value(std::string())) << "success is the empty text";
            EXPECT_TRUE(printed.empty());
        } else {
            ASSERT_FALSE(last.has_value());
            EXPECT_EQ(last.error().text, s.error);
        }
        // An unknown action is printed as well as returned. For the other failing rows the printed
        // lines are not compared.
        if (s.error == "未知指令") {
            EXPECT_EQ(printed, std::vector<std::string>{"未知指令"});
        }
        // Checked for failing rows too: a refused command must leave the speed at the value the
        // row names.
        EXPECT_EQ(driver->cameraSpeed(), s.speedAfter);
    }
}

TEST_F(RunTest, UnknownNodeSendsNothing) {
    auto r = run("nope", json(R"({"ops":[{"action":"cameraUp"}]})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, kNotFound);
    EXPECT_TRUE(sent.empty());
    // The node is looked up before anything is logged, so an unknown id leaves no debug line
    // either.
    EXPECT_TRUE(app.logs.messages(sdk::Level::Debug).empty());
}

TEST_F(RunTest, DebugLogsNameTheNodeAndTheCommand) {
    // The input puts `ops` before `name`, while the expected log line has `name` first: the log
    // shows the command encoded again, not the text that came in.
    ASSERT_TRUE(run("cam2", json(R"({"ops":[{"action":"cameraStop"}],"name":"停"})")));
    EXPECT_EQ(app.logs.messages(sdk::Level::Debug),
              (std::vector<std::string>{
                  "run deviceID: cam2",
                  R"(run command: {"name":"停","ops":[{"action":"cameraStop"}]})"}));
    // `at` throws when nothing was sent, which fails the test instead of reading past the end.
    EXPECT_EQ(targets.at(0),
              (Target{"10.0.0.2:8081", "34020000001320000002", "34020000001310000002"}));
}

TEST_F(RunTest, UnencodableCommandIsLoggedAndNotFound) {
    // Built by hand because JSON text has no way to write NaN, so json() could not produce this
    // command.
    sdk::Value::Object cmd;
    // An empty list is a valid `ops`, which leaves the NaN as the only reason for refusing the
    // command.
    cmd["ops"] = sdk::Value::Array{};
    cmd["x"] = std::numeric_limits<double>::quiet_NaN();
    auto r = run("cam1", sdk::Value(cmd));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, kNotFound);
    auto errors = app.logs.messages(sdk::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // Only the start is compared; what follows is the remainder of the message, which this test
    // leaves open.
    EXPECT_TRUE(errors[0].starts_with("run command Marshal err cam1 ")) << errors[0];
    EXPECT_TRUE(sent.empty());
}

// Failures of the media server: a move's error is returned unchanged and nothing follows it;
// a failed automatic stop is tried twice more, 200 ms apart, and reported when all tries fail.
TEST_F(RunTest, MediaServerFailuresAndTheStopRetry) {
    // Without failures this sends four requests: 0 the move, 1 its stop, 2 the preset, 3 the stop
    // after the preset. The preset gets a stop because it inherits the jog.
    const std::string jogThenPreset =
        R"({"ops":[{"action":"cameraUp"},{"action":"cameraPreset","value":1}]})";
    const std::string move = "a50f01084b4b0053";
    const std::string preset = "a50f018200010038";
    const std::string stop(kStop);
    struct Case {
        std::string_view name;
        // Keys count the requests actually sent, retries included. Each retry moves the later ones
        // up: after one failed stop the preset is request 3, not 2.
        std::map<int, std::string> failures;
        std::vector<Sent> sent;
        std::string_view error;
        std::vector<std::string> printed;
    };
    // Each retry delays all that follows. When the stop fails twice, it is tried at 500, 700 and
    // 900; the preset goes out at 900 and its own stop 500 ms later, at 1400. With three failures
    // the run ends at 900 and the preset is not sent.
    const std::vector<Case> cases = {
        {"move refused: returned unchanged, no stop",
         {{0, "未找到设备,请检查设备是否已连接到平台"}},
         {{0, move}},
         "未找到设备,请检查设备是否已连接到平台",
         {}},
        {"stop fails once",
         {{1, "timeout"}},
         {{0, move}, {500, stop}, {700, stop}, {700, preset}, {1200, stop}},
         "",
         {}},
        {"stop fails twice",
         {{1, "t1"}, {2, "t2"}},
         {{0, move}, {500, stop}, {700, stop}, {900, stop}, {900, preset}, {1400, stop}},
         "",
         {}},
        {"stop fails three times: the last error, printed and returned",
         {{1, "t1"}, {2, "t2"}, {3, "device offline"}},
         {{0, move}, {500, stop}, {700, stop}, {900, stop}},
         "device offline",
         {"device offline"}},
        {"preset refused after a good stop: no stop after it",
         {{2, "busy"}},
         {{0, move}, {500, stop}, {500, preset}},
         "busy",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        reset();
        // Has to come after reset(), which empties the map.
        failures = c.failures;
        auto r = run("cam1", json(jogThenPreset));
        EXPECT_EQ(sent, c.sent);
        // Only the stop that ran out of tries is printed; a refused move or preset is returned
        // without a printed line.
        EXPECT_EQ(printed, c.printed);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().text;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

TEST_F(RunTest, BatchRunStopsAtTheFirstFailure) {
    // A continuous move sends no stop, so each node that is reached accounts for exactly one
    // request and the hosts can be compared one to one.
    const auto cmd = json(R"({"ops":[{"action":"cameraRight","continue":true}]})");
    struct Case {
        std::vector<std::string> nodes;
        std::vector<std::string> hosts;  // of the requests sent, in order
        std::string_view error;
    };
    // Nodes run in the order given, not sorted: cam3, cam1, cam2 stays that way. With "nope" in
    // the middle, cam1 has already moved by the time the error is found, and cam3 is not reached.
    const std::vector<Case> cases = {
        {{"cam1", "nope", "cam3"}, {"10.0.0.1:8081"}, kNotFound},
        {{"cam3", "cam1", "cam2"}, {"10.0.0.3:8081", "10.0.0.1:8081", "10.0.0.2:8081"}, ""},
        {{}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodes.size());
        reset();
        auto r = driver->BatchRun(app, sdk::BatchCommand{c.nodes, "sn-2", cmd});
        std::vector<std::string> hosts;
        for (const auto& t : targets) hosts.push_back(t.host);
        EXPECT_EQ(hosts, c.hosts);
        for (const auto& s : sent) EXPECT_EQ(s.second, "a50f01014b4b004c");
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            // A batch that succeeds answers null, unlike a single run, which answers a text.
            EXPECT_TRUE(r->isNull());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

// A run of more ops, or a batch run of more node ids, than the limits is refused before anything
// is sent (it held the control channel for 500 ms a jog); at the limits it runs.
TEST_F(RunTest, LimitsRefuseBeforeAnythingIsSent) {
    // Builds a command of n stops. A stop as the only kind of op sends one request each, so the
    // number of requests equals ops times nodes.
    auto ops = [](int n) {
        std::string s = R"({"ops":[)";
        for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"action":"cameraStop"})";
        return s + "]}";
    };
    struct Case {
        const char* what;
        int ops;
        std::vector<std::string> nodes;  // empty: a run of cam1
        std::size_t sent;
        std::string_view error;
    };
    // The limits are 3 ops and 2 node ids, and both are inclusive. One op on two nodes passes and
    // sends 1 x 2 = 2 requests. In the last case the count is refused first, so the error is about
    // the limit and not about the unknown "nope".
    const std::vector<Case> cases = {
        {"ops at the limit", 3, {}, 3, ""},
        {"ops past the limit", 4, {}, 0, "指令的操作数4超过上限3(run.maxOps)"},
        {"batch ops past the limit", 4, {"cam1", "cam2"}, 0, "指令的操作数4超过上限3(run.maxOps)"},
        {"node ids at the limit", 1, {"cam1", "cam2"}, 2, ""},
        {"node ids past the limit",
         1,
         {"cam1", "cam2", "cam3"},
         0,
         "批量指令的设备数3超过上限2(run.maxNodeIds)"},
        {"refused before an unknown id is looked up",
         1,
         {"nope", "cam2", "cam3"},
         0,
         "批量指令的设备数3超过上限2(run.maxNodeIds)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // Replaces the driver reset() has just built with default limits, so the order of these
        // two calls matters.
        makeDriver(3, 2);
        auto r = c.nodes.empty()
                     ? run("cam1", json(ops(c.ops)))
                     : driver->BatchRun(app, sdk::BatchCommand{c.nodes, "sn-3", json(ops(c.ops))});
        // For refused cases this is 0 even where cam1 and cam2 exist: the limit is checked before
        // the first node runs.
        EXPECT_EQ(sent.size(), c.sent);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().text;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

// Every node of a batch run writes the lines a run of its own writes (the command decoded once).
TEST_F(RunTest, BatchRunLogsEveryNodeAsARunDoes) {
    const auto cmd = json(R"({"ops":[{"action":"cameraStop"}]})");
    ASSERT_TRUE(driver->BatchRun(app, sdk::BatchCommand{{"cam1", "cam2"}, "sn-4", cmd}));
    const std::string command = R"(run command: {"ops":[{"action":"cameraStop"}]})";
    // The order shows that the lines are written node by node, not all ids first and the command
    // after them.
    EXPECT_EQ(
        app.logs.messages(sdk::Level::Debug),
        (std::vector<std::string>{"run deviceID: cam1", command, "run deviceID: cam2", command}));
    EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace camera
