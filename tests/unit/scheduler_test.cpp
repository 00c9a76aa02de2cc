// The job scheduler, driven by a hand-moved clock: runs at once, then every period; singleton
// mode; Stop waits for runs and starts no more; Clear; restart after Stop+Clear; refusals.
#include "sdk/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using sdk::ManualClock;
using sdk::Scheduler;

namespace {

constexpr auto kLimit = 10s;  // safety net for waits, never a timing assertion

// Counts runs and can hold them at a gate until the test opens it.
class Probe {
public:
    // Without a gate the probe starts open, and a run passes straight through the wait in its
    // task.
    explicit Probe(bool gated = false) : open_(!gated) {}

    // The task keeps only a pointer to this probe, so the probe has to outlive every run that uses
    // it.
    Scheduler::Task task() {
        return [this] {
            std::unique_lock lock(mu_);
            ++entered_;
            ++inside_;
            // Updated under the lock at entry, so a brief overlap is caught even if no test thread
            // is looking at that moment.
            maxInside_ = std::max(maxInside_, inside_);
            cv_.notify_all();
            // Waiting releases the mutex. Other runs can therefore enter while this one is held,
            // which is what lets `inside_` rise above 1.
            cv_.wait(lock, [&] { return open_; });
            --inside_;
            ++finished_;
            cv_.notify_all();
        };
    }

    // The gate does not close again: runs that start later go through without waiting.
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Accepts more than n entries, so a run that came early cannot make the wait miss its mark.
    // Returns false once kLimit has passed.
    bool waitEntered(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kLimit, [&] { return entered_ >= n; });
    }
    bool waitFinished(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kLimit, [&] { return finished_ >= n; });
    }
    int entered() const {
        std::lock_guard lock(mu_);
        return entered_;
    }
    int finished() const {
        std::lock_guard lock(mu_);
        return finished_;
    }
    int maxInside() const {
        std::lock_guard lock(mu_);
        return maxInside_;
    }

private:
    mutable std::mutex mu_;
    // Shared by the gate and by both kinds of waiter, hence notify_all: waking a single thread
    // could pick one whose condition is still false.
    std::condition_variable cv_;
    bool open_;
    // Guarded by `mu_`. Whenever the lock is free, `entered_` equals `inside_` plus `finished_`.
    int entered_ = 0, inside_ = 0, maxInside_ = 0, finished_ = 0;
};

// Adds up the launches the scheduler reports for the jobs it holds now; jobs removed by Clear no
// longer count.
std::uint64_t started(const Scheduler& s) {
    std::uint64_t n = 0;
    for (const auto& j : s.jobs()) n += j.started;
    return n;
}

TEST(Scheduler, RunsAtOnceWhenAddedToARunningScheduler) {
    auto clock = std::make_shared<ManualClock>();
    Scheduler s(sdk::utcLocation(), clock);
    s.StartAsync();
    // Lets the running scheduler settle while it has no jobs, so the run seen below comes from
    // adding the job and not from starting.
    ASSERT_TRUE(clock->waitIdle(1));
    Probe p;
    ASSERT_TRUE(s.EveryMinutes(5, p.task()).has_value());
    EXPECT_TRUE(p.waitFinished(1));
    ASSERT_TRUE(clock->waitIdle(1));
    EXPECT_EQ(started(s), 1u);
}

TEST(Scheduler, JobsAddedWhileStoppedRunAtOnceWhenStarted) {
    auto clock = std::make_shared<ManualClock>();
    Scheduler s(sdk::utcLocation(), clock);
    Probe a, b;
    ASSERT_TRUE(s.EveryMinutes(5, a.task()).has_value());
    ASSERT_TRUE(s.EveryMinutes(7, b.task()).has_value());
    // An hour covers several periods of both jobs. The total of 2 at the end, one run per job,
    // shows that this time is not made up after the start.
    clock->advance(60min);  // nothing runs while the scheduler is stopped
    EXPECT_EQ(started(s), 0u);
    EXPECT_FALSE(s.IsRunning());
    s.StartAsync();
    EXPECT_TRUE(a.waitFinished(1));
    EXPECT_TRUE(b.waitFinished(1));
    ASSERT_TRUE(clock->waitIdle(1));
    EXPECT_EQ(started(s), 2u);
}

