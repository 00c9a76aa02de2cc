// Placeholder until the channel-state refresh lands.
#include "services/driver/camera_driver.hpp"

namespace camera {
sdk::Result<void> CameraDriver::updateDeviceStateFromMediaServer(sdk::App&) { return sdk::ok(); }
}  // namespace camera
