// PTZ values: the value of an op (move speed, preset number, new driver speed) as the camera
// command carries it, JSON of any kind, numbers also as the integer and float kinds a driver
// builds. Every action's and every extended control's text is built and checked: 16
// hexadecimal digits, A50F01, the instruction code, speeds within 1..10 x 25, numbers in their
// ranges (refused outside them), and the checksum.
#include "services/driver/ptz.hpp"

#include <cstdint>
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

void checkText(const std::string& t, std::uint8_t code) {
    unsigned b[8];
    checkText(t, code, b);
}

// The integer a number field reads from the value, if it is one in [lo, hi].
std::optional<std::int64_t> inRange(const sdk::Value& v, std::int64_t lo, std::int64_t hi) {
    auto n = camera::integerOf(v);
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

    (void)camera::integerOf(value);
    auto requested = camera::requestedSpeed(value, driverSpeed);
    auto speed = camera::clampSpeed(requested);
    require(speed >= 1 && speed <= 10, "a clamped speed is 1..10");

    camera::Op op;
    op.Value = value;
    for (const auto& action : camera::actions()) {
        switch (action.kind) {
            case camera::ActionKind::Move: {
                auto t = camera::buildPtzCmd(op, camera::ptzHeader(action.code), driverSpeed);
                require(t.has_value(), "a move always builds");
                checkText(*t, action.code);
                unsigned s = std::stoul(t->substr(8, 2), nullptr, 16);
                require(s == unsigned(speed) * 25, "the move speed is the clamped speed x 25");
                break;
            }
            case camera::ActionKind::Preset: {
                auto t = camera::buildPresetCmd(action.presetWord, value);
                require(t.has_value() == camera::integerOf(value).has_value(),
                        "a preset builds exactly when the value is an integer");
                if (t) {
                    checkText(*t, action.code);
                    auto n = static_cast<std::uint64_t>(*camera::integerOf(value)) & 0xFF;
                    require(std::stoul(t->substr(10, 2), nullptr, 16) == n,
                            "the preset number's low 8 bits");
                }
                break;
            }
            default:
                break;
        }
    }
    // The extended controls: the value as their number, the same value as the second field,
    // and the value's integer shifted into the 12-bit range.
    const sdk::Value twelve =
        camera::integerOf(value) ? sdk::Value(double(*camera::integerOf(value) & 0x1FFF)) : value;
    for (const auto& c : camera::controls()) {
        if (c.kind != camera::ControlKind::Numbered) {
            auto t = camera::buildFocusIrisCmd(c, value, driverSpeed);
            unsigned b[8];
            checkText(t, c.code, b);
            const unsigned want =
                c.kind == camera::ControlKind::FocusIris ? unsigned(speed) * 25 : 0;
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
