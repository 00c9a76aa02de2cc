// PTZ values: the value of an op (move speed, preset number, new driver speed) as the camera
// command carries it, JSON of any kind, numbers also as the integer and float kinds a driver
// builds. Every action's and every extended control's text is built and checked: 16
// hexadecimal digits, A50F01, the instruction code, speeds within 1..10 x 25, numbers in their
// ranges (refused outside them), and the checksum. The expected speed byte and preset byte are
// worked out here from the layout, not with the encoder's own conversion and clamping, so
// that a fault in those is caught too.
#include "services/driver/ptz.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "models/command.hpp"
#include "sdk/base/json.hpp"
#include "services/driver/camera_driver.hpp"
#include "support.hpp"

namespace {

using gbfuzz::require;

// The 8 bytes of a text, after checking the frame; `b` receives them.
void checkText(const std::string& t, std::uint8_t code, unsigned (&b)[8]) {
    require(t.size() == 16, "16 digits");
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i) {
        auto nib = [&](char c) -> unsigned {
            require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "lower-case hexadecimal");
            return c <= '9' ? unsigned(c - '0') : unsigned(c - 'a' + 10);
        };
        b[i] = nib(t[2 * i]) * 16 + nib(t[2 * i + 1]);
        if (i < 7) sum += b[i];
    }
    require(b[0] == 0xA5 && b[1] == 0x0F && b[2] == 0x01, "A50F01");
    require(b[3] == code, "instruction code");
    require(b[7] == (sum & 0xFF), "checksum");
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();

// The integer a field reads from a value, written out apart from the encoder's: a number
// truncated toward zero, INT64_MIN when that is outside the 64-bit range or NaN; a text of an
// optional sign and base-10 digits only, within the 64-bit range; nothing else.
std::optional<std::int64_t> integerFrom(const sdk::Value& v) {
    using K = sdk::Value::Kind;
    auto truncated = [](double d) -> std::int64_t {
        d = std::trunc(d);
        if (std::isnan(d) || d < -0x1p63 || d >= 0x1p63) return kMin;
        return static_cast<std::int64_t>(d);
    };
    switch (v.kind()) {
        case K::Int:
            return v.asInt();
        case K::Uint:
            return v.asUint() > kMax ? kMin : static_cast<std::int64_t>(v.asUint());
        case K::Float32:
            return truncated(double(v.asFloat32()));
        case K::Double:
            return truncated(v.asDouble());
        case K::String: {
            const std::string& t = v.asString();
            std::size_t i = 0;
            const bool negative = !t.empty() && t[0] == '-';
            if (!t.empty() && (t[0] == '-' || t[0] == '+')) i = 1;
            if (i == t.size()) return std::nullopt;
            // The magnitude, at most 2^63 (negative) or 2^63 - 1.
            const std::uint64_t most = negative ? std::uint64_t{1} << 63 : kMax;
            std::uint64_t m = 0;
            for (; i < t.size(); ++i) {
                if (t[i] < '0' || t[i] > '9') return std::nullopt;
                const unsigned d = unsigned(t[i] - '0');
                if (m > (most - d) / 10) return std::nullopt;
                m = m * 10 + d;
            }
            return negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
        }
        default:
            return std::nullopt;
    }
}

// The move speed byte: the value's integer (a number or text; 3 when the text is no integer),
// the driver-wide speed for any other kind; below 1 taken as 3, above 10 as 10; times 25.
unsigned speedByteFor(const sdk::Value& v, std::int64_t driverSpeed) {
    std::int64_t s = driverSpeed;
    if (v.isNumber() || v.isString()) s = integerFrom(v).value_or(3);
    if (s < 1) s = 3;
    if (s > 10) s = 10;
    return unsigned(s) * 25;
}

