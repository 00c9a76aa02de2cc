// Leader election on etcd through its v3 JSON gateway (keys and values in base64, 64-bit numbers
// as JSON strings).
#include "sdk/driver/standby.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>

#include "driver/app.hpp"
#include "health/internal.hpp"
#include "sdk/api/http.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/text.hpp"
#include "sdk/config/config.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk::standby {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Collects six bits per digit and emits a byte whenever eight are there. "aGk=" gives digits 26, 6
// and 36, which are 18 bits: the bytes "hi" and two left over, which are dropped. Old bits shift
// out of the top of v harmlessly, as it is unsigned.
std::string unbase64(std::string_view in) {
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        int d = digit(c);
        if (d < 0) break;  // '=' ends it
        v = (v << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return out;
}

// The result includes the surrounding quotes, so callers join it straight into a JSON body.
std::string quoted(std::string_view s) {
    std::string out;
    json::appendString(out, s);
    return out;
}

// A member that etcd writes as a string of digits (64-bit numbers) or leaves out when zero.
std::int64_t number(const Value& v, std::string_view key) {
    const Value* m = v.find(key);
    if (!m) return 0;
    if (m->isString()) {
        try {
            // Text with no leading digits or beyond the int64 range throws, and is read as zero
            // like an absent member.
            return std::stoll(m->asString());
        } catch (...) {
            return 0;
        }
    }
    if (m->isNumber()) return static_cast<std::int64_t>(m->toDouble());
    return 0;
}

// An absent member and one of another type both read as empty, so callers test only for emptiness.
std::string text(const Value& v, std::string_view key) {
    const Value* m = v.find(key);
    return m && m->isString() ? m->asString() : std::string();
}

// The buffer starts zeroed and its last byte is never offered, so the name stays terminated even
// if it is cut.
std::string defaultHolder() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    return fmt("%s pid %d", std::string(host), static_cast<int>(::getpid()));
}

}  // namespace

// Has three outcomes: settings, an error for a bad URL or too short a lease, or a success holding
// nothing when no endpoint is given.
Result<std::optional<Settings>> makeSettings(std::string_view endpoints, std::string key,
                                             std::int64_t leaseSeconds, std::string_view project,
                                             std::string_view driverId) {
    Settings s;
    std::string word;
    // Ends the current word. Empty words are ignored, so ", " between two URLs is one separation.
    // Trailing slashes go because the request paths begin with one.
    auto flush = [&]() -> Result<void> {
        if (word.empty()) return {};
        while (!word.empty() && word.back() == '/') word.pop_back();
        if (!word.starts_with("http://") && !word.starts_with("https://"))
            return fail("etcd.endpoints: \"" + word + "\" is not an http:// or https:// URL");
        s.endpoints.push_back(std::move(word));
        // A moved-from string has no specified content, so it is cleared before the next word is
        // gathered.
        word.clear();
        return {};
    };
    for (char c : endpoints) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
            if (auto r = flush(); !r) return std::unexpected(r.error());
        } else {
            word += c;
        }
    }
    // The last word has no separator after it and needs its own flush.
    if (auto r = flush(); !r) return std::unexpected(r.error());
    // Comes before the lease check, so a bad lease setting is no error while no endpoint is
    // configured.
    if (s.endpoints.empty()) return std::nullopt;
    if (leaseSeconds < kMinLease.count())
        return fail(fmt("etcd.leaseSeconds: %d is below the least lease of %d s",
                        static_cast<long long>(leaseSeconds),
                        static_cast<long long>(kMinLease.count())));
    s.lease = std::chrono::seconds(leaseSeconds);
    // The default key is made of project and driver id, so processes that share both compete for
    // the same leadership.
    s.key = key.empty()
                ? fmt("/gb28181-driver/%s/%s/leader", std::string(project), std::string(driverId))
                : std::move(key);
    s.holder = defaultHolder();
    return s;
}

