// Points, events, run logs and log lines published through the real connectors: what a
// subscriber (MQTT) or a bound queue (AMQP) receives, for both send methods.
// Brokers come from scripts/test (GB_TEST_MQTT_PORT, GB_TEST_AMQP_PORT, user guest, exchanges
// "data", "driverEvent", "driverRunLog"); without them the tests skip. Each test publishes under
// a project id of its own, so runs sharing a broker do not see each other's messages.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "conn/mqtt/mqtt.hpp"
#include "conn/rabbit/amqp.hpp"
#include "driver/app.hpp"
#include "sdk/base/json.hpp"
#include "support/bus_readers.hpp"
#include "support/fake_app.hpp"
#include "support/stub_client.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using sdk::Value;

using gbtest::amqpPort;
using gbtest::mqttPort;

std::string uniqueProject() {
    static std::atomic<int> n{0};
    std::random_device rd;
    return "p" + std::to_string(::getpid()) + "x" + std::to_string(n++) + "x" +
           std::to_string(rd() % 100000);
}

using Subscriber = gbtest::MqttSubscriber;

// A queue of its own bound to the runtime's exchanges.
struct BoundQueue {
    BoundQueue(int port, const std::vector<std::pair<std::string, std::string>>& bindings)
        : amqp(port) {
        for (const auto& [exchange, key] : bindings) {
            if (name.empty())
                name = amqp.boundQueue(exchange, key);
            else if (!amqp.bind(name, exchange, key))
                name.clear();
            if (name.empty()) {
                error = "cannot bind to exchange " + exchange;
                return;
            }
        }
    }
    gbtest::AmqpClient amqp;
    std::string name, error;
};

// The runtime record over the real connectors.
std::unique_ptr<sdk::app> makeApp(const std::string& sendMethod, const std::string& project,
                                  gbtest::LogCapture& logs) {
    sdk::app::Parts p;
    p.Logger = std::make_shared<sdk::Logger>(logs.sink(), sdk::Level::Debug);
    p.sendMethod = sendMethod;
    auto m = sdk::conn::NewMqtt("127.0.0.1", mqttPort(), "guest", "guest");
    EXPECT_TRUE(m) << m.error().text;
    if (!m) return nullptr;
    p.mqtt = std::move(*m);
    if (sendMethod == "rabbit") {
        auto a = sdk::conn::NewAmqp("127.0.0.1", amqpPort(), "guest", "guest", "/");
        EXPECT_TRUE(a) << a.error().text;
        if (!a) return nullptr;
        p.rabbit = std::move(*a);
    }
    p.api = std::make_unique<gbtest::StubClient>();
    p.projectID = project;
    p.serviceId = "publish-test";
    return std::make_unique<sdk::app>(std::move(p));
}

const char* kScaleTag =
    R"({"id":"state","tagValue":{"minRaw":0,"maxRaw":4095,"minValue":0,"maxValue":100},"fixed":2})";

sdk::Point workedExample() {
    return sdk::Point{
        "cam01", {{sdk::json::parse(kScaleTag).value(), 2048}}, 1664431509000, std::nullopt};
}
const char* kPointJson =
    R"({"id":"cam01","fields":{"state":50.01},"time":1664431509000,"fieldTypes":null})";
const sdk::Event kEvent{"cam01", "offline", 0, Value(Value::Object{{"reason", "<timeout>"}})};
const char* kEventJson =
    R"({"id":"cam01","eventId":"offline","time":0,"data":{"reason":"\u003ctimeout\u003e"}})";
const sdk::Log kLog{"sn-7", "", 0, "预置位 1"};
const char* kLogJson = R"({"serialNo":"sn-7","status":"","time":0,"desc":"预置位 1"})";

const std::regex kLogLine(
    R"re(\{"message":"摄像头离线","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","uid":"cam01"\})re");

