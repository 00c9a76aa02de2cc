// Commands executed against media-server-sim over real HTTP on loopback: the control requests it
// records, their order, the stop after a jog no sooner than 500 ms, and the server's errors.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sdk/api/http.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/run.hpp"
#include "support/fake_app.hpp"
#include "system/run_child_process.hpp"

namespace camera {
namespace {

// Expected texts are compared exactly, letter case included: the move stop and the zoom are in
// capitals, while directions, presets and the extended controls are in lower case. The last byte
// is the sum of the first seven modulo 256, here A5+0F+01 = B5.
constexpr std::string_view kStop = "A50F0100000000B5";

// Folds both kinds of failure into one Result: without an HTTP answer it passes on the transport's
// error, and any status but 200 becomes an error holding status and body. Callers need one check
// before they use the body.
sdk::Result<std::string> httpGet(const std::string& url) {
    sdk::api::HttpRequest req;
    req.url = url;
    req.timeout = std::chrono::seconds(10);
    auto r = sdk::api::httpDo(req);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return sdk::fail("status " + std::to_string(r->status) + ": " + r->body);
    return r->body;
}

struct Control {
    std::int64_t unixMs;
    std::string id, channel, ptzcmd, target;
};

// Each test gets its own simulator and a driver configured for it. Commands enter through run(),
// the driver turns them into HTTP requests, and controls() reads back what the simulator recorded.
// That record keeps growing, so a test with several commands must remember where the last one
// ended or compare running totals.
class RunMediaServerTest : public ::testing::Test {
protected:
    // The order matters: the simulator must be up before its address and ids can be read, and both
    // go into the config that makeDriver loads. After a skip or a fatal failure here gtest leaves
    // out the test body but still calls TearDown.
    void SetUp() override {
        if (!std::filesystem::exists(gbtest::MediaServerSim::program()))
            GTEST_SKIP() << "media-server-sim not built: " << gbtest::MediaServerSim::program();
        sdk::api::httpInit();
        auto started = sim_.start({"--devices", "3", "--channels", "1"});
        ASSERT_TRUE(started.has_value()) << started.error().text;

        // Learn the simulator's ids from its own device list.
        auto list = httpGet("http://" + sim_.host() + "/gb28181/api/list?json=1");
        ASSERT_TRUE(list.has_value()) << list.error().text;
        auto v = sdk::json::parse(*list);
        ASSERT_TRUE(v && v->isArray() && v->asArray().size() == 3) << *list;
        // Every device was started with a single channel, so element 0 is the one to address. The
        // order of this list decides which device becomes cam1; the tests rely on ids_[0] being
        // its pair.
        for (const auto& d : v->asArray()) {
            const auto& ch = d.find("Channels")->asArray().at(0);
            ids_.push_back({d.find("ID")->asString(), ch.find("DeviceID")->asString()});
        }

        // cam1..cam3 on the simulator's devices; ghost on a device it does not know.
        std::string devices;
        // Each entry ends in a comma because the ghost entry always follows as the last one;
        // without it the array would not be valid JSON.
        for (std::size_t i = 0; i < ids_.size(); ++i)
            devices += sdk::fmt(
                R"({"id":"cam%d","device":{"settings":{"sipId":"%s","sipChannel":"%s"}}},)", i + 1,
                ids_[i].first, ids_[i].second);
        // The driver knows ghost and sends its request, so the refusal comes from the server. A
        // node left out of the config, such as "nope" in the batch test, gets a different error.
        devices +=
            R"({"id":"ghost","device":{"settings":{"sipId":"34020000001329999999","sipChannel":"34020000001319999999"}}})";
        const std::string config = R"([{"name":"ptz","device":{"settings":{"sipHost":")" +
                                   sim_.host() + R"("}},"devices":[)" + devices + "]}]";
        config_ = config;
        makeDriver(defaultRunOptions());
    }

    // A fresh driver (driver-wide speed 3) with cam1..cam3 and ghost, sending with `run`;
    // `extended`: the setting ptz.extended.
    void makeDriver(RunOptions run, bool extended = false) {
        CameraDriverOptions options;
        options.run = std::move(run);
        options.extendedPtz = extended;
        // Replacing the driver drops what the previous one remembered, such as a speed set with
        // cameraSpeed, so the next case starts from speed 3. The simulator and its record are left
        // as they are.
        driver_ = std::make_unique<CameraDriver>(std::move(options), quietHooks());
        ASSERT_TRUE(driver_->handleModels(config_).has_value());
        ASSERT_EQ(driver_->cameraCount(), 4u);
    }

    // This also runs after a skipped SetUp, and one test stops the simulator itself, so stop() is
    // called on a simulator that never started or has already stopped.
    void TearDown() override { sim_.stop(); }

    // Returns all requests since the simulator started, not just the new ones. It uses EXPECT with
    // early returns because gtest's ASSERT macros need a function returning void; a bad answer
    // fails the test and gives an empty list.
    std::vector<Control> controls() {
        std::vector<Control> out;
        auto body = httpGet("http://" + sim_.host() + "/_sim/controls");
        EXPECT_TRUE(body.has_value());
        if (!body) return out;
        auto v = sdk::json::parse(*body);
        EXPECT_TRUE(v && v->isArray());
        if (!v || !v->isArray()) return out;
        // JSON numbers arrive as double. A time in milliseconds has about 13 digits, far below
        // 2^53, so the cast to an integer loses nothing.
        for (const auto& c : v->asArray())
            out.push_back({std::int64_t(c.find("unixMs")->toDouble()), c.find("id")->asString(),
                           c.find("channel")->asString(), c.find("ptzcmd")->asString(),
                           c.find("target")->asString()});
        return out;
    }

    // The query is appended as it stands, so callers must percent-encode it themselves.
    void simControl(const std::string& query) {
        auto r = httpGet("http://" + sim_.host() + "/_sim/" + query);
        ASSERT_TRUE(r.has_value()) << r.error().text;
    }

    sdk::Answer run(const std::string& node, std::string_view command) {
        auto v = sdk::json::parse(command);
        EXPECT_TRUE(v.has_value()) << command;
        return driver_->Run(app_, sdk::Command{node, "sn", v.value_or(sdk::Value())});
    }

    // Both hooks return true at once and send nothing, so they add no requests to the simulator's
    // record.
    static CameraDriverHooks quietHooks() {
        CameraDriverHooks h;
        h.once = [](CameraDriver&, const std::string&, const CheckIdMap&, std::stop_token) {
            return true;
        };
        h.periodic = h.once;
        return h;
    }

    gbtest::MediaServerSim sim_;
    gbtest::FakeApp app_;
    std::unique_ptr<CameraDriver> driver_;
    std::string config_;
    std::vector<std::pair<std::string, std::string>> ids_;  // device, channel of cam1..cam3
};