// A 5-minute job: total runs launched after each step of the clock.
TEST(Scheduler, RunsEveryPeriodAfterTheFirstRun) {
    // `total` is cumulative since the job was added, not the number of runs in this step.
    struct Step {
        std::chrono::seconds advance;
        std::uint64_t total;
    };
    // The 17-minute step goes from 15:00 to 32:00 and passes 20:00, 25:00 and 30:00, yet adds a
    // single run. The next is due at 35:00, a multiple of the period from the first run, and not
    // at 37:00, five minutes after the late one.
    const Step steps[] = {
        {0s, 1},          // at once
        {4min + 59s, 1},  // not yet
        {1s, 2},          // 5:00
        {5min, 3},        // 10:00
        {2min, 3},        // 12:00
        {3min, 4},        // 15:00
        {17min, 5},       // 32:00: missed periods are not made up...
        {2min + 59s, 5},  // 34:59
        {1s, 6},          // ...and the rhythm stays: 35:00
    };
    auto clock = std::make_shared<ManualClock>();
    Scheduler s(sdk::utcLocation(), clock);
    s.StartAsync();
    Probe p;
    ASSERT_TRUE(s.EveryMinutes(5, p.task()).has_value());
    for (const auto& step : steps) {
        clock->advance(step.advance);
        // The count may be read only after the scheduler has dealt with the new time; otherwise it
        // could still show the old total.
        ASSERT_TRUE(clock->waitIdle(1));
        EXPECT_EQ(started(s), step.total) << "after advancing " << step.advance.count() << "s";
    }
    EXPECT_TRUE(p.waitFinished(6));
}

// A run that is still working when the next one comes due: overlapping jobs start a second
// run beside it, singleton jobs skip it.
TEST(Scheduler, SingletonModeNeverOverlapsARun) {
    struct Case {
        Scheduler::Mode mode;
        std::uint64_t startedWhileBusy;
        std::uint64_t skipped;
        int maxInside;
    };
    // The first run is held while two more periods come due. Overlapping mode launches both,
    // giving 3 started and 3 inside together; singleton mode skips both, giving 1 started and 2
    // skipped.
    const Case cases[] = {
        {Scheduler::Mode::Overlapping, 3, 0, 3},
        {Scheduler::Mode::Singleton, 1, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode == Scheduler::Mode::Singleton ? "singleton" : "overlapping");
        auto clock = std::make_shared<ManualClock>();
        Scheduler s(sdk::utcLocation(), clock);
        Probe p(/*gated=*/true);
        ASSERT_TRUE(s.EveryMinutes(1, p.task(), c.mode).has_value());
        s.StartAsync();
        ASSERT_TRUE(p.waitEntered(1));
        // Advances one period at a time, since a single jump of two minutes would bring just one
        // launch.
        for (int i = 0; i < 2; ++i) {
            clock->advance(1min);
            ASSERT_TRUE(clock->waitSleeping(1));  // the held run keeps the clock from idling
        }
        // A launch is counted by the scheduler, but its body runs on another thread, so the test
        // waits for the bodies to enter before it opens the gate.
        ASSERT_TRUE(p.waitEntered(static_cast<int>(c.startedWhileBusy)));
        auto jobs = s.jobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].started, c.startedWhileBusy);
        EXPECT_EQ(jobs[0].skipped, c.skipped);

        p.open();
        // The held runs must be over before the clock moves again, or singleton mode would skip
        // the next period too.
        ASSERT_TRUE(s.waitRunsFinished(kLimit));
        EXPECT_EQ(p.finished(), static_cast<int>(c.startedWhileBusy));
        // Once the run is over, the next period runs again.
        clock->advance(1min);
        ASSERT_TRUE(clock->waitIdle(1));
        EXPECT_EQ(s.jobs()[0].started, c.startedWhileBusy + 1);
        EXPECT_TRUE(p.waitFinished(static_cast<int>(c.startedWhileBusy) + 1));
        EXPECT_EQ(p.maxInside(), c.maxInside);
    }
}

