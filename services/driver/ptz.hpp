#pragma once
// GB/T 28181 front-end control commands (Appendix A): the 8 bytes the media server forwards to a
// camera, written as 16 hexadecimal digits.
//
//   byte 1  A5              leading code
//   byte 2  0F              version 0, check nibble (0xA + 0x5 + version) & 0xF
//   byte 3  01              device address, low 8 bits
//   byte 4  instruction     moves: bit set (right 1, left 2, down 4, up 8, zoom in 10, out 20)
//   byte 5  data 1          moves: pan speed; presets: 0
//   byte 6  data 2          moves: tilt speed; presets: preset number
//   byte 7  zoom | addr hi  moves and presets 00; the fixed zoom texts 50
//   byte 8  checksum        (byte 1 + ... + byte 7) mod 256
//
// Built texts are lower-case; the three fixed texts are sent upper-case exactly as written.
// The functions are pure: the driver-wide speed (the driver's, set by the cameraSpeed action) is
// an argument.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/command.hpp"
#include "sdk/base/error.hpp"
#include "sdk/base/value.hpp"

namespace camera {

// Instruction codes (byte 4).
inline constexpr std::uint8_t kCodeStop = 0x00;
inline constexpr std::uint8_t kCodeRight = 0x01;
inline constexpr std::uint8_t kCodeLeft = 0x02;
inline constexpr std::uint8_t kCodeDown = 0x04;
inline constexpr std::uint8_t kCodeUp = 0x08;
inline constexpr std::uint8_t kCodeZoomIn = 0x10;
inline constexpr std::uint8_t kCodeZoomOut = 0x20;
inline constexpr std::uint8_t kCodeLeftUp = kCodeLeft | kCodeUp;        // 0x0A
inline constexpr std::uint8_t kCodeLeftDown = kCodeLeft | kCodeDown;    // 0x06
inline constexpr std::uint8_t kCodeRightUp = kCodeRight | kCodeUp;      // 0x09
inline constexpr std::uint8_t kCodeRightDown = kCodeRight | kCodeDown;  // 0x05
inline constexpr std::uint8_t kCodePresetSet = 0x81;
inline constexpr std::uint8_t kCodePresetCall = 0x82;
inline constexpr std::uint8_t kCodePresetDel = 0x83;

// The fixed texts, sent exactly as written (upper-case).
inline constexpr std::string_view kZoomInText = "A50F011000005015";
inline constexpr std::string_view kZoomOutText = "A50F012000005025";
inline constexpr std::string_view kStopText = "A50F0100000000B5";

/// Bytes 1-3 and the instruction code: A5 0F 01 code.
using PtzHeader = std::array<std::uint8_t, 4>;
constexpr PtzHeader ptzHeader(std::uint8_t code) { return {0xA5, 0x0F, 0x01, code}; }

// Error texts.
inline constexpr std::string_view kErrPresetType = "预置位类型错误";
inline constexpr std::string_view kErrCheck = "计算校验值失败";
inline constexpr std::string_view kErrCheckLen = "字节数组长度应为7";

/// What an action does (the 15 actions of a camera command).
enum class ActionKind {
    Move,    // built text, speed from the value; a jog unless "continue"
    Zoom,    // fixed zoom text; a jog unless "continue"
    Stop,    // the fixed stop text
    Speed,   // sets cameraSpeed, sends the empty text
    Preset,  // built preset text
};

struct ActionInfo {
    std::string_view name;  // exact, case-sensitive
    ActionKind kind;
    std::uint8_t code;            // instruction code (byte 4)
    std::string_view fixedText;   // Zoom and Stop
    std::string_view presetWord;  // Preset: "set", "del" or "" (go to)
};

/// The 15 actions, in the schema's order.
std::span<const ActionInfo> actions();

/// The action of that exact name, or nullptr.
const ActionInfo* findAction(std::string_view name);

/// The integer in a value: a number truncated toward zero (magnitudes of 2^63 and more, and NaN,
/// give INT64_MIN), a text that is a base-10 integer with an optional sign and nothing else
/// (no blanks; out of the 64-bit range does not parse). Anything else: none.
std::optional<std::int64_t> integerOf(const sdk::Value& v);

/// The driver-wide PTZ speed before any cameraSpeed action.
inline constexpr int kDefaultCameraSpeed = 3;

/// The speed an op's value asks for, before clamping: none, booleans, lists and objects give
/// the driver-wide speed `cameraSpeed`; a text that does not parse gives 3.
std::int64_t requestedSpeed(const sdk::Value& v, std::int64_t cameraSpeed);

/// Clamps a speed to 1..10 (below 1 becomes 3).
std::int64_t clampSpeed(std::int64_t speed);

/// The checksum of the 7 leading bytes; any other length fails with "字节数组长度应为7".
sdk::Result<std::uint8_t> check(std::span<const std::uint8_t> bytes);

/// A move: the header (4 bytes), speed x 25 twice, 0, checksum. Only op.Value is read (and the
/// driver-wide speed `cameraSpeed` when it asks for none).
/// Fails with "计算校验值失败" when the checksum step fails (a header of another length).
sdk::Result<std::string> buildPtzCmd(const Op& op, std::span<const std::uint8_t> header,
                                     std::int64_t cameraSpeed);

/// A preset: "set" -> 0x81, "del" -> 0x83, any other word -> 0x82 (go to); the low 8 bits of
/// the preset number in byte 6. A value that is no number and no integer text fails with
/// "预置位类型错误".
sdk::Result<std::string> buildPresetCmd(std::string_view word, const sdk::Value& value);

// --- The rest of the front-end control set: focus and iris, cruise tours, scans, auxiliary
// switches. Offered only when the driver's setting ptz.extended is on; with it off none of
// these names is an action. Same 8-byte layout; all texts are built, lower-case:
//
//   command                byte 4       byte 5            byte 6            byte 7, high 4 bits
//   focus far / near       41 / 42      focus speed       0                 0
//   iris open / close      44 / 48      0                 iris speed        0
//   focus and iris stop    40           0                 0                 0
//   tour: add / remove     84 / 85      tour              preset (0: all)   0
//   tour speed / dwell     86 / 87      tour              value, low 8      value, high 4
//   tour start             88           tour              0                 0
//   scan start/left/right  89           scan              00 / 01 / 02      0
//   scan speed             8A           scan              speed, low 8      speed, high 4
//   auxiliary on / off     8C / 8D      switch (1 wiper)  0                 0
//
// A tour or a scan is stopped by the move stop (cameraStop).

inline constexpr std::uint8_t kCodeFocusIrisStop = 0x40;
inline constexpr std::uint8_t kCodeFocusFar = 0x41;
inline constexpr std::uint8_t kCodeFocusNear = 0x42;
inline constexpr std::uint8_t kCodeIrisOpen = 0x44;
inline constexpr std::uint8_t kCodeIrisClose = 0x48;
inline constexpr std::uint8_t kCodeCruiseAdd = 0x84;
inline constexpr std::uint8_t kCodeCruiseDel = 0x85;
inline constexpr std::uint8_t kCodeCruiseSpeed = 0x86;
inline constexpr std::uint8_t kCodeCruiseDwell = 0x87;
inline constexpr std::uint8_t kCodeCruiseStart = 0x88;
inline constexpr std::uint8_t kCodeScan = 0x89;
inline constexpr std::uint8_t kCodeScanSpeed = 0x8A;
inline constexpr std::uint8_t kCodeAuxOn = 0x8C;
inline constexpr std::uint8_t kCodeAuxOff = 0x8D;

/// The focus-and-iris stop: what follows a focus or iris jog.
inline constexpr std::string_view kFocusIrisStopText = "a50f0140000000f5";

/// What a front-end control does.
enum class ControlKind {
    FocusIris,      // speed from the value (as moves read it); a jog unless "continue"
    FocusIrisStop,  // the focus-and-iris stop
    Numbered,       // a tour, scan or switch number from the value, maybe a second field
};

/// The second field of a numbered control (from the op's "data").
enum class ControlData {
    None,         // byte 6 is `fixed`
    Preset,       // a preset number 1..255 in byte 6
    PresetOrAll,  // a preset number 0..255 in byte 6 (0: the whole tour)
    Twelve,       // 0..4095: low 8 bits in byte 6, high 4 bits in byte 7's high nibble
};

struct ControlInfo {
    std::string_view name;   // exact, case-sensitive
    std::string_view title;  // the schema's label
    ControlKind kind;
    std::uint8_t code;            // byte 4
    std::uint8_t speedByte;       // FocusIris: 5 (focus) or 6 (iris), counted from 1
    std::string_view numberName;  // Numbered: what the value is, in error texts
    ControlData data;             // Numbered
    std::uint8_t fixed;           // Numbered with ControlData::None: byte 6
    std::string_view dataName;    // Numbered with data: what "data" is, in error texts
    bool startsMotion;            // a tour or scan start: the camera keeps moving
};

/// The front-end controls beyond the 15 actions, in the schema's order.
std::span<const ControlInfo> controls();

/// The control of that exact name, or nullptr.
const ControlInfo* findControl(std::string_view name);

/// The lowest and highest tour, scan, preset and switch number, and the 12-bit fields' highest.
inline constexpr std::int64_t kMinNumber = 1;
inline constexpr std::int64_t kMaxNumber = 255;
inline constexpr std::int64_t kMaxTwelve = 4095;

/// A focus or iris command: the speed from `value` exactly as buildPtzCmd reads it (1..10,
/// x 25), in byte 5 or 6 by the control.
std::string buildFocusIrisCmd(const ControlInfo& control, const sdk::Value& value,
                              std::int64_t cameraSpeed);

/// A numbered control: the number from `value`, the second field from `data`. Each is read as
/// presets read their number (a number truncated toward zero, or an integer text); anything
/// else fails with "<name>类型错误", a number out of its range with "<name>应为<min>-<max>".
/// Nothing is clipped: a value that fails is never sent.
sdk::Result<std::string> buildControlCmd(const ControlInfo& control, const sdk::Value& value,
                                         const sdk::Value& data);

}  // namespace camera
