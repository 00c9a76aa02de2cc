// The per-model state checks: turn the cached channel statuses into each camera's online state
// and report it as the "state" point and the node attribute deviceState.
#include <chrono>
#include <ctime>

#include "sdk/base/fmt.hpp"
#include "sdk/base/text.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/camera_metrics.hpp"
#include "services/driver/state.hpp"

namespace camera {
namespace {

constexpr std::string_view kStateTag = "state";

struct ChannelState {
    std::string status;  // as cached, "OFF" when the channel is not listed
    std::int64_t value;  // 1 online, 0 offline
    Reason reason;
    std::string text() const { return value == 1 ? "1" : "0"; }
};

// Whether a channel key can name a listed channel at all: two 20-character ids.
bool wellFormedKey(std::string_view key) {
    constexpr std::size_t kId = 20;
    return key.size() == 2 * kId + 1 && key[kId] == ':';
}

std::int64_t unixNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The camera's state from the cached channel status; counted for the metrics on the way, so
// that they cost no second walk over the cache.
ChannelState channelState(const DriverState& state, const MediaServerState& server,
                          const std::string& channelKey, CameraCounts& counts) {
    auto listed = server.channels.load(channelKey);
    // Compared exactly: "on" is offline unless the setting lists it.
    const bool online = listed && state.countsOnline(*listed);
    counts.add(listed, online);
    const Reason reason = listed ? (online ? Reason::ListedOnline : Reason::ListedOther)
                          : wellFormedKey(channelKey) ? Reason::NotListed
                                                      : Reason::ConfigError;
    return {listed ? std::move(*listed) : std::string("OFF"), online ? 1 : 0, reason};
}

// Whether a status read now comes from the same good list as the walk's first one. A failed
// read drops the flag (counting an outage) before it empties the cache, so a status that the
// failure removed ("OFF" for an online camera) is always followed by a "no" here.
bool sameGoodList(const MediaServerState& server, std::uint64_t outagesAtStart) {
    return server.ready() && server.outages() == outagesAtStart;
}

// Both reports return whether they arrived; a failure is logged here.
bool writePoint(sdk::App& dg, const std::string& nodeId, const Tag& tag, std::int64_t value) {
    sdk::Point p;
    p.ID = nodeId;
    p.Fields.push_back(sdk::Field{sdk::toValue(tag), sdk::Value(value)});
    p.UnixTime = 0;
    auto r = dg.WritePoints(p);
    if (!r) dg.GetLogger().Errorf("WritePoints失败,err:%s", r.error().text);
    return r.has_value();
}

bool updateNode(sdk::App& dg, const std::string& nodeId, const std::string& text) {
    auto r = dg.UpdateNode(nodeId, {{"deviceState", sdk::Value(text)}});
    if (!r) dg.GetLogger().Errorf("写资产属性失败,err:%s", r.error().text);
    return r.has_value();
}

// What one camera's reports of a check came to: attempted at all, and all arrived.
struct Outcome {
    bool tried = false;
    bool ok = true;
    void add(bool arrived) {
        tried = true;
        ok = ok && arrived;
    }
};

// Remembers a failed report for the next check, and forgets it once one arrives. A report the
// check did not attempt leaves the record as it was.
void settle(DriverState& state, const std::string& nodeId, Report report, const Outcome& o) {
    if (o.tried) state.setReportPending(nodeId, report, !o.ok);
}

// The platform's node log line for a change of state (state.nodeLogs): online as info,
// offline as a warning, saying why.
void logChange(sdk::App& dg, const Camera& cam, const std::string& channelKey,
               const ChannelState& st) {
    const std::string& server = cam.Site->Server;
    std::string text;
    switch (st.reason) {
        case Reason::ListedOnline:
            text = "设备在线:媒体服务器[" + server + "]通道状态" + st.status;
            break;
        case Reason::ListedOther:
            text = "设备离线:媒体服务器[" + server + "]通道状态" + st.status;
            break;
        case Reason::NotListed:
            text = "设备离线:媒体服务器[" + server + "]未列出通道" + channelKey;
            break;
        default:
            text = "设备离线:设备配置错误,sipId和sipChannel须为20位编码(" + channelKey + ")";
            break;
    }
    if (st.value == 1)
        dg.LogInfo(cam.Id, sdk::Value(text));
    else
        dg.LogWarn(cam.Id, sdk::Value(text));
}

// Stores the check's finding; a change goes to the platform's node log when that is on.
void keep(const CheckContext& ctx, const std::string& nodeId, const std::string& channelKey,
          const Camera* cam, const ChannelState& st, std::int64_t now) {
    const bool changed = ctx.state.recordCheck(nodeId, {st.status, st.value, st.reason}, now);
    if (changed && cam && ctx.state.nodeLogs()) logChange(ctx.dg, *cam, channelKey, st);
}

enum class Walk { Done, ReadinessDropped, Stopped };

// One walk of the initial pass over the model's cameras.
Walk onceWalk(const CheckContext& ctx, const std::map<std::string, std::string>& checkIdMap,
              std::uint64_t outagesAtStart, CameraCounts& counts) {
    sdk::Logger& log = ctx.dg.GetLogger();
    const std::int64_t now = unixNow();  // one time for the walk's changes
    for (const auto& [nodeId, channelKey] : checkIdMap) {
        if (ctx.stop.stop_requested()) return Walk::Stopped;
        auto st = channelState(ctx.state, ctx.mediaServer(), channelKey, counts);
        if (!sameGoodList(ctx.mediaServer(), outagesAtStart)) return Walk::ReadinessDropped;
        const CameraHandle dev = ctx.lookup(nodeId);
        if (dev) {
            Outcome point, node;
            for (const auto& tag : dev->tags()) {
                if (tag.ID != kStateTag) continue;
                log.Error("Once");
                point.add(writePoint(ctx.dg, nodeId, tag, st.value));
                // Correct a stored attribute that disagrees; none stored: leave the node alone.
                if (dev->DeviceState && *dev->DeviceState != st.text())
                    node.add(updateNode(ctx.dg, nodeId, st.text()));
            }
            settle(ctx.state, nodeId, Report::Point, point);
            settle(ctx.state, nodeId, Report::Node, node);
        } else {
            log.Errorf("CameraMap里未找到设备:%s", sdk::cutText(nodeId, sdk::kIdTextLimit));
        }
        keep(ctx, nodeId, channelKey, dev.get(), st, now);
        log.Infof("缓存通道状态:%s:%s", sdk::cutText(nodeId, sdk::kIdTextLimit),
                  sdk::cutText(st.status, sdk::kIdTextLimit));
    }
    return Walk::Done;
}

}  // namespace

std::string checkStartLine(std::string_view modelName) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d.%03d", tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return std::string(buf) + "开始检查设备状态,模型名称:" + std::string(modelName);
}

