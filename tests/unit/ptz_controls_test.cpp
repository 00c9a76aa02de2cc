// The front-end controls beyond the 15 actions (focus and iris, tours, scans, auxiliary
// switches): the exact texts against an encoder written here from the command layout, the value
// rules, and how Run sends them (stops, checks before sending, the setting off) on a fake clock.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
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
namespace ptz_controls_test {

// --- the layout, written out again: A5 0F 01, byte 4, byte 5, byte 6, byte 7 (its high nibble
// given, address high bits 0), byte 8 the sum of bytes 1..7 modulo 256; lower-case digits ---

struct Fields {
    // b7high holds the bare nibble, 0 to 15, and layoutText does the shift. A 12-bit value is
    // split by hand in the table: 564 is 0x234, so b6 is 0x34 and b7high is 2, which becomes the
    // byte 0x20.
    unsigned code, b5, b6, b7high;
};

// Shares no code with the driver's builders on purpose: a mistake in their byte order or checksum
// can't repeat itself here and go unseen.
std::string layoutText(Fields f) {
    const unsigned bytes[7] = {0xA5, 0x0F, 0x01, f.code, f.b5, f.b6, f.b7high << 4};
    // Each byte gives exactly two digits, so 1 becomes "01". A dropped leading zero would shift
    // the rest of the text.
    auto hex = [](unsigned b) {
        const char* digits = "0123456789abcdef";
        return std::string{digits[(b >> 4) & 0xF], digits[b & 0xF]};
    };
    // The sum is kept wide and reduced once at the end. For tour 255, 0xA5 + 0x0F + 0x01 + 0x88 +
    // 0xFF is 572, and 572 - 2 * 256 = 60, hence the final "3c".
    unsigned sum = 0;
    std::string out;
    for (unsigned b : bytes) {
        sum += b;
        out += hex(b);
    }
    return out + hex(sum % 256);
}

// Stands for a member the command left out. It has to be defined above kTexts, because objects in
// one source file are initialized in the order of their definitions and the table's rows copy it.
const sdk::Value none;

// What the driver builds for a control with a value, a second field and the driver-wide speed.
sdk::Result<std::string> driverText(std::string_view name, const sdk::Value& value,
                                    const sdk::Value& data, int driverSpeed) {
    // A null result means the name is in no control table entry, so it must be turned into an
    // error before kind is read.
    const ControlInfo* c = findControl(name);
    if (!c) return sdk::fail("no such control");
    // The kind alone picks the builder. There is no default label, so a compiler that warns about
    // unhandled enumerators can point here when a kind is added.
    switch (c->kind) {
        case ControlKind::FocusIris:
        case ControlKind::FocusIrisStop:
            // The stop shares the builder of the moves. Data is not passed on, and the stop's row
            // gives a value of 9 to show that its text stays a50f0140000000f5 whatever the speed.
            return buildFocusIrisCmd(*c, value, driverSpeed);
        case ControlKind::Numbered:
            // The driver-wide speed plays no part here: a numbered control takes its number from
            // value and its second field, if it has one, from data.
            return buildControlCmd(*c, value, data);
    }
    return sdk::fail("unreachable");
}

// One row holds both the inputs and two independent forms of the expected command, text and
// fields. A row that expects an error leaves fields as {}, and they are then not looked at.
struct TextCase {
    std::string_view name;
    sdk::Value value, data;
    int driverSpeed;
    std::string_view text;   // empty: an error is expected
    Fields fields;           // the same command by the layout
    std::string_view error;  // expected error text
};

// Speeds are multiplied by 25 and stop at 250: 1 gives 0x19, 5 gives 0x7D, 10 and 25 both give
// 0xFA. With no value the driver's speed counts, so 3 gives 0x4B. The text "fast" also gives 0x4B
// although that row's driver speed is 9. Numbers are stricter: 12.9 is cut to 12, text must be a
// number without blanks, and 1e19, which no signed 64-bit integer holds, must come back as a range
// error. The tour or scan number is reported ahead of the second field.
const std::vector<TextCase> kTexts = {
    // focus and iris: the moves' speed rule, focus speed in byte 5, iris speed in byte 6
    {"cameraFocusFar", none, none, 3, "a50f01414b000041", {0x41, 0x4B, 0, 0}, ""},
    {"cameraFocusFar", 10.0, none, 3, "a50f0141fa0000f0", {0x41, 0xFA, 0, 0}, ""},
    {"cameraFocusFar", none, none, 40, "a50f0141fa0000f0", {0x41, 0xFA, 0, 0}, ""},
    {"cameraFocusNear", 1.0, none, 3, "a50f014219000010", {0x42, 0x19, 0, 0}, ""},
    {"cameraFocusNear", 25.0, none, 3, "a50f0142fa0000f1", {0x42, 0xFA, 0, 0}, ""},
    {"cameraIrisOpen", 5.0, none, 3, "a50f0144007d0076", {0x44, 0, 0x7D, 0}, ""},  // by hand
    {"cameraIrisClose", "7", none, 3, "a50f014800af00ac", {0x48, 0, 0xAF, 0}, ""},
    {"cameraIrisClose", 0.0, none, 3, "a50f0148004b0048", {0x48, 0, 0x4B, 0}, ""},
    {"cameraIrisClose", "fast", none, 9, "a50f0148004b0048", {0x48, 0, 0x4B, 0}, ""},
    {"cameraFocusIrisStop", 9.0, none, 3, "a50f0140000000f5", {0x40, 0, 0, 0}, ""},
    // tour start and the number's limits
    {"cameraCruise", 1.0, none, 3, "a50f01880100003e", {0x88, 1, 0, 0}, ""},      // by hand
    {"cameraCruise", 255.0, none, 3, "a50f0188ff00003c", {0x88, 255, 0, 0}, ""},  // wraps
    {"cameraCruise", "12", none, 3, "a50f01880c000049", {0x88, 12, 0, 0}, ""},
    {"cameraCruise", 12.9, none, 3, "a50f01880c000049", {0x88, 12, 0, 0}, ""},
    {"cameraCruise", 0.0, none, 3, "", {}, "巡航号应为1-255"},
    {"cameraCruise", 256.0, none, 3, "", {}, "巡航号应为1-255"},
    {"cameraCruise", "-1", none, 3, "", {}, "巡航号应为1-255"},
    {"cameraCruise", 1e19, none, 3, "", {}, "巡航号应为1-255"},
    {"cameraCruise", "abc", none, 3, "", {}, "巡航号类型错误"},
    {"cameraCruise", " 1", none, 3, "", {}, "巡航号类型错误"},
    {"cameraCruise", none, none, 3, "", {}, "巡航号类型错误"},
    {"cameraCruise", true, none, 3, "", {}, "巡航号类型错误"},
    // tour points: a preset 1..255 to add, 0..255 to remove (0: the whole tour)
    {"addCruisePoint", 1.0, 3.0, 3, "a50f01840103003d", {0x84, 1, 3, 0}, ""},
    {"addCruisePoint", 2.0, "255", 3, "a50f018402ff003a", {0x84, 2, 255, 0}, ""},
    {"addCruisePoint", 1.0, 0.0, 3, "", {}, "预置位应为1-255"},
    {"addCruisePoint", 1.0, 256.0, 3, "", {}, "预置位应为1-255"},
    {"addCruisePoint", 1.0, none, 3, "", {}, "预置位类型错误"},
    {"addCruisePoint", 0.0, 3.0, 3, "", {}, "巡航号应为1-255"},
    {"delCruisePoint", 1.0, 0.0, 3, "a50f01850100003b", {0x85, 1, 0, 0}, ""},
    {"delCruisePoint", 1.0, 7.0, 3, "a50f018501070042", {0x85, 1, 7, 0}, ""},
    {"delCruisePoint", 255.0, 255.0, 3, "a50f0185ffff0038", {0x85, 255, 255, 0}, ""},
    {"delCruisePoint", 1.0, -1.0, 3, "", {}, "预置位应为0-255"},
    {"delCruisePoint", 1.0, none, 3, "", {}, "预置位类型错误"},  // never "all" by omission
    // 12-bit values: low 8 bits in byte 6, high 4 in byte 7's high nibble
    {"setCruiseSpeed", 1.0, 564.0, 3, "a50f018601342090", {0x86, 1, 0x34, 2}, ""},  // by hand
    {"setCruiseSpeed", 1.0, 0.0, 3, "a50f01860100003c", {0x86, 1, 0, 0}, ""},
    {"setCruiseSpeed", 255.0, 4095.0, 3, "a50f0186fffff029", {0x86, 255, 0xFF, 0xF}, ""},
    {"setCruiseSpeed", 1.0, 4096.0, 3, "", {}, "巡航速度应为0-4095"},
    {"setCruiseSpeed", 1.0, -1.0, 3, "", {}, "巡航速度应为0-4095"},
    {"setCruiseSpeed", 1.0, sdk::Value::Array{}, 3, "", {}, "巡航速度类型错误"},
    {"setCruiseDwell", 3.0, 60.0, 3, "a50f0187033c007b", {0x87, 3, 0x3C, 0}, ""},
    {"setCruiseDwell", 3.0, "300", 3, "a50f0187032c107b", {0x87, 3, 0x2C, 1}, ""},
    {"setCruiseDwell", 1.0, 4095.0, 3, "a50f018701fff02c", {0x87, 1, 0xFF, 0xF}, ""},
    {"setCruiseDwell", 1.0, "5s", 3, "", {}, "停留时间类型错误"},
    // scans: byte 6 says start, left or right limit
    {"cameraScan", 1.0, none, 3, "a50f01890100003f", {0x89, 1, 0, 0}, ""},
    {"setScanLeft", 1.0, none, 3, "a50f018901010040", {0x89, 1, 1, 0}, ""},
    {"setScanRight", 2.0, none, 3, "a50f018902020042", {0x89, 2, 2, 0}, ""},
    {"setScanRight", 255.0, 9.0, 3, "a50f0189ff02003f", {0x89, 255, 2, 0}, ""},  // data unread
    {"cameraScan", 0.0, none, 3, "", {}, "扫描号应为1-255"},
    {"setScanSpeed", 1.0, 4095.0, 3, "a50f018a01fff02f", {0x8A, 1, 0xFF, 0xF}, ""},
    {"setScanSpeed", 1.0, 256.0, 3, "a50f018a01001050", {0x8A, 1, 0, 1}, ""},
    {"setScanSpeed", 1.0, 4096.0, 3, "", {}, "扫描速度应为0-4095"},
    {"setScanSpeed", "x", 10.0, 3, "", {}, "扫描号类型错误"},
    // auxiliary switches
    {"cameraAuxOn", 1.0, none, 3, "a50f018c01000042", {0x8C, 1, 0, 0}, ""},
    {"cameraAuxOff", 1.0, none, 3, "a50f018d01000043", {0x8D, 1, 0, 0}, ""},
    {"cameraAuxOn", "255", none, 3, "a50f018cff000040", {0x8C, 255, 0, 0}, ""},
    {"cameraAuxOff", 255.0, none, 3, "a50f018dff000041", {0x8D, 255, 0, 0}, ""},
    {"cameraAuxOff", 300.0, none, 3, "", {}, "辅助开关号应为1-255"},
    {"cameraAuxOn", none, none, 3, "", {}, "辅助开关号类型错误"},
};

TEST(PtzControls, TextsAgainstTheLayout) {
    for (const auto& c : kTexts) {
        // The rows share one loop, so the trace names the control and both inputs. A value that
        // can't be encoded shows as "?" and doesn't stop the test.
        SCOPED_TRACE(std::string(c.name) + " " + sdk::json::encode(c.value).value_or("?") + " " +
                     sdk::json::encode(c.data).value_or("?"));
        auto got = driverText(c.name, c.value, c.data, c.driverSpeed);
        if (c.text.empty()) {
            // The text in got is read for the message only when the assertion fails, which is when
            // there is one. A fatal failure ends the whole test, so later rows are not run.
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_EQ(*got, c.text);
        // Checks the table against itself. If this fails alone, the row has a typing mistake; if
        // the comparison above fails alone, the builder differs from the layout.
        EXPECT_EQ(layoutText(c.fields), c.text) << "the table's fields and text disagree";
    }
}

TEST(PtzControls, NamesAreNewAndExact) {
    // A control added or removed must change this count too, and a new one needs rows in kTexts,
    // since nothing else notices a control without a text.
    EXPECT_EQ(controls().size(), 16u);
    for (const auto& c : controls()) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(findAction(c.name), nullptr) << "clashes with one of the 15";
        // Compares addresses, not contents: the lookup has to return the entry of the table
        // itself. Two entries with the same name would also fail here, as the lookup can give only
        // one of them.
        EXPECT_EQ(findControl(c.name), &c);
        EXPECT_FALSE(c.title.empty());
    }
    // Lookup is by exact case, and one of the 15 actions is not found as a control, so the two
    // tables stay apart.
    EXPECT_EQ(findControl("camerafocusfar"), nullptr);
    EXPECT_EQ(findControl("cameraUp"), nullptr);
}

// --- Run with the setting on and off, on a fake clock ---

using std::chrono::milliseconds;
using Sent = std::pair<long, std::string>;

// Texts are compared character by character, so the case counts: the move stop is expected in
// capitals, the focus-and-iris stop in lower case. The sum here is just 0xA5 + 0x0F + 0x01 = 0xB5.
constexpr std::string_view kMoveStop = "A50F0100000000B5";
constexpr std::string_view kFiStop = "a50f0140000000f5";

// The driver's callbacks write into the members below, so a test reads what was sent, when, and
// what was printed without a network or real waiting.
class PtzControlsRun : public ::testing::Test {
protected:
    // Called once per case. Building a new driver and setting the clock to 0 keeps a speed set by
    // cameraSpeed, or time spent in a jog, from reaching the next case.
    void makeDriver(bool extended) {
        sent.clear();
        printed.clear();
        now = milliseconds(0);
        CameraDriverOptions options;
        options.extendedPtz = extended;
        // Keeps only the time and the command text; the other three arguments are ignored. It
        // reports success each time, so no case here covers a failed send.
        options.run.send = [this](std::string_view, std::string_view, std::string_view,
                                  std::string_view ptz) -> sdk::Result<void> {
            sent.emplace_back(now.count(), std::string(ptz));
            return sdk::ok();
        };
        // Waiting only moves the clock forward. A 500 ms jog therefore takes no real time and
        // shows up as a later time on the stop that follows it.
        options.run.sleep = [this](milliseconds d) { now += d; };
        options.run.printLine = [this](std::string_view line) { printed.emplace_back(line); };
        CameraDriverHooks quiet;
        // Does nothing and returns true at once, so this hook adds no entries to sent or printed.
        quiet.once = [](CameraDriver&, const std::string&, const CheckIdMap&, std::stop_token) {
            return true;
        };
        driver = std::make_unique<CameraDriver>(std::move(options), std::move(quiet));
        gbtest::ProcessLogCapture quietProcessLog;
        // Gives the driver a single device, cam1, the id that run puts into each command. The send
        // and clock checks depend on this list being accepted.
        ASSERT_TRUE(
            driver
                ->handleModels(
                    R"([{"name":"m","device":{"settings":{"sipHost":"10.0.0.1:8081"}},)"
                    R"("devices":[{"id":"cam1","device":{"settings":{)"
                    R"("sipId":"34020000001320000001","sipChannel":"34020000001310000001"}}}]}])")
                .has_value());
    }