// Each case runs its commands on cam1 against a fresh simulator.
struct Case {
    std::string_view name;
    // Run one after another on the same driver, so a command sees what the one before it left:
    // after cameraSpeed 7 the next move carries af (7 x 25 = 175) instead of 4b (3 x 25 = 75).
    std::vector<std::string_view> commands;
    std::vector<std::string> ptzcmds;  // as recorded by the simulator, in order
    std::vector<bool> stopDelayed;     // per request: must come >= 500 ms after the previous
};

// Speed 5 gives 125, hex 7d, in both speed bytes, and a5+0f+01+08+7d+7d = 1b7 leaves b7 as the
// checksum. cameraSpeed also makes a request, with an empty ptzcmd. A continuous move gets no
// timed stop, so its cameraStop is the only one. After a jog in the same command, cameraStop is
// itself followed by a timed stop, which makes three with the jog's own.
const std::vector<Case> kCases = {
    {"jog up, speed from the form",
     {R"({"params":{"speed":5},"ops":[{"action":"cameraUp","param":"speed"}]})"},
     {"a50f01087d7d00b7", std::string(kStop)},
     {false, true}},
    {"continuous left, then stop",
     {R"({"ops":[{"action":"cameraLeft","continue":true},{"action":"cameraStop"}]})"},
     {"a50f01024b4b004d", std::string(kStop)},
     {false, false}},
    {"speed 7, then a continuous move in a later command",
     {R"({"ops":[{"action":"cameraSpeed","value":7}]})",
      R"({"ops":[{"action":"cameraUp","continue":true}]})"},
     {"", "a50f0108afaf001b"},
     {false, false}},
    {"jog, then stop: three stops",
     {R"({"ops":[{"action":"cameraUp"},{"action":"cameraStop"}]})"},
     {"a50f01084b4b0053", std::string(kStop), std::string(kStop), std::string(kStop)},
     {false, true, false, true}},
    {"preset call and zoom jog",
     {R"({"ops":[{"action":"cameraPreset","value":"3"},{"action":"cameraZoomIn"}]})"},
     {"a50f01820003003a", "A50F011000005015", std::string(kStop)},
     {false, false, true}},
};

