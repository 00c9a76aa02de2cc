#pragma once
// Reading a GB/T 28181 Appendix A front-end control command: every byte explained, the check
// nibble and the checksum verified. Covers PTZ (0x00-0x3F), focus/iris (0x40-0x4F), presets
// (0x81-0x83), cruise (0x84-0x88), scan (0x89-0x8A) and auxiliary switches (0x8C-0x8D).
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.hpp"

namespace ptztool {

using Bytes = std::array<std::uint8_t, 8>;

/// 16 hexadecimal digits (either case; blanks, ':' and '-' between digits are ignored).
sdk::Result<Bytes> parseHex(std::string_view text);

struct Explained {
    std::vector<std::string> lines;  // one per byte, then the summary
    std::string instruction;         // e.g. "PTZ: up", "preset: call 3"
    std::string driverAction;        // the driver action that sends exactly this text, if any
    bool valid = true;               // frame correct and instruction defined
    std::vector<std::string> problems;
};

/// Explains the 8 bytes. `text` is the text as given (to tell the driver's fixed upper-case
/// texts from built lower-case ones).
Explained explain(const Bytes& b, std::string_view text);

}  // namespace ptztool
