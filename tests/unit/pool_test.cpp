// The worker pool and the scheduler on it: no more tasks at once than workers whatever is
// posted; stop drops what waits and joins what runs; a throwing task leaves its worker working;
// a worker the system refuses is an error, not an abort; a singleton job's run waiting for a
// worker counts as in progress; ManualClock::waitIdle waits for queued and running runs.
#include "sdk/scheduler/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "sdk/scheduler/scheduler.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
using sdk::WorkerPool;

namespace {

constexpr auto kPoolLimit = 10s;  // safety net for waits, never a timing assertion

// Tasks that hold at a gate until the test opens it, counting who is inside and on which thread.
class PoolGate {
public:
    explicit PoolGate(bool open = false) : open_(open) {}

    std::function<void()> task() {
        return [this] {
            std::unique_lock lock(mu_);
            ++entered_;
            maxInside_ = std::max(maxInside_, ++inside_);
            threads_.insert(std::this_thread::get_id());
            cv_.notify_all();
            cv_.wait(lock, [&] { return open_; });
            --inside_;
            ++finished_;
            cv_.notify_all();
        };
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool waitEntered(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kPoolLimit, [&] { return entered_ >= n; });
    }
    bool waitFinished(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kPoolLimit, [&] { return finished_ >= n; });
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
    std::size_t threads() const {
        std::lock_guard lock(mu_);
        return threads_.size();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool open_;
    int entered_ = 0, inside_ = 0, maxInside_ = 0, finished_ = 0;
    std::set<std::thread::id> threads_;
};

TEST(WorkerPool, RunsNoMoreTasksAtOnceThanItHasWorkers) {
    struct Case {
        std::size_t workers;
        int tasks;
    };
    for (const auto& c : {Case{1, 5}, Case{3, 40}, Case{8, 200}}) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers");
        WorkerPool pool;
        ASSERT_TRUE(pool.start(c.workers).has_value());
        EXPECT_EQ(pool.size(), c.workers);
        PoolGate gate;
        for (int i = 0; i < c.tasks; ++i) pool.post(gate.task());
        ASSERT_TRUE(gate.waitEntered(static_cast<int>(c.workers)));
        // Every worker is held at the gate: the rest can only wait.
        EXPECT_EQ(pool.working(), c.workers);
        EXPECT_EQ(pool.queued(), c.tasks - c.workers);
        EXPECT_EQ(gate.entered(), static_cast<int>(c.workers));
        gate.open();
        ASSERT_TRUE(gate.waitFinished(c.tasks));
        ASSERT_TRUE(pool.waitIdle(kPoolLimit));
        EXPECT_EQ(gate.maxInside(), static_cast<int>(c.workers));
        EXPECT_LE(gate.threads(), c.workers);
    }
}

TEST(WorkerPool, StopDropsQueuedTasksAndWaitsForRunningOnes) {
    WorkerPool pool;
    ASSERT_TRUE(pool.start(2).has_value());
    PoolGate gate;
    pool.post(gate.task());
    pool.post(gate.task());
    ASSERT_TRUE(gate.waitEntered(2));
    auto captured = std::make_shared<int>(0);
    std::atomic<int> droppedRan{0};
    for (int i = 0; i < 5; ++i) pool.post([captured, &droppedRan] { ++droppedRan; });
    captured.reset();  // the queued tasks hold the only copies now

    std::atomic<int> finishedWhenStopped{-1};
    std::size_t dropped = 0;
    std::thread stopper([&] {
        dropped = pool.stop();
        finishedWhenStopped = gate.finished();
    });
    // Stop has begun once the queue is empty; the running tasks still hold their workers.
    ASSERT_TRUE(gbtest::waitUntil([&] { return pool.queued() == 0; }));
    gate.open();
    stopper.join();
    EXPECT_EQ(finishedWhenStopped.load(), 2) << "stop returned before the running tasks ended";
    EXPECT_EQ(dropped, 5u);
    EXPECT_EQ(droppedRan.load(), 0);
    EXPECT_FALSE(pool.running());
    EXPECT_EQ(pool.size(), 0u);

    // Stopped pools queue; a new start runs what was posted meanwhile.
    std::atomic<bool> ran{false};
    pool.post([&] { ran = true; });
    EXPECT_EQ(pool.queued(), 1u);
    ASSERT_TRUE(pool.start(1).has_value());
    ASSERT_TRUE(pool.waitIdle(kPoolLimit));
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(pool.stop(), 0u);
    EXPECT_EQ(pool.stop(), 0u);  // a second stop is harmless
}

TEST(WorkerPool, AThrowingTaskLeavesItsWorkerWorking) {
    WorkerPool pool;
    ASSERT_TRUE(pool.start(1).has_value());
    std::atomic<int> after{0};
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([] { throw 42; });  // not even a std::exception
    pool.post([&] { ++after; });
    pool.post([] { throw std::bad_alloc(); });
    pool.post([&] { ++after; });
    ASSERT_TRUE(pool.waitIdle(kPoolLimit));
    EXPECT_EQ(after.load(), 2);
    EXPECT_EQ(pool.size(), 1u);
}

// The system refusing a thread (a tasks limit reached) is an error; the pool stays stopped
// with its queue whole, and may be started once threads can be had.
TEST(WorkerPool, AWorkerThatCannotBeCreatedIsAnError) {
    std::atomic<int> made{0};
    std::atomic<bool> refuse{true};
    WorkerPool pool([&](std::function<void()> body) {
        if (refuse && made.load() >= 2)
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        ++made;
        return std::thread(std::move(body));
    });
    std::atomic<bool> ran{false};
    pool.post([&] { ran = true; });
    auto r = pool.start(4);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("cannot create worker thread 3 of 4: "))
        << r.error().text;
    EXPECT_FALSE(pool.running());
    EXPECT_EQ(pool.queued(), 1u);
    EXPECT_FALSE(ran.load());

