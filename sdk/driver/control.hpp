#pragma once
// The control channel's two tasks, launched by App::Start.

#include <atomic>
#include <memory>

#include "sdk/driver/app.hpp"

namespace sdk {

/// Shared by the two tasks; both flags only ever go from false to true.
struct ControlFlags {
    std::atomic<bool> wsConnected{false};
    std::atomic<bool> reloadFlag{false};
};

/// Launches the control-channel task and then the start-up task on threads of their own
/// (detached: the process exit ends them).
void launchControlTasks(app& a, Driver& driver, std::shared_ptr<ControlFlags> flags);

}  // namespace sdk
