// PTZ and preset command texts: the exact texts, the value rules, and an independent reading of
// every text by the layout of GB/T 28181 Appendix A.
#include "services/driver/ptz.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "services/driver/camera_driver.hpp"

namespace camera {
namespace {

// --- an Appendix A reader written from the standard, sharing nothing with the encoder ---

struct Decoded {
    // Byte 4 of the frame, b[3] below. The tests compare it with the code listed for the action,
    // so a text with a sound checksum but another action's instruction still fails.
    std::uint8_t code = 0;
    std::uint8_t data1 = 0;  // pan speed / 0 for presets
    std::uint8_t data2 = 0;  // tilt speed / preset number
    std::uint8_t zoom = 0;   // high nibble of byte 7
};

// Checks the frame (lead code, version and check nibble, address, checksum) and returns the
// fields, or a description of what is wrong.
std::variant<Decoded, std::string> readAppendixA(const std::string& text) {
    // Eight bytes take two digits each. With the length settled first, text[2 * i + k] reaches
    // index 15 at most and stays inside the text.
    if (text.size() != 16) return "length " + std::to_string(text.size());
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[2 * i + k];
            // Both letter cases are read because the fixed texts are upper-case and the built ones
            // lower-case. The tests check the case itself separately, with isLower.
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return std::string("not hex: ") + c;
            // The first digit ends up as the high nibble: "a5" gives 10, then 10 * 16 + 5 = 165.
            v = v * 16 + unsigned(d);
        }
        b[i] = std::uint8_t(v);
    }
    if (b[0] != 0xA5) return "byte 1 not A5";
    const unsigned version = b[1] >> 4;
    if (version != 0) return "version not 0";
    // The low nibble of byte 2 is the sum of both nibbles of the lead byte and the version, modulo
    // 16. With version 0 that is 0xA + 0x5 = 0xF, so byte 2 has to be 0x0F.
    if ((b[1] & 0xF) != ((0xA + 0x5 + version) & 0xF)) return "bad check nibble";
    // The address is split: its low eight bits are byte 3 and its high four bits the low nibble of
    // byte 7. Address 1 therefore needs 0x01 in the one and zero in the other.
    if (b[2] != 0x01 || (b[6] & 0xF) != 0) return "address not 1";
    unsigned sum = 0;
    // The sum is kept in an unsigned and reduced at the end. For a50f01084b4b0053 it is 165 + 15 +
    // 1 + 8 + 75 + 75 + 0 = 339, and 339 - 256 = 83 = 0x53, the last byte.
    for (int i = 0; i < 7; ++i) sum += b[i];
    if (b[7] != sum % 256) return "bad checksum";
    // The low nibble of b[6] was found to be zero above, so the shift drops nothing.
    return Decoded{b[3], b[4], b[5], std::uint8_t(b[6] >> 4)};
}