TEST_F(RunMediaServerTest, CommandsReachTheMediaServer) {
    // One simulator serves all cases; each case looks at the requests it added.
    std::size_t before = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        makeDriver(defaultRunOptions());
        for (auto cmd : c.commands) {
            auto r = run("cam1", cmd);
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(*r, sdk::Value(std::string()));
        }
        auto all = controls();
        ASSERT_GE(all.size(), before);
        std::vector<Control> got(all.begin() + long(before), all.end());
        before = all.size();
        std::vector<std::string> texts;
        for (const auto& g : got) texts.push_back(g.ptzcmd);
        // Comparing whole lists also catches requests too many, such as a stop after a preset
        // call.
        EXPECT_EQ(texts, c.ptzcmds);
        // A mismatch above does not end the test, so both lengths bound the loop.
        for (std::size_t i = 0; i < got.size() && i < c.stopDelayed.size(); ++i) {
            EXPECT_EQ(got[i].id, ids_[0].first);
            EXPECT_EQ(got[i].channel, ids_[0].second);
            // The order channel, id, ptzcmd is part of the check. For cameraSpeed the target ends
            // in "&ptzcmd=" with nothing after it.
            EXPECT_EQ(got[i].target, "/gb28181/api/control?channel=" + ids_[0].second +
                                         "&id=" + ids_[0].first + "&ptzcmd=" + got[i].ptzcmd);
            // Only a lower bound is checked, since a busy machine may deliver the stop later. A
            // false entry says nothing about time.
            if (c.stopDelayed[i]) {
                ASSERT_GT(i, 0u);
                EXPECT_GE(got[i].unixMs - got[i - 1].unixMs, 500) << "stop came early";
            }
        }
    }
}

// The extended controls (ptz.extended on), each case on a fresh driver: what the simulator
// recorded, when, and what gb28181-ptz's decoder reads in every text.
struct ControlCase {
    std::string_view name;
    std::vector<std::string_view> commands;
    std::vector<std::string> ptzcmds;
    std::vector<bool> stopDelayed;
    std::vector<std::string> meanings;  // the decoder's "meaning:" of each text
};

// The stop for focus and iris has instruction byte 40 where the move stop has 00. Keep it above
// kControlCases: objects in one file are initialised in the order of their definitions, and the
// table copies this string.
const std::string kFiStop = "a50f0140000000f5";