Result<std::optional<Settings>> settingsFromConfig() {
    std::string project = config::getString("project");
    return makeSettings(config::getString("etcd.endpoints"), config::getString("etcd.electionKey"),
                        config::getInt("etcd.leaseSeconds"), project.empty() ? "default" : project,
                        config::getString("driver.id"));
}

// How long a confirmation may be relied on. The margin is a fifth of the lease in whole seconds,
// but at least 1 s: a 15 s lease gives 12 s, a 4 s lease gives 3 s. The holder thus gives up
// before etcd frees the key.
std::chrono::milliseconds confirmWindow(std::chrono::seconds lease) {
    auto margin = std::max<std::chrono::milliseconds>(1s, lease / 5);
    return lease - margin;
}

// Whole-second division: a 15 s lease renews every 3 s, which leaves room for several tries within
// its 12 s window.
std::chrono::milliseconds renewPeriod(std::chrono::seconds lease) { return lease / 4; }

// The gateway's requests, tried on each endpoint in turn from the one that answered last.
struct Elector::Etcd {
    std::vector<std::string> endpoints;
    // Kept between calls and not locked, so calls must not overlap: campaign() ends before the
    // renewer starts, and resign() joins the renewer before its own request.
    std::size_t current = 0;

    // The timeout covers all endpoints together, not each one. Every endpoint is tried at most
    // once per call.
    Result<Value> call(std::string_view path, const std::string& body,
                       std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        std::string why;
        for (std::size_t tried = 0; tried < endpoints.size(); ++tried) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            // Too little time for a useful request: the call ends with the last failure seen, if
            // there was one.
            if (left < 50ms) break;
            api::HttpRequest req;
            req.method = "POST";
            req.url = endpoints[current] + std::string(path);
            req.headers = {{"Content-Type", "application/json"}};
            req.hasBody = true;
            req.body = body;
            req.timeout = left;
            req.bodyLimit = std::size_t(1) << 20;
            auto resp = api::httpDo(req);
            if (!resp) {
                why = endpoints[current] + ": " + resp.error().text;
                current = (current + 1) % endpoints.size();
                continue;
            }
            auto v = json::parse(resp->body);
            if (resp->status >= 500 || !v) {
                // A member without a quorum answers 503; another member may have one.
                why = fmt("%s: status %d, %s", endpoints[current], resp->status,
                          api::cutReplyText(resp->body));
                current = (current + 1) % endpoints.size();
                continue;
            }
            // The member did answer, so a refusal such as 400 is final: no other endpoint is asked
            // and this one stays current.
            if (resp->status != 200) {
                std::string msg = text(*v, "message");
                return fail(fmt("%s%s: status %d, %s", endpoints[current], std::string(path),
                                resp->status, api::cutReplyText(msg.empty() ? resp->body : msg)));
            }
            return std::move(*v);
        }
        return fail(why.empty() ? std::string("no time left for a request") : why);
    }
};

Elector::Elector(Settings settings, std::function<void(const std::string&)> note)
    : settings_(std::move(settings)), note_(std::move(note)), etcd_(std::make_unique<Etcd>()) {
    etcd_->endpoints = settings_.endpoints;
}

// Stops the renewer but does not revoke the lease. Without an earlier resign() the key stays until
// the lease runs out.
Elector::~Elector() {
    renewer_.request_stop();
    if (renewer_.joinable()) renewer_.join();
}

