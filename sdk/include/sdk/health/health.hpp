#pragma once
// What the rest of the process calls to be seen from outside: the lifecycle (metrics listener,
// systemd readiness and watchdog) and the hooks a driver's tasks give the watchdog. Everything
// here is silent unless the operator turns it on: metrics.listen set, or the process started by
// systemd.
//
// Threads: every operation may be called from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// ---------------------------------------------------------------- the watchdog's hooks
// Under systemd the watchdog pings only while no task is stuck: while no call of a task goes
// past its bound without ending or reporting progress, and no task that promised to come back
// periodically is late. Outside systemd every hook returns after one atomic load.

using SteadyClock = std::chrono::steady_clock;

/// How long one call may go without ending or reporting progress (the runtime's bound).
SteadyClock::duration callBound();

/// The innermost call of this thread made progress: its bound starts afresh.
void progress();

/// `task` finished a pass and promises the next one within `within`.
void beat(std::string_view task, SteadyClock::duration within);

/// `task` no longer promises anything (it was stopped on purpose).
void forget(std::string_view task);

}  // namespace sdk::health
