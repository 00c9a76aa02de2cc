// gb28181-driver: brings GB/T 28181 cameras into the platform.
//
// The configuration is loaded before anything else; then the camera driver is handed to the
// runtime, which runs until SIGINT or SIGTERM and ends the process itself. A start-up step that
// fails says what to print and which status to exit with; main ends the process with it
// (--version is one such step: it prints the version and ends with 0). With an etcd election
// configured, the process stands by until it leads, then starts as any fresh process does.
#include <string>

#include "sdk/config/config.hpp"
#include "sdk/driver/runtime.hpp"
#include "sdk/driver/standby.hpp"
#include "sdk/logger/logger.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/version.hpp"

int main(int argc, char** argv) {
    const std::string version = std::string("gb28181-driver ") + camera::VERSION;
    if (auto loaded = sdk::config::load(argc, argv, version); !loaded)
        sdk::exitStartup(loaded.error());
    sdk::plainPrintln({"版本: ", camera::VERSION});
    // With an etcd election configured, a standby waits here, before anything a peer can see.
    auto election = sdk::standby::settingsFromConfig();
    if (!election) {
        sdk::StartFailure f;
        f.fatalLine = "读取配置, " + election.error().text;
        sdk::exitStartup(f);
    }
    if (*election) sdk::standby::awaitLeadership(**election);
    // Never destroyed: Start does not return, and the process ends without unwinding main.
    camera::CameraDriver driver(camera::optionsFromConfig());
    auto app = sdk::NewApp();
    if (!app) sdk::exitStartup(app.error());
    (*app)->Start(driver);
}
