#pragma once
// A small job scheduler: jobs that run every fixed period, on a bounded pool of worker threads.
//
//   sdk::Scheduler s(sdk::localLocation().value_or(sdk::utcLocation()));
//   if (auto r = s.StartAsync(); !r) log(r.error().text);   // no thread to be had
//   auto job = s.EveryMinutes(5, [name] { check(name); }, sdk::Scheduler::Mode::Singleton);
//   if (!job) log(job.error().text);     // "interval must be greater than 0"
//   ...
//   s.Stop();    // waits for runs in progress; no run starts afterwards
//   s.Clear();   // forgets the jobs; StartAsync may follow with new ones
//
// Timing: a job that has never run is due at once, that is when it is added to a running
// scheduler, or when the scheduler starts. After a run comes due it is due again one period
// later; periods missed while the scheduler was stopped or busy are not made up (one run, then
// the next period). Singleton mode: a run that comes due while the job's previous run is still
// working is skipped (the run in progress stands for it).
//
// Threads: one timer thread and a pool of `workers` threads while running, however many jobs
// there are. A run that comes due waits in the pool's queue for a free worker (runs start in
// the order they came due); a singleton job's run that waits there counts as in progress.
// Every operation may be called from any thread, except that a job must not call Stop() or the
// destructor of its own scheduler (that would wait for itself; the run is then left to finish
// on its own).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/base/error.hpp"
#include "sdk/scheduler/clock.hpp"
#include "sdk/scheduler/pool.hpp"

namespace sdk {

/// A time zone by name. Interval jobs do not depend on it; it is kept for jobs and logs that
/// speak of wall-clock time.
struct Location {
    std::string name;  // "UTC", "Local" (the system's zone) or an IANA name
    bool operator==(const Location&) const = default;
};

Location utcLocation();

/// Resolves a zone name: "" and "UTC" give UTC; "Local" gives the process's zone (TZ if set,
/// else /etc/localtime, else UTC); an IANA name must exist in the system's zone database.
/// Error: "unknown time zone NAME". Thread-safe.
Result<Location> loadLocation(std::string_view name);

/// loadLocation("Local").
Result<Location> localLocation();

class Scheduler {
public:
    using Task = std::function<void()>;
    enum class Mode { Overlapping, Singleton };

    /// What a job looks like from outside (tests, diagnostics).
    struct JobInfo {
        std::uint64_t id = 0;
        Clock::Duration period{};
        Mode mode = Mode::Overlapping;
        std::uint64_t started = 0;  // runs launched
        std::uint64_t skipped = 0;  // runs not launched because the previous one still worked
    };

    /// Longest period honoured; longer ones are shortened to it (no run is ever that far off).
    static constexpr Clock::Duration maxPeriod = std::chrono::hours(24 * 365 * 100);

    /// `workers`: the pool's size, 0 for WorkerPool::defaultSize().
    explicit Scheduler(Location location, std::shared_ptr<Clock> clock = systemClock(),
                       std::size_t workers = 0);
    /// Stops the scheduler (waiting for runs in progress).
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    const Location& location() const { return location_; }

    /// Starts the workers and the timer thread unless they run; jobs that never ran run at once,
    /// and so do the tasks posted while stopped. A thread the system refuses is an error ("cannot
    /// create worker thread 3 of 8: Resource temporarily unavailable", "cannot create timer
    /// thread: ..."); the scheduler then stays stopped, with its jobs and posted tasks kept.
    Result<void> StartAsync();

    bool IsRunning() const;

    /// Adds a job running `task` every `period`. Error "interval must be greater than 0" for a
    /// period that is not positive.
    Result<std::uint64_t> Every(Clock::Duration period, Task task, Mode mode = Mode::Overlapping);

    /// Every(n minutes).
    Result<std::uint64_t> EveryMinutes(std::int64_t n, Task task, Mode mode = Mode::Overlapping);

    /// Runs `task` once on the workers, beside the jobs' runs (queued until StartAsync while
    /// stopped). Stop drops it if it has not begun, and waits for it if it has.
    void Post(Task task);

    /// Stops the timer thread, drops the runs and posted tasks still waiting for a worker, then
    /// waits until every run in progress has finished. No run starts afterwards until
    /// StartAsync. Jobs are kept.
    void Stop();

    /// Removes every job and the tasks posted while stopped (runs in progress finish
    /// undisturbed).
    void Clear();

    /// Number of jobs.
    std::size_t Len() const;

    std::vector<JobInfo> jobs() const;

    /// Waits (real time, at most `limit`) until no run of a job is queued or in progress;
    /// false if one still is. Posted tasks are not waited for.
    bool waitRunsFinished(std::chrono::milliseconds limit) const;

    /// The pool's size while running, else 0.
    std::size_t workers() const { return pool_.size(); }

private:
    struct Job;

    void timerLoop(std::stop_token stop);
    void launch(const std::shared_ptr<Job>& job);  // mu_ held
    void wake();                                   // mu_ held

    const Location location_;
    const std::shared_ptr<Clock> clock_;
    const std::size_t workerCount_;

    std::mutex lifeMu_;   // serialises StartAsync and Stop
    std::jthread timer_;  // guarded by lifeMu_
    WorkerPool pool_;     // started and stopped under lifeMu_

    mutable std::mutex mu_;                   // guards everything below
    mutable std::condition_variable runsCv_;  // a run finished
    bool running_ = false;
    int active_ = 0;  // runs queued or in progress, all jobs
    std::uint64_t nextId_ = 1;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::vector<Task> posted_;  // posted while stopped
    std::stop_source wake_;     // cut short the timer's current sleep
};

}  // namespace sdk
