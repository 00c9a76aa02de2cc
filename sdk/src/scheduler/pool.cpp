#include "sdk/scheduler/pool.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace sdk {

std::size_t WorkerPool::defaultSize() {
    const std::size_t hw = std::thread::hardware_concurrency();  // 0 when unknown
    return std::clamp<std::size_t>(2 * hw, 4, 32);
}

WorkerPool::WorkerPool(Spawn spawn) : spawn_(std::move(spawn)) {}

WorkerPool::~WorkerPool() { stop(); }

Result<void> WorkerPool::start(std::size_t threads) {
    std::lock_guard life(lifeMu_);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mu_);
        if (size_ > 0) return ok();
        generation = ++generation_;
    }
    if (threads == 0) threads = defaultSize();
    threads = std::min(threads, maxSize);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        std::string why;
        try {
            auto body = [this, generation] { work(generation); };
            threads_.push_back(spawn_ ? spawn_(body) : std::thread(body));
            continue;
        } catch (const std::system_error& e) {
            why = e.what();
        } catch (const std::exception& e) {
            why = e.what();
        }
        // The workers made so far end at once: a pool is all there or not there.
        {
            std::lock_guard lock(mu_);
            ++generation_;
            cv_.notify_all();
        }
        for (auto& t : threads_) t.join();
        threads_.clear();
        return fail("cannot create worker thread " + std::to_string(i + 1) + " of " +
                    std::to_string(threads) + ": " + why);
    }
    std::lock_guard lock(mu_);
    size_ = threads;
    cv_.notify_all();
    return ok();
}

void WorkerPool::post(Task task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    cv_.notify_one();
}

std::size_t WorkerPool::stop() {
    std::lock_guard life(lifeMu_);
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mu_);
        ++generation_;  // every worker of this run ends after its current task
        size_ = 0;
        dropped.swap(queue_);
        cv_.notify_all();
        idleCv_.notify_all();
    }
    const std::size_t n = dropped.size();
    dropped.clear();  // outside the lock: a task's captures may do anything when destroyed
    for (auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // a task stopping its own pool: its worker ends when it returns
        else
            t.join();
    }
    threads_.clear();
    return n;
}

bool WorkerPool::waitIdle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return idleCv_.wait_for(lock, limit, [&] { return queue_.empty() && working_ == 0; });
}

bool WorkerPool::running() const {
    std::lock_guard lock(mu_);
    return size_ > 0;
}

std::size_t WorkerPool::size() const {
    std::lock_guard lock(mu_);
    return size_;
}

std::size_t WorkerPool::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

std::size_t WorkerPool::working() const {
    std::lock_guard lock(mu_);
    return working_;
}

void WorkerPool::work(std::uint64_t generation) {
    std::unique_lock lock(mu_);
    for (;;) {
        // Nothing runs before every worker is made: a start that fails leaves the queue whole.
        cv_.wait(lock, [&] { return generation_ != generation || (size_ > 0 && !queue_.empty()); });
        if (generation_ != generation) return;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        ++working_;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A failing task must not end its worker; the task's owner reports what it needs.
        }
        task = nullptr;  // its captures go before the pool counts it done
        lock.lock();
        --working_;
        idleCv_.notify_all();
    }
}

}  // namespace sdk
