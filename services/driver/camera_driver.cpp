// The camera driver's lifecycle: configuration loading into the camera table, the per-model
// check schedule, Start, Reload, Stop and the two operations the driver does not implement.
#include "services/driver/camera_driver.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "sdk/base/record.hpp"
#include "sdk/base/record_stream.hpp"
#include "sdk/base/text.hpp"
#include "sdk/config/config.hpp"
#include "sdk/health/health.hpp"
#include "sdk/logger/logger.hpp"
#include "services/driver/camera_metrics.hpp"
#include "services/driver/cameras_view.hpp"

namespace camera {

namespace {

constexpr const char* defaultSipHost = "127.0.0.1:8081";
constexpr double defaultIntervalMinutes = 5;

CameraDriverHooks withDefaults(CameraDriverHooks h) {
    if (!h.once)
        h.once = [](CameraDriver& d, const std::string& name, const CheckIdMap& ids,
                    std::stop_token stop) { return checkCamStateOfModelOnce(d, name, ids, stop); };
    if (!h.periodic)
        h.periodic = [](CameraDriver& d, const std::string& name, const CheckIdMap& ids,
                        std::stop_token stop) { checkCamStateOfModel(d, name, ids, stop); };
    if (!h.refresh)
        h.refresh = [](CameraDriver& d, sdk::App& dg) {
            return d.updateDeviceStateFromMediaServer(dg);
        };
    if (!h.location) h.location = [] { return sdk::localLocation(); };
    if (!h.clock) h.clock = sdk::systemClock();
    return h;
}

// Truncation toward zero, like a conversion of the period to an integer, without the undefined
// behaviour of converting a double out of range.
std::int64_t truncateMinutes(double f) {
    constexpr double limit = 9.2e18;
    if (!(f < limit)) return f > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    if (f <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(f));
}

// Driver logs before any Start has given a runtime handle go nowhere.
sdk::Logger& discardLogger() {
    static sdk::Logger* logger =
        new sdk::Logger(sdk::Logger::Sink([](std::string_view) {}), sdk::Level::Panic);
    return *logger;
}

// Whether two values are the same to the bit: equal numbers may still be written differently
// (0 and -0), and a tag is handed on whole.
bool identical(const sdk::Value& a, const sdk::Value& b) {
    using K = sdk::Value::Kind;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case K::Double:
            return std::bit_cast<std::uint64_t>(a.asDouble()) ==
                   std::bit_cast<std::uint64_t>(b.asDouble());
        case K::Float32:
            return std::bit_cast<std::uint32_t>(a.asFloat32()) ==
                   std::bit_cast<std::uint32_t>(b.asFloat32());
        case K::Array:
            return std::ranges::equal(a.asArray(), b.asArray(),
                                      [](const auto& x, const auto& y) { return identical(x, y); });
        case K::Object:
            return std::ranges::equal(a.asObject(), b.asObject(), [](const auto& x, const auto& y) {
                return x.first == y.first && identical(x.second, y.second);
            });
        case K::Record:
            return std::ranges::equal(
                a.asRecord().members, b.asRecord().members, [](const auto& x, const auto& y) {
                    return x.first == y.first && identical(x.second, y.second);
                });
        default:
            return a == b;
    }
}

bool identical(const std::string& a, const std::string& b) { return a == b; }

bool identicalTags(const std::vector<Tag>& a, const std::vector<Tag>& b) {
    return std::ranges::equal(a, b, [](const Tag& x, const Tag& y) {
        return std::apply(
            [&](const auto&... m) { return (identical(x.*(m.ptr), y.*(m.ptr)) && ...); },
            Tag::members());
    });
}

// The merged tag lists of one model's cameras: a camera whose list is the same as one already
// made shares it. A platform commonly copies the model's tags into every device, and a list of
// its own for each camera was two thirds of the table. A model whose devices differ keeps a
// few lists to compare with, not all.
class ModelTagLists {
public:
    std::shared_ptr<const std::vector<Tag>> get(std::vector<Tag> merged) {
        for (const auto& list : kept_)
            if (identicalTags(*list, merged)) return list;
        auto list = std::make_shared<const std::vector<Tag>>(std::move(merged));
        if (kept_.size() < kKept) kept_.push_back(list);
        return list;
    }

private:
    static constexpr std::size_t kKept = 8;
    std::vector<std::shared_ptr<const std::vector<Tag>>> kept_;
};

void logDecodeError(const sdk::Error& err) {
    sdk::processLogger().Info("解析models配置错误: " + err.text);
}

}  // namespace