TEST(PublishOverMqtt, PointEventRunLogAndLogLine) {
    if (!mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    std::string proj = uniqueProject();
    gbtest::LogCapture logs;
    Subscriber sub(mqttPort(), {"data/" + proj + "/#", "driverEvent/" + proj + "/#",
                                "driverRunLog/" + proj, "logs/" + proj + "/#"});
    auto app = makeApp("mqtt", proj, logs);
    ASSERT_TRUE(app);

    ASSERT_TRUE(app->WritePoints(workedExample()));
    ASSERT_TRUE(app->WriteEvent(kEvent));
    ASSERT_TRUE(app->RunLog(kLog));
    app->LogWarn("cam01", Value("摄像头离线"));

    using Msg = std::pair<std::string, std::string>;
    const Msg want[] = {{"data/" + proj + "/cam01", kPointJson},
                        {"driverEvent/" + proj + "/cam01", kEventJson},
                        {"driverRunLog/" + proj, kLogJson}};
    for (const auto& w : want) {
        auto got = sub.next();
        ASSERT_TRUE(got) << "nothing on " << w.first;
        EXPECT_EQ(Msg(got->topic, got->payload), w);
    }
    auto line = sub.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->topic, "logs/" + proj + "/warn/cam01");
    EXPECT_TRUE(std::regex_match(line->payload, kLogLine)) << line->payload;
    app->mqtt->Close();
}

TEST(PublishOverAmqp, PointEventAndRunLogOnExchangesLogLineOnMqtt) {
    if (!mqttPort() || !amqpPort())
        GTEST_SKIP()
            << "GB_TEST_MQTT_PORT / GB_TEST_AMQP_PORT not set (scripts/test starts brokers)";
    std::string proj = uniqueProject();
    gbtest::LogCapture logs;
    BoundQueue queue(amqpPort(), {{"data", "data." + proj + ".#"},
                                  {"driverEvent", "driverEvent." + proj + ".#"},
                                  {"driverRunLog", "driverRunLog." + proj}});
    ASSERT_TRUE(queue.error.empty()) << queue.error;
    Subscriber sub(mqttPort(), {"data/" + proj + "/#", "logs/" + proj + "/#"});
    auto app = makeApp("rabbit", proj, logs);
    ASSERT_TRUE(app);

    ASSERT_TRUE(app->WritePoints(workedExample()));
    ASSERT_TRUE(app->WriteEvent(kEvent));
    ASSERT_TRUE(app->RunLog(kLog));
    app->LogInfo("cam01", Value("摄像头离线"));

    struct Want {
        std::string exchange, key, body;
    };
    const Want want[] = {{"data", "data." + proj + ".cam01", kPointJson},
                         {"driverEvent", "driverEvent." + proj + ".cam01", kEventJson},
                         {"driverRunLog", "driverRunLog." + proj, kLogJson}};
    for (const auto& w : want) {
        auto d = queue.amqp.get(queue.name);
        ASSERT_TRUE(d) << "nothing from " << w.exchange;
        EXPECT_EQ(d->exchange, w.exchange);
        EXPECT_EQ(d->routingKey, w.key);
        EXPECT_EQ(d->body, w.body);
        EXPECT_EQ(d->contentType, "text/plain");
        EXPECT_EQ(d->deliveryMode, 1);
    }
    // The log line still travels over MQTT, and the point did not.
    auto line = sub.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->topic, "logs/" + proj + "/info/cam01");
    EXPECT_TRUE(std::regex_match(line->payload, kLogLine)) << line->payload;
    app->rabbit->Close();
    app->mqtt->Close();
}

// Several threads reporting at once through one runtime: every point arrives whole.
TEST(PublishOverMqtt, ConcurrentWritePointsArriveIntact) {
    if (!mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    std::string proj = uniqueProject();
    gbtest::LogCapture logs;
    Subscriber sub(mqttPort(), {"data/" + proj + "/#"});
    auto app = makeApp("mqtt", proj, logs);
    ASSERT_TRUE(app);
    constexpr int kThreads = 4, kEach = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                sdk::Point p = workedExample();
                p.ID = "cam" + std::to_string(t);
                p.UnixTime = i + 1;
                if (!app->WritePoints(p)) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<int> perCam(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        auto m = sub.next();
        ASSERT_TRUE(m) << "after " << n << " messages";
        auto v = sdk::json::parse(m->payload);
        ASSERT_TRUE(v) << m->payload;
        const std::string& id = v->find("id")->asString();
        EXPECT_EQ(m->topic, "data/" + proj + "/" + id);
        EXPECT_EQ(sdk::json::encode(*v->find("fields")).value(), R"({"state":50.01})");
        ++perCam[std::stoi(id.substr(3))];
    }
    for (int c : perCam) EXPECT_EQ(c, kEach);
    app->mqtt->Close();
}

}  // namespace
