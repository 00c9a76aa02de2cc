// Camera counts per model for the metrics.
#include "services/driver/camera_metrics.hpp"

#include "sdk/health/metrics.hpp"

namespace camera {

void reportCameraCounts(const std::string& modelName, const CameraCounts& counts) {
    sdk::health::recordCameras(modelName, counts.online, counts.offline, counts.unknown);
}

}  // namespace camera
