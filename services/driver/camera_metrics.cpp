// The camera driver's metric families, registered with the runtime's registry once.
#include "services/driver/camera_metrics.hpp"

#include <map>
#include <mutex>

#include "sdk/logger/logger.hpp"
#include "services/driver/ptz.hpp"

namespace camera {
namespace {

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A family that could not be registered is logged and records nothing; the names are fixed
// here, so that only happens when another part of the process took one of them.
template <class Family>
Family orInert(sdk::Result<Family> r) {
    if (r) return *r;
    sdk::processLogger().Error("metrics: " + r.error().text);
    return Family{};
}

struct Families {
    sdk::health::GaugeFamily cameras = orInert(sdk::health::addGaugeFamily(
        "gb28181_cameras",
        "Configured cameras per model by state at the model's last check: online, offline, or "
        "unknown (the media server does not list the channel).",
        {"model", "state"}));
    sdk::health::GaugeFamily mediaServerDown = orInert(sdk::health::addGaugeFamily(
        "gb28181_media_server_down",
        "1 while the media server has failed more than two device-list reads in a row (its "
        "cameras' states are held), by server.",
        {"server"}));
    sdk::health::CounterFamily deviceListReads = orInert(sdk::health::addCounterFamily(
        "gb28181_device_list_reads_total",
        "Reads of the media servers' device lists, by server and outcome (ok, failed).",
        {"outcome", "server"}));
    sdk::health::GaugeFamily lastSuccessAge = orInert(sdk::health::addGaugeFamily(
        "gb28181_device_list_last_success_age_seconds",
        "Seconds since the media server's device list was last read successfully (since the "
        "process started when it never was), by server.",
        {"server"}));
    sdk::health::GaugeFamily lastSuccessAt = orInert(sdk::health::addGaugeFamily(
        "gb28181_device_list_last_success_timestamp_seconds",
        "Unix time of the last successful device-list read (0: none yet), by server.", {"server"}));
    sdk::health::CounterFamily ptzCommands = orInert(sdk::health::addCounterFamily(
        "gb28181_ptz_commands_total",
        "PTZ and preset operations sent to the media server, by action and outcome.",
        {"action", "outcome"}));
    sdk::health::HistogramFamily ptzSeconds = orInert(sdk::health::addHistogramFamily(
        "gb28181_ptz_command_duration_seconds",
        "Time to send one PTZ or preset operation (with its stop, for a jog move).", {"action"},
        {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 10}));

    // The time of the last good device-list read of each server read (0: none yet), and when
    // the families were registered (the driver's start).
    std::mutex readsMu;
    std::map<std::string, double, std::less<>> lastReads;  // guarded by readsMu
    const double started = nowSeconds();

    Families() {
        // The ages are a function of the time: set at each collection. One series per server
        // read; before any read, one without a server, so that "no good read for long" holds
        // from the start.
        sdk::health::onCollect([this] {
            std::lock_guard lk(readsMu);
            const double now = nowSeconds();
            if (lastReads.empty()) {
                lastSuccessAge.set({}, now - started);
                lastSuccessAt.set({}, 0);
                return;
            }
            lastSuccessAge.remove({});
            lastSuccessAt.remove({});
            for (const auto& [server, last] : lastReads) {
                lastSuccessAge.set({server}, now - (last > 0 ? last : started));
                lastSuccessAt.set({server}, last);
            }
        });
    }
};

Families& families() {
    static Families* const f = new Families();  // the hook refers to it for the process's life
    return *f;
}

}  // namespace

void registerCameraMetrics(bool extendedPtz) {
    auto& f = families();
    for (const auto& a : actions())
        for (const char* outcome : {"ok", "failed"}) f.ptzCommands.declare({a.name, outcome});
    if (extendedPtz)
        for (const auto& c : controls())
            for (const char* outcome : {"ok", "failed"}) f.ptzCommands.declare({c.name, outcome});
}

void declareDeviceListServer(std::string_view server) {
    auto& f = families();
    f.deviceListReads.declare({"ok", server});
    f.deviceListReads.declare({"failed", server});
}

void reportCameraCounts(const std::string& modelName, const CameraCounts& counts) {
    if (!sdk::health::metricsEnabled()) return;
    auto& f = families();
    f.cameras.set({modelName, "online"}, static_cast<double>(counts.online));
    f.cameras.set({modelName, "offline"}, static_cast<double>(counts.offline));
    f.cameras.set({modelName, "unknown"}, static_cast<double>(counts.unknown));
}

void recordDeviceListRead(std::string_view server, bool ok) {
    if (!sdk::health::metricsEnabled()) return;
    auto& f = families();
    // Both outcomes exist from a server's first read on at the latest, so that a rate of
    // failures is 0, not absent, while it reads well.
    declareDeviceListServer(server);
    std::lock_guard lk(f.readsMu);
    auto it = f.lastReads.try_emplace(std::string(server), 0.0).first;
    f.deviceListReads.add({ok ? "ok" : "failed", server});
    if (ok) it->second = nowSeconds();
}

void recordMediaServerDown(std::string_view server, bool down) {
    if (!sdk::health::metricsEnabled()) return;
    families().mediaServerDown.set({server}, down ? 1 : 0);
}

void forgetDeviceListServer(std::string_view server) {
    auto& f = families();  // on or off: its counters may have been declared while off
    std::lock_guard lk(f.readsMu);
    f.mediaServerDown.remove({server});
    for (const char* outcome : {"ok", "failed"}) f.deviceListReads.remove({outcome, server});
    auto it = f.lastReads.find(server);
    if (it == f.lastReads.end()) return;
    f.lastReads.erase(it);
    f.lastSuccessAge.remove({server});
    f.lastSuccessAt.remove({server});
}

void recordPtz(std::string_view action, bool ok, std::chrono::duration<double> took) {
    if (!sdk::health::metricsEnabled()) return;
    auto& f = families();
    f.ptzCommands.add({action, ok ? "ok" : "failed"});
    f.ptzSeconds.observe({action}, took.count());
}

}  // namespace camera
