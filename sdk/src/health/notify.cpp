// sd_notify and the watchdog thread.
#include "health/notify.hpp"

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "health/liveness.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk::health {
namespace {

// Tells systemd through sd_notify that the process is ready, alive or stopping; the notifications
// are skipped when no socket is set. startNotifier runs pingLoop on a thread that pings while
// stuck() reports nothing. notifyStopping and stopNotifier both move that thread out of pinger
// under mu and join it after releasing mu, so just one of them ends it.
std::mutex mu;  // guards the two below
std::unique_ptr<std::jthread> pinger;
bool stoppingSent = false;

void pingLoop(std::stop_token stop, Logger& log, std::chrono::microseconds interval) {
    std::mutex waitMu;
    std::condition_variable_any cv;
    bool silent = false;
    // Half the interval leaves room for a late ping: with 30 s asked for, one is due every 15 s.
    const auto tick = interval / 2;
    while (!stop.stop_requested()) {
        if (auto why = stuck()) {
            if (!silent) log.Error("watchdog: pings stop, " + *why);
            silent = true;
        } else {
            if (silent) log.Info("watchdog: pings resume");
            silent = false;
            sd_notify(0, "WATCHDOG=1");
        }
        std::unique_lock lk(waitMu);
        // The predicate is never true and nothing notifies cv, so this lasts a full tick unless a
        // stop request cuts it short, which keeps the joins below quick.
        cv.wait_for(lk, stop, tick, [] { return false; });
    }
}

}  // namespace

bool underSystemd() {
    const char* s = std::getenv("NOTIFY_SOCKET");
    return s && *s;
}

std::optional<std::chrono::microseconds> watchdogInterval() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
}

bool startNotifier(Logger& log) {
    if (!underSystemd()) return false;
    auto interval = watchdogInterval();
    if (!interval) return true;
    std::lock_guard lock(mu);
    if (pinger) return true;
    // Comes before the thread starts, so the first stuck() already finds the bookkeeping on.
    enableLiveness(true);
    stoppingSent = false;
    pinger = std::make_unique<std::jthread>(
        [&log, iv = *interval](std::stop_token st) { pingLoop(std::move(st), log, iv); });
    return true;
}

void notifyReady(std::string_view status) {
    if (!underSystemd()) return;
    if (status.empty()) {
        sd_notify(0, "READY=1");
        return;
    }
    std::string text = "READY=1\nSTATUS=" + std::string(status);
    sd_notify(0, text.c_str());
}

void notifyStopping() {
    if (!underSystemd()) return;
    std::unique_ptr<std::jthread> t;
    {
        std::lock_guard lock(mu);
        if (stoppingSent) return;
        stoppingSent = true;
        t = std::move(pinger);
    }
    // No ping may follow STOPPING=1: the thread ends before it is sent.
    if (t) {
        t->request_stop();
        t->join();
    }
    sd_notify(0, "STOPPING=1");
}

void stopNotifier() {
    std::unique_ptr<std::jthread> t;
    {
        std::lock_guard lock(mu);
        t = std::move(pinger);
        // Lets a later notifyStopping send its message again.
        stoppingSent = false;
    }
    if (t) {
        t->request_stop();
        t->join();
    }
    enableLiveness(false);
}

}  // namespace sdk::health
