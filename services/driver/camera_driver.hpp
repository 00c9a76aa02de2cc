#pragma once
// The GB28181 camera driver: reports every configured camera's online state to the platform and
// carries out PTZ and preset commands through the media server.
//
// Threads: Start may run on the start-up task or the control-channel task, Reload/Run/BatchRun/
// Debug/WriteTag/Schema on the control-channel task, Stop on the main thread; the refresh task,
// the initial-check tasks and the scheduler's tasks run beside them. CameraMap is guarded by
// camLock; the state caches are concurrent maps (state.hpp).

#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "models/model.hpp"
#include "sdk/driver/driver.hpp"

namespace sdk {
class Scheduler;
}

namespace camera {

/// Device id -> channel key (sipId + ":" + sipChannel), one per loaded model.
using CheckIdMap = std::map<std::string, std::string>;

class CameraDriver final : public sdk::Driver {
public:
    CameraDriver();
    ~CameraDriver() override;

    sdk::Answer BatchRun(sdk::App& dg, const sdk::BatchCommand& cmd) override;
    sdk::Answer Debug(sdk::App& dg, std::string_view data) override;
    sdk::Result<void> Reload(sdk::App& dg, std::string_view models) override;
    sdk::Answer Run(sdk::App& dg, const sdk::Command& cmd) override;
    sdk::Result<std::string> Schema(sdk::App& dg) override;
    sdk::Result<void> Start(sdk::App& dg, std::string_view models) override;
    sdk::Result<void> Stop(sdk::App& dg) override;
    sdk::Answer WriteTag(sdk::App& dg, const sdk::Command& cmd) override;

    // --- internals, public for the driver's own modules and tests ---

    /// Decodes the configuration, fills CameraMap, launches the initial checks and schedules
    /// the periodic ones.
    sdk::Result<void> handleModels(std::string_view models);

    /// Launches the channel-state refresh task (once per process).
    sdk::Result<void> updateDeviceStateFromMediaServer(sdk::App& dg);

    /// A copy of the camera table entry, if any (camLock held shared for the lookup).
    std::optional<Device> lookup(const std::string& id) const;

    /// The runtime handle last given to Start or Reload.
    sdk::App* dg() const { return Dg.load(); }

    std::atomic<sdk::App*> Dg{nullptr};
    mutable std::shared_mutex camLock;
    std::unordered_map<std::string, Device> CameraMap;  // guarded by camLock
    std::shared_ptr<sdk::Scheduler> C;                  // guarded by schedMu
    std::mutex schedMu;
};

/// Merges model tags into device tags (the device's own members win).
std::vector<Tag> tagsMerge(const std::vector<Tag>& modelTags, const std::vector<Tag>& deviceTags);

/// The initial pass of one model's state check.
void checkCamStateOfModelOnce(CameraDriver& driver, const std::string& modelName,
                              const CheckIdMap& checkIdMap);

/// The periodic state check of one model.
void checkCamStateOfModel(CameraDriver& driver, const std::string& modelName,
                          const CheckIdMap& checkIdMap);

/// Empties initChannelStateCheck, nodeStateCache and nodeStateValueCache (Reload).
void clearNodeCaches();

/// The driver-wide PTZ speed (1 to 10 scale); touched only on the control-channel task.
extern int cameraSpeed;

/// The schema document returned by Schema.
extern const std::string_view schema;

}  // namespace camera
