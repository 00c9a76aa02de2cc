// gb28181-ptz as a field engineer runs it: encode, decode and send (against media-server-sim).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk/api/http.hpp"
#include "sdk/base/json.hpp"
#include "system/run_child_process.hpp"

namespace {

// GB_BINARY_DIR is set when the tests are compiled, so they run the tool from that directory and
// not one found on the PATH.
const std::string kTool = std::string(GB_BINARY_DIR) + "/tools/gb28181_ptz/gb28181-ptz";

// Without a newline find returns npos and substr then gives the whole text, so a single
// unterminated line or empty output works as well.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Labels a failing row in the test log. Arguments are joined without quotes, so one that holds
// spaces looks like several; no arguments give an empty label.
std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

class PtzToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "gb28181-ptz not built: " << kTool;
    }
};

TEST_F(PtzToolTest, EncodePrintsTheDriversText) {
    // The exit status is part of the check: 0 for success, 1 when the action is known but its
    // value is refused, 2 when the command line itself is wrong. Action names are case-sensitive,
    // so cameraup belongs to the last kind.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first;  // status 0: the exact first line; otherwise a part of the output
    };
    // VALUE is typed as in JSON, which explains the near twins: the number 5.9 is cut to 5, but
    // the quoted "5.9" is a string and falls back to the driver speed, 3 by default. So do -4 and
    // true. Speeds are capped at 10, hence 25 gives fa (10 x 25 = 250), as does a driver speed of
    // 40. Preset 256 keeps only its low byte and becomes 00, while cruise group 256 is refused.
    const std::vector<Case> cases = {
        {{"encode", "cameraUp", "5"}, 0, "a50f01087d7d00b7"},
        {{"encode", "cameraRight", "10"}, 0, "a50f0101fafa00aa"},
        {{"encode", "cameraRight", "25"}, 0, "a50f0101fafa00aa"},
        {{"encode", "cameraLeftDown", "-4"}, 0, "a50f01064b4b0051"},
        {{"encode", "cameraUp"}, 0, "a50f01084b4b0053"},
        {{"encode", "cameraUp", "--driver-speed", "7"}, 0, "a50f0108afaf001b"},
        {{"encode", "cameraUp", "5.9"}, 0, "a50f01087d7d00b7"},
        {{"encode", "cameraUp", "\"5.9\""}, 0, "a50f01084b4b0053"},
        {{"encode", "cameraUp", "true", "--driver-speed", "40"}, 0, "a50f0108fafa00b1"},
        {{"encode", "cameraPreset", "3"}, 0, "a50f01820003003a"},
        {{"encode", "setCameraPreset", "1"}, 0, "a50f018100010037"},
        {{"encode", "delCameraPreset", "255"}, 0, "a50f018300ff0037"},
        {{"encode", "cameraPreset", "256"}, 0, "a50f018200000037"},
        {{"encode", "cameraPreset", "\"12\""}, 0, "a50f0182000c0043"},
        {{"encode", "cameraZoomIn"}, 0, "A50F011000005015"},
        {{"encode", "cameraZoomOut"}, 0, "A50F012000005025"},
        {{"encode", "cameraStop"}, 0, "A50F0100000000B5"},
        {{"encode", "cameraFocusFar", "10"}, 0, "a50f0141fa0000f0"},
        {{"encode", "cameraIrisOpen", "5"}, 0, "a50f0144007d0076"},
        {{"encode", "cameraFocusIrisStop"}, 0, "a50f0140000000f5"},
        {{"encode", "cameraCruise", "1"}, 0, "a50f01880100003e"},
        {{"encode", "setCruiseSpeed", "1", "--data", "564"}, 0, "a50f018601342090"},
        {{"encode", "delCruisePoint", "1", "--data", "0"}, 0, "a50f01850100003b"},
        {{"encode", "setScanRight", "\"2\""}, 0, "a50f018902020042"},
        {{"encode", "cameraAuxOn", "1"}, 0, "a50f018c01000042"},
        {{"encode", "cameraCruise", "256"}, 1, "巡航号应为1-255"},
        {{"encode", "addCruisePoint", "1"}, 1, "预置位类型错误"},
        {{"encode", "setScanSpeed", "1", "--data", "4096"}, 1, "扫描速度应为0-4095"},
        {{"encode", "cameraPreset", "abc"}, 1, "预置位类型错误"},
        {{"encode", "cameraPreset"}, 1, "预置位类型错误"},
        {{"encode", "cameraup"}, 2, "unknown action 'cameraup'"},
        {{"encode"}, 2, "needs an ACTION"},
        {{"encode", "cameraUp", "1", "2"}, 2, "at most one VALUE"},
        {{"encode", "cameraUp", "--fast"}, 2, "unknown option --fast"},
        {{"encode", "cameraUp", "--driver-speed", "x"}, 2, "--driver-speed takes an integer"},
        {{"spin"}, 2, "unknown command 'spin'"},
        {{}, 2, "missing command"},
        {{"--help"},
         0,
         "gb28181-ptz: GB/T 28181 PTZ control commands, as the gb28181-driver builds and sends "
         "them"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        auto r = gbtest::runTool(kTool, c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        // On success the whole first line must match, and more lines may follow it. Error messages
        // are searched for anywhere in the output, which leaves the wording around them open.
        if (c.status == 0)
            EXPECT_EQ(firstLine(r.output), c.first);
        else
            EXPECT_NE(r.output.find(c.first), std::string::npos) << r.output;
    }
}

TEST_F(PtzToolTest, DecodeExplainsEveryInstructionFamily) {
    // Status 0 means a valid command, 1 means eight readable bytes that break a rule, and 2 means
    // text that is not 16 hexadecimal digits. The default for absent lets rows leave it out.
    struct Case {
        std::string text;
        int status;
        std::vector<std::string> contains;
        std::vector<std::string> absent = {};
    };
    // Invalid rows carry a correct checksum unless the checksum is what they test:
    // a50f010c000000c1 does sum to c1 and fails for setting up (08) and down (04) together. The
    // low half of byte 2 is the sum of the three half bytes before it, modulo 16: A+5+0 = F, but
    // A+5+1 = 0 for version 1. Address 564, hex 234, is 34 in byte 3 and 2 in the lower half of
    // byte 7.
    const std::vector<Case> cases = {
        {"a50f01084b4b0053",
         0,
         {"byte 1  A5  leading code A5 (correct)", "check nibble F", "PTZ: up",
          "pan (horizontal) speed 75", "tilt (vertical) speed 75", "zoom speed 0",
          "byte 8  53  checksum", "sent by the driver for cameraUp with speed 3", "valid: yes"}},
        {"A50F01084B4B0053", 0, {"PTZ: up", "valid: yes"}, {"sent by the driver"}},
        {"A50F011000005015", 0, {"PTZ: zoom in", "zoom speed 5", "for cameraZoomIn"}},
        {"A50F0100000000B5", 0, {"PTZ: stop", "for cameraStop"}},
        {"a50f01820003003a", 0, {"preset: call (go to) 3", "for cameraPreset with preset 3"}},
        {"a50f018100010037", 0, {"preset: set 1", "for setCameraPreset with preset 1"}},
        {"a50f018300ff0037", 0, {"preset: delete 255", "for delCameraPreset with preset 255"}},
        {"a50f014110000006", 0, {"FI: focus far", "focus speed 16"}},
        {"a50f01480020001d", 0, {"FI: iris close", "iris speed 32"}},
        {"A5 0F 01 84 02 07 00 42", 0, {"cruise: add preset 7 to group 2"}},
        {"a50f01850400003e", 0, {"cruise: delete group 4"}},
        {"a50f01860123106f", 0, {"cruise: speed of group 1 = 291"}},
        {"a50f0187020a0048", 0, {"cruise: dwell time of group 2 = 10 s"}},
        {"a50f018803000040", 0, {"cruise: start group 3"}},
        {"a50f018901010040", 0, {"scan: set left boundary, group 1"}},
        {"a50f018a01200060", 0, {"scan: speed of group 1 = 32"}},
        {"a50f018c01000042", 0, {"auxiliary switch 1 on (wiper)"}},
        {"a50f018d02000044", 0, {"auxiliary switch 2 off"}},
        {"a51001084b4b0054", 0, {"version 1", "valid: yes"}, {"sent by the driver"}},
        {"a50f3400000002ea", 0, {"address 564", "PTZ: stop"}},
        {"a50e01084b4b0052", 1, {"check nibble E: WRONG, must be F", "valid: no"}},
        {"a50f01084b4b0054", 1, {"checksum is 54, must be 53", "valid: no"}},
        {"a40f01084b4b0052", 1, {"leading code must be A5"}},
        {"a50f010c000000c1", 1, {"up and down both set"}},
        {"a50f0143000000f8", 1, {"focus near and focus far both set"}},
        {"a50f018903030044", 1, {"scan operation 3 is not defined"}},
        {"a50f018b00000040", 1, {"instruction 8B is not defined"}},
        {"a50f", 2, {"16 hexadecimal digits; got 4"}},
        {"a50f01084b4b00zz", 2, {"not a hexadecimal digit: 'z'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The text is passed as one argument, so the row with spaces between its bytes stays
        // whole.
        auto r = gbtest::runTool(kTool, {"decode", c.text});
        EXPECT_EQ(r.status, c.status) << r.output;
        for (const auto& s : c.contains)
            EXPECT_NE(r.output.find(s), std::string::npos) << s << "\n" << r.output;
        // The decoder names the driver only for texts spelled as the driver writes them: the same
        // move in capitals, or with version 1, is valid but must not be called the driver's.
        for (const auto& s : c.absent)
            EXPECT_EQ(r.output.find(s), std::string::npos) << s << "\n" << r.output;
    }
}

// Every built text the driver can send reads back as valid, naming the action that built it.
TEST_F(PtzToolTest, DecodeNamesTheDriversOwnTexts) {
    // Diagonals combine two direction bits: left 02 and up 08 give 0a. Speeds 1 and 10 are sent as
    // 25 and 250, so the way back also checks the division by 25 up to the highest speed.
    for (std::string action : {"cameraLeftUp", "cameraRightDown"}) {
        for (int speed : {1, 10}) {
            auto enc = gbtest::runTool(kTool, {"encode", action, std::to_string(speed)});
            ASSERT_EQ(enc.status, 0) << enc.output;
            // decode accepts 16 hexadecimal digits and nothing more, so whatever encode prints
            // below its first line has to be dropped.
            auto dec = gbtest::runTool(kTool, {"decode", firstLine(enc.output)});
            EXPECT_EQ(dec.status, 0) << dec.output;
            EXPECT_NE(dec.output.find("for " + action + " with speed " + std::to_string(speed)),
                      std::string::npos)
                << dec.output;
        }
    }
}

// Adds a simulator with one device to the base class's check for the tool. The tool is then judged
// from two sides: by its exit status and output, and by the control requests the simulator
// recorded.
class PtzToolSendTest : public PtzToolTest {
protected:
    void SetUp() override {
        PtzToolTest::SetUp();
        // GTEST_SKIP in the base class returns only from the base SetUp, so without this check the
        // simulator would be started for a test already skipped.
        if (IsSkipped()) return;
        if (!std::filesystem::exists(gbtest::MediaServerSim::program()))
            GTEST_SKIP() << "media-server-sim not built";
        sdk::api::httpInit();
        auto s = sim_.start({"--devices", "1", "--channels", "1"});
        ASSERT_TRUE(s.has_value()) << s.error().text;
        // The ids are read from the running simulator, because send must name a device and channel
        // that it knows. The ASSERT guards the access to element 0 below.
        auto list = get("/gb28181/api/list?json=1");
        auto v = sdk::json::parse(list);
        ASSERT_TRUE(v && v->isArray() && !v->asArray().empty()) << list;
        device_ = v->asArray()[0].find("ID")->asString();
        channel_ = v->asArray()[0].find("Channels")->asArray().at(0).find("DeviceID")->asString();
    }

    // Returns the body whatever the HTTP status is. Without an answer it fails the test and
    // returns an empty string, which is not JSON, so controls() then gives an empty list.
    std::string get(const std::string& path) {
        sdk::api::HttpRequest req;
        req.url = "http://" + sim_.host() + path;
        req.timeout = std::chrono::seconds(10);
        auto r = sdk::api::httpDo(req);
        EXPECT_TRUE(r.has_value());
        return r ? r->body : std::string();
    }

    // ptzcmd and arrival time of every control request so far.
    std::vector<std::pair<std::string, std::int64_t>> controls() {
        std::vector<std::pair<std::string, std::int64_t>> out;
        auto v = sdk::json::parse(get("/_sim/controls"));
        if (!v || !v->isArray()) return out;
        for (const auto& c : v->asArray())
            out.emplace_back(c.find("ptzcmd")->asString(),
                             std::int64_t(c.find("unixMs")->toDouble()));
        return out;
    }

    gbtest::MediaServerSim sim_;
    std::string device_, channel_;
};

TEST_F(PtzToolSendTest, SendsLikeTheDriver) {
    struct Case {
        std::vector<std::string> args;  // after --host/--device/--channel
        // False puts an id the simulator does not know after --device; the channel stays a real
        // one.
        bool knownDevice;
        int status;
        // Counts requests the server refused as well: cameraDown for the unknown device exits with
        // 1 yet leaves one record, and no stop follows it.
        std::vector<std::string> sent;
        std::string output;  // a part of the tool's output
    };
    const std::string stop = "A50F0100000000B5";
    // A jog ends with the stop of its own kind, one for moves and zoom and another for focus;
    // --continue, a preset call and a scan start get none. Speed 4 is 100, hex 64, and the sum 17f
    // leaves 7f. Raw text is sent in capitals without its spaces, but only after a check: 03 sets
    // left and right together, so that row sends nothing although its checksum b8 is right.
    const std::vector<Case> cases = {
        {{"cameraLeft", "4"},
         true,
         0,
         {"a50f01026464007f", stop},
         "sent A50F0100000000B5  (automatic stop)"},
        {{"cameraUp", "2", "--continue"}, true, 0, {"a50f010832320021"}, "sent a50f010832320021"},
        {{"cameraZoomIn"}, true, 0, {"A50F011000005015", stop}, "automatic stop"},
        {{"cameraPreset", "12"}, true, 0, {"a50f0182000c0043"}, "preset 12"},
        {{"cameraSpeed", "7"}, true, 0, {""}, "(empty ptzcmd)"},
        {{"cameraFocusNear", "5"},
         true,
         0,
         {"a50f01427d000074", "a50f0140000000f5"},
         "sent a50f0140000000f5  (automatic stop)"},
        {{"cameraScan", "1"}, true, 0, {"a50f01890100003f"}, "runs until cameraStop"},
        {{"--raw", "A5 0F 01 84 02 07 00 42"},
         true,
         0,
         {"A50F018402070042"},
         "cruise: add preset 7"},
        {{"--raw", "a50f0103000000b8"},
         true,
         1,
         {},
         "refusing to send an invalid command: left and right both set"},
        {{"cameraDown"}, false, 1, {"a50f01044b4b004f"}, "未找到设备,请检查设备是否已连接到平台"},
        {{"cameraup"}, true, 2, {}, "unknown action"},
    };
    // One simulator serves all rows and its record is not cleared between them, so this index
    // marks where the next row's requests begin.
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> args{"send",
                                      "--host",
                                      sim_.host(),
                                      "--device",
                                      c.knownDevice ? device_ : "34020000001329999999",
                                      "--channel",
                                      channel_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = gbtest::runTool(kTool, args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
        // runTool has returned the exit status, so the tool has ended and can add no more requests
        // for this row.
        auto all = controls();
        std::vector<std::string> sent;
        for (std::size_t i = before; i < all.size(); ++i) sent.push_back(all[i].first);
        EXPECT_EQ(sent, c.sent);
        // A stop in second place marks the row as a jog. Both times come from the simulator's
        // record, so the time the tool takes to start does not count.
        if (c.sent.size() == 2 && (c.sent[1] == stop || c.sent[1] == "a50f0140000000f5")) {
            EXPECT_GE(all[before + 1].second - all[before].second, 500) << "stop came early";
        }
        before = all.size();
    }
}

// The first four rows each supply one thing more than the row before, and the message must name
// the next one lacking: host, device, channel, then action. The last row gives --host without its
// value.
TEST_F(PtzToolSendTest, MissingTargetIsAUsageError) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
    };
    // Built inside the test because the host, device_ and channel_ have their values only after
    // SetUp.
    const std::vector<Case> cases = {
        {{"send", "cameraStop"}, "needs --host"},
        {{"send", "--host", sim_.host(), "cameraStop"}, "needs --device"},
        {{"send", "--host", sim_.host(), "--device", device_, "cameraStop"}, "needs --channel"},
        {{"send", "--host", sim_.host(), "--device", device_, "--channel", channel_},
         "needs an ACTION"},
        {{"send", "--host"}, "missing value for --host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        auto r = gbtest::runTool(kTool, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    }
    // Usage errors must be found before anything is sent. The simulator is running, so a request
    // sent too early would show up here.
    EXPECT_TRUE(controls().empty());
}

}  // namespace