// The integer a number field reads from the value, if it is one in [lo, hi].
std::optional<std::int64_t> inRange(const sdk::Value& v, std::int64_t lo, std::int64_t hi) {
    auto n = integerFrom(v);
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = gbfuzz::text(data, size);
    auto parsed = sdk::json::parse(in);
    // Not JSON: the input is the text of a string value (form fields arrive as text too).
    sdk::Value value = parsed ? *parsed : sdk::Value(std::string(in));
    std::uint64_t sel = gbfuzz::selectorOf(in);
    gbfuzz::retype(value, sel);

    // The driver-wide speed a cameraSpeed action may have left, in and out of 1..10.
    const auto driverSpeed = static_cast<std::int64_t>((sel >> 8) % 13) - 1;

    const std::optional<std::int64_t> integer = integerFrom(value);
    require(camera::integerOf(value) == integer, "the integer of the value");
    const unsigned speedByte = speedByteFor(value, driverSpeed);
    require(camera::clampSpeed(camera::requestedSpeed(value, driverSpeed)) * 25 == speedByte,
            "the requested speed, clamped to 1..10");

    camera::Op op;
    op.Value = value;
    for (const auto& action : camera::actions()) {
        switch (action.kind) {
            case camera::ActionKind::Move: {
                auto t = camera::buildPtzCmd(op, camera::ptzHeader(action.code), driverSpeed);
                require(t.has_value(), "a move always builds");
                unsigned b[8];
                checkText(*t, action.code, b);
                require(b[4] == speedByte && b[5] == speedByte && b[6] == 0,
                        "the move speed x 25 in bytes 5 and 6, byte 7 is 0");
                break;
            }
            case camera::ActionKind::Preset: {
                auto t = camera::buildPresetCmd(action.presetWord, value);
                require(t.has_value() == integer.has_value(),
                        "a preset builds exactly when the value is an integer");
                if (t) {
                    unsigned b[8];
                    checkText(*t, action.code, b);
                    const unsigned low = static_cast<std::uint64_t>(*integer) & 0xFF;
                    require(b[4] == 0 && b[5] == low && b[6] == 0,
                            "the preset number's low 8 bits in byte 6, bytes 5 and 7 are 0");
                }
                break;
            }
            default:
                break;
        }
    }
    // The extended controls: the value as their number, the same value as the second field,
    // and the value's integer shifted into the 12-bit range.
    const sdk::Value twelve = integer ? sdk::Value(double(*integer & 0x1FFF)) : value;
    for (const auto& c : camera::controls()) {
        if (c.kind != camera::ControlKind::Numbered) {
            auto t = camera::buildFocusIrisCmd(c, value, driverSpeed);
            unsigned b[8];
            checkText(t, c.code, b);
            const unsigned want = c.kind == camera::ControlKind::FocusIris ? speedByte : 0;
            require(b[4] == (c.speedByte == 5 ? want : 0) && b[5] == (c.speedByte == 6 ? want : 0),
                    "focus speed in byte 5, iris speed in byte 6");
            require(b[6] == 0, "byte 7 is 0");
            continue;
        }
        const bool twelveBit = c.data == camera::ControlData::Twelve;
        const sdk::Value& data = twelveBit ? twelve : value;
        // The value as the number, and a number in range with the value as the second field.
        const sdk::Value valid(double(1 + (sel >> 16) % 255));
        for (const sdk::Value* n : {static_cast<const sdk::Value*>(&value), &valid}) {
            auto t = camera::buildControlCmd(c, *n, data);
            auto number = inRange(*n, 1, 255);
            std::optional<std::int64_t> second = 0;
            if (c.data == camera::ControlData::Preset) second = inRange(data, 1, 255);
            if (c.data == camera::ControlData::PresetOrAll) second = inRange(data, 0, 255);
            if (twelveBit) second = inRange(data, 0, 4095);
            require(t.has_value() == (number && second),
                    "built exactly when every field is in range");
            if (!t) continue;
            unsigned b[8];
            checkText(*t, c.code, b);
            require(b[4] == unsigned(*number), "the number in byte 5");
            if (c.data == camera::ControlData::None)
                require(b[5] == c.fixed && b[6] == 0, "bytes 6 and 7 fixed");
            else
                require(b[5] + ((b[6] >> 4) << 8) == unsigned(*second) && (b[6] & 0xF) == 0,
                        "the second field in byte 6 and byte 7's high nibble");
        }
    }

    // A header of another length fails with the checksum text, never out of bounds.
    const std::uint8_t shortHeader[] = {0xA5, 0x0F};
    require(!camera::buildPtzCmd(op, shortHeader, driverSpeed).has_value(), "a short header fails");
    return 0;
}
