#pragma once
// The GB28181 camera driver: reports every configured camera's online state to the platform and
// carries out PTZ and preset commands through the media server.
//
// Ownership: a CameraDriver owns everything of the camera driver. Its state object (the caches
// and the readiness flag), its options (given at construction), the camera table, the
// scheduler and the refresh task are all its own; two drivers in one process share nothing.
// The initial pass and the periodic checks of every model run on the scheduler's worker pool
// (options.checkWorkers threads), so the driver's thread count does not grow with the number
// of models; they end through the load's stop token and the scheduler's Stop (and so by Start
// and Reload, which replace the load). The refresh task and the ready watcher (which posts the
// initial passes that wait for the media server again) are std::jthreads ended by destruction.
//
// Threads: Start may run on the start-up task or the control-channel task, Reload/Run/BatchRun/
// Debug/WriteTag/Schema on the control-channel task, Stop on the main thread; the refresh task
// and the scheduler's timer and workers run beside them. Every operation may be
// entered from any thread at any time:
//   - Start, Reload, Stop and handleModels are serialised by lifeMu_, which also guards the
//     scheduler and the current load (its stop source);
//   - the camera table is guarded by camLock_ (writers take it for one insertion or the
//     replacement, readers through lookup() for one handle to an immutable entry);
//   - Dg and the PTZ speed are atomic; the state object is thread-safe (state.hpp).
//
// Loads: every Start and Reload begins a new load. Stopping a load requests its stop token
// (running checks end between two cameras, waiting initial passes end silently), stops and
// clears the scheduler (dropping the checks still queued, waiting for the running ones), so
// nothing of a replaced load
// reports or marks a model after the new one began, and Stop returns within one request's time
// however slow the platform is.
//
// Lifecycle (sound form): every Start stops and clears the scheduler it replaces, so a model is
// never checked twice per period however often the platform says "start"; the refresh task is
// launched by the first Start (or a Reload that comes before any Start) and never again.
// Reload before any Start creates the scheduler that Start would have created.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "models/model.hpp"
#include "sdk/driver/driver.hpp"
#include "sdk/health/routes.hpp"
#include "sdk/scheduler/scheduler.hpp"
#include "services/driver/ptz.hpp"
#include "services/driver/run.hpp"
#include "services/driver/state.hpp"

namespace camera {

/// Device id -> channel key (sipId + ":" + sipChannel), one per loaded model.
using CheckIdMap = std::map<std::string, std::string>;

class CameraDriver;

/// Where the driver reads the media server, how its checks wait and how Run sends. Production
/// uses the defaults; tests point them at simulators and recorders.
struct CameraDriverOptions {
    RefreshOptions refresh;
    /// Between two looks of a waiting initial pass at the readiness flag (each logs a line).
    std::chrono::milliseconds readyWaitStep{3000};
    RunOptions run = defaultRunOptions();
    /// The rest of the front-end control set (focus and iris, tours, scans, auxiliary
    /// switches) in the action table and the schema; the setting ptz.extended, off by default.
    /// Off: the 15 actions and today's schema, byte for byte.
    bool extendedPtz = false;
    /// Threads that run the checks of all models; 0: sdk::WorkerPool::defaultSize(). An
    /// initial pass that waits for the media server's first answer holds one of them.
    std::size_t checkWorkers = 0;
    /// The most ops of one run and the most node ids of one batch run (run.maxOps,
    /// run.maxNodeIds); a request past them is refused before anything is sent. Each jog op
    /// holds the control channel for the 500 ms before its stop.
    std::size_t maxRunOps = 1000;
    std::size_t maxBatchNodeIds = 10000;
    /// The channel statuses counted online, compared exactly; the setting state.onlineStatuses.
    /// Default: "ON" alone.
    std::vector<std::string> onlineStatuses = onlineStatusesOrDefault({});
    /// Each change of a camera's state or reason also goes to the platform as one node log
    /// line (LogInfo online, LogWarn offline); the setting state.nodeLogs, off by default.
    bool nodeLogs = false;
    /// The driver's id on the platform (driver.id): the id of its media-server outage events.
    std::string driverId = {};
};

/// The options of the process configuration (ptz.extended, checks.workers, run.maxOps,
/// run.maxNodeIds, state.onlineStatuses, state.nodeLogs, driver.id); the rest are the defaults.
CameraDriverOptions optionsFromConfig();

/// What the driver launches, and the time its schedulers keep. Production uses the defaults
/// (every member empty); tests put recorders and a ManualClock in.
struct CameraDriverHooks {
    /// A check of one model; the token is the load's, requested when the load is replaced or
    /// stopped.
    using Check =
        std::function<void(CameraDriver&, const std::string&, const CheckIdMap&, std::stop_token)>;
    /// An initial pass: true when over, false when the media server has not answered yet (the
    /// driver calls it again once it has, or a readyWaitStep later, holding no worker between).
    using OnceCheck =
        std::function<bool(CameraDriver&, const std::string&, const CheckIdMap&, std::stop_token)>;
    OnceCheck once;  // initial pass per loaded model; default checkCamStateOfModelOnce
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
    explicit CameraDriver(CameraDriverOptions options = {}, CameraDriverHooks hooks = {});
    explicit CameraDriver(CameraDriverHooks hooks);
    /// Stops the current load (as Stop does) and ends the refresh task; waits for both.
    ~CameraDriver() override;

