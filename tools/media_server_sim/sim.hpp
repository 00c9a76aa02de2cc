#pragma once
// The media-server simulator: plays the GB28181 media server's two HTTP endpoints on loopback.
//
//   GET /gb28181/api/list?json=1         the device list (JSON array of devices with channels)
//   GET /gb28181/api/control?channel=&id=&ptzcmd=   records the PTZ request; 404 for a device
//                                         that is not in the list, else 200
//
// Control endpoints (any method), for tests and demos:
//   /_sim/status?device=D&channel=C&status=S   set one channel's status (device may be omitted)
//   /_sim/flip?percent=K&every=T               flip K% of the channels every T seconds (0: stop)
//   /_sim/fail?mode=M[&target=list|control|both][&seconds=S][&code=N][&body=B]
//        [&length=L]
//        mode: none | slow (answer after S seconds) | status (code N, body B) | 404 |
//              badjson (200 with a body that is not a device list) | empty (200, empty body) |
//              endless (200, a body without length that goes on until the client leaves) |
//              huge (200 announcing a Content-Length of L bytes, default 1 GiB, then
//              sending body bytes until the client leaves or L are sent)
//   /_sim/list           (PUT/POST) replace the device list with the request body
//   /_sim/controls       every control request received, with its time
//   /_sim/requests       the latest 1000 requests to the two endpoints above: method, target
//                        and headers (name and value, in the order received)
//   /_sim/changes        every status change made, with its time
//   /_sim/stats          {"listRequests":n,"controlRequests":m}
//
// Threads: the server accepts on a thread of its own and answers each connection on another;
// every public operation may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/error.hpp"

namespace mediasim {

struct Options {
    std::string host = "127.0.0.1";  // the address to listen on (a loopback one in tests)
    int port = 8081;                 // 0: pick a free one
    int devices = 0;                 // generated list: devices x channels, 20-digit ids
    int channels = 0;
    std::string listJson;    // a device list given as JSON text (wins over the generated one)
    double flipPercent = 0;  // flip this share of the channels ...
    double flipEvery = 0;    // ... every this many seconds (0: never)
    unsigned seed = 1;
    /// Receives one line per control request and per flip round (stdout in the program).
    std::function<void(const std::string&)> out;
};

/// What a failure mode makes the server answer instead of the real thing.
struct Failure {
    enum class Mode { None, Slow, Status, NotFound, BadJson, Empty, Endless, Huge };
    Mode mode = Mode::None;
    bool list = true;                             // applies to the device list
    bool control = true;                          // applies to the control endpoint
    double seconds = 0;                           // Slow: delay before the normal answer
    int code = 500;                               // Status
    std::string body;                             // Status
    std::int64_t length = std::int64_t(1) << 30;  // Huge: the Content-Length announced
};

// A failure of the given mode; code and body are what a Status failure answers.
inline Failure failWith(Failure::Mode m, int code = 500, std::string body = "") {
    Failure f;
    f.mode = m;
    f.code = code;
    f.body = std::move(body);
    return f;
}

struct ControlRecord {
    std::string time;  // RFC 3339 UTC with milliseconds
    std::int64_t unixMs = 0;
    std::string id, channel, ptzcmd;
    std::string target;               // the request target as received
    std::string contentType, accept;  // request headers
};

struct RequestRecord {
    std::int64_t unixMs = 0;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
};

struct Change {
    std::string time;
    std::int64_t unixMs = 0;
    std::string device, channel, from, to;
};

/// The generated device list as JSON text: devices x channels, every status "ON".
std::string generateList(int devices, int channels);

/// The 20-digit ids of the generated list (d and c count from 0).
std::string deviceId(int d);
std::string channelId(int d, int c, int channelsPerDevice);

class Server {
public:
    /// Builds the list, binds host:port and starts serving.
    static sdk::Result<std::unique_ptr<Server>> start(Options options);
    virtual ~Server() = default;

    virtual int port() const = 0;
    /// Stops accepting, ends open connections and joins every thread; idempotent.
    virtual void stop() = 0;

    /// Sets one channel's status; an empty device matches any device. Fails for an unknown one.
    virtual sdk::Result<void> setStatus(const std::string& device, const std::string& channel,
                                        const std::string& status) = 0;
    /// Replaces the device list (JSON array text).
    virtual sdk::Result<void> setList(const std::string& json) = 0;
    virtual void setFailure(Failure f) = 0;
    virtual void setFlip(double percent, double everySeconds) = 0;

    virtual std::vector<ControlRecord> controls() const = 0;
    virtual std::vector<RequestRecord> requests() const = 0;
    virtual std::vector<Change> changes() const = 0;
    virtual std::int64_t listRequests() const = 0;
};

}  // namespace mediasim
