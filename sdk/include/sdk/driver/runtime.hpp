#pragma once
// The runtime entry: what a driver program's main() calls once the configuration is loaded
// (sdk/config/config.hpp), before handing its driver to App::Start.
//
//   if (auto loaded = sdk::config::load(argc, argv); !loaded) sdk::exitStartup(loaded.error());
//   auto app = sdk::NewApp();
//   if (!app) sdk::exitStartup(app.error());
//   (*app)->Start(driver);

#include <expected>
#include <memory>

#include "sdk/base/error.hpp"
#include "sdk/driver/driver.hpp"

namespace sdk {

/// Reads the configuration (already loaded), checks it, connects the brokers and builds the
/// runtime. On failure nothing is logged yet: the failure says what to print and how the
/// process ends (status 2 for an empty driver id or name, a fatal line and status 1 for a
/// broker that cannot be reached).
std::expected<std::unique_ptr<App>, StartFailure> NewApp();

/// Ends the process as a start-up failure says (see StartFailure); a process that won the
/// election (standby.hpp) revokes its lease first.
[[noreturn]] void exitStartup(const StartFailure& failure);

}  // namespace sdk
