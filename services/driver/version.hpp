#pragma once

namespace camera {
/// Program version, logged at start: "v" and the project version of the build (CMakeLists.txt).
extern const char* const VERSION;
}  // namespace camera
