// Camera counts per model for the metrics.
#include "services/driver/camera_metrics.hpp"

#include "sdk/health/metrics.hpp"
#include "services/driver/state.hpp"

namespace camera {

void reportCameraCounts(const DriverState& state, const std::string& modelName,
                        const std::map<std::string, std::string>& checkIdMap) {
    if (!sdk::health::metricsEnabled()) return;
    long online = 0, offline = 0, unknown = 0;
    for (const auto& [nodeId, key] : checkIdMap) {
        auto status = state.channelStateFromMediaServer.load(key);
        if (!status)
            ++unknown;
        else if (*status == "ON")  // the checks' own rule: case-sensitive
            ++online;
        else
            ++offline;
    }
    sdk::health::recordCameras(modelName, online, offline, unknown);
}

}  // namespace camera