TEST(Scheduler, RunsOfDifferentJobsRunSideBySide) {
    auto clock = std::make_shared<ManualClock>();
    Scheduler s(sdk::utcLocation(), clock);
    Probe a(true), b(true);
    ASSERT_TRUE(s.EveryMinutes(5, a.task(), Scheduler::Mode::Singleton).has_value());
    ASSERT_TRUE(s.EveryMinutes(5, b.task(), Scheduler::Mode::Singleton).has_value());
    s.StartAsync();
    // Both are inside at the same time: neither waits for the other.
    EXPECT_TRUE(a.waitEntered(1));
    // Neither gate is open yet, so if one job had to wait for the other, this would time out and
    // fail.
    EXPECT_TRUE(b.waitEntered(1));
    a.open();
    b.open();
    EXPECT_TRUE(a.waitFinished(1));
    EXPECT_TRUE(b.waitFinished(1));
}

TEST(Scheduler, StopWaitsForRunsInProgressAndStartsNoMore) {
    auto clock = std::make_shared<ManualClock>();
    Scheduler s(sdk::utcLocation(), clock);
    Probe p(true);
    ASSERT_TRUE(s.EveryMinutes(1, p.task()).has_value());
    s.StartAsync();
    ASSERT_TRUE(p.waitEntered(1));

    // Starts at -1 so that a Stop that came back too early, which would store 0, differs from one
    // that has not returned at all.
    std::atomic<int> finishedWhenStopReturned{-1};
    // Stop blocks while the gated run is held, so it needs a thread of its own; this one opens the
    // gate. Joining before p.open() would hang.
    std::thread stopper([&] {
        s.Stop();
        finishedWhenStopReturned = p.finished();
    });
    p.open();
    stopper.join();
    EXPECT_EQ(finishedWhenStopReturned.load(), 1) << "Stop returned before the run finished";
    EXPECT_FALSE(s.IsRunning());
    EXPECT_EQ(clock->sleepers(), 0u);  // the timer thread is gone

    // Ten periods pass without a launch, though the job is still registered.
    clock->advance(10min);
    EXPECT_EQ(started(s), 1u);
    EXPECT_EQ(s.Len(), 1u);  // Stop keeps the jobs
    s.Stop();                // a second Stop is harmless
}

TEST(Scheduler, ClearRemovesEveryJob) {
    auto clock = std::make_shared<ManualClock>();
    Scheduler s(sdk::utcLocation(), clock);
    Probe a, b;
    ASSERT_TRUE(s.EveryMinutes(1, a.task()).has_value());
    ASSERT_TRUE(s.EveryMinutes(2, b.task()).has_value());
    s.StartAsync();
    ASSERT_TRUE(a.waitFinished(1));
    ASSERT_TRUE(b.waitFinished(1));
    // Clear is called on a running scheduler here: the jobs go, but the scheduler keeps running.
    s.Clear();
    EXPECT_EQ(s.Len(), 0u);
    EXPECT_TRUE(s.jobs().empty());
    // Enough for ten runs of the first job and five of the second, had they stayed.
    clock->advance(10min);
    ASSERT_TRUE(clock->waitIdle(1));
    EXPECT_TRUE(s.IsRunning());
    EXPECT_EQ(a.entered(), 1);
    EXPECT_EQ(b.entered(), 1);
}

// What a reload does: stop, clear, add the new jobs, start again.
TEST(Scheduler, StartsAgainAfterStopAndClear) {
    auto clock = std::make_shared<ManualClock>();
    Scheduler s(sdk::utcLocation(), clock);
    Probe old, fresh;
    ASSERT_TRUE(s.EveryMinutes(1, old.task()).has_value());
    s.StartAsync();
    ASSERT_TRUE(old.waitFinished(1));
    s.Stop();
    s.Clear();
    ASSERT_TRUE(s.EveryMinutes(3, fresh.task()).has_value());
    s.StartAsync();
    ASSERT_TRUE(fresh.waitFinished(1));  // at once
    // The removed job had a one-minute period and would have come due three times in this step;
    // its count must remain 1.
    clock->advance(3min);
    ASSERT_TRUE(clock->waitIdle(1));
    EXPECT_TRUE(fresh.waitFinished(2));
    EXPECT_EQ(old.entered(), 1);
    ASSERT_EQ(s.jobs().size(), 1u);
    EXPECT_EQ(s.jobs()[0].period, std::chrono::minutes(3));
}