    // Not a fatal assertion, because those can't be used in a function that returns a value. A
    // command that is not JSON is reported and then run as an empty value.
    sdk::Answer run(std::string_view command) {
        auto v = sdk::json::parse(command);
        EXPECT_TRUE(v.has_value()) << command;
        return driver->Run(app, sdk::Command{"cam1", "sn", v.value_or(sdk::Value())});
    }

    gbtest::FakeApp app;
    std::unique_ptr<CameraDriver> driver;
    milliseconds now{0};
    std::vector<Sent> sent;
    std::vector<std::string> printed;
};

struct RunCase {
    std::string_view name;
    std::vector<std::string_view> commands;  // run in order on one driver
    // Covers all the commands of the case in order, each with its time in fake milliseconds. The
    // clock is not reset between commands.
    std::vector<Sent> sent;
    std::string_view error;  // of the last command
};

// Two kinds of failure differ in what was already sent. A bad number for a new control is found
// before anything goes out, so even the cameraUp ahead of it is missing. A bad cameraPreset value
// or an unknown name is found only when its turn comes, so the operation before it has been sent.
// Jogs run one after the other: start at 0, stop at 500, next start at 500, its stop at 1000.
// cameraSpeed itself goes through send with an empty text.
const std::vector<RunCase> kRuns = {
    {"focus jog: the focus-and-iris stop 500 ms later",
     {R"({"ops":[{"action":"cameraFocusFar","value":10}]})"},
     {{0, "a50f0141fa0000f0"}, {500, std::string(kFiStop)}},
     ""},
    {"continuous iris runs until its stop",
     {R"({"ops":[{"action":"cameraIrisOpen","continue":true,"value":5}]})",
      R"({"ops":[{"action":"cameraFocusIrisStop"}]})"},
     {{0, "a50f0144007d0076"}, {0, std::string(kFiStop)}},
     ""},
    {"the driver-wide speed applies to focus",
     {R"({"ops":[{"action":"cameraSpeed","value":1},{"action":"cameraFocusNear","continue":true}]})"},
     {{0, ""}, {0, "a50f014219000010"}},
     ""},
    {"a move jog keeps the move stop, a focus jog after it gets its own",
     {R"({"ops":[{"action":"cameraUp"},{"action":"cameraFocusNear"}]})"},
     {{0, "a50f01084b4b0053"},
      {500, std::string(kMoveStop)},
      {500, "a50f01424b000042"},
      {1000, std::string(kFiStop)}},
     ""},
    {"a tour start after a jog: no stop follows the start",
     {R"({"ops":[{"action":"cameraLeft"},{"action":"cameraCruise","value":1}]})"},
     {{0, "a50f01024b4b004d"}, {500, std::string(kMoveStop)}, {500, "a50f01880100003e"}},
     ""},
    {"a scan start leaves the camera moving; the move stop ends it",
     {R"({"ops":[{"action":"cameraScan","value":2}]})", R"({"ops":[{"action":"cameraStop"}]})"},
     {{0, "a50f018902000040"}, {0, std::string(kMoveStop)}},
     ""},
    {"setting up a tour from the form: tour by param, preset, speed and dwell by dataParam",
     {R"({"params":{"tour":"2","p":7,"s":564,"t":30},"ops":[
         {"action":"addCruisePoint","param":"tour","dataParam":"p"},
         {"action":"setCruiseSpeed","param":"tour","dataParam":"s"},
         {"action":"setCruiseDwell","param":"tour","dataParam":"t"},
         {"action":"delCruisePoint","param":"tour","data":0},
         {"action":"cameraAuxOn","value":1},{"action":"setScanSpeed","value":1,"data":4095}]})"},
     {{0, "a50f018402070042"},
      {0, "a50f018602342091"},
      {0, "a50f0187021e005c"},
      {0, "a50f01850200003c"},
      {0, "a50f018c01000042"},
      {0, "a50f018a01fff02f"}},
     ""},
    {"a bad number anywhere: nothing of the command is sent",
     {R"({"ops":[{"action":"cameraUp"},{"action":"addCruisePoint","value":1,"data":3},
         {"action":"setCruiseDwell","value":1,"data":5000}]})"},
     {},
     "停留时间应为0-4095"},
    {"a bound value that is no number is refused before sending",
     {R"({"params":{"n":"one"},"ops":[{"action":"cameraAuxOff","param":"n"}]})"},
     {},
     "辅助开关号类型错误"},
    {"the 15 actions and their errors are unchanged",
     {R"({"ops":[{"action":"cameraDown","continue":true},{"action":"cameraPreset","value":"abc"}]})"},
     {{0, "a50f01044b4b004f"}},
     "计算校验值失败"},
    {"still unknown: a name in another case",
     {R"({"ops":[{"action":"cameraLeft","continue":true},{"action":"camerafocusfar"}]})"},
     {{0, "a50f01024b4b004d"}},
     "未知指令"},
};

