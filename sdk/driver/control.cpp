// Placeholder until the control channel lands.
#include "sdk/driver/control.hpp"

namespace sdk {
void launchControlTasks(app&, Driver&, std::shared_ptr<ControlFlags>) {}
}  // namespace sdk
