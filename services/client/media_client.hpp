#pragma once
// The media server's HTTP API: the list of registered devices and PTZ control.
// Calls are independent and may run concurrently from any thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/media.hpp"
#include "sdk/api/http.hpp"
#include "sdk/base/error.hpp"
#include "sdk/driver/driver.hpp"

namespace camera::client {

/// GET http://<host>/gb28181/api/list?json=1 into `list` (a host written "https://host:port" is
/// read over TLS with the media.tls files); 10 s limit for the whole exchange.
/// `dg` is used only for its driver logger.
sdk::Result<void> GetDeviceListV4(sdk::App& dg, std::string_view host,
                                  std::vector<DeviceFormSipServer>& list);

/// GetDeviceListV4 without holding the records (10,000 channels are megabytes of them): the
/// same request, outcome, printed error line and debug log line, but `list` receives the body
/// for forEachDevice: on success, and on a decoding failure (the devices decoded before the
/// fault count, as in GetDeviceListV4's list); otherwise it is left empty.
///
/// The body is decoded once to learn the outcome; `visit`, when given, sees each device of that
/// decoding as it comes, before the outcome is known. Only a success says that what it saw was
/// the whole list, as forEachDevice would visit it; after a failure, go by forEachDevice or
/// forEachDeviceBeforeFault over `list` instead.
sdk::Result<void> fetchDeviceList(
    sdk::App& dg, std::string_view host, std::string& list,
    const std::function<void(const DeviceFormSipServer&)>& visit = nullptr);

/// Decodes a device-list body device by device, handing each to `visit` in list order; the
/// devices visited are those decodeDeviceList leaves in its list (also after a decoding
/// fault), one held at a time, with only what the state check reads: ID and Channels, and of
/// each channel DeviceID and Status (the other members are checked, with decodeDeviceList's
/// outcome and error text, but left empty). A body that is not JSON may visit devices before
/// its fault: pass only bodies that fetchDeviceList handed over.
sdk::Result<void> forEachDevice(std::string_view body,
                                const std::function<void(const DeviceFormSipServer&)>& visit);

/// The devices of a list that failed to decode, up to the fault: the devices that a decoding
/// of each element of the JSON list on its own visits until the first that does not decode,
/// with what forEachDevice keeps of them. A body that is not a JSON list visits nothing.
void forEachDeviceBeforeFault(std::string_view body,
                              const std::function<void(const DeviceFormSipServer&)>& visit);

/// GET http://<host>/gb28181/api/control?channel=..&id=..&ptzcmd=..; 10 s limit.
sdk::Result<void> SendControl(std::string_view host, std::string_view sipId,
                              std::string_view sidChannel, std::string_view ptzCmd);

/// The request every call sends to a media server for `url` (complete, already encoded): GET
/// with JSON headers, a 10 s limit for the whole exchange, and for an https URL the media.tls
/// files (read now).
sdk::api::HttpRequest mediaRequest(std::string url);

/// One GET of `url` with the query parameters (names in ascending order, form-encoded);
/// 200-204 is success, 404 "未找到设备,请检查设备是否已连接到平台", else the trimmed body.
sdk::Result<void> get(const std::string& url,
                      const std::optional<std::map<std::string, std::string>>& queryData);

/// Decodes a device-list body into the records as it is parsed (no document tree), by the
/// rules of sdk::decodeJson. On failure `list` may hold what was decoded before the fault.
sdk::Result<void> decodeDeviceList(std::string_view body, std::vector<DeviceFormSipServer>& list);

}  // namespace camera::client