    CameraDriver(const CameraDriver&) = delete;
    CameraDriver& operator=(const CameraDriver&) = delete;

    sdk::Answer BatchRun(sdk::App& dg, const sdk::BatchCommand& cmd) override;
    sdk::Answer Debug(sdk::App& dg, std::string_view data) override;
    sdk::Result<void> Reload(sdk::App& dg, std::string_view models) override;
    sdk::Answer Run(sdk::App& dg, const sdk::Command& cmd) override;
    sdk::Result<std::string> Schema(sdk::App& dg) override;
    sdk::Result<void> Start(sdk::App& dg, std::string_view models) override;
    /// Ends the current load: its checks stop between two cameras, its waiting initial passes
    /// end, the scheduler is stopped and cleared. The camera table, the caches and the refresh
    /// task stay.
    sdk::Result<void> Stop(sdk::App& dg) override;
    sdk::Answer WriteTag(sdk::App& dg, const sdk::Command& cmd) override;

    // --- for the driver's own modules and tests ---

    /// Decodes the configuration, fills the camera table, posts the initial checks and
    /// schedules the periodic ones on the current scheduler (none yet: neither is launched),
    /// all as part of the current load.
    sdk::Result<void> handleModels(std::string_view models);

    /// Launches the channel-state refresh (once per driver; it reads the servers the loads name
    /// until destruction). Error "cannot start the media-server refresh: ..." when it fails.
    sdk::Result<void> updateDeviceStateFromMediaServer(sdk::App& dg);

    /// The camera table entry, if any (camLock held shared for the lookup); null when none.
    /// Entries are never changed in place, so the handle reads as a copy would.
    CameraHandle lookup(const std::string& id) const;

    /// Number of entries in the camera table.
    std::size_t cameraCount() const;
    /// Every entry of the camera table, in no order.
    std::vector<CameraHandle> cameras() const;

    /// The runtime handle last given to Start or Reload.
    sdk::App* dg() const { return Dg_.load(); }

    /// The scheduler (null before the first Start or Reload).
    std::shared_ptr<sdk::Scheduler> scheduler() const;

    /// The caches and the readiness flag.
    DriverState& state() { return state_; }
    const DriverState& state() const { return state_; }

    const CameraDriverOptions& options() const { return options_; }

    /// The driver-wide PTZ speed (1 to 10 scale), set by the cameraSpeed action.
    int cameraSpeed() const { return cameraSpeed_.load(); }

