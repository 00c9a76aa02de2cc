/*
 * Runs the simulator program for one test and talks to it over HTTP on the loopback address. The
 * constructor learns the port from the first output line; from then on each request to the
 * simulator passes through controlRaw, either directly or by way of control, which adds the JSON
 * handling. State queries ask the simulator afresh on each call and cache nothing. Check ok()
 * before using them, because port_ stays 0 when the start failed.
 */
#include "support/platform_sim.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>

#include "sdk/api/http.hpp"
#include "sdk/base/json.hpp"
#include "support/wait.hpp"

namespace gbtest {

std::string PlatformSim::program() {
    return std::string(GB_SIMULATORS_DIR) + "/platform_sim/platform-sim";
}

PlatformSim::PlatformSim(std::vector<std::string> args) {
    // Port 0 lets the system pick a free port, so the real number has to be read back from the
    // output.
    args.insert(args.begin(), {"--port", "0"});
    proc_ = std::make_unique<Subprocess>(program(), args, Env{});
    // Waiting for the line feed ensures that the first line is complete, so the port number below
    // cannot be read half written.
    if (!proc_->started() || !proc_->waitForOutput("\n")) {
        error_ = "platform-sim did not start: " + proc_->err();
        return;
    }
    std::string out = proc_->out();
    const std::string tag = "listening 127.0.0.1:";
    auto at = out.find(tag);
    if (at == std::string::npos) {
        error_ = "unexpected first line from platform-sim: " + out;
        return;
    }
    port_ = std::atoi(out.c_str() + at + tag.size());
    sdk::api::httpInit();
}

PlatformSim::~PlatformSim() {
    if (proc_ && proc_->started()) {
        // The simulator gets up to 5 seconds to end by itself; if it is still running then, the
        // Subprocess destructor kills it.
        proc_->signal(SIGTERM);
        proc_->waitExit(std::chrono::seconds(5));
    }
}

sdk::Result<std::string> PlatformSim::controlRaw(const std::string& method, const std::string& path,
                                                 const std::string& body) {
    sdk::api::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.timeout = std::chrono::seconds(30);
    req.hasBody = !body.empty();
    req.body = body;
    auto resp = sdk::api::httpDo(req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200)
        return sdk::fail("status " + std::to_string(resp->status) + ": " + resp->body);
    return std::move(resp->body);
}

sdk::Result<sdk::Value> PlatformSim::control(const std::string& method, const std::string& path,
                                             const sdk::Value& body) {
    std::string text;
    // A string is sent as it stands, without JSON quotes. A value that cannot be encoded becomes
    // an empty text, which controlRaw sends as a request without a body.
    if (!body.isNull())
        text = body.isString() ? body.asString() : sdk::json::encode(body).value_or("");
    auto raw = controlRaw(method, path, text);
    if (!raw) return std::unexpected(raw.error());
    auto v = sdk::json::parse(*raw);
    return v ? std::move(*v) : sdk::Value(*raw);
}

sdk::Result<std::string> PlatformSim::send(const sdk::Value& request) {
    // Encoded here and not by control, so an encoding failure reaches the caller and the answer is
    // not parsed.
    auto text = sdk::json::encode(request);
    if (!text) return std::unexpected(text.error());
    return controlRaw("POST", "/_sim/send", *text);
}

namespace {
// The result points into `state` and is valid only as long as that value lives; null if either
// level is absent.
const sdk::Value* driverMember(const sdk::Value& state, std::string_view name) {
    auto d = state.find("driver");
    return d ? d->find(name) : nullptr;
}
}  // namespace

bool PlatformSim::waitForDriver(std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
            auto s = control("GET", "/_sim/state");
            auto c = s ? driverMember(*s, "connected") : nullptr;
            return c && c->isBool() && c->asBool();
        },
        limit, std::chrono::milliseconds(20));
}

int PlatformSim::dials() {
    auto s = control("GET", "/_sim/state");
    // 0 also stands for a failed request.
    if (!s) return 0;
    auto d = driverMember(*s, "dials");
    return d && d->isNumber() ? int(d->toDouble()) : 0;
}

// The cast drops the decimals: 12.0 is sent as since=12, not 12.000000.
std::vector<sdk::Value> PlatformSim::requests(double since) {
    auto v =
        control("GET", "/_sim/requests?since=" + std::to_string(static_cast<long long>(since)));
    if (!v || !v->isArray()) return {};
    return v->asArray();
}

// Taken before an action and passed to requests() afterwards, it selects just the requests
// recorded in between.
double PlatformSim::lastSeq() {
    auto v = control("GET", "/_sim/state");
    if (!v) return 0;
    auto n = v->find("requests");
    return n && n->isNumber() ? n->toDouble() : 0;
}

void PlatformSim::addOverride(const sdk::Value::Object& rule) {
    (void)control("POST", "/_sim/override", sdk::Value(rule));
}

void PlatformSim::reset() { (void)control("POST", "/_sim/reset"); }

std::string header(const sdk::Value& request, const std::string& name) {
    auto h = request.find("headers");
    auto v = h ? h->find(name) : nullptr;
    return v && v->isString() ? v->asString() : std::string();
}

bool hasHeader(const sdk::Value& request, const std::string& name) {
    auto h = request.find("headers");
    return h && h->find(name) != nullptr;
}

std::string field(const sdk::Value& request, const std::string& name) {
    auto v = request.find(name);
    return v && v->isString() ? v->asString() : std::string();
}

}  // namespace gbtest
