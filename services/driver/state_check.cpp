// The per-model state checks: turn the cached channel statuses into each camera's online state
// and report it as the "state" point and the node attribute deviceState.
#include <chrono>
#include <ctime>
#include <thread>

#include "sdk/base/fmt.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/camera_metrics.hpp"
#include "services/driver/state.hpp"

namespace camera {
namespace {

std::atomic<std::int64_t> readyWaitMs{3000};

constexpr std::string_view kStateTag = "state";

struct ChannelState {
    std::string status;  // as cached, "OFF" when the channel is not listed
    std::int64_t value;  // 1 online, 0 offline
    std::string text() const { return value == 1 ? "1" : "0"; }
};

ChannelState channelState(const std::string& channelKey) {
    ChannelState s{channelStateFromMediaServer.load(channelKey).value_or("OFF"), 0};
    s.value = s.status == "ON" ? 1 : 0;  // case-sensitive: "on" is offline
    return s;
}

void writePoint(sdk::App& dg, const std::string& nodeId, const Tag& tag, std::int64_t value) {
    sdk::Point p;
    p.ID = nodeId;
    p.Fields.push_back(sdk::Field{sdk::toValue(tag), sdk::Value(value)});
    p.UnixTime = 0;
    if (auto r = dg.WritePoints(p); !r) dg.GetLogger().Errorf("WritePoints失败,err:%s", r.error().text);
}

void updateNode(sdk::App& dg, const std::string& nodeId, const std::string& text) {
    if (auto r = dg.UpdateNode(nodeId, {{"deviceState", sdk::Value(text)}}); !r)
        dg.GetLogger().Errorf("写资产属性失败,err:%s", r.error().text);
}

}  // namespace

void setReadyWaitStep(std::chrono::milliseconds step) { readyWaitMs.store(step.count()); }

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

void checkOnce(sdk::App& dg, const DeviceLookup& lookup, const std::string& modelName,
               const std::map<std::string, std::string>& checkIdMap) {
    sdk::Logger& log = dg.GetLogger();
    for (;;) {
        if (initChannelStateCheck.contains(modelName)) {
            log.Infof("模型[%s]设备在线状态初始化完成", modelName);
            return;
        }
        if (mediaServerReady.load()) break;
        log.Warnf("模型[%s]未从媒体服务器获取在线状态,等待重试...", modelName);
        std::this_thread::sleep_for(std::chrono::milliseconds(readyWaitMs.load()));
    }
    log.Info(checkStartLine(modelName));

    for (const auto& [nodeId, channelKey] : checkIdMap) {
        auto st = channelState(channelKey);
        if (auto dev = lookup(nodeId)) {
            for (const auto& tag : dev->DeviceConfig.Tags) {
                if (tag.ID != kStateTag) continue;
                log.Error("Once");
                writePoint(dg, nodeId, tag, st.value);
                // Correct a stored attribute that disagrees; none stored: leave the node alone.
                if (dev->Custom.DeviceState && *dev->Custom.DeviceState != st.text())
                    updateNode(dg, nodeId, st.text());
            }
        } else {
            log.Errorf("CameraMap里未找到设备:%s", nodeId);
        }
        nodeStateCache.store(nodeId, st.status);
        log.Infof("缓存通道状态:%s:%s", nodeId, st.status);
    }
    initChannelStateCheck.store(modelName, true);
    reportCameraCounts(modelName, checkIdMap);
}

void checkPeriodic(sdk::App& dg, const DeviceLookup& lookup, const std::string& modelName,
                   const std::map<std::string, std::string>& checkIdMap) {
    sdk::Logger& log = dg.GetLogger();
    if (!mediaServerReady.load()) {
        log.Warn("未从媒体服务器获取在线状态,等待重试...");
        return;
    }
    log.Info(checkStartLine(modelName));

    for (const auto& [nodeId, channelKey] : checkIdMap) {
        auto st = channelState(channelKey);
        if (auto dev = lookup(nodeId)) {
            for (const auto& tag : dev->DeviceConfig.Tags) {
                if (tag.ID != kStateTag) continue;
                // An offline camera is reported once, not again every period.
                auto prevValue = nodeStateValueCache.load(dev->Id);
                if (prevValue && *prevValue == 0 && st.value == 0)
                    log.Debug("资产不在线,不更新数据点");
                else
                    writePoint(dg, nodeId, tag, st.value);
                auto prevStatus = nodeStateCache.load(nodeId);
                if (prevStatus && *prevStatus != st.status) updateNode(dg, nodeId, st.text());
            }
            nodeStateValueCache.store(dev->Id, st.value);
        } else {
            log.Errorf("CameraMap里未找到设备:%s", nodeId);
        }
        nodeStateCache.store(nodeId, st.status);
        log.Infof("缓存通道状态:%s:%s", nodeId, st.status);
    }
    reportCameraCounts(modelName, checkIdMap);
}

void checkCamStateOfModelOnce(CameraDriver& driver, const std::string& modelName,
                              const CheckIdMap& checkIdMap) {
    sdk::App* dg = driver.dg();
    if (!dg) return;
    checkOnce(*dg, [&](const std::string& id) { return driver.lookup(id); }, modelName,
              checkIdMap);
}

void checkCamStateOfModel(CameraDriver& driver, const std::string& modelName,
                          const CheckIdMap& checkIdMap) {
    sdk::App* dg = driver.dg();
    if (!dg) return;
    checkPeriodic(*dg, [&](const std::string& id) { return driver.lookup(id); }, modelName,
                  checkIdMap);
}

void clearNodeCaches() {
    initChannelStateCheck.clear();
    nodeStateCache.clear();
    nodeStateValueCache.clear();
}

}  // namespace camera
