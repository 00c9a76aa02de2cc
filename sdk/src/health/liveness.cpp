// Liveness bookkeeping: calls in progress and periodic promises, under one lock.
#include "health/liveness.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "sdk/base/fmt.hpp"

namespace sdk::health {
namespace {

// since moves forward on every progress(), so bound limits the silence and not the whole length:
// with a bound of 300 s, a call that last reported 250 s after its start is stuck only once 550 s
// have passed.
struct Call {
    std::string task;
    SteadyClock::duration bound;
    SteadyClock::time_point since;  // start, or the last progress
};

// Ids count from 1 because 0 marks a Busy that has no entry here. An id is not reused, even after
// the maps are cleared.
struct Book {
    std::mutex mu;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Call> calls;
    std::map<std::string, SteadyClock::time_point, std::less<>> beats;  // task -> due by
};

std::atomic<bool> enabledFlag{false};
std::atomic<SteadyClock::rep> boundTicks{
    std::chrono::duration_cast<SteadyClock::duration>(kDefaultCallBound).count()};

Book& book() {
    static Book b;
    return b;
}

// This thread's calls, innermost last (ids; 0 for a Busy made while off).
thread_local std::vector<std::uint64_t> threadCalls;

long long wholeSeconds(SteadyClock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void enableLiveness(bool on) {
    auto& b = book();
    std::lock_guard lock(b.mu);
    // Stored under the lock so that a Busy being built either sees the flag off or has its entry
    // cleared below.
    enabledFlag.store(on);
    if (!on) {
        b.calls.clear();
        b.beats.clear();
    }
}

bool livenessEnabled() { return enabledFlag.load(std::memory_order_relaxed); }

void setCallBound(SteadyClock::duration bound) { boundTicks.store(bound.count()); }

SteadyClock::duration callBound() { return SteadyClock::duration(boundTicks.load()); }

Busy::Busy(std::string_view task) : Busy(task, callBound()) {}

Busy::Busy(std::string_view task, SteadyClock::duration bound) {
    if (livenessEnabled()) {
        auto& b = book();
        std::lock_guard lock(b.mu);
        // Checked again under the lock: the bookkeeping may have been turned off since the first
        // look, and the entry would then outlive the clearing.
        if (enabledFlag.load()) {
            id_ = b.nextId++;
            b.calls.emplace(id_, Call{std::string(task), bound, SteadyClock::now()});
        }
    }
    // Pushed even when the id is 0, so that the destructor's pop removes its own entry and not
    // that of an enclosing call.
    threadCalls.push_back(id_);
}

Busy::~Busy() {
    if (!threadCalls.empty()) threadCalls.pop_back();
    if (id_ == 0) return;
    auto& b = book();
    std::lock_guard lock(b.mu);
    b.calls.erase(id_);
}

// Refreshes only the innermost call of this thread. An enclosing Busy keeps its old time and can
// still run into its own bound.
void progress() {
    if (!livenessEnabled() || threadCalls.empty() || threadCalls.back() == 0) return;
    auto& b = book();
    std::lock_guard lock(b.mu);
    if (auto it = b.calls.find(threadCalls.back()); it != b.calls.end())
        it->second.since = SteadyClock::now();
}

void beat(std::string_view task, SteadyClock::duration within) {
    if (!livenessEnabled()) return;
    auto& b = book();
    std::lock_guard lock(b.mu);
    b.beats.insert_or_assign(std::string(task), SteadyClock::now() + within);
}

void forget(std::string_view task) {
    auto& b = book();
    std::lock_guard lock(b.mu);
    if (auto it = b.beats.find(task); it != b.beats.end()) b.beats.erase(it);
}

// Calls are checked before beats, in the order they began. Both comparisons are strict: a call
// exactly at its bound is not yet stuck.
std::optional<std::string> stuck(SteadyClock::time_point now) {
    if (!livenessEnabled()) return std::nullopt;
    auto& b = book();
    std::lock_guard lock(b.mu);
    for (const auto& [id, call] : b.calls) {
        if (now - call.since > call.bound)
            return fmt("%s: one call without progress for %d s", call.task,
                       wholeSeconds(now - call.since));
    }
    for (const auto& [task, due] : b.beats) {
        if (now > due)
            return fmt("%s: no pass for %d s past its due time", task, wholeSeconds(now - due));
    }
    return std::nullopt;
}

}  // namespace sdk::health