    refuse = false;
    ASSERT_TRUE(pool.start(4).has_value());
    ASSERT_TRUE(pool.waitIdle(kPoolLimit));
    EXPECT_TRUE(ran.load());
}

// A singleton job whose run waits behind others for a worker: a period that comes due
// meanwhile is skipped, not queued a second time to run right after the first.
TEST(WorkerPool, ASingletonRunWaitingForAWorkerCountsAsInProgress) {
    auto clock = std::make_shared<sdk::ManualClock>();
    sdk::Scheduler s(sdk::utcLocation(), clock, 1);
    PoolGate busy, waiting(/*open=*/true);
    ASSERT_TRUE(s.EveryMinutes(1, busy.task(), sdk::Scheduler::Mode::Singleton).has_value());
    ASSERT_TRUE(s.EveryMinutes(1, waiting.task(), sdk::Scheduler::Mode::Singleton).has_value());
    ASSERT_TRUE(s.StartAsync().has_value());
    EXPECT_EQ(s.workers(), 1u);
    ASSERT_TRUE(busy.waitEntered(1));
    for (int i = 0; i < 3; ++i) {
        clock->advance(1min);
        ASSERT_TRUE(clock->waitSleeping(1));
    }
    auto jobs = s.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1].started, 1u);
    EXPECT_EQ(jobs[1].skipped, 3u);
    EXPECT_EQ(waiting.entered(), 0);
    busy.open();
    ASSERT_TRUE(s.waitRunsFinished(kPoolLimit));
    EXPECT_EQ(waiting.finished(), 1);
    EXPECT_EQ(busy.maxInside(), 1);
}

// waitIdle returns once the runs a jump of the clock made due have ended, not when they are
// merely queued; posted tasks are the scheduler's too and Stop drops them unrun.
TEST(WorkerPool, ManualClockIdleMeansTheDueRunsHaveEnded) {
    auto clock = std::make_shared<sdk::ManualClock>();
    sdk::Scheduler s(sdk::utcLocation(), clock, 2);
    std::atomic<int> ended{0};
    ASSERT_TRUE(s.EveryMinutes(
                     5,
                     [&] {
                         std::this_thread::sleep_for(20ms);  // a run that takes a while
                         ++ended;
                     },
                     sdk::Scheduler::Mode::Singleton)
                    .has_value());
    ASSERT_TRUE(s.StartAsync().has_value());
    ASSERT_TRUE(clock->waitIdle(1));
    EXPECT_EQ(ended.load(), 1);
    clock->advance(5min);
    ASSERT_TRUE(clock->waitIdle(1));
    EXPECT_EQ(ended.load(), 2);

    PoolGate gate;
    for (int i = 0; i < 4; ++i) s.Post(gate.task());
    ASSERT_TRUE(gate.waitEntered(2));
    std::thread opener([&] {
        // Opened once Stop has dropped the two queued tasks (the pool's size drops with them).
        (void)gbtest::waitUntil([&] { return s.workers() == 0; });
        gate.open();
    });
    s.Stop();
    opener.join();
    EXPECT_EQ(gate.finished(), 2);
    EXPECT_EQ(gate.entered(), 2);
    EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