TEST_F(PtzControlsRun, WithTheSettingOn) {
    for (const auto& c : kRuns) {
        SCOPED_TRACE(std::string(c.name));
        makeDriver(true);
        sdk::Answer last;
        // Only the last answer is judged. A fault in an earlier command shows through the sent
        // list.
        for (auto cmd : c.commands) last = run(cmd);
        EXPECT_EQ(sent, c.sent);
        if (c.error.empty()) {
            ASSERT_TRUE(last.has_value()) << last.error().text;
            // Success is answered with an empty text, which is not the same as an empty Value.
            EXPECT_EQ(*last, sdk::Value(std::string()));
        } else {
            ASSERT_FALSE(last.has_value());
            EXPECT_EQ(last.error().text, c.error);
        }
        // Only the unknown name is also printed; value errors are returned in the answer and leave
        // printed empty.
        EXPECT_EQ(printed, c.error == "未知指令" ? std::vector<std::string>{"未知指令"}
                                                 : std::vector<std::string>{});
    }
}

TEST_F(PtzControlsRun, WithTheSettingOffEveryNewNameIsUnknown) {
    for (const auto& c : controls()) {
        SCOPED_TRACE(std::string(c.name));
        makeDriver(false);
        // The number 1 is valid for both value and data of the numbered controls, so the refusal
        // can come only from the name. The continuous cameraUp in front shows that earlier
        // operations still run, and being continuous it adds no stop at 500.
        auto r = run(sdk::fmt(
            R"({"ops":[{"action":"cameraUp","continue":true},{"action":"%s","value":1,"data":1}]})",
            c.name));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, "未知指令");
        EXPECT_EQ(printed, std::vector<std::string>{"未知指令"});
        // One entry proves both halves: the known action went out, and nothing was sent for the
        // control.
        EXPECT_EQ(sent, (std::vector<Sent>{{0, "a50f01084b4b0053"}}));
    }
    // A member of the wrong kind that only the new controls read is ignored when they are off.
    makeDriver(false);
    // cameraStop reads no dataParam, so the command works as if the member were not there.
    EXPECT_TRUE(run(R"({"ops":[{"action":"cameraStop","dataParam":7}]})").has_value());
    makeDriver(true);
    auto r = run(R"({"ops":[{"action":"cameraStop","dataParam":7}]})");
    // The same command now fails as a whole, although its action is an old one that has no use for
    // dataParam: the kind of the member is checked whichever action carries it.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "平台中未找到该设备");
}

}  // namespace ptz_controls_test
}  // namespace camera