CameraDriverOptions optionsFromConfig() {
    CameraDriverOptions o;
    o.extendedPtz = sdk::config::getBool("ptz.extended");
    // Unset, 0 or negative: sized from the machine; more than the pool's bound: the bound.
    if (auto n = sdk::config::getInt("checks.workers"); n > 0)
        o.checkWorkers = static_cast<std::size_t>(
            std::min<std::int64_t>(n, static_cast<std::int64_t>(sdk::WorkerPool::maxSize)));
    // Unset, 0 or negative: the default.
    if (auto n = sdk::config::getInt("run.maxOps"); n > 0)
        o.maxRunOps = static_cast<std::size_t>(n);
    if (auto n = sdk::config::getInt("run.maxNodeIds"); n > 0)
        o.maxBatchNodeIds = static_cast<std::size_t>(n);
    o.onlineStatuses = parseOnlineStatuses(sdk::config::getString("state.onlineStatuses"));
    o.nodeLogs = sdk::config::getBool("state.nodeLogs");
    o.driverId = sdk::config::getString("driver.id");
    return o;
}

CameraDriver::CameraDriver(CameraDriverOptions options, CameraDriverHooks hooks)
    : options_(std::move(options)),
      hooks_(withDefaults(std::move(hooks))),
      state_(options_.refresh.address, options_.onlineStatuses),
      camerasRoute_(
          sdk::health::addRoute("/cameras", [this](std::string_view path, std::string_view query) {
              return answerCameras(
                  state_, path, query, [this](const std::string& id) { return lookup(id); },
                  [this] { return cameras(); });
          })) {
    registerCameraMetrics(options_.extendedPtz);  // served from the start
    state_.setNodeLogs(options_.nodeLogs);
}

CameraDriver::CameraDriver(CameraDriverHooks hooks)
    : CameraDriver(CameraDriverOptions{}, std::move(hooks)) {}

CameraDriver::~CameraDriver() {
    camerasRoute_ = {};  // no answer reads the driver from here on
    {
        std::lock_guard life(lifeMu_);
        stopLocked();
    }
    {
        std::unique_lock lk(parkMu_);
        std::jthread watcher = std::move(readyWatcher_);
        lk.unlock();  // the watcher takes parkMu_
        // jthread: stop requested and joined here
    }
    std::lock_guard lk(refreshMu_);
    if (refresher_) {
        refresher_.reset();  // ends and joins its readers
        sdk::health::forget(kRefreshTask);
    }
}

std::shared_ptr<sdk::Scheduler> CameraDriver::scheduler() const {
    std::lock_guard life(lifeMu_);
    return C_;
}

CameraHandle CameraDriver::lookup(const std::string& id) const {
    std::shared_lock lock(camLock_);
    auto it = CameraMap_.find(id);
    if (it == CameraMap_.end()) return nullptr;
    return it->second;
}

std::vector<CameraHandle> CameraDriver::cameras() const {
    std::vector<CameraHandle> out;
    std::shared_lock lock(camLock_);
    out.reserve(CameraMap_.size());
    for (const auto& kv : CameraMap_) out.push_back(kv.second);
    return out;
}

std::size_t CameraDriver::cameraCount() const {
    std::shared_lock lock(camLock_);
    return CameraMap_.size();
}

CheckContext CameraDriver::checkContext(sdk::App& dg, std::stop_token stop,
                                        const CheckIdMap& checkIdMap) {
    CheckContext ctx{dg, state_, [this](const std::string& id) { return lookup(id); },
                     std::move(stop), options_.readyWaitStep};
    // The cameras of a model share its site, and with it its media server.
    for (const auto& entry : checkIdMap) {
        auto cam = lookup(entry.first);
        if (!cam) continue;
        ctx.server = state_.server(cam->Site->Server);
        // A server no load names any more (the load is being replaced): never ready, so
        // the check reports nothing until its stop.
        static const auto unnamed = std::make_shared<const MediaServerState>();
        if (!ctx.server) ctx.server = unnamed;
        break;
    }
    return ctx;
}