bool checkOnce(const CheckContext& ctx, const std::string& modelName,
               const std::map<std::string, std::string>& checkIdMap) {
    sdk::Logger& log = ctx.dg.GetLogger();
    for (;;) {
        if (ctx.stop.stop_requested()) return true;
        if (ctx.state.initChannelStateCheck.contains(modelName)) {
            log.Infof("模型[%s]设备在线状态初始化完成", modelName);
            return true;
        }
        const MediaServerState& server = ctx.mediaServer();
        const std::uint64_t outages = server.outages();
        if (!server.ready()) {
            log.Warnf("模型[%s]未从媒体服务器获取在线状态,等待重试...", modelName);
            if (ctx.returnWhenNotReady) return false;
            // Woken by the refresh as soon as a read succeeds, or by a stop.
            (void)server.waitReady(ctx.stop, ctx.readyWaitStep);
            continue;
        }
        log.Info(checkStartLine(modelName));
        CameraCounts counts;
        switch (onceWalk(ctx, checkIdMap, outages, counts)) {
            case Walk::Done:
                // A stop that came during the last camera leaves the model unmarked: the load
                // that replaces this one does its own initial pass.
                if (ctx.stop.stop_requested()) return true;
                ctx.state.initChannelStateCheck.store(modelName, true);
                reportCameraCounts(modelName, counts);
                return true;
            case Walk::Stopped:
                return true;
            case Walk::ReadinessDropped:
                continue;  // wait for a good read, then start over
        }
    }
}

