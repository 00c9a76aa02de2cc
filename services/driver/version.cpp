#include "services/driver/version.hpp"

namespace camera {
const char* version() { return VERSION; }
}  // namespace camera
