#pragma once
// The media server's HTTP API: the list of registered devices and PTZ control.
// Calls are independent and may run concurrently from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/media.hpp"
#include "sdk/base/error.hpp"
#include "sdk/driver/driver.hpp"

namespace camera::client {

/// GET http://<host>/gb28181/api/list?json=1 into `list`; 10 s limit for the whole exchange.
/// `dg` is used only for its driver logger.
sdk::Result<void> GetDeviceListV4(sdk::App& dg, std::string_view host,
                                  std::vector<DeviceFormSipServer>& list);

/// GET http://<host>/gb28181/api/control?channel=..&id=..&ptzcmd=..; 10 s limit.
sdk::Result<void> SendControl(std::string_view host, std::string_view sipId,
                              std::string_view sidChannel, std::string_view ptzCmd);

}  // namespace camera::client
