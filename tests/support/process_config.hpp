#pragma once
// The process-wide configuration for tests that call what reads it (NewApp, the health
// listener): the defaults plus variables of the test's own, as if they were the environment.
//
//   gbtest::configureProcess({{"DRIVER.ID", "d1"}, {"RABBIT.PORT", "5673"}});
//   auto made = sdk::NewApp();
//
// The store is installed once per process (a replaced store is never freed, readers may hold
// it); later calls only change the variables it reads. Call from the test's main thread while
// nothing reads the configuration.

#include <map>
#include <string>

namespace gbtest {

/// Makes the process configuration the defaults plus `env` (keys as environment variables).
void configureProcess(std::map<std::string, std::string> env);

}  // namespace gbtest