// Numbers above one byte are split: 564 is hex 234, sent as 34 in byte 6 and 2 in the upper half
// of byte 7; 4095 is fff, sent as ff f0. After a jog, the setScan operations of the same command
// are followed by a timed stop too, but the scan start is not, since that stop would end the scan.
// The tour has no jog before it and gets no stop. Deleting point 0 removes the whole group.
const std::vector<ControlCase> kControlCases = {
    {"focus jog: the focus-and-iris stop, 500 ms later",
     {R"({"params":{"s":10},"ops":[{"action":"cameraFocusFar","param":"s"}]})"},
     {"a50f0141fa0000f0", kFiStop},
     {false, true},
     {"FI: focus far", "FI: stop"}},
    {"continuous iris until its stop",
     {R"({"ops":[{"action":"cameraIrisClose","continue":true}]})",
      R"({"ops":[{"action":"cameraFocusIrisStop"}]})"},
     {"a50f0148004b0048", kFiStop},
     {false, false},
     {"FI: iris close", "FI: stop"}},
    {"a move jog keeps its stop; a focus jog after it gets the other",
     {R"({"ops":[{"action":"cameraUp","value":5},{"action":"cameraFocusNear","value":5}]})"},
     {"a50f01087d7d00b7", std::string(kStop), "a50f01427d000074", kFiStop},
     {false, true, false, true},
     {"PTZ: up", "PTZ: stop", "FI: focus near", "FI: stop"}},
    {"a tour set up from the form and started: nothing stops it",
     {R"({"params":{"tour":1,"p":3,"speed":564,"dwell":"30"},"ops":[
         {"action":"addCruisePoint","param":"tour","dataParam":"p"},
         {"action":"setCruiseSpeed","param":"tour","dataParam":"speed"},
         {"action":"setCruiseDwell","param":"tour","dataParam":"dwell"},
         {"action":"cameraCruise","param":"tour"}]})"},
     {"a50f01840103003d", "a50f018601342090", "a50f0187011e005b", "a50f01880100003e"},
     {false, false, false, false},
     {"cruise: add preset 3 to group 1", "cruise: speed of group 1 = 564",
      "cruise: dwell time of group 1 = 30 s", "cruise: start group 1"}},
    {"a scan started after a jog: the jog's stop, none after the start; the move stop ends it",
     {R"({"ops":[{"action":"cameraLeft"},{"action":"setScanLeft","value":2},
         {"action":"setScanRight","value":2},{"action":"setScanSpeed","value":2,"data":4095},
         {"action":"cameraScan","value":2}]})",
      R"({"ops":[{"action":"cameraStop"}]})"},
     {"a50f01024b4b004d", std::string(kStop), "a50f018902010041", std::string(kStop),
      "a50f018902020042", std::string(kStop), "a50f018a02fff030", std::string(kStop),
      "a50f018902000040", std::string(kStop)},
     {false, true, false, true, false, true, false, true, false, false},
     {"PTZ: left", "PTZ: stop", "scan: set left boundary, group 2", "PTZ: stop",
      "scan: set right boundary, group 2", "PTZ: stop", "scan: speed of group 2 = 4095",
      "PTZ: stop", "scan: start automatic scan, group 2", "PTZ: stop"}},
    {"the wiper on and off, a tour point and a whole tour removed",
     {R"({"ops":[{"action":"cameraAuxOn","value":1},{"action":"cameraAuxOff","value":"1"},
         {"action":"delCruisePoint","value":1,"data":3},
         {"action":"delCruisePoint","value":1,"data":0}]})"},
     {"a50f018c01000042", "a50f018d01000043", "a50f01850103003e", "a50f01850100003b"},
     {false, false, false, false},
     {"auxiliary switch 1 on (wiper)", "auxiliary switch 1 off (wiper)",
      "cruise: delete preset 3 from group 1", "cruise: delete group 1"}},
};

const std::string kPtzTool = std::string(GB_BINARY_DIR) + "/tools/gb28181_ptz/gb28181-ptz";

TEST_F(RunMediaServerTest, ExtendedControlsReachTheMediaServerAndDecode) {
    // A missing tool fails this test, whereas a missing simulator only skips it.
    ASSERT_TRUE(std::filesystem::exists(kPtzTool)) << kPtzTool;
    std::size_t before = 0;
    for (const auto& c : kControlCases) {
        SCOPED_TRACE(std::string(c.name));
        makeDriver(defaultRunOptions(), true);
        for (auto cmd : c.commands) {
            auto r = run("cam1", cmd);
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(*r, sdk::Value(std::string()));
        }
        // Run returns after its last request: a stop it did not send never comes.
        auto all = controls();
        ASSERT_GE(all.size(), before);
        std::vector<Control> got(all.begin() + long(before), all.end());
        before = all.size();
        std::vector<std::string> texts;
        for (const auto& g : got) texts.push_back(g.ptzcmd);
        EXPECT_EQ(texts, c.ptzcmds);
        for (std::size_t i = 0; i < got.size() && i < c.stopDelayed.size(); ++i) {
            EXPECT_EQ(got[i].id, ids_[0].first);
            EXPECT_EQ(got[i].channel, ids_[0].second);
            if (c.stopDelayed[i]) {
                ASSERT_GT(i, 0u);
                EXPECT_GE(got[i].unixMs - got[i - 1].unixMs, 500) << "stop came early";
            }
        }
        for (std::size_t i = 0; i < texts.size() && i < c.meanings.size(); ++i) {
            SCOPED_TRACE(texts[i]);
            auto d = gbtest::runTool(kPtzTool, {"decode", texts[i]});
            EXPECT_EQ(d.status, 0) << d.output;
            // The newlines on both sides force a match of the whole line, so a longer meaning that
            // merely begins with "PTZ: up" cannot pass.
            EXPECT_NE(d.output.find("\nmeaning: " + c.meanings[i] + "\n"), std::string::npos)
                << d.output;
            EXPECT_NE(d.output.find("\nvalid: yes\n"), std::string::npos) << d.output;
            EXPECT_NE(d.output.find("\ndriver: sent by the driver for "), std::string::npos)
                << d.output;
        }
    }
}

