// Points, events, run logs and log lines published through the real connectors: what a
// subscriber (MQTT) or a bound queue (AMQP) receives, for both send methods.
// Brokers come from scripts/test (GB_TEST_MQTT_PORT, GB_TEST_AMQP_PORT, user guest, exchanges
// "data", "driverEvent", "driverRunLog"); without them the tests skip. Each test publishes under
// a project id of its own, so runs sharing a broker do not see each other's messages.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/json.hpp"
#include "sdk/conn/mqtt/mqtt.hpp"
#include "sdk/conn/rabbit/amqp.hpp"
#include "sdk/driver/app.hpp"
#include "support/fake_app.hpp"
#include "support/stub_client.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using sdk::Value;

constexpr auto kLimit = 20s;  // safety net for waits, not a timing assertion

int mqttPort() { return gbtest::envPort("GB_TEST_MQTT_PORT").value_or(0); }
int amqpPort() { return gbtest::envPort("GB_TEST_AMQP_PORT").value_or(0); }

std::string uniqueProject() {
    static std::atomic<int> n{0};
    std::random_device rd;
    return "p" + std::to_string(::getpid()) + "x" + std::to_string(n++) + "x" +
           std::to_string(rd() % 100000);
}

// An MQTT subscriber on several filters.
class Subscriber {
public:
    Subscriber(int port, const std::vector<std::string>& filters)
        : cli_("tcp://127.0.0.1:" + std::to_string(port), uniqueProject()) {
        mqtt::connect_options o;
        o.set_clean_session(true);
        cli_.start_consuming();
        cli_.connect(o)->wait();
        for (const auto& f : filters) cli_.subscribe(f, 0)->wait();
    }
    ~Subscriber() {
        try {
            cli_.disconnect()->wait();
        } catch (const std::exception&) {
        }
    }
    /// Topic and payload of the next message, or nothing within the limit.
    std::optional<std::pair<std::string, std::string>> next() {
        auto m = cli_.try_consume_message_for(std::chrono::milliseconds(kLimit));
        if (!m) return std::nullopt;
        return std::pair{m->get_topic(), m->to_string()};
    }

private:
    mqtt::async_client cli_;
};

struct Delivery {
    std::string exchange, routingKey, body, contentType;
    int deliveryMode = 0;
};

// A queue of its own bound to the runtime's exchanges, read back with basic.get.
class BoundQueue {
public:
    BoundQueue(int port, const std::vector<std::pair<std::string, std::string>>& bindings) {
        conn_ = amqp_new_connection();
        auto* s = amqp_tcp_socket_new(conn_);
        if (!s || amqp_socket_open(s, "127.0.0.1", port) != AMQP_STATUS_OK) return;
        if (amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest")
                .reply_type != AMQP_RESPONSE_NORMAL)
            return;
        amqp_channel_open(conn_, 1);
        if (!rpcOk()) return;
        auto* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
        if (!rpcOk() || !q) return;
        queue_.assign(static_cast<char*>(q->queue.bytes), q->queue.len);
        for (const auto& [exchange, key] : bindings) {
            amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue_.c_str()),
                            amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()),
                            amqp_empty_table);
            if (!rpcOk()) {
                error_ = "cannot bind to exchange " + exchange;
                return;
            }
        }
        ok_ = true;
    }
    ~BoundQueue() {
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    std::optional<Delivery> next() {
        auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue_.c_str()), 1);
            if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
            if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
                auto* g = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
                Delivery d;
                d.exchange.assign(static_cast<char*>(g->exchange.bytes), g->exchange.len);
                d.routingKey.assign(static_cast<char*>(g->routing_key.bytes), g->routing_key.len);
                amqp_message_t msg;
                if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL)
                    return std::nullopt;
                d.body.assign(static_cast<char*>(msg.body.bytes), msg.body.len);
                if (msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
                    d.contentType.assign(static_cast<char*>(msg.properties.content_type.bytes),
                                         msg.properties.content_type.len);
                if (msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG)
                    d.deliveryMode = msg.properties.delivery_mode;
                amqp_destroy_message(&msg);
                amqp_maybe_release_buffers(conn_);
                return d;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    bool rpcOk() { return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL; }
    amqp_connection_state_t conn_;
    std::string queue_, error_;
    bool ok_ = false;
};

// The runtime record over the real connectors.
std::unique_ptr<sdk::app> makeApp(const std::string& sendMethod, const std::string& project,
                                  gbtest::LogCapture& logs) {
    sdk::app::Parts p;
    p.logger = std::make_shared<sdk::Logger>(logs.sink(), sdk::Level::Debug);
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
    p.projectId = project;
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
        EXPECT_EQ(*got, w);
    }
    auto line = sub.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->first, "logs/" + proj + "/warn/cam01");
    EXPECT_TRUE(std::regex_match(line->second, kLogLine)) << line->second;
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
    ASSERT_TRUE(queue.ok()) << queue.error();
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
        auto d = queue.next();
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
    EXPECT_EQ(line->first, "logs/" + proj + "/info/cam01");
    EXPECT_TRUE(std::regex_match(line->second, kLogLine)) << line->second;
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
        auto v = sdk::json::parse(m->second);
        ASSERT_TRUE(v) << m->second;
        const std::string& id = v->find("id")->asString();
        EXPECT_EQ(m->first, "data/" + proj + "/" + id);
        EXPECT_EQ(sdk::json::encode(*v->find("fields")).value(), R"({"state":50.01})");
        ++perCam[std::stoi(id.substr(3))];
    }
    for (int c : perCam) EXPECT_EQ(c, kEach);
    app->mqtt->Close();
}

}  // namespace
