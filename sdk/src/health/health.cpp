// The process's health lifecycle: the metrics listener and the systemd notifications.
#include <CivetServer.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "health/internal.hpp"
#include "health/notify.hpp"
#include "health/routes_internal.hpp"
#include "sdk/config/config.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk::health {
namespace {

// The listener's workers and how long one waits for a request's headers. Each open connection
// holds a worker until its headers are in: with civetweb's two workers and 30 s, two clients that
// sent nothing kept every scrape waiting half a minute. Four workers leave room beside a couple
// of idle or slow clients, and 2 s (the headers in all, not each read) frees a worker from any
// client that does not send a request promptly; a scraper's headers come in one packet.
constexpr const char* kWorkers = "4";
constexpr const char* kRequestTimeoutMs = "2000";

// The routes beside /metrics (routes.hpp) are asked first; the callbacks outlive every
// listener.
const CivetCallbacks& listenerCallbacks() {
    static const CivetCallbacks callbacks = [] {
        CivetCallbacks c;
        c.begin_request = serveRoute;
        return c;
    }();
    return callbacks;
}

std::mutex exposerMu;
std::unique_ptr<prometheus::Exposer> exposer;  // guarded by exposerMu

// host:port with a port of digits; the host may be a bracketed IPv6 address.
bool looksLikeHostPort(const std::string& a) {
    // The last colon splits host from port, so the colons inside a bracketed IPv6 host do no harm:
    // in "[::1]:9090" it is at index 5 of 10 characters, which leaves 4 port digits.
    auto colon = a.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == a.size()) return false;
    for (std::size_t i = colon + 1; i < a.size(); ++i)
        if (a[i] < '0' || a[i] > '9') return false;
    // Five digits are enough for the highest port, 65535.
    return a.size() - colon - 1 <= 5;
}

}  // namespace

std::optional<std::string> listenMetrics(const std::string& address, std::string* why) {
    auto fail = [&](std::string text) -> std::optional<std::string> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    if (!looksLikeHostPort(address)) return fail("expected host:port, got \"" + address + "\"");
    auto registry = enableMetrics();
    std::lock_guard lock(exposerMu);
    exposer.reset();
    try {
        auto e = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", address, "num_threads", kWorkers,
                                     "request_timeout_ms", kRequestTimeoutMs},
            &listenerCallbacks());
        e->RegisterCollectable(registry);
        auto ports = e->GetListeningPorts();
        exposer = std::move(e);
        std::string host = address.substr(0, address.rfind(':'));
        return host + ":" + (ports.empty() ? std::string("?") : std::to_string(ports.front()));
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
}

void closeMetrics() {
    std::lock_guard lock(exposerMu);
    exposer.reset();
}

namespace {

bool stoodBy = false;  // standingBy ran: the listener is open and READY was sent

void openListener() {
    std::string address = config::getString("metrics.listen");
    if (address.empty()) return;
    std::string why;
    if (auto at = listenMetrics(address, &why))
        processLogger().Info("metrics: http://" + *at + "/metrics");
    else
        processLogger().Error("metrics: cannot listen on " + address + ": " + why);
}

}  // namespace

void standingBy(Logger& log) {
    stoodBy = true;
    recordElectionRole(false);
    openListener();
    notifyReady("standby");
    startNotifier(log);
}

void started(Logger& log) {
    if (stoodBy) {
        // The listener and the watchdog pings carry on from the standby.
        recordElectionRole(true);
        notifyReady("leader");
        return;
    }
    openListener();
    notifyReady();
    startNotifier(log);
}

void stopping() { notifyStopping(); }

}  // namespace sdk::health
