#pragma once

namespace camera {
/// Program version, logged at start.
inline constexpr const char* VERSION = "v3.0.7";
const char* version();
}  // namespace camera