    /// What a check of this driver works with: `dg`, the state, the camera table, `stop`, and
    /// the media server of the model whose cameras `checkIdMap` holds.
    CheckContext checkContext(sdk::App& dg, std::stop_token stop,
                              const CheckIdMap& checkIdMap = {});

private:
    // A run's command decoded once (run.cpp): a batch run decodes it for all of its nodes.
    struct PreparedRun;
    sdk::Result<PreparedRun> prepareRun(sdk::Logger& log, const std::string& nodeId,
                                        const sdk::Value& command) const;
    sdk::Answer runPrepared(const PreparedRun& run, const CameraHandle& dev);

    // lifeMu_ held
    sdk::Result<void> loadModels(std::string_view models,
                                 const std::shared_ptr<sdk::Scheduler>& sched);
    // One look of a model's initial pass on a worker; parks it when the media server is not
    // ready yet.
    void runInitialPass(std::weak_ptr<sdk::Scheduler> sched, std::string name,
                        std::shared_ptr<const CheckIdMap> ids, std::stop_token stop);
    void park(std::weak_ptr<sdk::Scheduler> sched, sdk::Scheduler::Task pass);
    void startReadyWatcherOnce(sdk::App& dg);
    void watchReady(std::stop_token stop);  // the ready watcher's loop
    std::shared_ptr<sdk::Scheduler> newScheduler(sdk::App& dg);
    void stopLocked();                                                   // lifeMu_ held
    void launchRefreshOnce(sdk::App& dg);                                // lifeMu_ held
    sdk::Result<void> startChecks(sdk::App& dg, sdk::Scheduler& sched);  // lifeMu_ held

    const CameraDriverOptions options_;
    const CameraDriverHooks hooks_;
    DriverState state_;
    std::atomic<sdk::App*> Dg_{nullptr};
    std::atomic<int> cameraSpeed_{kDefaultCameraSpeed};

    mutable std::shared_mutex camLock_;
    std::unordered_map<std::string, CameraHandle> CameraMap_;  // guarded by camLock_

    mutable std::mutex lifeMu_;
    std::shared_ptr<sdk::Scheduler> C_;  // guarded by lifeMu_
    bool refreshLaunched_ = false;       // guarded by lifeMu_
    std::stop_source loadStop_;          // the current load's; guarded by lifeMu_

    // Initial passes waiting for the media server's first answer, and the one thread that
    // posts them again once it has come (or a readyWaitStep later), started by the first
    // Start or Reload.
    struct Parked {
        std::weak_ptr<sdk::Scheduler> sched;
        sdk::Scheduler::Task pass;
    };
    std::mutex parkMu_;
    std::condition_variable_any parkCv_;
    std::vector<Parked> parked_;       // guarded by parkMu_
    std::uint64_t parkedSince_ = 0;    // readyTransitions() when the first of parked_ looked
    std::jthread readyWatcher_;        // guarded by parkMu_; ended by destruction
    bool readyWatcherFailed_ = false;  // guarded by parkMu_

    std::mutex refreshMu_;
    std::unique_ptr<Refresher> refresher_;  // guarded by refreshMu_

    // /cameras and /cameras/<node id> on the metrics listener (served while it is open).
    // Declared last: the route goes before anything it reads.
    sdk::health::Route camerasRoute_;
};

/// Merges model tags into device tags: a device tag keeps its own members and takes Fixed,
/// Mod, TagValue and Range from the model tag of the same ID where it has none; model tags the
/// device lacks are added. Order: device tags in first-seen order, then the added model tags.
std::vector<Tag> tagsMerge(const std::vector<Tag>& modelTags, const std::vector<Tag>& deviceTags);

/// The initial pass of one model's state check, on the driver's runtime handle, state and table.
/// One look: false when it found the media server not answered yet (after the waiting line).
bool checkCamStateOfModelOnce(CameraDriver& driver, const std::string& modelName,
                              const CheckIdMap& checkIdMap, std::stop_token stop = {});

/// The periodic state check of one model.
void checkCamStateOfModel(CameraDriver& driver, const std::string& modelName,
                          const CheckIdMap& checkIdMap, std::stop_token stop = {});

/// The schema document returned by Schema.
extern const std::string_view schema;

/// The schema document with the extended front-end controls: the action choices and the op
/// items their numbers need added to `schema`.
const std::string& extendedSchema();

}  // namespace camera