std::shared_ptr<sdk::Scheduler> CameraDriver::newScheduler(sdk::App& dg) {
    auto location = hooks_.location();
    if (!location) {
        dg.GetLogger().Errorf("location设置错误:%s\n", location.error().text);
        location = sdk::utcLocation();
    }
    return std::make_shared<sdk::Scheduler>(*location, hooks_.clock, options_.checkWorkers);
}

void CameraDriver::stopLocked() {
    // The token first: a check in progress ends after its current camera instead of walking
    // on while the scheduler waits for it.
    loadStop_.request_stop();
    if (C_) {
        C_->Stop();   // drops queued checks, waits for running ones (each ends within one
        C_->Clear();  // request's time once stopped)
    }
    loadStop_ = std::stop_source();
    std::lock_guard lk(parkMu_);
    parked_.clear();  // the replaced load's waiting passes: nothing left for them to do
}

sdk::Result<void> CameraDriver::startChecks(sdk::App& dg, sdk::Scheduler& sched) {
    auto r = sched.StartAsync();
    // The camera table still loads (PTZ commands work), but no camera is checked: said loudly,
    // and answered to the platform as the start's error.
    if (!r) dg.GetLogger().Errorf("检查任务启动失败,不检查设备状态:%s", r.error().text);
    return r;
}

void CameraDriver::launchRefreshOnce(sdk::App& dg) {
    if (refreshLaunched_) return;
    refreshLaunched_ = true;
    if (auto r = hooks_.refresh(*this, dg); !r) dg.GetLogger().Error(r.error().text);
}

sdk::Result<void> CameraDriver::updateDeviceStateFromMediaServer(sdk::App& dg) {
    std::lock_guard lk(refreshMu_);
    if (refresher_) return sdk::ok();  // one refresh per driver
    try {
        RefreshOptions refresh = options_.refresh;
        if (options_.nodeLogs) refresh.outageEventsId = options_.driverId;
        refresher_ = std::make_unique<Refresher>(dg, state_, std::move(refresh),
                                                 [this](const std::string& server) {
                                                     std::size_t n = 0;
                                                     for (const auto& cam : cameras())
                                                         n += cam->Site->Server == server;
                                                     return n;
                                                 });
    } catch (const std::exception& e) {
        return sdk::fail(std::string("cannot start the media-server refresh: ") + e.what());
    }
    return sdk::ok();
}

sdk::Result<void> CameraDriver::Start(sdk::App& dg, std::string_view models) {
    std::lock_guard life(lifeMu_);
    auto sched = newScheduler(dg);
    // The scheduler being replaced is stopped and emptied, so its jobs cannot keep running
    // beside the new ones.
    stopLocked();
    C_ = sched;
    startReadyWatcherOnce(dg);
    auto started = startChecks(dg, *sched);
    dg.GetLogger().Infof("通用摄像头驱动配置:%s\n", sdk::cutText(models, sdk::kDocumentTextLimit));
    Dg_.store(&dg);
    if (auto r = loadModels(models, sched); !r) logDecodeError(r.error());
    launchRefreshOnce(dg);
    return started;
}

sdk::Result<void> CameraDriver::Reload(sdk::App& dg, std::string_view models) {
    std::lock_guard life(lifeMu_);
    dg.GetLogger().Info("reload");
    Dg_.store(&dg);
    stopLocked();
    {
        std::unique_lock lock(camLock_);
        CameraMap_ = {};
    }
    state_.clearNodeCaches();
    // A "reload" that arrives before any Start finds no scheduler: make the one Start would.
    if (!C_) C_ = newScheduler(dg);
    startReadyWatcherOnce(dg);
    if (auto r = loadModels(models, C_); !r) logDecodeError(r.error());
    // The state records of cameras the new configuration still has stay, with their history.
    state_.retainRecords([this](const std::string& node) { return lookup(node) != nullptr; });
    auto started = startChecks(dg, *C_);
    launchRefreshOnce(dg);
    return started;
}

sdk::Result<void> CameraDriver::Stop(sdk::App&) {
    std::lock_guard life(lifeMu_);
    stopLocked();
    return sdk::ok();
}

