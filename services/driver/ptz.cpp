/*
 * Turns camera actions and their loosely typed values into the hexadecimal control texts sent to a
 * camera. findAction picks a row of a constant table, and the row's kind tells the caller whether
 * to build a text or take the fixed one. Moves and presets reduce their value to an integer with
 * integerOf, place it in a 7-byte list and pass that to finish, which adds the checksum and writes
 * the digits. No state is kept between calls, so the results depend on the arguments alone.
 */
#include "services/driver/ptz.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace camera {

namespace {

constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

// A move needs the code, a zoom or stop the fixed text, a preset the word; the 0 in the
// cameraSpeed row is only a filler, as that action stores a number.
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
    // Written as a negated range test so that NaN, for which every comparison is false, also ends
    // here. The upper bound is exclusive because 2^63 is a valid double but one more than the
    // largest int64, and casting it would be undefined.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return kMinInt64;
    return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> parseInteger(std::string_view s) {
    std::size_t start = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) start = 1;
    // Refuses "", "+" and "-", and so also guarantees that s[0] exists below.
    if (start == s.size()) return std::nullopt;
    // The scan is needed for texts such as "+-5": once the plus is skipped, from_chars would
    // accept the rest as -5.
    for (std::size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // from_chars takes a leading '-' but not '+'.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), n);
    // A text of digits can still be too large: "9223372036854775808" gives none, while the same
    // number as an unsigned value gives INT64_MIN.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

std::span<const ActionInfo> actions() { return kActions; }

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
    // The fallback 3 is for texts only. With a driver speed of 8, "fast" gives 3 but an absent
    // value gives 8.
    if (v.isNumber() || v.isString()) return integerOf(v).value_or(3);
    return cameraSpeed;
}

std::int64_t clampSpeed(std::int64_t speed) {
    // 0 and negatives become the default 3, not the nearest bound 1; this also catches the
    // INT64_MIN of NaN and huge numbers.
    if (speed < 1) return 3;
    if (speed > 10) return 10;
    return speed;
}

sdk::Result<std::uint8_t> check(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 7) return sdk::fail(std::string(kErrCheckLen));
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    // cameraUp at speed 3 has the bytes A5 0F 01 08 4B 4B 00, whose sum is 339; 339 - 256 = 83, so
    // the last byte is 0x53.
    return static_cast<std::uint8_t>(sum % 256);
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

namespace {

// Appends the checksum to the caller's own list, so it must run once per list. The length error of
// check is replaced by the general checksum error.
sdk::Result<std::string> finish(std::vector<std::uint8_t>& bytes) {
    auto sum = check(bytes);
    if (!sum) return sdk::fail(std::string(kErrCheck));
    bytes.push_back(*sum);
    return hexLower(bytes);
}

}  // namespace

sdk::Result<std::string> buildPtzCmd(const Op& op, std::span<const std::uint8_t> header,
                                     std::int64_t cameraSpeed) {
    // Clamping comes before the multiplication, so the product is 25 to 250 and fits the byte.
    auto speed = static_cast<std::uint8_t>(clampSpeed(requestedSpeed(op.Value, cameraSpeed)) * 25);
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), {speed, speed, 0x00});
    return finish(bytes);
}

sdk::Result<std::string> buildPresetCmd(std::string_view word, const sdk::Value& value) {
    std::uint8_t code = kCodePresetCall;
    if (word == "set")
        code = kCodePresetSet;
    else if (word == "del")
        code = kCodePresetDel;
    auto n = integerOf(value);
    if (!n) return sdk::fail(std::string(kErrPresetType));
    // No range check: only the low 8 bits travel (256 -> 0x00, -1 -> 0xFF).
    auto preset = static_cast<std::uint8_t>(static_cast<std::uint64_t>(*n) & 0xFF);
    // Calling preset 5 sums to 316, so the checksum is 0x3C and the text "a50f01820005003c".
    std::vector<std::uint8_t> bytes{0xA5, 0x0F, 0x01, code, 0x00, preset, 0x00};
    return finish(bytes);
}

}  // namespace camera
