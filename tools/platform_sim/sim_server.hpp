#pragma once
// The platform simulator: the platform's REST API and its driver service on one loopback port.
//
// REST: tokens (core/auth/token), the driver configuration (driver/driver/<id>/<service>/config),
// node updates (PATCH core/node/<id>, custom.* attributes kept per node) and every other path
// (200 {}). WebSocket: GET /driver/ws, one driver session kept at a time. Control endpoints under
// /_sim/ (overrides, recorded requests, configuration, send/drop/refuse for the driver session);
// see the README section in main.cpp's usage text.
//
// Threads: start() runs the server on its own thread; port() and stop() may be called from any
// thread. All server state lives on the server thread.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sdk/base/error.hpp"

namespace sim {

struct SimOptions {
    int port = 0;               // 0: pick a free one
    std::string config = "[]";  // driver configuration document
    long tokenTtl = 3600;       // seconds
    std::string recordFile;     // append every request as a JSON line; empty: none
    std::FILE* out = stdout;    // event lines (dials, connection information); may be null
    std::chrono::milliseconds sendTimeout{15000};  // /_sim/send waiting for the driver's answer
    // Console (console.hpp): points are learnt from this broker (port 0: none), and the control
    // records of the media servers (host:port each; none: no control panel) are fetched.
    std::string mqttHost = "127.0.0.1";
    int mqttPort = 0;
    std::string mqttTopic = "data/#";
    std::vector<std::string> mediaServers;
    // The driver's metrics endpoint (host:port), read for the console's health panel; empty: none.
    std::string metrics;
};

class SimServer {
public:
    /// Binds 127.0.0.1:port and starts serving on a thread of its own.
    static sdk::Result<std::unique_ptr<SimServer>> start(SimOptions options);
    virtual ~SimServer() = default;
    virtual int port() const = 0;
    /// Stops serving and joins the thread; idempotent.
    virtual void stop() = 0;
};

}  // namespace sim
