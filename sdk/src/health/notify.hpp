#pragma once
// The systemd notification protocol: READY=1, STOPPING=1 and the watchdog's WATCHDOG=1 pings.
//
// Outside systemd (no NOTIFY_SOCKET in the environment) nothing is sent and no thread starts.
// When systemd asks for a watchdog (WATCHDOG_USEC, for this process), a thread pings at half the
// interval, but only while liveness.hpp finds no task stuck; a stuck driver falls silent and
// systemd restarts it.
//
// Threads: every operation may be called from any thread; startNotifier and stopNotifier are
// meant for the thread that runs the process's lifecycle.

#include <chrono>
#include <optional>
#include <string_view>

namespace sdk {
class Logger;
}

namespace sdk::health {

/// True when the process was started with a notification socket.
bool underSystemd();

/// The watchdog interval systemd asked for, if any.
std::optional<std::chrono::microseconds> watchdogInterval();

/// Under systemd: turns on the liveness bookkeeping when a watchdog is asked for and starts the
/// pinging thread. Logs on `log` when pings stop and resume. False outside systemd.
bool startNotifier(Logger& log);

/// READY=1 (the driver has connected its brokers and runs its tasks, or stands by), with
/// STATUS=`status` when one is given.
void notifyReady(std::string_view status = {});

/// STOPPING=1; the pings end.
void notifyStopping();

/// Ends the pinging thread and waits for it (tests; the process exit does it otherwise).
void stopNotifier();

}  // namespace sdk::health