sdk::Answer CameraDriver::Debug(sdk::App&, std::string_view) { return sdk::Value("implement me"); }

sdk::Answer CameraDriver::WriteTag(sdk::App& dg, const sdk::Command&) {
    dg.GetLogger().Warn("未实现WriteTag");
    return sdk::Value();
}

sdk::Result<void> CameraDriver::handleModels(std::string_view models) {
    std::lock_guard life(lifeMu_);
    return loadModels(models, C_);
}

void CameraDriver::runInitialPass(std::weak_ptr<sdk::Scheduler> sched, std::string name,
                                  std::shared_ptr<const CheckIdMap> ids, std::stop_token stop) {
    if (hooks_.once(*this, name, *ids, stop)) return;
    park(sched, [this, sched, name, ids, stop] { runInitialPass(sched, name, ids, stop); });
}

void CameraDriver::startReadyWatcherOnce(sdk::App& dg) {
    std::lock_guard lk(parkMu_);
    if (readyWatcher_.joinable() || readyWatcherFailed_) return;
    try {
        readyWatcher_ = std::jthread([this](std::stop_token stop) { watchReady(stop); });
    } catch (const std::exception& e) {
        readyWatcherFailed_ = true;
        dg.GetLogger().Errorf("cannot create the ready watcher thread: %s", e.what());
    }
}

void CameraDriver::park(std::weak_ptr<sdk::Scheduler> sched, sdk::Scheduler::Task pass) {
    // The pass found its server down just now: a server coming up from here on wakes it.
    const std::uint64_t seen = state_.readyTransitions();
    std::unique_lock lk(parkMu_);
    if (!readyWatcher_.joinable()) {
        lk.unlock();
        // No watcher: the pass waits on its worker (logged once, when the watcher failed).
        (void)state_.waitReadyTransition({}, seen, options_.readyWaitStep);
        if (auto s = sched.lock()) s->Post(std::move(pass));
        return;
    }
    if (parked_.empty()) parkedSince_ = seen;
    parked_.push_back(Parked{std::move(sched), std::move(pass)});
    parkCv_.notify_all();
}

void CameraDriver::watchReady(std::stop_token stop) {
    std::unique_lock lk(parkMu_);
    while (!stop.stop_requested()) {
        if (!parkCv_.wait(lk, stop, [&] { return !parked_.empty(); })) return;
        const std::uint64_t seen = parkedSince_;
        lk.unlock();
        // Woken as soon as a server the passes may wait for comes up, or a step later: every
        // waiting pass looks again (and, its server still down, logs its waiting line again).
        (void)state_.waitReadyTransition(stop, seen, options_.readyWaitStep);
        lk.lock();
        std::vector<Parked> batch;
        batch.swap(parked_);
        lk.unlock();
        for (auto& p : batch)
            if (auto s = p.sched.lock()) s->Post(std::move(p.pass));
        batch.clear();
        lk.lock();
    }
}

