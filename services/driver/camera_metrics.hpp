#pragma once
// Camera counts for the metrics, taken at the end of a model's state check.

#include <map>
#include <string>

namespace camera {

class DriverState;

/// Counts the model's cameras (node id -> channel key) as online, offline, or unknown to the
/// media server (channel not listed), from the cached channel statuses, and records them. Does
/// nothing while the metrics are off. Any thread.
void reportCameraCounts(const DriverState& state, const std::string& modelName,
                        const std::map<std::string, std::string>& checkIdMap);

}  // namespace camera