// Digits pass, since they have no case; a single letter from A to Z is enough to refuse the text.
bool isLower(const std::string& s) {
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

// What the driver sends for an action and a value with the driver-wide speed `driverSpeed`
// (the empty text for cameraSpeed).
sdk::Result<std::string> encode(std::string_view action, const sdk::Value& value, int driverSpeed) {
    // An unknown name gives a null pointer, which has to be turned into an error before a->kind is
    // read.
    const ActionInfo* a = findAction(action);
    if (!a) return sdk::fail("no such action");
    switch (a->kind) {
        case ActionKind::Move: {
            Op op;
            op.Action = std::string(action);
            op.Value = value;
            // The instruction comes from the header made of a->code. driverSpeed matters only for
            // values that are neither a number nor a string, as the rows with true, a list or no
            // value show.
            return buildPtzCmd(op, ptzHeader(a->code), driverSpeed);
        }
        case ActionKind::Zoom:
        case ActionKind::Stop:
            // The value plays no part here: cameraZoomOut with 7.0 gives the same text as it would
            // with none.
            return std::string(a->fixedText);
        case ActionKind::Speed:
            return std::string();
        case ActionKind::Preset:
            // driverSpeed is not passed on, because a preset has no speed to fall back to: a value
            // of the wrong kind is an error.
            return buildPresetCmd(a->presetWord, value);
    }
    // Every case above returns, so this line is reached only if kind holds something outside the
    // enumerators named there.
    return sdk::fail("unreachable");
}

// A default-built value, of kind Null. It has to stand before kCases, which copies it: globals of
// one source file are initialised in the order they are declared.
const sdk::Value none;
// The first whole number above the int64 range. As a power of two a double holds it exactly, so
// the rows using it sit right on the border.
constexpr double two63 = 9223372036854775808.0;

// One row of the table. A row expects either a text or an error; an empty text marks the second
// kind, so a success with an empty text cannot be written as a row.
struct Case {
    std::string_view action;
    sdk::Value value;
    int driverSpeed;         // cameraSpeed while encoding
    std::string_view text;   // expected text, or empty when an error is expected
    std::string_view error;  // expected error text
    int field;               // moves: speed 1..10; presets: byte 6; fixed texts: unused
};

// Move speeds lose their fraction, values below 1 become 3 and values above 10 become 10; the
// speed byte is 25 times the result. For 5.9 that is 5 * 25 = 125 = 0x7d, and the checksum 165 +
// 15 + 1 + 8 + 125 + 125 = 439, less 256, is 183 = 0xb7. Preset numbers are not clamped but cut to
// their low byte: 300 = 256 + 44 gives 0x2C, and -1 gives 0xFF.
const std::vector<Case> kCases = {
    // worked results
    {"cameraUp", none, 3, "a50f01084b4b0053", "", 3},
    {"cameraRight", 10.0, 3, "a50f0101fafa00aa", "", 10},  // checksum wraps: 682 -> 0xAA
    {"cameraRight", 25.0, 3, "a50f0101fafa00aa", "", 10},
    {"cameraLeftDown", 1.0, 3, "a50f0106191900ed", "", 1},
    {"cameraLeftDown", 0.0, 3, "a50f01064b4b0051", "", 3},
    {"cameraLeftDown", -4.0, 3, "a50f01064b4b0051", "", 3},
    {"cameraPreset", 3.0, 3, "a50f01820003003a", "", 3},
    {"setCameraPreset", 1.0, 3, "a50f018100010037", "", 1},
    {"delCameraPreset", 255.0, 3, "a50f018300ff0037", "", 255},
    {"cameraPreset", 256.0, 3, "a50f018200000037", "", 0},
    // the eight move codes
    {"cameraDown", 3.0, 3, "a50f01044b4b004f", "", 3},
    {"cameraLeft", 3.0, 3, "a50f01024b4b004d", "", 3},
    {"cameraLeftUp", 3.0, 3, "a50f010a4b4b0055", "", 3},
    {"cameraRightUp", 3.0, 3, "a50f01094b4b0054", "", 3},
    {"cameraRightDown", 3.0, 3, "a50f01054b4b0050", "", 3},
    // the fixed texts, upper-case as written
    {"cameraZoomIn", none, 3, "A50F011000005015", "", 0},
    {"cameraZoomOut", 7.0, 3, "A50F012000005025", "", 0},
    {"cameraStop", none, 3, "A50F0100000000B5", "", 0},
    // speed values
    {"cameraUp", 5.9, 3, "a50f01087d7d00b7", "", 5},
    {"cameraUp", -0.9, 3, "a50f01084b4b0053", "", 3},
    {"cameraUp", "5.9", 3, "a50f01084b4b0053", "", 3},
    {"cameraUp", "7", 3, "a50f0108afaf001b", "", 7},
    {"cameraUp", "+7", 3, "a50f0108afaf001b", "", 7},
    {"cameraUp", "007", 3, "a50f0108afaf001b", "", 7},
    {"cameraUp", " 7", 3, "a50f01084b4b0053", "", 3},
    {"cameraUp", "7 ", 3, "a50f01084b4b0053", "", 3},
    {"cameraUp", "", 3, "a50f01084b4b0053", "", 3},
    {"cameraUp", "-", 3, "a50f01084b4b0053", "", 3},
    {"cameraUp", "-4", 7, "a50f01084b4b0053", "", 3},   // parses, then clamped
    {"cameraUp", "abc", 7, "a50f01084b4b0053", "", 3},  // does not parse: 3, not the driver's
    {"cameraUp", "99999999999999999999", 7, "a50f01084b4b0053", "", 3},
    {"cameraUp", true, 7, "a50f0108afaf001b", "", 7},  // other kinds: the driver-wide speed
    {"cameraUp", sdk::Value::Array{}, 7, "a50f0108afaf001b", "", 7},
    {"cameraUp", sdk::Value::Object{}, 7, "a50f0108afaf001b", "", 7},
    {"cameraUp", none, 7, "a50f0108afaf001b", "", 7},
    {"cameraUp", none, 0, "a50f01084b4b0053", "", 3},
    {"cameraUp", none, 40, "a50f0108fafa00b1", "", 10},
    {"cameraUp", two63, 3, "a50f01084b4b0053", "", 3},  // 2^63 and beyond count as below 1
    {"cameraUp", -two63 * 2, 3, "a50f01084b4b0053", "", 3},
    {"cameraUp", 1e300, 3, "a50f01084b4b0053", "", 3},
    {"cameraUp", std::numeric_limits<double>::quiet_NaN(), 3, "a50f01084b4b0053", "", 3},
    {"cameraUp", 9.2e18, 3, "a50f0108fafa00b1", "", 10},  // still in range: above 10
    // driver-built numbers
    {"cameraUp", std::int64_t(8), 3, "a50f0108c8c8004d", "", 8},
    {"cameraUp", std::numeric_limits<std::int64_t>::max(), 3, "a50f0108fafa00b1", "", 10},
    {"cameraUp", std::numeric_limits<std::uint64_t>::max(), 3, "a50f01084b4b0053", "", 3},
    {"cameraUp", 2.5f, 3, "a50f010832320021", "", 2},
    // preset values
    {"cameraPreset", 12.0, 3, "a50f0182000c0043", "", 12},
    {"cameraPreset", "12", 3, "a50f0182000c0043", "", 12},
    {"cameraPreset", "+12", 3, "a50f0182000c0043", "", 12},
    {"cameraPreset", 12.9, 3, "a50f0182000c0043", "", 12},
    {"cameraPreset", -0.5, 3, "a50f018200000037", "", 0},
    {"cameraPreset", -1.0, 3, "a50f018200ff0036", "", 255},
    {"cameraPreset", "-1", 3, "a50f018200ff0036", "", 255},
    {"cameraPreset", 300.0, 3, "a50f0182002c0063", "", 0x2C},
    {"cameraPreset", 1e19, 3, "a50f018200000037", "", 0},  // INT64_MIN's low byte
    {"cameraPreset", -1e19, 3, "a50f018200000037", "", 0},
    {"setCameraPreset", std::uint64_t(1) << 63, 3, "a50f018100000036", "", 0},
    {"cameraPreset", "abc", 3, "", "预置位类型错误", 0},
    {"cameraPreset", " 12", 3, "", "预置位类型错误", 0},
    {"cameraPreset", "12.0", 3, "", "预置位类型错误", 0},
    {"cameraPreset", "", 3, "", "预置位类型错误", 0},
    {"cameraPreset", "99999999999999999999", 3, "", "预置位类型错误", 0},
    {"setCameraPreset", true, 3, "", "预置位类型错误", 0},
    {"delCameraPreset", none, 3, "", "预置位类型错误", 0},
    {"cameraPreset", sdk::Value::Array{sdk::Value(1.0)}, 3, "", "预置位类型错误", 0},
    {"cameraPreset", sdk::Value::Object{}, 3, "", "预置位类型错误", 0},
};

std::string describe(const Case& c) {
    std::string v;
    // The kind decides which accessor is used, so asString and asBool are called only on a value
    // of their own kind.
    switch (c.value.kind()) {
        case sdk::Value::Kind::Null:
            v = "none";
            break;
        case sdk::Value::Kind::String:
            v = "\"" + c.value.asString() + "\"";
            break;
        case sdk::Value::Kind::Bool:
            v = c.value.asBool() ? "true" : "false";
            break;
        case sdk::Value::Kind::Array:
            v = "[...]";
            break;
        case sdk::Value::Kind::Object:
            v = "{...}";
            break;
        default:
            // The number kinds end up here, whether double, float or integer. They share one form
            // with six decimals, so 3.0 and an integer 3 look alike in a trace.
            v = std::to_string(c.value.toDouble());
    }
    return std::string(c.action) + " value " + v + " cameraSpeed " + std::to_string(c.driverSpeed);
}

TEST(PtzText, TableOfActionsAndValues) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(describe(c));
        auto got = encode(c.action, c.value, c.driverSpeed);
        // Error rows stop after the error text is compared, as there is no frame to read back.
        if (c.text.empty()) {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().text, c.error);
            continue;
        }
        // The streamed operand is evaluated only when the assertion fails, and then the result
        // does hold an error.
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_EQ(*got, c.text);

        // Independent reading of the same text.
        auto read = readAppendixA(*got);
        // On failure the variant holds the reader's description, so the std::get in the message
        // cannot throw; on success it is not evaluated.
        ASSERT_TRUE(std::holds_alternative<Decoded>(read)) << std::get<std::string>(read);
        const auto& d = std::get<Decoded>(read);
        // Not null at this point: encode returned a text, which it does only after finding the
        // same name.
        const ActionInfo* a = findAction(c.action);
        EXPECT_EQ(d.code, a->code);
        switch (a->kind) {
            case ActionKind::Move:
                EXPECT_TRUE(isLower(*got));
                // Speed 3 is 75 = 0x4b and the highest, 10, is 250 = 0xfa, so the product fits in
                // one byte. Both axes carry the same speed, even for a move along one of them.
                EXPECT_EQ(d.data1, c.field * 25) << "pan speed";
                EXPECT_EQ(d.data2, c.field * 25) << "tilt speed";
                EXPECT_EQ(d.zoom, 0);
                break;
            case ActionKind::Preset:
                EXPECT_TRUE(isLower(*got));
                EXPECT_EQ(d.data1, 0);
                EXPECT_EQ(d.data2, c.field) << "preset number";
                EXPECT_EQ(d.zoom, 0);
                break;
            case ActionKind::Zoom:
                EXPECT_EQ(d.data1, 0);
                EXPECT_EQ(d.data2, 0);
                // Both fixed zoom texts have 50 as byte 7, so the high nibble reads 5.
                EXPECT_EQ(d.zoom, 5);
                break;
            case ActionKind::Stop:
                // The OR is zero only if the three fields are all zero.
                EXPECT_EQ(d.data1 | d.data2 | d.zoom, 0);
                break;
            case ActionKind::Speed:
                break;
        }
    }
}

