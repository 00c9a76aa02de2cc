/*
 * Turns the text of an 8-byte camera control command into bytes, then into a readable account of
 * them. parseHex accepts only text that yields exactly eight bytes; explain writes a line for each
 * byte and collects the mismatches it finds instead of stopping at the first. The instruction in
 * byte 4 decides how bytes 5, 6 and the high half of byte 7 are read. Last, the driver's own
 * encoders build candidate texts to compare with the given one, so the caller must pass that text
 * without separators but with its letter case unchanged. No state is kept between calls.
 */
#include "decode.hpp"

#include <cstdio>

#include "sdk/base/text.hpp"
#include "services/driver/ptz.hpp"

namespace ptztool {

namespace {

// Two upper-case digits with a leading zero, so 8 gives "08". Callers that show a single nibble
// drop the first digit with substr(1), which is right only for values up to 15.
std::string hex2(std::uint8_t b) {
    char s[3];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

// Takes unsigned so that a byte is widened and printed as a number: 0x41 gives "65".
std::string num(unsigned v) { return std::to_string(v); }

// The byte line: "byte 4  08  instruction: ...".
std::string line(int n, std::uint8_t b, const std::string& meaning) {
    return "byte " + num(unsigned(n)) + "  " + hex2(b) + "  " + meaning;
}

// Bit 0 belongs to names[0], bit 1 to names[1] and so on, so the order of the table is part of the
// decoding. Bits from `count` up are ignored: 0x49 with the four focus and iris names gives "focus
// far + iris close", the 0x40 being skipped.
std::string joinDirections(std::uint8_t code, const char* const names[], int count) {
    std::string out;
    for (int bit = 0; bit < count; ++bit)
        if (code & (1u << bit)) {
            if (!out.empty()) out += " + ";
            out += names[bit];
        }
    return out;
}

// The text the driver would send for this instruction and these data bytes, if it sends one.
std::string driverActionFor(const Bytes& b, std::string_view text) {
    // Fixed texts are compared first and with their letter case, because an upper-case one would
    // be turned away by the lower-case check below.
    for (const auto& a : camera::actions()) {
        if (!a.fixedText.empty() && text == a.fixedText) return std::string(a.name);
    }
    std::string lower = sdk::hexLower(b);
    if (text != lower) return {};  // the driver's built texts are lower-case
    for (const auto& a : camera::actions()) {
        if (a.kind == camera::ActionKind::Move && a.code == b[3]) {
            // The speed is not computed back from the data bytes. Each speed from 1 to 10 is
            // encoded and compared, so the answer follows the encoder if its scaling changes. If
            // two speeds gave the same text, the lower one would be named.
            for (int s = 1; s <= 10; ++s) {
                camera::Op op;
                op.Value = double(s);
                // value_or turns an encoding error into an empty text, which cannot equal the
                // digits of eight bytes, so a failure simply counts as no match.
                if (camera::buildPtzCmd(op, camera::ptzHeader(a.code), camera::kDefaultCameraSpeed)
                        .value_or("") == lower)
                    return std::string(a.name) + " with speed " + num(unsigned(s));
            }
        }
        if (a.kind == camera::ActionKind::Preset && a.code == b[3]) {
            // Comparing the whole text also covers the address, byte 5 and the checksum, so a
            // matching instruction code alone is not enough.
            if (camera::buildPresetCmd(a.presetWord, double(b[5])).value_or("") == lower)
                return std::string(a.name) + " with preset " + num(b[5]);
        }
    }
    // The extended controls, which the driver sends only with ptz.extended on.
    const std::string extended = " (ptz.extended)";
    for (const auto& c : camera::controls()) {
        // Controls may share a code, so a failed comparison goes on to the next entry instead of
        // ending the search.
        if (c.code != b[3]) continue;
        if (c.kind == camera::ControlKind::FocusIrisStop) {
            if (lower == camera::kFocusIrisStopText) return std::string(c.name) + extended;
            continue;
        }
        if (c.kind == camera::ControlKind::FocusIris) {
            for (int s = 1; s <= 10; ++s)
                if (camera::buildFocusIrisCmd(c, double(s), camera::kDefaultCameraSpeed) == lower)
                    return std::string(c.name) + " with speed " + num(unsigned(s)) + extended;
            continue;
        }
        // Byte 6 gives the low 8 bits and the high half of byte 7 the next 4: 0x34 and 0x20 give
        // 0x234, that is 564.
        const unsigned data = b[5] | (unsigned(b[6] >> 4) << 8);
        if (camera::buildControlCmd(c, double(b[4]), double(data)).value_or("") != lower) continue;
        std::string with = std::string(c.name) + " with value " + num(b[4]);
        if (c.data != camera::ControlData::None) with += " and data " + num(data);
        return with + extended;
    }
    return {};
}

}  // namespace

// Separators are dropped wherever they stand, even inside a pair, so "A5 0F" and "a-50f" give the
// same bytes. The first other character ends the parse with an error that names it.
sdk::Result<Bytes> parseHex(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':' || c == '-') continue;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return sdk::fail(std::string("not a hexadecimal digit: '") + c + "'");
        digits.push_back(c);
    }
    // With exactly 16 digits, each already checked to be hexadecimal, the conversion below can
    // neither throw nor run past the string.
    if (digits.size() != 16)
        return sdk::fail("a command is 8 bytes = 16 hexadecimal digits; got " +
                         std::to_string(digits.size()) + " digits");
    Bytes b{};
    for (std::size_t i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    return b;
}

// Problems accumulate, so one call can report a wrong check nibble and a wrong checksum together.
// Oddities such as preset 0 or data in an unused byte are only remarked on in their line and leave
// `valid` true.
Explained explain(const Bytes& b, std::string_view text) {
    Explained e;
    auto problem = [&](std::string p) {
        e.problems.push_back(std::move(p));
        e.valid = false;
    };

    // Byte 1: leading code.
    if (b[0] == 0xA5) {
        e.lines.push_back(line(1, b[0], "leading code A5 (correct)"));
    } else {
        e.lines.push_back(line(1, b[0], "leading code: WRONG, must be A5"));
        problem("byte 1 is " + hex2(b[0]) + ", the leading code must be A5");
    }

    // Byte 2: version (high nibble) and check nibble (low nibble).
    const unsigned version = b[1] >> 4;
    // The sum uses byte 1 as received, not the A5 it should be, so a wrong leading code can also
    // change the nibble expected here. For A5 and version 0 it is (10 + 5 + 0) mod 16 = 15, which
    // makes byte 2 0F.
    const unsigned want = ((b[0] >> 4) + (b[0] & 0xF) + version) & 0xF;
    const unsigned got = b[1] & 0xF;
    std::string b2 = "version " + num(version) + ", check nibble " +
                     hex2(std::uint8_t(got)).substr(1) + " = (" +
                     hex2(std::uint8_t(b[0] >> 4)).substr(1) + " + " +
                     hex2(std::uint8_t(b[0] & 0xF)).substr(1) + " + " + num(version) + ") mod 16";
    if (got == want) {
        e.lines.push_back(line(2, b[1], b2 + " (correct)"));
    } else {
        e.lines.push_back(line(2, b[1],
                               "version " + num(version) + ", check nibble " +
                                   hex2(std::uint8_t(got)).substr(1) + ": WRONG, must be " +
                                   hex2(std::uint8_t(want)).substr(1)));
        problem("check nibble is " + hex2(std::uint8_t(got)).substr(1) + ", must be " +
                hex2(std::uint8_t(want)).substr(1));
    }

    // Byte 3 and the low nibble of byte 7: the 12-bit device address.
    const unsigned address = b[2] | ((b[6] & 0xFu) << 8);
    // The address is already complete here although its top 4 bits sit in byte 7, which is printed
    // later: 01 in byte 3 and a low half of 2 in byte 7 give 0x201 = 513.
    e.lines.push_back(line(3, b[2], "address, low 8 bits (address " + num(address) + ")"));

    // Byte 4 and the data bytes, by instruction.
    const std::uint8_t code = b[3];
    // Each branch below must fill all four texts; they are appended after the chain, in byte
    // order. l7hi covers only the high half of byte 7, since the low half belongs to the address
    // whatever the instruction is.
    std::string l4, l5, l6, l7hi;
    auto twelveBit = [&] { return unsigned(b[5]) | (unsigned(b[6] >> 4) << 8); };
    // Both top bits clear means codes 00 to 3F. The six low bits are independent of each other, so
    // 09 reads as "right + up".
    if ((code & 0xC0) == 0x00) {
        static const char* const dirs[] = {"right", "left",           "down",
                                           "up",    "zoom in (tele)", "zoom out (wide)"};
        e.instruction = code == 0 ? "PTZ: stop" : "PTZ: " + joinDirections(code, dirs, 6);
        l4 = "instruction " + e.instruction +
             " (PTZ bits: 01 right, 02 left, 04 down, 08 up, 10 zoom in, 20 zoom out)";
        l5 = "pan (horizontal) speed " + num(b[4]) + " of 255";
        l6 = "tilt (vertical) speed " + num(b[5]) + " of 255";
        l7hi = "zoom speed " + num(b[6] >> 4) + " of 15";
        // Opposite directions on one axis make the command invalid, but the instruction text still
        // names both.
        if ((code & 0x03) == 0x03) problem("left and right both set");
        if ((code & 0x0C) == 0x0C) problem("up and down both set");
        if ((code & 0x30) == 0x30) problem("zoom in and zoom out both set");
    } else if ((code & 0xF0) == 0x40) {
        static const char* const dirs[] = {"focus far", "focus near", "iris open", "iris close"};
        e.instruction = code == 0x40 ? "FI: stop" : "FI: " + joinDirections(code, dirs, 4);
        l4 = "instruction " + e.instruction +
             " (FI bits: 01 focus far, 02 focus near, 04 iris open, 08 iris close)";
        l5 = "focus speed " + num(b[4]) + " of 255";
        l6 = "iris speed " + num(b[5]) + " of 255";
        l7hi = "high 4 bits " + num(b[6] >> 4) + " (not used by FI, should be 0)";
        if ((code & 0x03) == 0x03) problem("focus near and focus far both set");
        if ((code & 0x0C) == 0x0C) problem("iris open and iris close both set");
    } else if (code >= 0x81 && code <= 0x83) {
        static const char* const what[] = {"set", "call (go to)", "delete"};
        // The index runs from 0 to 2 here because the branch admits only 81 to 83; widening the
        // range needs more table entries.
        e.instruction = std::string("preset: ") + what[code - 0x81] + " " + num(b[5]);
        l4 = "instruction " + e.instruction;
        l5 = b[4] == 0 ? "0 (not used by presets)"
                       : "data " + num(b[4]) + " (not used by presets, should be 0)";
        l6 = "preset number " + num(b[5]) + (b[5] == 0 ? " (presets are numbered 1 to 255)" : "");
        l7hi = "high 4 bits " + num(b[6] >> 4) + " (not used by presets)";
    } else if (code >= 0x84 && code <= 0x88) {
        // Defaults for the cases below. Speed and dwell time replace l7hi, because they use that
        // half byte as bits 8 to 11 of their value.
        l5 = "cruise group " + num(b[4]);
        l7hi = "high 4 bits " + num(b[6] >> 4);
        switch (code) {
            case 0x84:
                e.instruction = "cruise: add preset " + num(b[5]) + " to group " + num(b[4]);
                l6 = "preset number " + num(b[5]);
                break;
            case 0x85:
                e.instruction =
                    b[5] == 0 ? "cruise: delete group " + num(b[4])
                              : "cruise: delete preset " + num(b[5]) + " from group " + num(b[4]);
                l6 = "preset number " + num(b[5]) + (b[5] == 0 ? " (0: the whole group)" : "");
                break;
            case 0x86:
                e.instruction = "cruise: speed of group " + num(b[4]) + " = " + num(twelveBit());
                l6 = "speed, low 8 bits";
                l7hi = "speed, high 4 bits (speed " + num(twelveBit()) + ")";
                break;
            case 0x87:
                e.instruction =
                    "cruise: dwell time of group " + num(b[4]) + " = " + num(twelveBit()) + " s";
                l6 = "dwell time, low 8 bits";
                l7hi = "dwell time, high 4 bits (" + num(twelveBit()) + " s)";
                break;
            // Only 88 can get here, given the range test above.
            default:
                e.instruction = "cruise: start group " + num(b[4]);
                l6 = "data " + num(b[5]) + " (not used, should be 0)";
        }
        l4 = "instruction " + e.instruction;
    } else if (code == 0x89) {
        l5 = "scan group " + num(b[4]);
        l7hi = "high 4 bits " + num(b[6] >> 4);
        // Byte 6 selects the operation, so a command can be invalid here even though its code 89
        // is defined.
        switch (b[5]) {
            case 0:
                e.instruction = "scan: start automatic scan, group " + num(b[4]);
                break;
            case 1:
                e.instruction = "scan: set left boundary, group " + num(b[4]);
                break;
            case 2:
                e.instruction = "scan: set right boundary, group " + num(b[4]);
                break;
            default:
                e.instruction = "scan: unknown operation " + num(b[5]);
                problem("scan operation " + num(b[5]) +
                        " is not defined (0 start, 1 left, 2 right)");
        }
        l6 = "operation " + num(b[5]) + " (0 start, 1 set left boundary, 2 set right boundary)";
        l4 = "instruction " + e.instruction;
    } else if (code == 0x8A) {
        e.instruction = "scan: speed of group " + num(b[4]) + " = " + num(twelveBit());
        l4 = "instruction " + e.instruction;
        l5 = "scan group " + num(b[4]);
        l6 = "speed, low 8 bits";
        l7hi = "speed, high 4 bits (speed " + num(twelveBit()) + ")";
    } else if (code == 0x8C || code == 0x8D) {
        e.instruction = std::string("auxiliary switch ") + num(b[4]) +
                        (code == 0x8C ? " on" : " off") + (b[4] == 1 ? " (wiper)" : "");
        l4 = "instruction " + e.instruction;
        l5 = "switch number " + num(b[4]) + " (1 is the wiper)";
        l6 = "data " + num(b[5]) + " (not used)";
        l7hi = "high 4 bits " + num(b[6] >> 4) + " (not used)";
    } else {
        // Reached by 50 to 80, 8B and 8E to FF. The data bytes are shown as plain numbers, and the
        // checksum is still verified afterwards.
        e.instruction = "unknown instruction " + hex2(code);
        l4 = "instruction " + hex2(code) + ": not defined by GB/T 28181 Appendix A";
        l5 = "data " + num(b[4]);
        l6 = "data " + num(b[5]);
        l7hi = "high 4 bits " + num(b[6] >> 4);
        problem("instruction " + hex2(code) + " is not defined by GB/T 28181 Appendix A");
    }
    e.lines.push_back(line(4, code, l4));
    e.lines.push_back(line(5, b[4], l5));
    e.lines.push_back(line(6, b[5], l6));
    e.lines.push_back(line(7, b[6], l7hi + "; address, high 4 bits " + num(b[6] & 0xFu)));

    // Byte 8: checksum.
    unsigned sum = 0;
    // The full sum is kept, at most 7 * 255 = 1785, because the explanation prints it before the
    // reduction. For a50f01084b4b0053 it is 339, and 339 mod 256 = 83, which is 53 in hexadecimal.
    for (int i = 0; i < 7; ++i) sum += b[i];
    const std::uint8_t check = std::uint8_t(sum % 256);
    if (b[7] == check) {
        e.lines.push_back(line(
            8, b[7], "checksum = (byte 1 + ... + byte 7 = " + num(sum) + ") mod 256 (correct)"));
    } else {
        e.lines.push_back(line(8, b[7],
                               "checksum: WRONG, (byte 1 + ... + byte 7 = " + num(sum) +
                                   ") mod 256 = " + hex2(check)));
        problem("checksum is " + hex2(b[7]) + ", must be " + hex2(check));
    }

    e.driverAction = driverActionFor(b, text);
    return e;
}

}  // namespace ptztool
