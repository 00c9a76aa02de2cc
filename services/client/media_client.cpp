// Placeholder until the media-server client lands.
#include "services/client/media_client.hpp"

namespace camera::client {
sdk::Result<void> GetDeviceListV4(sdk::App&, std::string_view, std::vector<DeviceFormSipServer>&) {
    return sdk::fail("not yet");
}
sdk::Result<void> SendControl(std::string_view, std::string_view, std::string_view,
                              std::string_view) {
    return sdk::fail("not yet");
}
}  // namespace camera::client
