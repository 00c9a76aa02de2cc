#pragma once
// What the rest of the process calls to be seen from outside: the lifecycle (metrics listener,
// systemd readiness and watchdog) and one-line hooks for the tasks. Everything here is silent
// unless the operator turns it on: metrics.listen set, or the process started by systemd.
//
// Threads: every operation may be called from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/health/liveness.hpp"
#include "sdk/health/metrics.hpp"

namespace sdk {
class Logger;
}

namespace sdk::health {

/// The runtime has opened its broker connections and launched its tasks: serves the metrics
/// when `metrics.listen` (host:port) is configured, and under systemd sends READY=1 and starts
/// the watchdog pings. A listener that cannot be opened is logged and left off; the driver runs
/// on without it.
void started(Logger& log);

/// With an etcd election configured, before the runtime is built: the process stands by. Opens
/// the metrics listener as `started` would, shows the election gauge at 0, and under systemd
/// sends READY=1 with STATUS=standby and starts the watchdog pings. A later `started` then only
/// turns the gauge to 1 and sends STATUS=leader.
void standingBy(Logger& log);

/// The stop sequence begins: STOPPING=1 under systemd, the pings end.
void stopping();

/// Opens the metrics listener on `address` (host:port; port 0 picks a free one). Returns the
/// address it listens on ("127.0.0.1:9464"), or the reason it could not.
std::optional<std::string> listenMetrics(const std::string& address, std::string* why = nullptr);

/// Closes the listener (tests).
void closeMetrics();

/// A publication attempt ended: counted by flow and transport, and progress for the watchdog.
inline void published(Flow flow, std::string_view transport, bool ok) {
    recordPublish(flow, transport, ok);
    progress();
}

}  // namespace sdk::health
