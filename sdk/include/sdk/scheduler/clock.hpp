#pragma once
// Time as the job scheduler sees it: a monotonic "now" and a sleep that a stop token can cut
// short. Behind an interface so that tests move time by hand (ManualClock) instead of waiting.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

namespace sdk {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;

    /// Blocks until now() >= deadline or `stop` is requested. TimePoint::max() waits for the
    /// stop alone. Returns true when the deadline was reached, false when cut short.
    /// Thread-safe: any number of threads may sleep at once.
    virtual bool sleepUntil(TimePoint deadline, std::stop_token stop) = 0;

    /// A scheduler's run came due and was queued / has ended (or was dropped unrun). Told so
    /// that a test clock can wait for what its time made happen; the machine's clock ignores it.
    virtual void runQueued() {}
    virtual void runEnded() {}
};

/// The machine's steady clock (shared instance). Thread-safe.
std::shared_ptr<Clock> systemClock();

/// A clock that moves only by advance(). Every operation may be called from any thread.
///
///   auto clock = std::make_shared<sdk::ManualClock>();
///   sdk::Scheduler s(sdk::utcLocation(), clock);
///   ...
///   clock->advance(std::chrono::minutes(5));
///   clock->waitIdle(1);   // the runs the jump made due have ended; the scheduler sleeps again
class ManualClock final : public Clock {
public:
    ManualClock();

    TimePoint now() const override;
    bool sleepUntil(TimePoint deadline, std::stop_token stop) override;

    /// Moves time forward and wakes the sleepers whose deadline has come.
    void advance(Duration d);

    void runQueued() override;
    void runEnded() override;

    /// Waits (in real time, at most `limit`) until at least `sleepers` threads sleep on this
    /// clock, none of them is due or cut short, and no scheduler run is queued or in progress;
    /// that is, everything the clock's time (or a wake-up) makes happen has happened. Returns
    /// false if that state was not reached in time.
    bool waitIdle(std::size_t sleepers,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

    /// As waitIdle, but runs may still be queued or working: the schedulers have decided what
    /// the time makes due (for runs held on purpose).
    bool waitSleeping(std::size_t sleepers,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

    /// Number of threads sleeping on the clock right now.
    std::size_t sleepers() const;

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    TimePoint now_;
    struct Sleeper {
        TimePoint deadline;
        std::stop_token stop;
    };
    std::list<Sleeper> sleeping_;              // one per sleeping thread
    std::size_t runs_ = 0;                     // scheduler runs queued or in progress
    bool settled(std::size_t sleepers) const;  // mu_ held
};

}  // namespace sdk
