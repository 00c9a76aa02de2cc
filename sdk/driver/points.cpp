// Placeholder until point conversion lands.
#include "sdk/driver/app.hpp"

namespace sdk {
Result<void> app::WritePoints(const Point&) { return fail("not yet"); }
}  // namespace sdk
