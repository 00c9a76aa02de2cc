#pragma once
// The camera driver's state object (the channel statuses read from the media server, the
// per-node caches of the state checks, the readiness flag) and the refresh and check modules
// that work on it. The modules keep nothing of their own: each call gets the state, the runtime
// handle and the options it uses as arguments.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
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
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, V, Hash, std::equal_to<>> m_;
};

/// Everything the camera driver knows about the cameras' states: the channel statuses read from
/// the media server, the per-node caches of the state checks, and whether the media server
/// could be read. One per driver; every member may be used from any thread.
///
/// The refresh task is the only writer of channelStateFromMediaServer and of the readiness flag;
/// the checks fill the node caches; Reload empties them.
class DriverState {
public:
    /// Channel key ("<sip device id>:<channel id>") -> channel status as the media server gave it.
    ConcurrentMap<std::string> channelStateFromMediaServer;
    /// Names of the models whose initial pass has completed (values unused).
    ConcurrentMap<bool> initChannelStateCheck;
    /// Node id -> status text that the last check (initial or periodic) used.
    ConcurrentMap<std::string> nodeStateCache;
    /// Node id -> online value (0/1) of the last periodic check.
    ConcurrentMap<std::int64_t> nodeStateValueCache;

    /// True while the latest fetch of the device list succeeded.
    bool mediaServerReady() const { return ready_.load(); }

    /// Sets the readiness flag and wakes every waitReady. A drop counts one more outage, before
    /// the flag falls: a check that saw the flag up and then a key the failed read removed finds
    /// the drop when it looks again.
    void setMediaServerReady(bool ready);

    /// How many times the flag has been dropped. A walk that started with outages() == n and
    /// still sees the flag up with outages() == n has read statuses of one good list only.
    std::uint64_t outages() const { return outages_.load(); }

    /// Waits at most `limit` for the flag to be up; a stop request ends the wait early.
    /// Returns the flag.
    bool waitReady(std::stop_token stop, std::chrono::milliseconds limit) const;

    /// Empties initChannelStateCheck, nodeStateCache and nodeStateValueCache (Reload).
    void clearNodeCaches();

private:
    std::atomic<bool> ready_{false};
    std::atomic<std::uint64_t> outages_{0};
    mutable std::mutex mu_;  // pairs with cv_ so that no wake-up falls between test and wait
    mutable std::condition_variable_any cv_;
};

// ---- refresh (state_refresh.cpp) ----

/// Where and how often the refresh task reads the media server. Production uses the defaults;
/// tests point it at a simulator with a short period.
struct RefreshOptions {
    std::string address = "127.0.0.1:8081";
    std::chrono::milliseconds period{60000};  // from the end of one pass to the next
};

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

/// One refresh pass (fetch, validate, store into `state`; the periodic pass also sweeps stale
/// keys). Returns whether the fetch succeeded. Runs on the refresh task; tests call it directly.
bool refreshPass(sdk::App& dg, DriverState& state, const std::string& address, bool initial);

/// The refresh task's body: an initial pass at once, then a periodic pass one period after the
/// end of each pass, until `stop` is requested.
void refreshLoop(std::stop_token stop, sdk::App& dg, DriverState& state,
                 const RefreshOptions& options);

// ---- checks (state_check.cpp) ----

/// A copy of the camera table entry for a node id, if any.
using DeviceLookup = std::function<std::optional<Device>(const std::string& id)>;

/// What one check works with. `stop` ends a pass between two cameras (Stop, Reload, a replaced
/// load); `readyWaitStep` is how long the initial pass waits between two looks at the readiness
/// flag (3 s in production; each look that finds it down logs the waiting line).
struct CheckContext {
    sdk::App& dg;
    DriverState& state;
    DeviceLookup lookup;
    std::stop_token stop;
    std::chrono::milliseconds readyWaitStep{3000};
};

/// "mm:ss.mmm" of the current local time followed by "开始检查设备状态,模型名称:" and the name.
std::string checkStartLine(std::string_view modelName);

/// The checks' bodies (the driver's entry points in camera_driver.hpp call these with its
/// runtime handle, state and camera table). A walk ends at once, reporting and caching nothing
/// more, when the readiness flag drops under it or a stop is requested; the initial pass then
/// waits for readiness again and starts over (or, stopped, ends without marking its model).
void checkOnce(const CheckContext& ctx, const std::string& modelName,
               const std::map<std::string, std::string>& checkIdMap);
void checkPeriodic(const CheckContext& ctx, const std::string& modelName,
                   const std::map<std::string, std::string>& checkIdMap);

}  // namespace camera
