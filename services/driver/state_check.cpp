// Placeholder until the state checks land.
#include "services/driver/camera_driver.hpp"

namespace camera {
void checkCamStateOfModelOnce(CameraDriver&, const std::string&, const CheckIdMap&) {}
void checkCamStateOfModel(CameraDriver&, const std::string&, const CheckIdMap&) {}
void clearNodeCaches() {}
}  // namespace camera
