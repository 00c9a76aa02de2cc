// gb28181-driver: brings GB/T 28181 cameras into the platform.
//
// The configuration is loaded before anything else; then the camera driver is handed to the
// runtime, which runs until SIGINT or SIGTERM and ends the process itself. A start-up step that
// fails says what to print and which status to exit with; main ends the process with it.
#include <algorithm>
#include <cstdint>

#include "sdk/config/config.hpp"
#include "sdk/driver/runtime.hpp"
#include "sdk/logger/logger.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/version.hpp"

int main(int argc, char** argv) {
    if (auto loaded = sdk::config::load(argc, argv); !loaded) sdk::exitStartup(loaded.error());
    sdk::plainPrintln({"版本: ", camera::VERSION});
    camera::CameraDriverOptions options;
    // Unset, 0 or negative: sized from the machine; more than the pool's bound: the bound.
    if (auto n = sdk::config::getInt("checks.workers"); n > 0)
        options.checkWorkers = static_cast<std::size_t>(
            std::min<std::int64_t>(n, static_cast<std::int64_t>(sdk::WorkerPool::maxSize)));
    // Never destroyed: Start does not return, and the process ends without unwinding main.
    camera::CameraDriver driver(std::move(options));
    auto app = sdk::NewApp();
    if (!app) sdk::exitStartup(app.error());
    (*app)->Start(driver);
}
