/*
 * Provides the time source that sleeping threads wait on: a real one over steady_clock, shared by
 * the whole process, and a manual one that moves only through advance(). In ManualClock, sleepers
 * and the threads waiting for them share mu_ and cv_, so changes are announced with notify_all and
 * each waiter rechecks its own condition.
 */
#include "sdk/scheduler/clock.hpp"

namespace sdk {

namespace {

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    bool sleepUntil(TimePoint deadline, std::stop_token stop) override {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // max() means no deadline: only a stop ends this wait.
        if (deadline == TimePoint::max()) {
            cv.wait(lock, stop, [] { return false; });
            return false;
        }
        // Nothing notifies cv but the stop token, so the wait ends at the deadline or the stop.
        cv.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested() && now() >= deadline;
    }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

// An arbitrary, fixed origin far from zero and from the limits, so that arithmetic around it
// cannot overflow.
ManualClock::ManualClock() : now_(TimePoint(std::chrono::hours(24 * 365))) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

bool ManualClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // `it` is used again after the wait, so it must stay valid while other sleepers come and go.
    auto it = sleeping_.insert(sleeping_.end(), Sleeper{deadline, stop});
    cv_.notify_all();  // waitIdle watches the sleepers
    bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    sleeping_.erase(it);
    cv_.notify_all();
    return reached;
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
}

void ManualClock::runQueued() {
    std::lock_guard lock(mu_);
    // No notify: a higher count cannot make waitIdle's condition true.
    ++runs_;
}

void ManualClock::runEnded() {
    std::lock_guard lock(mu_);
    --runs_;
    cv_.notify_all();
}

// A sleeper that is due or stopped but has not woken yet is still listed, so it counts as
// unsettled: after advance() reaches its deadline, this stays false until it has left the list.
bool ManualClock::settled(std::size_t sleepers) const {
    if (sleeping_.size() < sleepers) return false;
    for (const auto& s : sleeping_)
        if (s.deadline <= now_ || s.stop.stop_requested()) return false;
    return true;
}

bool ManualClock::waitIdle(std::size_t sleepers, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return runs_ == 0 && settled(sleepers); });
}

// Unlike waitIdle, ignores runs_, so it can succeed while a run is still queued or in progress.
bool ManualClock::waitSleeping(std::size_t sleepers, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return settled(sleepers); });
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mu_);
    return sleeping_.size();
}

}  // namespace sdk
