// Points, events, run logs and log lines published through the real connectors: what a
// subscriber (MQTT) or a bound queue (AMQP) receives, for both send methods.
// Brokers come from scripts/test (GB_TEST_MQTT_PORT, GB_TEST_AMQP_PORT, user guest, exchanges
// "data", "driverEvent", "driverRunLog"); without them the tests skip. Each test publishes under
// a project id of its own, so runs sharing a broker do not see each other's messages.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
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
#include "sdk/health/metrics.hpp"
#include "support/bus_readers.hpp"
#include "support/fake_app.hpp"
#include "support/own_brokers.hpp"
#include "support/process_config.hpp"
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

// The value of one series in the metrics text, 0 while absent.
double metricValue(const std::string& series) {
    std::string text = sdk::health::metricsText();
    for (std::size_t at = 0; (at = text.find(series + " ", at)) != std::string::npos;
         at += series.size())
        if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    return 0;
}

// The "data" exchange deleted under a running runtime (a platform operator's mistake), then
// declared again, on a broker of the test's own. The broker closes the publishing channel at
// each point sent meanwhile. Without publisher confirms those points are lost although sent
// without error, so each closure is counted and the first logged with the broker's reason;
// with rabbit.publisherConfirms they fail and count as failed. Either way the points sent once
// the exchange is back arrive.
TEST(PublishOverAmqp, DeletedDataExchangeIsSeenAndTheRecreatedOneDelivers) {
    if (!mqttPort() || !amqpPort())
        GTEST_SKIP()
            << "GB_TEST_MQTT_PORT / GB_TEST_AMQP_PORT not set (scripts/test starts brokers)";
    gbtest::OwnRabbit rb;
    ASSERT_TRUE(rb.start()) << rb.error();
    sdk::health::enableMetrics();
    const std::string reason = "NOT_FOUND - no exchange 'data' in vhost '/'";
    const std::string closed = "gb28181_amqp_channels_closed_total";
    const std::string sent = R"(gb28181_points_sent_total{transport="amqp"})";
    const std::string failed = R"(gb28181_points_failed_total{transport="amqp"})";

    struct Case {
        const char* name;
        std::optional<std::string> confirms;  // RABBIT.PUBLISHERCONFIRMS
        bool lostPointsSucceed;
    };
    const Case cases[] = {
        {"without confirms (the default)", std::nullopt, true},
        {"rabbit.publisherConfirms: true", "true", false},
    };
    constexpr int kLost = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string proj = uniqueProject();
        const std::string keys = "data." + proj + ".#";
        gbtest::AmqpClient raw(rb.port());
        ASSERT_TRUE(raw.declareExchange("data", true));
        std::string q = raw.boundQueue("data", keys);
        ASSERT_FALSE(q.empty());

        std::map<std::string, std::string> env = {
            {"DRIVER.ID", "d1"},
            {"DRIVER.NAME", "n1"},
            {"PROJECT", proj},
            {"MQTT.PORT", std::to_string(mqttPort())},
            {"DRIVER.SENDMETHOD", "rabbit"},
            {"RABBIT.PORT", std::to_string(rb.port())},
            {"CREDENTIALS.AK", "guest"},
            {"CREDENTIALS.SK", "guest"},
        };
        if (c.confirms) env["RABBIT.PUBLISHERCONFIRMS"] = *c.confirms;
        gbtest::configureProcess(env);
        gbtest::ProcessLogCapture plog;
        auto made = sdk::NewApp();
        ASSERT_TRUE(made) << made.error().fatalLine;
        auto& app = static_cast<sdk::app&>(**made);
        auto point = [](std::string id) {
            sdk::Point p = workedExample();
            p.ID = std::move(id);
            return p;
        };
        const double closedBefore = metricValue(closed), sentBefore = metricValue(sent),
                     failedBefore = metricValue(failed);

        ASSERT_TRUE(app.WritePoints(point("before")));
        auto d = raw.get(q);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->routingKey, "data." + proj + ".before");

        ASSERT_TRUE(raw.deleteExchange("data"));
        for (int i = 0; i < kLost; ++i) {
            auto r = app.WritePoints(point("lost" + std::to_string(i)));
            EXPECT_EQ(r.has_value(), c.lostPointsSucceed) << (r ? "" : r.error().text);
            if (!r) {
                EXPECT_NE(r.error().text.find(reason), std::string::npos) << r.error().text;
            }
            // Each closure seen before the next point, so that each point meets a new channel.
            bool seen =
                gbtest::waitUntil([&] { return metricValue(closed) >= closedBefore + i + 1; });
            EXPECT_TRUE(seen) << "closure not counted\n" << sdk::health::metricsText();
            if (!seen) break;
        }
        EXPECT_EQ(metricValue(closed), closedBefore + kLost);
        EXPECT_EQ(metricValue(sent), sentBefore + 1 + (c.lostPointsSucceed ? kLost : 0));
        EXPECT_EQ(metricValue(failed), failedBefore + (c.lostPointsSucceed ? 0 : kLost));
        int reasonLines = 0;
        for (const auto& line : plog.logs.messages(sdk::Level::Error))
            if (line.find(reason) != std::string::npos && line.find("404") != std::string::npos)
                ++reasonLines;
        EXPECT_EQ(reasonLines, 1) << "closures of one exchange logged other than once";

        ASSERT_TRUE(raw.declareExchange("data", true));
        ASSERT_TRUE(raw.bind(q, "data", keys));
        ASSERT_TRUE(app.WritePoints(point("after")));
        d = raw.get(q);
        ASSERT_TRUE(d) << "the point after the exchange came back was lost";
        EXPECT_EQ(d->routingKey, "data." + proj + ".after");
        EXPECT_EQ(raw.count(q), 0u);
        app.rabbit->Close();
        app.mqtt->Close();
    }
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
