// platform-sim: plays the platform's REST API and driver service on loopback.
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tools/platform_sim/sim_server.hpp"

namespace {

// Command-line entry of the simulator, with two modes chosen by the first argument. With "send",
// the remaining arguments become one JSON command that is POSTed to a simulator already running on
// loopback, and its HTTP status decides the exit code. Otherwise the arguments fill a SimOptions,
// the server starts on its own thread, and the main thread sleeps until SIGINT or SIGTERM stops
// it. Exit codes are shared by both modes: 0 for success, 1 for a failed request or start, 2 for
// bad arguments or input.
constexpr const char* kUsage = R"(usage:
  platform-sim [--port P] [--config FILE] [--token-ttl SECONDS] [--record FILE]
               [--mqtt HOST:PORT] [--mqtt-topic FILTER] [--media-server HOST:PORT]...
               [--metrics HOST:PORT]
  platform-sim send --port P ACTION ['<json data>'] [--request-id ID] [--timeout-ms N]

Serves on 127.0.0.1 (port 0 picks one; the first line printed is "listening 127.0.0.1:<port>").

REST side (every request is recorded):
  GET   /core/auth/token                   {"token":"sim-token-N","expiresAt":now+ttl}
  GET   /driver/driver/<id>/<svc>/config   the configuration document (--config, default [])
  PATCH /core/node/<id>                    custom.* members kept per node (see /_sim/state)
  any other path                           200 {}
Driver service: GET /driver/ws (WebSocket); the hex connInfo of each dial is decoded and shown.
Control:
  GET    /_sim/requests[?since=SEQ]   recorded requests as a JSON array (DELETE clears)
  POST   /_sim/override   {"method","path","status","body","contentType","headers","times","delayMs"}
                          (DELETE clears all overrides; the newest matching one answers)
  GET|POST /_sim/config   read / replace the configuration document (raw body)
  POST   /_sim/token      {"ttl":SECONDS}
  GET    /_sim/state      tokens, nodes, driver session (connInfo, dials, received messages)
  POST   /_sim/send       {"action","data","requestId"?} or {"raw":TEXT,"binary"?}, "wait"?,
                          "timeoutMs"? (default 15000): writes to the driver, answers its reply
  POST   /_sim/drop       closes the driver connection ({"close":true}: with a close frame)
  POST   /_sim/refuse     {"on":true,"status":503}: dials get that status instead of 101
  POST   /_sim/ping       pings the driver (pongs counted in /_sim/state)
  POST   /_sim/reset      clears requests, overrides, nodes, received messages, refuse
Console (http://127.0.0.1:<port>/console): cameras of the configuration with the points received
on --mqtt (topic filter --mqtt-topic, default data/#) and the node updates; PTZ controls sending
"run" through /_sim/send; the control requests of every --media-server (their /_sim/controls;
the flag repeats, one media server each).
  GET    /_sim/console/cameras   /_sim/console/points[?since=SEQ]   /_sim/console/controls
  GET    /_sim/console/health    the driver's metrics (--metrics, its metrics.listen) summed up
  GET    /_sim/console/driver-cameras   the driver's /cameras there: each camera's state record
)";

// Returns the exit code so that argument parsers can write "return usage()". The text goes to
// stderr, which keeps stdout for real output.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

/// POSTs a JSON body with libcurl; the status and the reply body, or the transport error.
struct Reply {
    // Stays 0 when the transfer fails, so callers test error first.
    long status = 0;
    std::string body;
    std::string error;
};

// An HTTP error status is not a transport error here: a 503 leaves error empty and sets status to
// 503. The call blocks for at most timeoutMs.
Reply postJson(const std::string& url, const std::string& body, long timeoutMs) {
    Reply r;
    CURL* curl = curl_easy_init();
    if (!curl) {
        r.error = "cannot create an HTTP client";
        return r;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // libcurl keeps only the pointer given as POSTFIELDS, so body has to outlive the transfer. The
    // explicit size spares it a strlen, and the cast matters because this variadic call reads a
    // long.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // the simulator is on loopback
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    // libcurl may deliver the reply in several pieces, hence the append; returning any count other
    // than size * n would abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK)
        r.error = url + ": " + curl_easy_strerror(rc);
    else
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // The header list is not copied by libcurl, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}

// Options and positional arguments may be mixed: the first positional is the action, the second
// the data, and a further one is an error.
int sendCommand(const std::vector<std::string>& args) {
    int port = 0;
    std::string action, data, requestId;
    // -1 means not given; the request then carries no timeoutMs and the simulator applies its own
    // default.
    long timeoutMs = -1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port" && i + 1 < args.size())
            port = std::atoi(args[++i].c_str());
        else if (args[i] == "--request-id" && i + 1 < args.size())
            requestId = args[++i];
        else if (args[i] == "--timeout-ms" && i + 1 < args.size())
            timeoutMs = std::atol(args[++i].c_str());
        else if (action.empty())
            action = args[i];
        else if (data.empty())
            data = args[i];
        else
            return usage();
    }
    // atoi gives 0 for text that is not a number, so this catches a malformed port as well as a
    // missing one.
    if (port <= 0 || action.empty()) return usage();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    nlohmann::json body{{"action", action}};
    if (!data.empty()) {
        try {
            // Parsed so that data travels as a nested JSON value, not as a quoted string.
            body["data"] = nlohmann::json::parse(data);
        } catch (const nlohmann::json::exception& e) {
            std::fprintf(stderr, "data is not JSON: %s\n", e.what());
            return 2;
        }
    }
    if (!requestId.empty()) body["requestId"] = requestId;
    if (timeoutMs >= 0) body["timeoutMs"] = timeoutMs;
    // The client waits 5 s longer than the simulator, so the simulator's own timeout reply can
    // still arrive: --timeout-ms 3000 gives 8000 here, and the default 15000 gives 20000. The
    // replace handler keeps dump from throwing when an argument holds invalid UTF-8.
    auto resp = postJson("http://127.0.0.1:" + std::to_string(port) + "/_sim/send",
                         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         timeoutMs >= 0 ? timeoutMs + 5000 : 20000);
    if (!resp.error.empty()) {
        std::fprintf(stderr, "%s\n", resp.error.c_str());
        return 1;
    }
    // Trailing newlines are cut so that the output ends in exactly one.
    std::string out = resp.body;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::fprintf(resp.status == 200 ? stdout : stderr, "%s\n", out.c_str());
    return resp.status == 200 ? 0 : 1;
}

// A repeated option overwrites its earlier value, except --media-server, which accumulates.
int serve(const std::vector<std::string>& args) {
    sim::SimOptions opt;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option that lacks its value matches no branch below and ends in usage().
        bool more = i + 1 < args.size();
        if (args[i] == "--port" && more) {
            opt.port = std::atoi(args[++i].c_str());
        } else if (args[i] == "--config" && more) {
            // The index has moved on to the file name, which is why the error message prints
            // args[i]. The content is read once, before the server starts.
            std::ifstream f(args[++i], std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "cannot read %s\n", args[i].c_str());
                return 2;
            }
            std::stringstream ss;
            ss << f.rdbuf();
            opt.config = ss.str();
        } else if (args[i] == "--token-ttl" && more) {
            opt.tokenTtl = std::atol(args[++i].c_str());
        } else if (args[i] == "--record" && more) {
            opt.recordFile = args[++i];
        } else if (args[i] == "--mqtt" && more) {
            std::string a = args[++i];
            // Splitting at the last colon lets the host contain colons itself: "::1:1883" gives
            // host "::1" and port 1883.
            auto colon = a.rfind(':');
            if (colon == std::string::npos) return usage();
            opt.mqttHost = a.substr(0, colon);
            opt.mqttPort = std::atoi(a.c_str() + colon + 1);
            // Port 0 in SimOptions means no broker, so it is refused as an explicit value.
            if (opt.mqttPort <= 0) return usage();
        } else if (args[i] == "--mqtt-topic" && more) {
            opt.mqttTopic = args[++i];
        } else if (args[i] == "--media-server" && more) {
            opt.mediaServers.push_back(args[++i]);
        } else if (args[i] == "--metrics" && more) {
            opt.metrics = args[++i];
        } else {
            return usage();
        }
    }
    // Signals are taken synchronously by this thread; the server thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // This has to precede start(), because a thread copies its creator's mask. In a thread with
    // these signals unblocked, their default action would end the process before stop() ran.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto server = sim::SimServer::start(opt);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().text.c_str());
        return 1;
    }
    int sig = 0;
    // A signal that arrived during start() is still pending and is taken here at once.
    sigwait(&set, &sig);
    (*server)->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help that was asked for goes to stdout with exit code 0, unlike the usage error. It is
    // recognised only as the first argument.
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!args.empty() && args[0] == "send") return sendCommand({args.begin() + 1, args.end()});
    // With no arguments at all the server runs on the SimOptions defaults, including a free port.
    return serve(args);
}
