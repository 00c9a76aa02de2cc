/*
 * Turns loosely typed command values into the 16 hex digits of a camera control frame. Two
 * constant tables map names to instruction codes and traits; callers look a name up first, then
 * pass the entry's code, word or the entry itself to the matching builder. Values pass through
 * integerOf, after which speeds are clamped, presets are cut to one byte and numbered fields are
 * range-checked. Each builder ends in finish, which adds the checksum and encodes. Nothing here
 * keeps mutable state, so the driver-wide speed comes in as an argument.
 */
#include "services/driver/ptz.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "sdk/base/text.hpp"

namespace camera {

namespace {

// Stands for a number too large to hold. Being far below every lower limit, it clamps to speed 3
// and fails the range check in field.
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

// Zoom and Stop entries are sent from their fixed text, and presets are built from the word in the
// last column, so the code column alone does not decide what those send.
constexpr ActionInfo kActions[] = {
    {"cameraUp", ActionKind::Move, kCodeUp, {}, {}},
    {"cameraDown", ActionKind::Move, kCodeDown, {}, {}},
    {"cameraLeft", ActionKind::Move, kCodeLeft, {}, {}},
    {"cameraRight", ActionKind::Move, kCodeRight, {}, {}},
    {"cameraLeftUp", ActionKind::Move, kCodeLeftUp, {}, {}},
    {"cameraLeftDown", ActionKind::Move, kCodeLeftDown, {}, {}},
    {"cameraRightUp", ActionKind::Move, kCodeRightUp, {}, {}},
    {"cameraRightDown", ActionKind::Move, kCodeRightDown, {}, {}},
    {"cameraZoomIn", ActionKind::Zoom, kCodeZoomIn, kZoomInText, {}},
    {"cameraZoomOut", ActionKind::Zoom, kCodeZoomOut, kZoomOutText, {}},
    {"cameraStop", ActionKind::Stop, kCodeStop, kStopText, {}},
    {"cameraSpeed", ActionKind::Speed, 0, {}, {}},
    {"cameraPreset", ActionKind::Preset, kCodePresetCall, {}, ""},
    {"setCameraPreset", ActionKind::Preset, kCodePresetSet, {}, "set"},
    {"delCameraPreset", ActionKind::Preset, kCodePresetDel, {}, "del"},
};

// Truncation toward zero; values outside the 64-bit range (and NaN) become INT64_MIN, which is
// what the platform's original conversion produced and what the clamping then treats as "below 1".
std::int64_t truncate(double d) {
    d = std::trunc(d);
    // Written as a negated range so that NaN, which fails both comparisons, is caught too. The
    // upper bound is exclusive because 2^63 itself does not fit, and casting such a value would be
    // undefined.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return kMinInt64;
    return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> parseInteger(std::string_view s) {
    std::size_t start = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) start = 1;
    // Rejects the empty text and a lone sign, so s[0] below is read only from a non-empty text.
    if (start == s.size()) return std::nullopt;
    for (std::size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // from_chars takes a leading '-' but not '+'.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), n);
    // Digits beyond 64 bits end here as no value: the text "9223372036854775808" gives none, while
    // the same number as a Uint gives kMinInt64.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

std::span<const ActionInfo> actions() { return kActions; }

// The result points into the constant table, so it stays valid for the whole run and is never
// owned by the caller.
const ActionInfo* findAction(std::string_view name) {
    for (const auto& a : kActions)
        if (a.name == name) return &a;
    return nullptr;
}

std::optional<std::int64_t> integerOf(const sdk::Value& v) {
    using K = sdk::Value::Kind;
    switch (v.kind()) {
        case K::Int:
            return v.asInt();
        case K::Uint:
            if (v.asUint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return kMinInt64;
            return static_cast<std::int64_t>(v.asUint());
        case K::Float32:
            return truncate(v.asFloat32());
        case K::Double:
            return truncate(v.asDouble());
        case K::String:
            return parseInteger(v.asString());
        default:
            return std::nullopt;
    }
}

std::int64_t requestedSpeed(const sdk::Value& v, std::int64_t cameraSpeed) {
    // With a driver-wide speed of 7, a missing value gives 7, but the text "fast" gives 3.
    if (v.isNumber() || v.isString()) return integerOf(v).value_or(3);
    return cameraSpeed;
}

std::int64_t clampSpeed(std::int64_t speed) {
    // Oversized numbers also land here: 1e30 arrives as kMinInt64 and becomes 3, not 10.
    if (speed < 1) return 3;
    if (speed > 10) return 10;
    return speed;
}

sdk::Result<std::uint8_t> check(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 7) return sdk::fail(std::string(kErrCheckLen));
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum % 256);
}

namespace {

// Appends the checksum to the caller's vector, so it must run once per frame, on exactly seven
// bytes.
sdk::Result<std::string> finish(std::vector<std::uint8_t>& bytes) {
    auto sum = check(bytes);
    if (!sum) return sdk::fail(std::string(kErrCheck));
    bytes.push_back(*sum);
    return sdk::hexLower(bytes);
}

}  // namespace

sdk::Result<std::string> buildPtzCmd(const Op& op, std::span<const std::uint8_t> header,
                                     std::int64_t cameraSpeed) {
    // Clamping comes before the multiplication so that the product, at most 250, fits a byte.
    // Speed 4 gives 100 (0x64), and a move right then reads a50f01016464007e.
    auto speed = static_cast<std::uint8_t>(clampSpeed(requestedSpeed(op.Value, cameraSpeed)) * 25);
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), {speed, speed, 0x00});
    return finish(bytes);
}

sdk::Result<std::string> buildPresetCmd(std::string_view word, const sdk::Value& value) {
    // Going to the preset is the fallback, so an unrecognised word moves the camera rather than
    // failing.
    std::uint8_t code = kCodePresetCall;
    if (word == "set")
        code = kCodePresetSet;
    else if (word == "del")
        code = kCodePresetDel;
    auto n = integerOf(value);
    if (!n) return sdk::fail(std::string(kErrPresetType));
    // No range check: only the low 8 bits travel (256 -> 0x00, -1 -> 0xFF).
    auto preset = static_cast<std::uint8_t>(static_cast<std::uint64_t>(*n) & 0xFF);
    std::vector<std::uint8_t> bytes{0xA5, 0x0F, 0x01, code, 0x00, preset, 0x00};
    return finish(bytes);
}

namespace {

using D = ControlData;
using K = ControlKind;

// The three scan entries share one code and differ only in the fixed byte 6. The flag startsMotion
// makes runPrepared drop a pending stop, which would otherwise end the tour or scan just started.
constexpr ControlInfo kControls[] = {
    {"cameraFocusFar",
     "云台控制-聚焦远",
     K::FocusIris,
     kCodeFocusFar,
     5,
     {},
     D::None,
     0,
     {},
     false},
    {"cameraFocusNear",
     "云台控制-聚焦近",
     K::FocusIris,
     kCodeFocusNear,
     5,
     {},
     D::None,
     0,
     {},
     false},
    {"cameraIrisOpen",
     "云台控制-光圈开",
     K::FocusIris,
     kCodeIrisOpen,
     6,
     {},
     D::None,
     0,
     {},
     false},
    {"cameraIrisClose",
     "云台控制-光圈关",
     K::FocusIris,
     kCodeIrisClose,
     6,
     {},
     D::None,
     0,
     {},
     false},
    {"cameraFocusIrisStop",
     "停止聚焦光圈",
     K::FocusIrisStop,
     kCodeFocusIrisStop,
     0,
     {},
     D::None,
     0,
     {},
     false},
    {"cameraCruise", "开始巡航", K::Numbered, kCodeCruiseStart, 0, "巡航号", D::None, 0, {}, true},
    {"addCruisePoint", "添加巡航点", K::Numbered, kCodeCruiseAdd, 0, "巡航号", D::Preset, 0,
     "预置位", false},
    {"delCruisePoint", "删除巡航点", K::Numbered, kCodeCruiseDel, 0, "巡航号", D::PresetOrAll, 0,
     "预置位", false},
    {"setCruiseSpeed", "设置巡航速度", K::Numbered, kCodeCruiseSpeed, 0, "巡航号", D::Twelve, 0,
     "巡航速度", false},
    {"setCruiseDwell", "设置巡航停留时间", K::Numbered, kCodeCruiseDwell, 0, "巡航号", D::Twelve, 0,
     "停留时间", false},
    {"cameraScan", "开始自动扫描", K::Numbered, kCodeScan, 0, "扫描号", D::None, 0x00, {}, true},
    {"setScanLeft",
     "设置扫描左边界",
     K::Numbered,
     kCodeScan,
     0,
     "扫描号",
     D::None,
     0x01,
     {},
     false},
    {"setScanRight",
     "设置扫描右边界",
     K::Numbered,
     kCodeScan,
     0,
     "扫描号",
     D::None,
     0x02,
     {},
     false},
    {"setScanSpeed", "设置扫描速度", K::Numbered, kCodeScanSpeed, 0, "扫描号", D::Twelve, 0,
     "扫描速度", false},
    {"cameraAuxOn",
     "打开辅助开关",
     K::Numbered,
     kCodeAuxOn,
     0,
     "辅助开关号",
     D::None,
     0,
     {},
     false},
    {"cameraAuxOff",
     "关闭辅助开关",
     K::Numbered,
     kCodeAuxOff,
     0,
     "辅助开关号",
     D::None,
     0,
     {},
     false},
};

// The integer of a field within [lo, hi], or the error naming the field.
sdk::Result<std::int64_t> field(const sdk::Value& v, std::string_view name, std::int64_t lo,
                                std::int64_t hi) {
    // Truncation happens before the range test: 2.9 passes as 2, while 0.5 becomes 0 and fails
    // where the minimum is 1.
    auto n = integerOf(v);
    if (!n) return sdk::fail(std::string(name) + "类型错误");
    if (*n < lo || *n > hi)
        return sdk::fail(std::string(name) + "应为" + std::to_string(lo) + "-" +
                         std::to_string(hi));
    return *n;
}

}  // namespace

std::span<const ControlInfo> controls() { return kControls; }

// Callers try findAction first, so a name present in both tables would resolve to the action.
const ControlInfo* findControl(std::string_view name) {
    for (const auto& c : kControls)
        if (c.name == name) return &c;
    return nullptr;
}

std::string buildFocusIrisCmd(const ControlInfo& control, const sdk::Value& value,
                              std::int64_t cameraSpeed) {
    auto speed = static_cast<std::uint8_t>(clampSpeed(requestedSpeed(value, cameraSpeed)) * 25);
    std::vector<std::uint8_t> bytes{0xA5, 0x0F, 0x01, control.code, 0x00, 0x00, 0x00};
    // speedByte counts from 1 and the vector from 0, hence 5 to index 4 and 6 to index 5. The stop
    // kind skips this and keeps both bytes zero, matching kFocusIrisStopText.
    if (control.kind == ControlKind::FocusIris) bytes[control.speedByte == 5 ? 4 : 5] = speed;
    return finish(bytes).value_or("");  // seven bytes: the checksum step cannot fail
}

sdk::Result<std::string> buildControlCmd(const ControlInfo& control, const sdk::Value& value,
                                         const sdk::Value& data) {
    // Checked before the data field, so its error wins when both are bad. The limit of 255 also
    // lets the number fit byte 5 uncut.
    auto number = field(value, control.numberName, kMinNumber, kMaxNumber);
    if (!number) return std::unexpected(number.error());
    std::uint8_t b6 = control.fixed, b7 = 0x00;
    if (control.data != ControlData::None) {
        // Zero is refused only for Preset; PresetOrAll gives it a meaning and Twelve starts at it.
        const std::int64_t lo = control.data == ControlData::Preset ? kMinNumber : 0;
        const std::int64_t hi = control.data == ControlData::Twelve ? kMaxTwelve : kMaxNumber;
        auto d = field(data, control.dataName, lo, hi);
        if (!d) return std::unexpected(d.error());
        b6 = static_cast<std::uint8_t>(*d & 0xFF);
        // The top four of twelve bits go in the high nibble: 1000 (0x3E8) splits into 0xE8 and
        // 0x30. Values up to 255 leave this byte 0, so presets share the path.
        b7 = static_cast<std::uint8_t>((*d >> 8) << 4);
    }
    // Tour 1 at speed 1000 gives a50f018601e83054.
    std::vector<std::uint8_t> bytes{
        0xA5, 0x0F, 0x01, control.code, static_cast<std::uint8_t>(*number), b6, b7};
    return finish(bytes);
}

}  // namespace camera