sdk::Result<void> CameraDriver::loadModels(std::string_view models,
                                           const std::shared_ptr<sdk::Scheduler>& sched) {
    // Model by model: a document of 100,000 cameras would otherwise be held whole as a tree
    // beside the models it decodes to (some 2.5 KB a camera at the peak).
    std::vector<Model> list;
    if (auto r =
            sdk::decodeJsonEach<Model>(models, [&](Model&& m) { list.push_back(std::move(m)); });
        !r) {
        logDecodeError(r.error());
        return r;
    }
    sdk::App* app = Dg_.load();
    sdk::Logger& log = app ? app->GetLogger() : discardLogger();

    // The cameras' states come from the media server the model names, as its commands go
    // there. The servers are known before any check of the load asks for its own.
    auto serverOf = [this](const Model& model) {
        const auto& sipHost = model.DeviceConfig.ModelSettings.SipHost;
        return mediaServerKey(sipHost.empty() ? options_.refresh.address : sipHost);
    };
    std::vector<std::string> servers;
    for (const auto& model : list)
        if (model.Devices) servers.push_back(serverOf(model));
    if (state_.setServers(std::move(servers))) {
        std::lock_guard lk(refreshMu_);
        if (refresher_) refresher_->serversChanged();
    }

    for (auto& model : list) {
        if (!model.Devices) continue;
        const auto& settings = model.DeviceConfig.ModelSettings;
        const std::string sipHost = settings.SipHost.empty() ? defaultSipHost : settings.SipHost;
        const std::string& host = settings.Host;
        std::string server = serverOf(model);

        // Shared by the cameras of the model: its site, and its tags as merged for every
        // device without tags of its own (and for those whose merge comes out the same).
        auto site = std::make_shared<const CameraSite>(
            CameraSite{host, sipHost, std::move(server), model.Name});
        ModelTagLists tagLists;
        std::shared_ptr<const std::vector<Tag>> modelTags;

        auto checkIdMap = std::make_shared<CheckIdMap>();
        for (const auto& device : *model.Devices) {
            auto cam = std::make_shared<Camera>();
            cam->Id = device.Id;
            cam->SipID = device.DeviceConfig.Settings.SipID;
            cam->ChannelID = device.DeviceConfig.Settings.ChannelID;
            cam->Site = site;
            if (device.DeviceConfig.Tags.empty()) {
                if (!modelTags) modelTags = tagLists.get(tagsMerge(model.DeviceConfig.Tags, {}));
                cam->Tags = modelTags;
            } else {
                cam->Tags =
                    tagLists.get(tagsMerge(model.DeviceConfig.Tags, device.DeviceConfig.Tags));
            }
            cam->DeviceState = device.Custom.DeviceState;
            std::string key = cam->SipID + ":" + cam->ChannelID;
            {
                std::unique_lock lock(camLock_);
                CameraMap_.insert_or_assign(device.Id, std::move(cam));
            }
            (*checkIdMap)[device.Id] = std::move(key);
        }
        // The table holds what it needs of them: the next model is built without them.
        model.Devices->clear();
        model.Devices->shrink_to_fit();
        std::shared_ptr<const CheckIdMap> ids = std::move(checkIdMap);

        // The pass belongs to this load: a stopped or replaced load drops or ends it.
        if (sched)
            sched->Post([this, weak = std::weak_ptr<sdk::Scheduler>(sched), name = model.Name, ids,
                         stop = loadStop_.get_token()] { runInitialPass(weak, name, ids, stop); });

        double f = settings.Interval;
        if (f == 0) f = defaultIntervalMinutes;
        log.Infof("模型配置读取间隔为%f分\n", f);
        std::int64_t n = truncateMinutes(f);
        if (n == 0) n = static_cast<std::int64_t>(defaultIntervalMinutes);
        log.Infof("读取间隔为%d分\n", n);

        if (!sched) continue;
        auto job = sched->EveryMinutes(
            n,
            [periodic = hooks_.periodic, this, name = model.Name, ids,
             stop = loadStop_.get_token()] { periodic(*this, name, *ids, stop); },
            sdk::Scheduler::Mode::Singleton);
        if (!job) log.Errorf("模型%s 定时任务启动失败:%s", model.Name, job.error().text);
    }

    sdk::processLogger().Info("摄像头总数: " + std::to_string(cameraCount()));
    return sdk::ok();
}

std::vector<Tag> tagsMerge(const std::vector<Tag>& modelTags, const std::vector<Tag>& deviceTags) {
    std::vector<Tag> merged;
    std::unordered_map<std::string, std::size_t> byId;  // ID -> index in merged
    merged.reserve(deviceTags.size() + modelTags.size());
    for (const auto& tag : deviceTags) {
        auto [it, fresh] = byId.try_emplace(tag.ID, merged.size());
        if (fresh)
            merged.push_back(tag);
        else
            merged[it->second] = tag;  // a later device tag replaces an earlier one
    }
    for (const auto& tag : modelTags) {
        auto [it, fresh] = byId.try_emplace(tag.ID, merged.size());
        if (fresh) {
            merged.push_back(tag);
            continue;
        }
        Tag& entry = merged[it->second];
        auto fill = [](sdk::Value& mine, const sdk::Value& theirs) {
            if (mine.isNull() && !theirs.isNull()) mine = theirs;
        };
        fill(entry.Fixed, tag.Fixed);
        fill(entry.Mod, tag.Mod);
        fill(entry.TagValue, tag.TagValue);
        fill(entry.Range, tag.Range);
    }
    return merged;
}

}  // namespace camera
