// Events, run logs, node updates, log lines, the runtime's MQTT `send` and the publication by
// send route that points, events and run logs share.
#include <ctime>
#include <string>

#include "driver/app.hpp"
#include "health/internal.hpp"
#include "sdk/api/client.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"
#include "sdk/base/time.hpp"

namespace sdk {
namespace {

// Local time of the call as "2006-01-02 15:04:05".
std::string localStamp() { return nowLocal("%Y-%m-%d %H:%M:%S"); }

}  // namespace

// A missing connection comes back as an error rather than a crash, so publish() can pass it on and
// logLine() can drop it.
Result<void> app::send(std::string_view topic, std::string_view payload) {
    if (!mqtt) return fail("MQTT连接不存在");
    return mqtt->Send(topic, payload);
}

// Builds one name for both routes and differs only in the separator: kind "data", project "p" and
// id "7" give "data.p.7" over AMQP and "data/p/7" over MQTT.
Result<void> app::publish(const Destination& to, std::string_view body,
                          std::optional<health::Flow> flow) {
    const char sep = route == SendRoute::Amqp ? '.' : '/';
    std::string name;
    name.reserve(to.kind.size() + projectID.size() + to.id.size() + 2);
    name.append(to.kind).push_back(sep);
    name.append(projectID);
    // An empty id adds no trailing separator, so a run log goes to "driverRunLog/p" and not
    // "driverRunLog/p/".
    if (!to.id.empty()) name.append(1, sep).append(to.id);
    Result<void> r;
    switch (route) {
        case SendRoute::Amqp:
            r = rabbit ? rabbit->Send(to.kind, name, body) : fail("AMQP连接不存在");
            break;
        case SendRoute::Mqtt:
            r = send(name, body);
            break;
    }
    // Failures are reported as well as successes, a missing connection included. A caller that
    // passes no flow, as RunLog() does, is not reported here.
    if (flow) health::published(*flow, route == SendRoute::Amqp ? "amqp" : "mqtt", r.has_value());
    return r;
}

// Both ids are checked before encoding, since an empty event.ID would shorten the name that
// publish() builds and so change where the event goes.
Result<void> app::WriteEvent(const Event& event) {
    if (event.ID.empty() || event.EventID.empty()) return fail("资产或事件ID为空");
    auto body = encodeJson(event);
    if (!body) return std::unexpected(body.error());
    return publish({"driverEvent", event.ID}, *body, health::Flow::Events);
}

Result<void> app::RunLog(const Log& log) {
    if (log.SerialNo.empty()) return fail("流水号为空");
    auto body = encodeJson(log);
    if (!body) return std::unexpected(body.error());
    return publish({"driverRunLog", {}}, *body);
}

// Goes through the REST client whatever the send route is. Each key gets the prefix "custom.", so
// "a" is sent as "custom.a".
Result<void> app::UpdateNode(std::string_view nodeId, const std::map<std::string, Value>& custom) {
    Value::Object data;
    for (const auto& [k, v] : custom) data.emplace("custom." + k, v);
    Value reply{Value::Object{}};  // the reply is decoded and dropped
    if (!api) return fail("REST客户端不存在");
    auto r = api->UpdateNodeById(nodeId, Value(std::move(data)), &reply);
    // Reached only when a client exists, so a call made without one is not reported to health.
    health::published(health::Flow::NodeUpdates, "rest", r.has_value());
    return r;
}

// One log line {"message","time","uid"} over MQTT; failures are dropped.
static void logLine(app& a, std::string_view level, std::string_view nodeId, const Value& message) {
    // The text is built by hand to keep the member order, and a message that cannot be encoded
    // ends the line before anything is sent.
    std::string text = "{\"message\":";
    if (!json::encodeTo(text, message)) return;
    text.append(",\"time\":");
    json::appendString(text, localStamp());
    text.append(",\"uid\":");
    json::appendString(text, nodeId);
    text.push_back('}');
    // The level and the node are parts of the topic, "logs/<project>/<level>/<node>", so a
    // subscriber can choose by either.
    std::string topic = "logs/" + a.projectID + "/";
    topic.append(level);
    topic.push_back('/');
    topic.append(nodeId);
    (void)a.send(topic, text);
}

void app::LogDebug(std::string_view nodeId, const Value& message) {
    logLine(*this, "debug", nodeId, message);
}
void app::LogInfo(std::string_view nodeId, const Value& message) {
    logLine(*this, "info", nodeId, message);
}
void app::LogWarn(std::string_view nodeId, const Value& message) {
    logLine(*this, "warn", nodeId, message);
}
void app::LogError(std::string_view nodeId, const Value& message) {
    logLine(*this, "error", nodeId, message);
}

}  // namespace sdk