// Every text the encoder can build, read back by the standard's layout.
TEST(PtzText, EveryBuiltTextReadsBackByAppendixA) {
    for (const auto& a : actions()) {
        SCOPED_TRACE(std::string(a.name));
        if (a.kind == ActionKind::Move) {
            // One to ten is the whole range left after clamping, so together with the table this
            // covers every speed byte a move can carry.
            for (int s = 1; s <= 10; ++s) {
                // Action stays empty, since the header alone carries the instruction.
                Op op;
                op.Value = double(s);
                auto t = buildPtzCmd(op, ptzHeader(a.code), kDefaultCameraSpeed);
                ASSERT_TRUE(t.has_value());
                auto r = readAppendixA(*t);
                ASSERT_TRUE(std::holds_alternative<Decoded>(r)) << *t;
                auto d = std::get<Decoded>(r);
                EXPECT_EQ(d.code, a.code);
                EXPECT_EQ(d.data1, s * 25);
                EXPECT_EQ(d.data2, s * 25);
            }
        } else if (a.kind == ActionKind::Preset) {
            // The number occupies one byte, so 0 to 255 gives every distinct text of an
            // instruction; larger numbers repeat them.
            for (int n = 0; n < 256; ++n) {
                auto t = buildPresetCmd(a.presetWord, double(n));
                ASSERT_TRUE(t.has_value());
                auto r = readAppendixA(*t);
                ASSERT_TRUE(std::holds_alternative<Decoded>(r)) << *t;
                auto d = std::get<Decoded>(r);
                EXPECT_EQ(d.code, a.code);
                EXPECT_EQ(d.data2, n);
            }
        } else if (!a.fixedText.empty()) {
            auto r = readAppendixA(std::string(a.fixedText));
            ASSERT_TRUE(std::holds_alternative<Decoded>(r)) << a.fixedText;
            EXPECT_EQ(std::get<Decoded>(r).code, a.code);
        }
    }
}

