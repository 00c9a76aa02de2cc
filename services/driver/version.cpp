#include "services/driver/version.hpp"

// GB_VERSION comes from the build: the project version in CMakeLists.txt, set on this file only.
#ifndef GB_VERSION
#error "GB_VERSION is set by the build (CMakeLists.txt)"
#endif

namespace camera {
const char* const VERSION = GB_VERSION;
}  // namespace camera
