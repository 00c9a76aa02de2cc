#pragma once
// The runtime entry: what a driver program's main() calls once the configuration is loaded
// (sdk/config/config.hpp), before handing its driver to App::Start.

#include <memory>

#include "sdk/driver/driver.hpp"

namespace sdk {

/// Reads the configuration (already loaded), checks it, connects the brokers and builds the
/// runtime. Ends the process on failure (status 2 for an empty driver id or name, 1 for a broker
/// that cannot be reached).
std::unique_ptr<App> NewApp();

}  // namespace sdk