// One try: true once the key is ours; false while another holds it.
Result<bool> Elector::tryOnce() {
    const std::string key = base64(settings_.key);
    // Each request gets at most half the lease, 7.5 s of 15 s, however many endpoints there are.
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.lease) / 2;
    // Looking first spares a standby from granting and revoking a lease at every poll. It decides
    // nothing: the transaction below does.
    auto held = etcd_->call("/v3/kv/range", "{\"key\":" + quoted(key) + "}", bound);
    if (!held) return std::unexpected(held.error());
    if (number(*held, "count") > 0) {
        std::string holder;
        if (const Value* kvs = held->find("kvs"); kvs && kvs->isArray() && !kvs->asArray().empty())
            holder = unbase64(text(kvs->asArray().front(), "value"));
        note_("standby: " + settings_.key + " is held by " + (holder.empty() ? "?" : holder));
        return false;
    }
    // The lease's time cannot start before the grant is sent.
    const auto sent = Clock::now();
    auto granted =
        etcd_->call("/v3/lease/grant", fmt("{\"TTL\":%d}", settings_.lease.count()), bound);
    if (!granted) return std::unexpected(granted.error());
    std::string id = text(*granted, "ID");
    if (id.empty()) return fail("etcd granted no lease: " + text(*granted, "error"));
    // A create revision of 0 means that the key does not exist, so of several processes that saw
    // it free only one can put it. Tying the key to the lease makes etcd delete it when the lease
    // ends.
    std::string txn =
        "{\"compare\":[{\"target\":\"CREATE\",\"key\":" + quoted(key) +
        ",\"createRevision\":\"0\"}],\"success\":[{\"requestPut\":{\"key\":" + quoted(key) +
        ",\"value\":" + quoted(base64(settings_.holder)) + ",\"lease\":" + quoted(id) + "}}]}";
    auto put = etcd_->call("/v3/kv/txn", txn, bound);
    const Value* won = put ? put->find("succeeded") : nullptr;
    // A failed call, an absent member and false all count as not won.
    if (won && won->isBool() && won->asBool()) {
        leaseId_ = id;
        // Counts from before the grant was sent, not from the answer, so a slow reply can only
        // make our window end earlier.
        confirmedAt_ = sent;
        return true;
    }
    // Lost the race, or the answer: the lease goes (and with it the key, had the put been done).
    (void)etcd_->call("/v3/lease/revoke", "{\"ID\":" + quoted(id) + "}", bound);
    // A failed call is reported as an error, a lost race as a plain false; campaign() tries again
    // after either.
    if (!put) return std::unexpected(put.error());
    return false;
}

// Tries until the key is won or wait() returns false. An error is noted only when its text differs
// from the previous try's, and a try without error resets that, so a long outage does not flood
// the log.
bool Elector::campaign(const std::function<bool(std::chrono::milliseconds)>& wait) {
    std::string lastError;
    for (;;) {
        auto r = tryOnce();
        if (r && *r) return true;
        if (!r && r.error().text != lastError) note_("standby: etcd: " + r.error().text);
        lastError = r ? std::string() : r.error().text;
        if (!wait(kPoll)) return false;
    }
}

// Needs a won campaign, since the thread starts from the leaseId_ and confirmedAt_ that tryOnce()
// set.
void Elector::keepLeading(std::function<void(const std::string& why)> lost) {
    renewer_ = std::jthread(
        [this, lost = std::move(lost)](std::stop_token st) { renewLoop(std::move(st), lost); });
}

