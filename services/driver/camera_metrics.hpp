#pragma once
// The camera driver's metrics, registered with the runtime's metrics on first use: camera
// counts per model, the media servers' device-list reads and the PTZ operations. Every
// recording call does nothing while the metrics are off. Any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/health/health.hpp"
#include "sdk/health/metrics.hpp"

namespace camera {

/// The refresh task as the watchdog names it.
inline constexpr std::string_view kRefreshTask = "device-list refresh";

/// A model's cameras by what the media server said of their channel at the check.
struct CameraCounts {
    long online = 0;
    long offline = 0;  // listed with a status not counted online
    long unknown = 0;  // channel not listed at all

    /// `countsOnline`: whether the listed status counts as online (DriverState::countsOnline).
    void add(const std::optional<std::string>& status, bool countsOnline) {
        if (!status)
            ++unknown;
        else if (countsOnline)
            ++online;
        else
            ++offline;
    }
};

/// Registers the families (once), so that they are served from the start, with the PTZ
/// counters of every action (and with `extendedPtz` every extended control) at 0; every
/// recording call below registers them too.
void registerCameraMetrics(bool extendedPtz = false);

/// Records the counts of a model's completed check.
void reportCameraCounts(const std::string& modelName, const CameraCounts& counts);

/// The server is to be read: its read counters exist at 0 from here on (on or off), so that a
/// rate sees a failure of its first read.
void declareDeviceListServer(std::string_view server);
/// One read of a media server's device list (`server`: its key, host:port).
void recordDeviceListRead(std::string_view server, bool ok);
/// Whether the server has not been read for more than two reads in a row (after each read).
void recordMediaServerDown(std::string_view server, bool down);
/// The server is no longer read: its series go.
void forgetDeviceListServer(std::string_view server);

/// The refresh read a media server's device list (or failed to); the next read of that server is
/// due one `period` later, within the call bound.
inline void deviceListRead(std::string_view server, bool ok,
                           sdk::health::SteadyClock::duration period) {
    recordDeviceListRead(server, ok);
    sdk::health::beat(kRefreshTask, period + sdk::health::callBound());
}

/// One PTZ or preset operation sent to the media server, with how long it took.
void recordPtz(std::string_view action, bool ok, std::chrono::duration<double> took);

/// Sends one PTZ operation through f() (returning a Result), timing and counting it; a finished
/// operation is progress for the watchdog (a long batch run is not stuck).
template <class F>
auto timedPtz(std::string_view action, F&& f) {
    if (!sdk::health::metricsEnabled()) {
        auto r = std::forward<F>(f)();
        sdk::health::progress();
        return r;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = std::forward<F>(f)();
    recordPtz(action, r.has_value(), std::chrono::steady_clock::now() - t0);
    sdk::health::progress();
    return r;
}

}  // namespace camera
