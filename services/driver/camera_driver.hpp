#pragma once
// The GB28181 camera driver: reports every configured camera's online state to the platform and
// carries out PTZ and preset commands through the media server.
//
// Threads: Start may run on the start-up task or the control-channel task, Reload/Run/BatchRun/
// Debug/WriteTag/Schema on the control-channel task, Stop on the main thread; the refresh task,
// the initial-check tasks and the scheduler's tasks run beside them. Every operation may be
// entered from any thread at any time:
//   - Start, Reload, Stop and handleModels are serialised by lifeMu, which also guards C;
//   - CameraMap is guarded by camLock (writers take it for one insertion or the replacement,
//     readers through lookup() for one copy);
//   - Dg is atomic; the state caches are concurrent maps (state.hpp).
//
// Lifecycle (sound form): every Start stops and clears the scheduler it replaces, so a model is
// never checked twice per period however often the platform says "start"; the refresh task is
// launched by the first Start (or a Reload that comes before any Start) and never again.
// Reload before any Start creates the scheduler that Start would have created.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "models/model.hpp"
#include "sdk/driver/driver.hpp"
#include "sdk/scheduler/scheduler.hpp"

namespace camera {

/// Device id -> channel key (sipId + ":" + sipChannel), one per loaded model.
using CheckIdMap = std::map<std::string, std::string>;

class CameraDriver;

/// What the driver launches, and the time its schedulers keep. Production uses the defaults
/// (every member empty); tests put recorders and a ManualClock in.
struct CameraDriverHooks {
    using Check = std::function<void(CameraDriver&, const std::string&, const CheckIdMap&)>;
    Check once;      // initial pass per loaded model; default checkCamStateOfModelOnce
    Check periodic;  // scheduled check per loaded model; default checkCamStateOfModel
    /// Launches the refresh task; default CameraDriver::updateDeviceStateFromMediaServer.
    std::function<sdk::Result<void>(CameraDriver&, sdk::App&)> refresh;
    /// The local time zone; default sdk::localLocation.
    std::function<sdk::Result<sdk::Location>()> location;
    /// The schedulers' clock; default sdk::systemClock().
    std::shared_ptr<sdk::Clock> clock;
};

class CameraDriver final : public sdk::Driver {
public:
    CameraDriver();
    explicit CameraDriver(CameraDriverHooks hooks);
    /// Stops the scheduler (waits for runs in progress). Initial-check tasks are detached and
    /// use the driver, so in production the driver lives as long as the process.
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
    /// the periodic ones on the current scheduler (none yet: nothing is scheduled).
    sdk::Result<void> handleModels(std::string_view models);

    /// Launches the channel-state refresh task (once per process).
    sdk::Result<void> updateDeviceStateFromMediaServer(sdk::App& dg);

    /// A copy of the camera table entry, if any (camLock held shared for the lookup).
    std::optional<Device> lookup(const std::string& id) const;

    /// Number of entries in the camera table.
    std::size_t cameraCount() const;

    /// The runtime handle last given to Start or Reload.
    sdk::App* dg() const { return Dg.load(); }

    /// The scheduler in C (null before the first Start or Reload).
    std::shared_ptr<sdk::Scheduler> scheduler() const;

    std::atomic<sdk::App*> Dg{nullptr};
    mutable std::shared_mutex camLock;
    std::unordered_map<std::string, Device> CameraMap;  // guarded by camLock
    std::shared_ptr<sdk::Scheduler> C;                  // guarded by lifeMu
    mutable std::mutex lifeMu;

private:
    sdk::Result<void> loadModels(std::string_view models, sdk::Scheduler* sched);  // lifeMu held
    std::shared_ptr<sdk::Scheduler> newScheduler(sdk::App& dg);
    void stopLocked();                     // lifeMu held
    void launchRefreshOnce(sdk::App& dg);  // lifeMu held

    CameraDriverHooks hooks_;
    bool refreshLaunched_ = false;  // guarded by lifeMu
};

/// Merges model tags into device tags: a device tag keeps its own members and takes Fixed,
/// Mod, TagValue and Range from the model tag of the same ID where it has none; model tags the
/// device lacks are added. Order: device tags in first-seen order, then the added model tags.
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