// The first command meets the driver from SetUp, where the extended controls are off, so
// cameraCruise counts as unknown. In the second, cameraUp is valid but is not sent either: group
// 256 is refused before the first request goes out.
TEST_F(RunMediaServerTest, ExtendedControlsOffOrRefusedSendNothing) {
    auto r = run("cam1", R"({"ops":[{"action":"cameraCruise","value":1}]})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "未知指令");
    makeDriver(defaultRunOptions(), true);
    r = run("cam1", R"({"ops":[{"action":"cameraUp"},{"action":"cameraCruise","value":256}]})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "巡航号应为1-255");
    EXPECT_TRUE(controls().empty());
}

TEST_F(RunMediaServerTest, MediaServerErrorsAreReturnedUnchanged) {
    auto r = run("ghost", R"({"ops":[{"action":"cameraUp"}]})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "未找到设备,请检查设备是否已连接到平台");
    EXPECT_EQ(controls().size(), 1u) << "no stop after a refused move";

    // The body decodes to two spaces, the words and a newline; the error keeps the words without
    // the white space around them. The failed request is recorded all the same, so the total rises
    // from 1 to 2, again with no stop.
    simControl("fail?mode=status&target=control&code=500&body=%20%20device%20offline%0A");
    r = run("cam2", R"({"ops":[{"action":"cameraRight"}]})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "device offline");
    EXPECT_EQ(controls().size(), 2u);
}

TEST_F(RunMediaServerTest, UnreachableMediaServerFailsTheJogsStop) {
    // The move goes through; the server is gone before the stop: after three tries the run fails.
    RunOptions o = defaultRunOptions();
    // The wrapper lets the first call, the move, reach the server and stops the simulator only
    // afterwards. Stopping it before the call would fail the move instead of its stop.
    auto realSend = o.send;
    int calls = 0;
    o.send = [&](std::string_view h, std::string_view id, std::string_view ch,
                 std::string_view ptz) {
        auto r = realSend(h, id, ch, ptz);
        if (++calls == 1) sim_.stop();
        return r;
    };
    std::vector<std::string> printed;
    o.printLine = [&](std::string_view line) { printed.emplace_back(line); };
    makeDriver(o);
    auto r = run("cam1", R"({"ops":[{"action":"cameraDown"}]})");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text.empty());
    // One move plus three tries of the stop. The tries are not reported singly: only one line is
    // printed, the same text as the returned error.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(printed, std::vector<std::string>{r.error().text});
}

// Nodes are taken in the given order and the batch ends at the first failure: cam1 has already
// moved, "nope" fails, and cam3 gets nothing. With "continue" a node makes a single request, so
// one record means one node reached.
TEST_F(RunMediaServerTest, BatchRunOverThreeNodesWithTheSecondUnknown) {
    auto v = sdk::json::parse(R"({"ops":[{"action":"cameraRight","continue":true}]})");
    ASSERT_TRUE(v.has_value());
    auto r = driver_->BatchRun(app_, sdk::BatchCommand{{"cam1", "nope", "cam3"}, "sn", *v});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "平台中未找到该设备");
    auto got = controls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, ids_[0].first);
    EXPECT_EQ(got[0].ptzcmd, "a50f01014b4b004c");
}

}  // namespace
}  // namespace camera
