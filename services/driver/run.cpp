// Placeholder until command execution lands.
#include "services/driver/camera_driver.hpp"

namespace camera {
int cameraSpeed = 3;
sdk::Answer CameraDriver::Run(sdk::App&, const sdk::Command&) { return sdk::fail("not yet"); }
sdk::Answer CameraDriver::BatchRun(sdk::App&, const sdk::BatchCommand&) {
    return sdk::fail("not yet");
}
}  // namespace camera