void checkPeriodic(const CheckContext& ctx, const std::string& modelName,
                   const std::map<std::string, std::string>& checkIdMap) {
    sdk::Logger& log = ctx.dg.GetLogger();
    const MediaServerState& server = ctx.mediaServer();
    const std::uint64_t outages = server.outages();
    if (!server.ready()) {
        log.Warn("未从媒体服务器获取在线状态,等待重试...");
        return;
    }
    log.Info(checkStartLine(modelName));

    CameraCounts counts;
    const std::int64_t now = unixNow();  // one time for the walk's changes
    for (const auto& [nodeId, channelKey] : checkIdMap) {
        if (ctx.stop.stop_requested()) return;
        auto st = channelState(ctx.state, server, channelKey, counts);
        // The read failed under the walk: the rest waits for the next run.
        if (!sameGoodList(server, outages)) return;
        const CameraHandle dev = ctx.lookup(nodeId);
        if (dev) {
            // A report that failed at its last attempt is sent again, repeat or not, until one
            // arrives: otherwise the platform keeps the old state while the camera stays put.
            const bool pointPending = ctx.state.reportPending(nodeId, Report::Point);
            const bool nodePending = ctx.state.reportPending(nodeId, Report::Node);
            Outcome point, node;
            for (const auto& tag : dev->tags()) {
                if (tag.ID != kStateTag) continue;
                // An offline camera is reported once, not again every period.
                auto prevValue = ctx.state.nodeStateValueCache.load(dev->Id);
                if (prevValue && *prevValue == 0 && st.value == 0 && !pointPending)
                    log.Debug("资产不在线,不更新数据点");
                else
                    point.add(writePoint(ctx.dg, nodeId, tag, st.value));
                auto prevStatus = ctx.state.nodeStateCache.load(nodeId);
                if ((prevStatus && *prevStatus != st.status) || nodePending)
                    node.add(updateNode(ctx.dg, nodeId, st.text()));
            }
            ctx.state.nodeStateValueCache.store(dev->Id, st.value);
            settle(ctx.state, nodeId, Report::Point, point);
            settle(ctx.state, nodeId, Report::Node, node);
        } else {
            log.Errorf("CameraMap里未找到设备:%s", sdk::cutText(nodeId, sdk::kIdTextLimit));
        }
        keep(ctx, nodeId, channelKey, dev.get(), st, now);
        log.Infof("缓存通道状态:%s:%s", sdk::cutText(nodeId, sdk::kIdTextLimit),
                  sdk::cutText(st.status, sdk::kIdTextLimit));
    }
    reportCameraCounts(modelName, counts);
}

bool checkCamStateOfModelOnce(CameraDriver& driver, const std::string& modelName,
                              const CheckIdMap& checkIdMap, std::stop_token stop) {
    sdk::App* dg = driver.dg();
    if (!dg) return true;
    auto ctx = driver.checkContext(*dg, std::move(stop), checkIdMap);
    ctx.returnWhenNotReady = true;
    return checkOnce(ctx, modelName, checkIdMap);
}

void checkCamStateOfModel(CameraDriver& driver, const std::string& modelName,
                          const CheckIdMap& checkIdMap, std::stop_token stop) {
    sdk::App* dg = driver.dg();
    if (!dg) return;
    checkPeriodic(driver.checkContext(*dg, std::move(stop), checkIdMap), modelName, checkIdMap);
}

}  // namespace camera