// Renews until stopped or until leadership can no longer be relied on, then calls lost once and
// ends. With a 15 s lease confirmed at second 100, the first renewal is due at 103 and the
// deadline is 112; each success moves both.
void Elector::renewLoop(std::stop_token stop, std::function<void(const std::string&)> lost) {
    const auto window = confirmWindow(settings_.lease);
    const auto period = renewPeriod(settings_.lease);
    // Guards no data: the condition variable needs a lock for its wait, which serves as a sleep
    // that a stop request can interrupt.
    std::mutex mu;
    std::condition_variable_any cv;
    auto deadline = confirmedAt_ + window;
    auto next = confirmedAt_ + period;
    std::string lastError;
    const std::string body = "{\"ID\":" + quoted(leaseId_) + "}";
    while (!stop.stop_requested()) {
        {
            std::unique_lock lk(mu);
            // The predicate is never true, so only time or a stop ends the wait. Taking the
            // earlier of the two times notices the deadline even when the next try falls after it.
            cv.wait_until(lk, stop, std::min(next, deadline), [] { return false; });
        }
        if (stop.stop_requested()) return;
        // Taken before the request is sent and used as the confirmation time on success, for the
        // same reason as in tryOnce().
        auto now = Clock::now();
        if (now >= deadline) {
            lost(fmt("lease not confirmed for %dms: %s", static_cast<long long>(window.count()),
                     lastError.empty() ? std::string("no answer") : lastError));
            return;
        }
        // The request never outlives the window: past it the process must already have stopped.
        auto r = etcd_->call("/v3/lease/keepalive", body,
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        if (!r) {
            lastError = r.error().text;
            // Retries sooner than the normal period, after 500 ms at most. The deadline does not
            // move, so repeated failures still end at it.
            next = Clock::now() + std::min<std::chrono::milliseconds>(period, 500ms);
            continue;
        }
        // The gateway streams keep-alive answers: a member that cannot serve one answers 200
        // with an error instead of a result; that is a failed renewal, not a lost lease.
        const Value* result = r->find("result");
        if (!result) {
            const Value* e = r->find("error");
            lastError =
                "etcd: " + (e && e->isObject() ? text(*e, "message") : std::string("no result"));
            next = Clock::now() + std::min<std::chrono::milliseconds>(period, 500ms);
            continue;
        }
        // An absent or zero TTL is etcd's definite answer that the lease is gone, so there is no
        // waiting for the deadline.
        if (number(*result, "TTL") <= 0) {
            lost("etcd: the lease has expired");
            return;
        }
        lastError.clear();
        confirmedAt_ = now;
        deadline = now + window;
        next = now + period;
    }
}

// The renewer is joined before the revocation; otherwise it could find the lease gone and report a
// lost leadership during an orderly stop.
void Elector::resign() {
    renewer_.request_stop();
    if (renewer_.joinable()) renewer_.join();
    if (leaseId_.empty()) return;
    (void)etcd_->call("/v3/lease/revoke", "{\"ID\":" + quoted(leaseId_) + "}", 2s);
    // Cleared whatever the answer was, so a second call sends nothing. If the revocation failed,
    // the key goes when the lease runs out.
    leaseId_.clear();
}

namespace {

// The process's elector: made by awaitLeadership, never destroyed (the process ends by
// exitProcess).
Elector* processElector = nullptr;

}  // namespace

// Returns only as leader, with the renewer running. A stop signal while standing by ends the
// process instead.
void awaitLeadership(const Settings& settings) {
    // Must come before the campaign: sigtimedwait() can collect only signals that are blocked, as
    // others would take their usual action.
    blockStopSignals();
    api::httpInit();
    std::string lastNote;
    // The callback refers to the local lastNote, so it may run only until this function returns;
    // campaign() and tryOnce() are its only callers. Dropping repeats keeps each poll from logging
    // the same holder again.
    processElector = new Elector(settings, [&lastNote](const std::string& line) {
        if (line == lastNote) return;
        lastNote = line;
        processLogger().Info(line);
    });
    health::standingBy(processLogger());
    processLogger().Info(fmt("standby: campaigning for %s on %s (lease %ds)", settings.key,
                             settings.endpoints.front(),
                             static_cast<long long>(settings.lease.count())));
    sigset_t set = stopSignals();
    bool leading = processElector->campaign([&set](std::chrono::milliseconds d) {
        // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 and 500000000.
        timespec ts{static_cast<time_t>(d.count() / 1000),
                    static_cast<long>(d.count() % 1000) * 1000000};
        int sig = sigtimedwait(&set, nullptr, &ts);
        return sig <= 0;  // EAGAIN (time up) or EINTR: campaign on
    });
    // Only a stop signal leads here, and no key is held at this point, so there is nothing to
    // resign.
    if (!leading) {
        health::stopping();
        processLogger().Info("standby: stopped while standing by");
        exitProcess(0);
    }
    processLogger().Info("standby: leading " + settings.key);
    processElector->keepLeading([](const std::string& why) {
        // Another process may lead from now on: nothing more may go out from this one.
        processLogger().Fatal("standby: stopping, " + why);
    });
}

// Does nothing in a process that never called awaitLeadership(), so it can be called without
// knowing whether an election is configured.
void resign() {
    if (processElector) processElector->resign();
}

}  // namespace sdk::standby
