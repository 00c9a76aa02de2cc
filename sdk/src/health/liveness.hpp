#pragma once
// Liveness of the process's long-running tasks, as the systemd watchdog judges it: the runtime's
// side of it (a driver's hooks, progress/beat/forget, are in sdk/health/health.hpp).
//
// A task is stuck when one of its calls neither ends nor reports progress within the call's
// bound, or when a task that promised to come back periodically (beat) does not. The watchdog
// pings only while nothing is stuck.
//
// Off by default: until enable(true), every operation returns at once without taking a lock, so
// code outside systemd pays one relaxed atomic load per hook.
//
// Threads: every operation may be called from any thread. A Busy belongs to the thread that
// created it (progress() finds it through a thread-local stack).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/health/health.hpp"

namespace sdk::health {

/// How long one call may go without ending or reporting progress by default: above every time
/// limit of the calls the tasks make (HTTP 60 s, token 30 s, WebSocket handshake 45 s).
inline constexpr std::chrono::seconds kDefaultCallBound{300};

/// Turns the bookkeeping on or off (off forgets every call and beat).
void enableLiveness(bool on);
bool livenessEnabled();

/// Sets the bound that Busy uses when none is given (tests shorten it).
void setCallBound(SteadyClock::duration bound);

/// Marks one call of `task` in progress on this thread until destroyed.
class Busy {
public:
    explicit Busy(std::string_view task);
    Busy(std::string_view task, SteadyClock::duration bound);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    std::uint64_t id_ = 0;
};

/// Runs f() as one call of `task` and returns what it returns.
template <class F>
decltype(auto) bounded(std::string_view task, F&& f) {
    Busy busy(task);
    return std::forward<F>(f)();
}

/// The first stuck task, described for a log line ("scheduler: one call for 301 s"), or none.
std::optional<std::string> stuck(SteadyClock::time_point now = SteadyClock::now());

}  // namespace sdk::health
