#pragma once
// The operator console of the platform simulator: one HTML page (console.html, compiled into the
// program) and the JSON endpoints it polls, all on the simulator's own port so that the page
// stays same-origin:
//
//   GET /console                    the page
//   GET /_sim/console/cameras       configured cameras with the state the platform last received
//                                   (point from MQTT data/#, custom.deviceState from PATCHes)
//   GET /_sim/console/points[?since=SEQ]   point messages received on data/#, oldest first
//   GET /_sim/console/controls      every media server's /_sim/controls, fetched by the simulator
//   GET /_sim/console/health        the driver's /metrics (--metrics), summed up by healthSummary
//   GET /_sim/console/driver-cameras   the driver's /cameras (--metrics) as it answers: each
//                                   camera's state record (reason, since, last online, server)
//
// Points are learnt by subscribing to the MQTT broker given with --mqtt (the platform reads them
// the same way); without it the point columns stay empty.
//
// Threads: Console's public operations may be called from any thread; the MQTT client's
// callbacks fill the point book under its own lock. route() runs on the server's io thread and
// reads the server State there.

// clang-format off
#include <utility>  // before asio: its awaitable uses std::exchange
#include <boost/asio/awaitable.hpp>
// clang-format on

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/platform_sim/sim_server.hpp"

namespace sim {

struct State;

/// What a console route answers; the server turns it into its HTTP reply.
struct ConsoleReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

class Console {
public:
    /// Connects to the MQTT broker of the options (when given) in the background; reconnects on
    /// its own, so the broker may come up later.
    static std::unique_ptr<Console> create(const SimOptions& options);
    virtual ~Console() = default;

    /// Answers the console's paths; nullopt for any other path (the server handles those).
    virtual boost::asio::awaitable<std::optional<ConsoleReply>> route(State& st,
                                                                      std::string_view method,
                                                                      std::string_view path,
                                                                      std::string_view query) = 0;

    /// Disconnects from the broker; idempotent.
    virtual void stop() = 0;
};

/// The health panel's figures from a Prometheus text exposition of the driver: control channel,
/// device-list age, cameras by state (all models), points/node updates sent and failed, PTZ
/// commands, memory and CPU, and per media server whether the driver reports it down and the age
/// of its last good read ("mediaServers", by server). Figures the text lacks are null. Pure.
std::string healthSummary(std::string_view metricsText);

/// The console page (console.html as compiled into the program).
std::string_view consolePage();

}  // namespace sim