// The reader itself must refuse broken frames, or the two tests above prove nothing.
TEST(PtzText, AppendixAReaderRefusesBrokenFrames) {
    // Most of these differ from the good frame a50f01084b4b0053 in one respect, with the checksum
    // adjusted to match, so that the intended check has to catch them. In order: checksum one too
    // high; lead byte A4; version 1 with the correct sum 355 - 256 = 99 = 0x63; check nibble E;
    // fourteen digits instead of sixteen; a "g" among the digits.
    for (std::string bad : {"a50f01084b4b0054", "a40f01084b4b0052", "a51f01084b4b0063",
                            "a50e01084b4b0052", "a50f01084b4b01", "a50f01084b4b0g53"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(std::holds_alternative<std::string>(readAppendixA(bad)));
    }
}

TEST(PtzText, ActionsAreTheFifteenExactNames) {
    // Eight moves, two zooms, stop, three preset actions and cameraSpeed make fifteen.
    EXPECT_EQ(actions().size(), 15u);
    EXPECT_EQ(findAction("cameraup"), nullptr);
    EXPECT_EQ(findAction("CameraUp"), nullptr);
    EXPECT_EQ(findAction(""), nullptr);
}

TEST(PtzText, PresetWordSelectsTheInstruction) {
    struct W {
        std::string_view word;
        std::string_view text;
    };
    // Only the exact lower-case words "set" and "del" choose 81 and 83; everything else, the empty
    // word and "SET" included, falls to 82. The checksum follows the code: 37, 38 and 39 for 81,
    // 82 and 83.
    for (auto w :
         {W{"set", "a50f018100010037"}, W{"del", "a50f018300010039"}, W{"", "a50f018200010038"},
          W{"SET", "a50f018200010038"}, W{"call", "a50f018200010038"}}) {
        SCOPED_TRACE(std::string(w.word));
        // A failed build becomes the text "error", so it shows up as an ordinary mismatch instead
        // of an access to a missing value.
        EXPECT_EQ(buildPresetCmd(w.word, 1.0).value_or("error"), w.text);
    }
}

TEST(PtzText, MoveReadsOnlyTheValue) {
    // The other fields and the driver-wide speed 7 are set to values that would change the text if
    // they were read. Only Value = 2 may count: 2 * 25 = 50 = 0x32, and the checksum 165 + 15 + 1
    // + 8 + 50 + 50 = 289, less 256, is 33 = 0x21.
    Op op;
    op.Action = "cameraDown";  // the header decides the instruction, not the action
    op.Continue = true;
    op.Speed = 9;
    op.Param = "speed";
    op.Value = 2.0;
    EXPECT_EQ(buildPtzCmd(op, ptzHeader(kCodeUp), 7).value_or("error"), "a50f010832320021");
}

TEST(PtzCheck, SumOfSevenBytesModulo256) {
    // A sum of nullopt means that check has to refuse the bytes because of their number.
    struct C {
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint8_t> sum;
    };
    // The first row adds up to 682, and 682 - 512 = 170 = 0xAA. The refused lengths are 0, 6 and
    // 8; the last is a complete frame with its checksum already appended.
    const std::vector<C> cases = {
        {{0xA5, 0x0F, 0x01, 0x01, 0xFA, 0xFA, 0x00}, 0xAA},
        {{0, 0, 0, 0, 0, 0, 0}, 0x00},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xF9},  // 1785 mod 256
        {{}, std::nullopt},
        {{0xA5, 0x0F, 0x01, 0x01, 0xFA, 0xFA}, std::nullopt},
        {{0xA5, 0x0F, 0x01, 0x01, 0xFA, 0xFA, 0x00, 0xAA}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        auto r = check(c.bytes);
        if (c.sum) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, *c.sum);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, "字节数组长度应为7");
        }
    }
}

TEST(PtzCheck, HeaderOfWrongLengthFailsTheChecksumStep) {
    // One byte short of lead code, version byte, address and instruction, so the bytes to be
    // summed are not seven. The caller sees the builder's own error text, not the one check gives
    // for a wrong length.
    const std::uint8_t shortHeader[] = {0xA5, 0x0F, 0x01};
    auto r = buildPtzCmd(Op{}, shortHeader, kDefaultCameraSpeed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "计算校验值失败");
}

}  // namespace
}  // namespace camera
