#pragma once
// The runtime record `app`, the one implementation of App, and `NewApp`.
//
// The record is its parts (AppParts) plus the runtime's state. The parts are set up by NewApp
// (or by a test through the constructor) and are fixed afterwards; of the state, `stopped` is
// atomic and `ws` guarded by wsMu. The publishing operations are implemented in points.cpp and
// events.cpp, the lifecycle in app.cpp, the control channel in control.cpp.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "conn/publisher.hpp"
#include "sdk/driver/driver.hpp"
#include "sdk/driver/runtime.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk {

namespace conn {
class Conn;
}

namespace health {
enum class Flow;  // sdk/health/metrics.hpp
}

/// The runtime record's parts: what NewApp builds from the configuration (tests fill them
/// directly). Fields in the record's order.
struct AppParts {
    std::shared_ptr<sdk::Logger> Logger;  // the driver logger
    std::string sendMethod;
    std::unique_ptr<conn::TopicPublisher> mqtt;
    std::unique_ptr<conn::ExchangePublisher> rabbit;  // only for sendMethod "rabbit"
    std::unique_ptr<api::Client> api;
    std::string driverId;
    std::string serviceId;
    std::string driverName;
    std::string distributed;
    std::string projectID;  // never empty once the record is made
    std::string host;
    int port = 0;
};

/// SIGINT and SIGTERM, the signals that stop the process.
sigset_t stopSignals();

/// Blocks the stop signals in the calling thread, and so in every thread it creates later; the
/// lifecycle collects them with sigwait. Called before the first thread is made.
void blockStopSignals();

/// Where points, events and run logs go: over AMQP when the send method is exactly "rabbit"
/// (letter case counts), else over MQTT. Log lines always go over MQTT.
enum class SendRoute { Mqtt, Amqp };

SendRoute routeFor(std::string_view sendMethod);

/// Where one record goes on either route: the AMQP exchange `kind` with the routing key
/// "kind.<project>[.id]", or the MQTT topic "kind/<project>[/id]". Only the route's name is built.
struct Destination {
    std::string_view kind;  // "data", "driverEvent", "driverRunLog"
    std::string_view id;    // the asset, or empty
};

class app final : public App, public AppParts {
public:
    using Parts = AppParts;

    /// Fills what the parts leave empty: an info-level driver logger, the project "default", a
    /// new service id, a REST client without credentials. Picks the send route.
    explicit app(Parts parts);
    ~app() override;

    // App
    api::Client& ApiClient() override;
    sdk::Logger& GetLogger() override;
    void LogDebug(std::string_view nodeId, const Value& message) override;
    void LogError(std::string_view nodeId, const Value& message) override;
    void LogInfo(std::string_view nodeId, const Value& message) override;
    void LogWarn(std::string_view nodeId, const Value& message) override;
    Result<void> RunLog(const Log& log) override;
    [[noreturn]] void Start(Driver& driver, std::vector<Handler*> handlers = {}) override;
    Result<void> UpdateNode(std::string_view nodeId,
                            const std::map<std::string, Value>& custom) override;
    Result<void> WriteEvent(const Event& event) override;
    Result<void> WritePoints(const Point& point) override;

    // The driver logger's formatting operations, forwarded unchanged.
    template <class... A>
    void Debugf(std::string_view f, const A&... a) {
        Logger->Debugf(f, a...);
    }
    template <class... A>
    void Errorf(std::string_view f, const A&... a) {
        Logger->Errorf(f, a...);
    }
    template <class... A>
    void Printf(std::string_view f, const A&... a) {
        Logger->Printf(f, a...);
    }
    template <class... A>
    void Warnf(std::string_view f, const A&... a) {
        Logger->Warnf(f, a...);
    }

    /// The runtime's `send`: publish bytes over MQTT whatever the send method.
    Result<void> send(std::string_view topic, std::string_view payload);

    /// Publishes a point, event or run log by the send route. A flow given is counted in the
    /// metrics under the route's transport ("amqp" or "mqtt").
    Result<void> publish(const Destination& to, std::string_view body,
                         std::optional<health::Flow> flow = std::nullopt);

    /// The runtime's own `stop`: sets `stopped`, closes the control channel and the brokers.
    void stop();

    /// The overall limit of the stop sequence that Start runs after a signal: past it the
    /// process logs a fatal line naming the step it was waiting for and exits with status 1;
    /// so does a second SIGINT or SIGTERM during the stop, at once. Set before Start (tests
    /// shorten it).
    std::chrono::milliseconds stopLimit{std::chrono::seconds(30)};

    /// Swaps the control-channel connection (the control-channel task) / reads it (stop).
    void setWs(std::shared_ptr<conn::Conn> c);
    std::shared_ptr<conn::Conn> currentWs();

    /// Chosen from sendMethod when the record is made.
    const SendRoute route;
    std::atomic<bool> stopped{false};

private:
    void setStopStep(const char* step) { stopStep_.store(step); }
    [[noreturn]] void watchStop();

    std::atomic<const char*> stopStep_{""};
    std::mutex wsMu_;
    std::shared_ptr<conn::Conn> ws_;
};

}  // namespace sdk
