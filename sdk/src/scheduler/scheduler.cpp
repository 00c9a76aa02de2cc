#include "sdk/scheduler/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "health/liveness.hpp"

namespace sdk {

// ---------------------------------------------------------------------------------------------
// Locations

Location utcLocation() { return Location{"UTC"}; }

namespace {

bool zoneFileExists(std::string_view name) {
    std::error_code ec;
    if (!name.empty() && name.front() == '/') return std::filesystem::is_regular_file(name, ec);
    // A relative name must not climb out of the zone directories it is appended to.
    if (name.find("..") != std::string_view::npos) return false;
    for (const char* dir :
         {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/", "/usr/share/lib/zoneinfo/"})
        if (std::filesystem::is_regular_file(std::string(dir) + std::string(name), ec)) return true;
    return false;
}

// A POSIX TZ rule such as "CST-8" names its offset itself and needs no database.
bool isPosixRule(std::string_view tz) {
    std::size_t letters = 0;
    while (letters < tz.size() && std::isalpha(static_cast<unsigned char>(tz[letters]))) ++letters;
    // At least three letters, then a digit or sign: "CST-8" fits, while "UTC" ends too early and
    // "Europe/Paris" goes on with a slash.
    return letters >= 3 && letters < tz.size() &&
           (std::isdigit(static_cast<unsigned char>(tz[letters])) || tz[letters] == '+' ||
            tz[letters] == '-');
}

}  // namespace

// For "Local", TZ decides when it is set: ":Europe/Paris" loses its colon and is looked up, and an
// empty value means UTC. Without TZ, the result is Local if /etc/localtime exists and UTC
// otherwise.
Result<Location> loadLocation(std::string_view name) {
    if (name.empty() || name == "UTC") return utcLocation();
    if (name == "Local") {
        const char* tz = std::getenv("TZ");
        if (tz == nullptr) {
            std::error_code ec;
            if (std::filesystem::exists("/etc/localtime", ec)) return Location{"Local"};
            return utcLocation();
        }
        std::string_view t(tz);
        if (!t.empty() && t.front() == ':') t.remove_prefix(1);
        if (t.empty() || t == "UTC") return utcLocation();
        if (isPosixRule(t) || zoneFileExists(t)) return Location{std::string(t)};
        return fail("unknown time zone " + std::string(t));
    }
    if (zoneFileExists(name)) return Location{std::string(name)};
    return fail("unknown time zone " + std::string(name));
}

Result<Location> localLocation() { return loadLocation("Local"); }

// ---------------------------------------------------------------------------------------------
// Scheduler

struct Scheduler::Job {
    std::uint64_t id = 0;
    Clock::Duration period{};
    Mode mode = Mode::Overlapping;
    Task task;
    // Kept across Stop, so a job that fell due in between runs once soon after the next start.
    std::optional<Clock::TimePoint> next;  // none: never ran, due at once
    int active = 0;                        // runs in progress
    std::uint64_t started = 0;
    std::uint64_t skipped = 0;
};

Scheduler::Scheduler(Location location, std::shared_ptr<Clock> clock, std::size_t workers)
    : location_(std::move(location)),
      clock_(clock ? std::move(clock) : systemClock()),
      workerCount_(workers) {}

Scheduler::~Scheduler() { Stop(); }

Result<void> Scheduler::StartAsync() {
    std::lock_guard life(lifeMu_);
    {
        std::lock_guard lock(mu_);
        if (running_) return ok();
    }
    if (auto r = pool_.start(workerCount_); !r) return r;
    {
        std::lock_guard lock(mu_);
        running_ = true;
    }
    try {
        timer_ = std::jthread([this](std::stop_token stop) { timerLoop(stop); });
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mu_);
            running_ = false;
        }
        pool_.stop();  // nothing was queued: the timer queues the runs
        return fail(std::string("cannot create timer thread: ") + e.what());
    }
    // Behind the runs of jobs that never ran: the timer queues those as it starts. Queued
    // here, after it, they might come first; that order is not promised, and nothing needs it.
    std::vector<Task> posted;
    {
        std::lock_guard lock(mu_);
        posted.swap(posted_);
    }
    for (auto& t : posted) pool_.post(std::move(t));
    return ok();
}
bool Scheduler::IsRunning() const {
    std::lock_guard lock(mu_);
    return running_;
}

Result<std::uint64_t> Scheduler::Every(Clock::Duration period, Task task, Mode mode) {
    if (period <= Clock::Duration::zero()) return fail("interval must be greater than 0");
    auto job = std::make_shared<Job>();
    // The cap keeps the sum of a time point and the period within range.
    job->period = std::min(period, maxPeriod);
    job->mode = mode;
    job->task = std::move(task);
    std::lock_guard lock(mu_);
    job->id = nextId_++;
    jobs_.push_back(job);
    // Makes the timer look at the new job, which has no next time and so runs at once if the
    // scheduler is running.
    wake();
    return job->id;
}

Result<std::uint64_t> Scheduler::EveryMinutes(std::int64_t n, Task task, Mode mode) {
    if (n <= 0) return fail("interval must be greater than 0");
    constexpr auto maxMinutes = std::chrono::duration_cast<std::chrono::minutes>(maxPeriod).count();
    // Capped while still in minutes, since converting a huge count to clock ticks could overflow.
    return Every(std::chrono::minutes(std::min(n, maxMinutes)), std::move(task), mode);
}

void Scheduler::Post(Task task) {
    // Under the lock, like the timer's runs: a Stop either finds it queued (and drops it) or
    // comes first (and it waits in posted_).
    std::lock_guard lock(mu_);
    if (!running_) {
        posted_.push_back(std::move(task));
        return;
    }
    pool_.post([task = std::move(task)] {
        health::Busy busy("scheduler");
        task();
    });
}

void Scheduler::Stop() {
    std::lock_guard life(lifeMu_);
    if (timer_.joinable()) {
        timer_.request_stop();
        timer_.join();
    }
    {
        std::lock_guard lock(mu_);
        running_ = false;
    }
    // Without the lock: a run takes it when it ends, and a dropped run when it is destroyed.
    pool_.stop();
}

void Scheduler::Clear() {
    std::vector<Task> posted;
    {
        std::lock_guard lock(mu_);
        jobs_.clear();
        posted.swap(posted_);
        wake();
    }
}

std::size_t Scheduler::Len() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

std::vector<Scheduler::JobInfo> Scheduler::jobs() const {
    std::lock_guard lock(mu_);
    std::vector<JobInfo> out;
    out.reserve(jobs_.size());
    for (const auto& j : jobs_) out.push_back({j->id, j->period, j->mode, j->started, j->skipped});
    return out;
}

bool Scheduler::waitRunsFinished(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return runsCv_.wait_for(lock, limit, [&] { return active_ == 0; });
}

// Ends the timer's present sleep; called with mu_ held, because the timer replaces wake_ under it.
void Scheduler::wake() { wake_.request_stop(); }

namespace {

// Counts a run as queued or in progress from its launch until it has ended or, dropped by
// Stop, is destroyed unrun: exactly once either way.
class RunTicket {
public:
    explicit RunTicket(std::function<void()> done) : done_(std::move(done)) {}
    RunTicket(const RunTicket&) = delete;
    RunTicket& operator=(const RunTicket&) = delete;
    ~RunTicket() { done_(); }

private:
    std::function<void()> done_;
};

}  // namespace

void Scheduler::launch(const std::shared_ptr<Job>& job) {
    if (job->mode == Mode::Singleton && job->active > 0) {
        ++job->skipped;
        return;
    }
    ++job->active;
    ++active_;
    ++job->started;
    clock_->runQueued();
    auto ticket = std::make_shared<RunTicket>([this, job] {
        {
            std::lock_guard lock(mu_);
            --job->active;
            --active_;
            runsCv_.notify_all();
        }
        clock_->runEnded();
    });
    pool_.post([job, ticket = std::move(ticket)]() mutable {
        try {
            health::Busy busy("scheduler");
            job->task();
        } catch (...) {
            // A failing run must not take the process down; the next period runs as usual.
        }
        ticket.reset();  // ends the run (the pool's copy of the task is its only owner)
    });
}

void Scheduler::timerLoop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        const auto now = clock_->now();
        auto deadline = Clock::TimePoint::max();
        for (const auto& job : jobs_) {
            if (!job->next || *job->next <= now) {
                launch(job);
                // The next run one period after this one came due, skipping missed periods.
                auto next = job->next.value_or(now) + job->period;
                if (next <= now) next += (now - next) / job->period * job->period + job->period;
                job->next = next;
            }
            deadline = std::min(deadline, *job->next);
        }
        wake_ = std::stop_source();
        auto cut = wake_;
        lock.unlock();
        {
            std::stop_callback onStop(stop, [cut]() mutable { cut.request_stop(); });
            clock_->sleepUntil(deadline, cut.get_token());
        }
        lock.lock();
    }
}

}  // namespace sdk
