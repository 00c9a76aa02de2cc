#pragma once
// The media server's HTTP API: the list of registered devices and PTZ control.
// Calls are independent and may run concurrently from any thread.

#include <map>
#include <optional>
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

/// One GET of `url` with the query parameters (names in ascending order, form-encoded);
/// 200-204 is success, 404 "未找到设备,请检查设备是否已连接到平台", else the trimmed body.
sdk::Result<void> get(const std::string& url,
                      const std::optional<std::map<std::string, std::string>>& queryData);

/// Decodes a device-list body into the records as it is parsed (no document tree), by the
/// rules of sdk::decodeJson. On failure `list` may hold what was decoded before the fault.
sdk::Result<void> decodeDeviceList(std::string_view body, std::vector<DeviceFormSipServer>& list);

/// The body with leading and trailing white space (Unicode) removed.
std::string trimSpace(std::string_view s);

}  // namespace camera::client
