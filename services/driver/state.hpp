#pragma once
// The camera driver's shared state: the channel statuses read from the media server, the
// per-node caches of the state checks, and the flag telling the checks whether the media server
// could be read. Every object here may be used from any thread.
//
// The refresh task (state_refresh.cpp) is the only writer of channelStateFromMediaServer and
// mediaServerReady; the checks (state_check.cpp) fill the node caches; Reload empties them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/media.hpp"
#include "models/model.hpp"
#include "sdk/driver/driver.hpp"
#include "sdk/logger/logger.hpp"

namespace camera {

/// A map from text keys to values with per-entry load, store and erase under one
/// reader/writer lock. Readers copy values out; no reference into the map ever escapes, so a
/// walk is a copy (`entries`, `keys`) taken under the shared lock. Thread-safe.
template <class V>
class ConcurrentMap {
public:
    std::optional<V> load(std::string_view key) const {
        std::shared_lock lk(mu_);
        auto it = m_.find(key);
        if (it == m_.end()) return std::nullopt;
        return it->second;
    }
    bool contains(std::string_view key) const {
        std::shared_lock lk(mu_);
        return m_.find(key) != m_.end();
    }
    void store(std::string key, V value) {
        std::unique_lock lk(mu_);
        m_.insert_or_assign(std::move(key), std::move(value));
    }
    void erase(std::string_view key) {
        std::unique_lock lk(mu_);
        if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
    }
    void clear() {
        std::unique_lock lk(mu_);
        m_.clear();
    }
    std::size_t size() const {
        std::shared_lock lk(mu_);
        return m_.size();
    }
    /// A copy of every entry, in unspecified order.
    std::vector<std::pair<std::string, V>> entries() const {
        std::shared_lock lk(mu_);
        return {m_.begin(), m_.end()};
    }
    /// A copy of every key, in unspecified order.
    std::vector<std::string> keys() const {
        std::shared_lock lk(mu_);
        std::vector<std::string> out;
        out.reserve(m_.size());
        for (const auto& kv : m_) out.push_back(kv.first);
        return out;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, V, Hash, std::equal_to<>> m_;
};

/// Channel key ("<sip device id>:<channel id>") -> channel status as the media server gave it.
extern ConcurrentMap<std::string>& channelStateFromMediaServer;
/// Names of the models whose initial pass has completed (values unused).
extern ConcurrentMap<bool>& initChannelStateCheck;
/// Node id -> status text that the last check (initial or periodic) used.
extern ConcurrentMap<std::string>& nodeStateCache;
/// Node id -> online value (0/1) of the last periodic check.
extern ConcurrentMap<std::int64_t>& nodeStateValueCache;
/// True while the latest fetch of the device list succeeded.
extern std::atomic<bool> mediaServerReady;

// ---- refresh (state_refresh.cpp) ----

/// Where and how often the refresh task reads the media server. Production uses the defaults;
/// tests point it at a simulator with a short period before the task starts.
struct RefreshOptions {
    std::string address = "127.0.0.1:8081";
    std::chrono::milliseconds period{60000};  // from the end of one pass to the next
};
void setRefreshOptions(RefreshOptions options);
RefreshOptions refreshOptions();

/// Validates the devices in list order, logging skipped ones on `log`, and calls `accept`
/// with the device id, channel id and status of every accepted channel.
using AcceptChannel = std::function<void(const std::string& device, const std::string& channel,
                                         const std::string& status)>;
void validateDeviceList(sdk::Logger& log, const std::vector<DeviceFormSipServer>& list,
                        const AcceptChannel& accept);
/// validateDeviceList for one device.
void validateDevice(sdk::Logger& log, const DeviceFormSipServer& dev, const AcceptChannel& accept);

/// The channel key: device id, ":" and channel id.
std::string channelKey(std::string_view device, std::string_view channel);

/// One refresh pass (fetch, validate, store; the periodic pass also sweeps stale keys).
/// Returns whether the fetch succeeded. Runs on the refresh task; tests call it directly.
bool refreshPass(sdk::App& dg, const std::string& address, bool initial);

/// Stops and joins the refresh task and allows a new one (tests only; production never stops it).
void stopRefreshTask();

// ---- checks (state_check.cpp) ----

/// A copy of the camera table entry for a node id, if any.
using DeviceLookup = std::function<std::optional<Device>(const std::string& id)>;

/// How long the initial pass waits between looks at mediaServerReady (3 s in production).
void setReadyWaitStep(std::chrono::milliseconds step);

/// "mm:ss.mmm" of the current local time followed by "开始检查设备状态,模型名称:" and the name.
std::string checkStartLine(std::string_view modelName);

/// The checks' bodies over any App and camera-table lookup (the driver's entry points in
/// camera_driver.hpp call these with its Dg and lookup()).
void checkOnce(sdk::App& dg, const DeviceLookup& lookup, const std::string& modelName,
               const std::map<std::string, std::string>& checkIdMap);
void checkPeriodic(sdk::App& dg, const DeviceLookup& lookup, const std::string& modelName,
                   const std::map<std::string, std::string>& checkIdMap);

}  // namespace camera
