#pragma once
// A fixed set of worker threads that run posted tasks in the order posted. The thread count is
// chosen once, at start, and does not depend on how much work is posted: many short jobs cost
// queue entries, not threads.
//
//   sdk::WorkerPool pool;
//   if (auto r = pool.start(sdk::WorkerPool::defaultSize()); !r) log(r.error().text);
//   pool.post([] { work(); });
//   pool.stop();   // drops what still waits, waits for what runs, joins the threads
//
// A task that throws is caught; the worker goes on with the next task. Every operation may be
// called from any thread, except that a task must not stop (or destroy) its own pool: the
// worker would wait for itself. stop() from a task ends the other workers and leaves the
// calling one to end when its task returns.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/base/error.hpp"

namespace sdk {

class WorkerPool {
public:
    using Task = std::function<void()>;

    /// Upper bound of any pool's size; larger requests are cut to it.
    static constexpr std::size_t maxSize = 256;

    /// Twice the machine's hardware threads (the checks mostly wait on the network), at least
    /// 4 and at most 32.
    static std::size_t defaultSize();

    /// Makes one worker thread; the default is std::thread. Tests put one in that fails.
    using Spawn = std::function<std::thread(std::function<void()>)>;

    explicit WorkerPool(Spawn spawn = {});
    /// Stops the pool (as stop() does).
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Starts `threads` workers (0 means defaultSize(), more than maxSize means maxSize) unless
    /// the pool runs. A worker the system refuses to create is an error ("cannot create worker
    /// thread N of M: REASON"): the workers already made are stopped and joined and the pool
    /// stays stopped; tasks posted before stay queued for the next start.
    Result<void> start(std::size_t threads = 0);

    /// Queues `task`; it runs once a worker is free (after start, if the pool is not running).
    void post(Task task);

    /// Drops every queued task (destroying it unrun), waits for the running ones and joins the
    /// workers. Returns the number of tasks dropped. The pool may be started again.
    std::size_t stop();

    /// Waits (real time, at most `limit`) until no task is queued or running.
    bool waitIdle(std::chrono::milliseconds limit) const;

    bool running() const;
    std::size_t size() const;     // workers while running, else 0
    std::size_t queued() const;   // tasks waiting for a worker
    std::size_t working() const;  // tasks running now

private:
    void work(std::uint64_t generation);

    const Spawn spawn_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;      // work arrived, or stopping
    mutable std::condition_variable idleCv_;  // a task ended or was dropped
    bool stopping_ = false;
    std::deque<Task> queue_;
    std::size_t working_ = 0;
    std::size_t size_ = 0;              // workers of the current run, 0 until all are made
    std::uint64_t generation_ = 0;      // a run's workers end once it changes
    std::vector<std::thread> threads_;  // guarded by lifeMu_
    std::mutex lifeMu_;                 // serialises start and stop
};

}  // namespace sdk
