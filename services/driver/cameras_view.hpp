#pragma once
// The cameras' state records as operators read them on the metrics listener: /cameras (every
// camera, one JSON object each, filterable by model, state, reason and server) and
// /cameras/<node id> (one camera with its recent changes).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/health/routes.hpp"
#include "services/driver/state.hpp"

namespace camera {

/// What /cameras may be narrowed to; an empty member takes every camera.
struct CameraFilter {
    std::string model;
    std::string state;   // "online", "offline" or "none" (not decided yet)
    std::string reason;  // a reason name
    std::string server;  // a media server key (host:port)
};

/// The filter of a query string (model=…&state=…&reason=…&server=…); an error text for a
/// state or reason that is no name of one.
std::optional<CameraFilter> cameraFilter(std::string_view query, std::string* error);

/// The JSON array of the cameras' records, in node id order. Each record is copied on its own
/// (no lock is held across cameras), so a check is never kept waiting for the answer.
std::string camerasJson(const DriverState& state, std::vector<CameraHandle> cameras,
                        const CameraFilter& filter);

/// One camera's record with its recent changes, as a JSON object.
std::string cameraJson(const DriverState& state, const Camera& camera);

/// The answers of /cameras and /cameras/<node id>; `lookup` and `all` read the camera table.
sdk::health::HttpAnswer answerCameras(const DriverState& state, std::string_view path,
                                      std::string_view query,
                                      const std::function<CameraHandle(const std::string&)>& lookup,
                                      const std::function<std::vector<CameraHandle>()>& all);

}  // namespace camera