TEST(Scheduler, RefusesPeriodsThatAreNotPositive) {
    Scheduler s(sdk::utcLocation(), std::make_shared<ManualClock>());
    // INT64_MIN is included because turning that many minutes into a smaller unit overflows; it
    // must be refused like any other negative number.
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-5}, INT64_MIN}) {
        auto r = s.EveryMinutes(n, [] {});
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error().text, "interval must be greater than 0");
    }
    auto r = s.Every(-1ms, [] {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "interval must be greater than 0");
    // A refused call must not leave a job behind.
    EXPECT_EQ(s.Len(), 0u);
}

TEST(Scheduler, HugePeriodsAreCappedNotOverflowed) {
    auto clock = std::make_shared<ManualClock>();
    Scheduler s(sdk::utcLocation(), clock);
    Probe p;
    // This many minutes does not fit in 64 bits as seconds. The period is cut to maxPeriod instead
    // of wrapping to a small or negative one, which would make the job run again during the year
    // below.
    ASSERT_TRUE(s.EveryMinutes(INT64_MAX, p.task(), Scheduler::Mode::Singleton).has_value());
    s.StartAsync();
    ASSERT_TRUE(p.waitFinished(1));
    clock->advance(24h * 365);
    ASSERT_TRUE(clock->waitIdle(1));
    EXPECT_EQ(started(s), 1u);
    EXPECT_EQ(s.jobs()[0].period, Scheduler::maxPeriod);
}

TEST(Scheduler, DestructorStopsAndWaits) {
    auto clock = std::make_shared<ManualClock>();
    Probe p(true);
    // Declared outside the inner block, like the probe, so both are still alive while the
    // scheduler's destructor runs.
    std::thread opener;
    {
        Scheduler s(sdk::utcLocation(), clock);
        ASSERT_TRUE(s.EveryMinutes(1, p.task()).has_value());
        s.StartAsync();
        ASSERT_TRUE(p.waitEntered(1));
        // The destructor blocks this thread until the held run ends, so another thread has to open
        // the gate.
        opener = std::thread([&] { p.open(); });
    }
    // Checked before the join: the count is already 1 when the block is left, because the
    // destructor waited for the run.
    EXPECT_EQ(p.finished(), 1);
    opener.join();
}

TEST(Scheduler, SystemClockRunsAtOnceAndStopsPromptly) {
    Scheduler s(sdk::utcLocation());  // real time: the hour-long sleep is cut short by Stop
    Probe p;
    ASSERT_TRUE(s.EveryMinutes(60, p.task()).has_value());
    s.StartAsync();
    EXPECT_TRUE(p.waitFinished(1));
    // No duration is measured, but a Stop that sat out the sleep would keep the test here for an
    // hour.
    s.Stop();
    EXPECT_FALSE(s.IsRunning());
}

// Unknown names and names shaped like a path get the same error, with the name repeated as it was
// given.
TEST(Location, Table) {
    struct Case {
        const char* name;
        bool ok;
        const char* want;  // location name or error text
    };
    const Case cases[] = {
        {"", true, "UTC"},
        {"UTC", true, "UTC"},
        {"Asia/Shanghai", true, "Asia/Shanghai"},
        {"Nowhere/Atlantis", false, "unknown time zone Nowhere/Atlantis"},
        {"../etc/passwd", false, "unknown time zone ../etc/passwd"},
    };
    for (const auto& c : cases) {
        auto r = sdk::loadLocation(c.name);
        // Fatal, because the next line reads either the value or the error and needs the matching
        // one to be present.
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? r->name : r.error().text, c.want) << c.name;
    }
    // The process's own zone is always usable here (TZ unset or valid).
    EXPECT_TRUE(sdk::localLocation().has_value());
}

}  // namespace
