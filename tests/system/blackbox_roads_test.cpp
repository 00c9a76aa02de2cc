// Black-box: the road of one event and of one command through the built gb28181-driver, with
// the real brokers, platform-sim and media-server-sim on 127.0.0.1:8081 (where the driver
// reads the device list of models that name no sipHost). One driver per send method, both running
// at once so that the minute between two refresh passes is paid once.
//
// Timing that the test leans on: the driver reads the device list at once and then 60 s after
// each pass; the model's check (interval 1 minute) runs at once and then every minute. A
// "reload" a few seconds after start restarts the check schedule, so the check a minute later
// comes after the refresh pass that sees the camera go off (and if it does not, the next one
// reports it: the waits allow for that).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>

#include "support/platform_sim.hpp"
#include "system/blackbox_driver.hpp"

namespace {

using namespace std::chrono_literals;
using bb::json;
using sdk::Level;

struct Road {
    std::string method;  // driver.sendMethod: "" (MQTT) or "rabbit"
    std::string node;
    bb::Channel channel;
    std::unique_ptr<gbtest::PlatformSim> platform;
    std::unique_ptr<bb::Sink> points;          // where this send method delivers
    std::unique_ptr<bb::MqttSink> mqttPoints;  // for "rabbit": must stay empty
    std::unique_ptr<bb::Driver> driver;

    std::string label() const { return method.empty() ? "mqtt" : method; }
    std::string dest() const {
        return method == "rabbit" ? "data.default." + node : "data/default/" + node;
    }
    std::vector<int> states() const { return bb::statesOf(points->messages(), node); }
    /// Bodies of the PATCHes of this node's attributes.
    std::vector<std::string> patches() const {
        std::vector<std::string> out;
        for (const auto& r : platform->requests())
            if (gbtest::field(r, "method") == "PATCH" &&
                gbtest::field(r, "path") == "/core/node/" + node)
                out.push_back(gbtest::field(r, "body"));
        return out;
    }
    std::string send(const json& request) {
        auto r = platform->controlRaw("POST", "/_sim/send", request.dump());
        return r ? *r : "error: " + r.error().text;
    }
};

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(BlackboxRoads, OneEventAndOneCommandOverMqttAndAmqp) {
    if (!bb::mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    bb::Port8081 port;
    if (!port.ok()) GTEST_SKIP() << port.why();

    std::vector<std::string> methods = {""};
    if (bb::amqpPort())
        methods.push_back("rabbit");
    else
        ADD_FAILURE() << "GB_TEST_AMQP_PORT not set: the AMQP road is not checked";

    const std::string device = bb::gbId("3402000000132", 1);
    std::vector<Road> roads;
    std::vector<bb::Channel> channels;
    for (std::size_t i = 0; i < methods.size(); ++i) {
        Road r;
        r.method = methods[i];
        r.node = "road-" + r.label() + "-" + std::to_string(::getpid());
        r.channel = {device, bb::gbId("3402000000131", int(i) + 1), "ON"};
        channels.push_back(r.channel);
        roads.push_back(std::move(r));
    }
    bb::MediaSim media;
    ASSERT_TRUE(media.start(bb::deviceList(channels))) << media.error();

    for (auto& r : roads) {
        r.platform = std::make_unique<gbtest::PlatformSim>();
        ASSERT_TRUE(r.platform->ok()) << r.platform->error();
        ASSERT_TRUE(r.platform->controlRaw(
            "POST", "/_sim/config",
            bb::configDocument(
                {{"m-" + r.label(), "球机-" + r.label(), {{r.node, r.channel, "1"}}}})));
        if (r.method == "rabbit") {
            r.points = std::make_unique<bb::AmqpSink>(bb::amqpPort(), "data", r.dest());
            r.mqttPoints = std::make_unique<bb::MqttSink>(bb::mqttPort(), "data/default/" + r.node);
            ASSERT_TRUE(r.mqttPoints->ready());
        } else {
            r.points = std::make_unique<bb::MqttSink>(bb::mqttPort(), r.dest());
        }
        ASSERT_TRUE(r.points->ready()) << "cannot listen for the points of " << r.label();
        bb::Config cfg;
        cfg.port = r.platform->port();
        cfg.mqttPort = bb::mqttPort();
        cfg.rabbitPort = bb::amqpPort();
        cfg.sendMethod = r.method;
        r.driver = std::make_unique<bb::Driver>(cfg.yaml());
    }

    // Start: the initial pass reports each camera online; the stored "1" agrees, no update.
    for (auto& r : roads) {
        SCOPED_TRACE(r.label());
        ASSERT_TRUE(r.points->waitFor([&](auto&) { return !r.states().empty(); }, 30s))
            << r.driver->out() << r.driver->err();
        auto first = r.points->messages().front();
        EXPECT_EQ(first.dest, r.dest());
        auto p = bb::parseStatePoint(first.body);
        ASSERT_TRUE(p) << first.body;
        EXPECT_EQ(p->state, 1);
        EXPECT_TRUE(r.patches().empty());
    }

    // The road of one command: a jog up at speed 5 from the form, the stop 500 ms later, and
    // the empty text as the driver's answer.
    for (auto& r : roads) {
        SCOPED_TRACE(r.label());
        std::string answer =
            r.send({{"requestId", "run-1"}, {"action", "run"}, {"data", bb::jogUp(r.node)}});
        EXPECT_EQ(answer, "{\"requestId\":\"run-1\",\"data\":{\"code\":200,\"result\":\"\"}}\n");
        std::vector<json> mine;
        for (const auto& c : media.controls())
            if (c["channel"] == r.channel.channel) mine.push_back(c);
        ASSERT_EQ(mine.size(), 2u) << media.controls().dump();
        const std::string base = "/gb28181/api/control?channel=" + r.channel.channel +
                                 "&id=" + r.channel.device + "&ptzcmd=";
        EXPECT_EQ(mine[0]["target"], base + "a50f01087d7d00b7");
        EXPECT_EQ(mine[1]["target"], base + "A50F0100000000B5");
        for (const auto& c : mine) {
            EXPECT_EQ(c["contentType"], "application/json");
            EXPECT_EQ(c["accept"], "application/json");
        }
        EXPECT_GE(mine[1]["unixMs"].get<std::int64_t>() - mine[0]["unixMs"].get<std::int64_t>(),
                  500)
            << "the stop came early";
    }

    // Restart the check schedule; its first runs report the camera online again.
    for (auto& r : roads) {
        SCOPED_TRACE(r.label());
        EXPECT_EQ(r.send({{"requestId", "re"}, {"action", "reload"}}),
                  "{\"requestId\":\"re\",\"data\":{\"code\":200,\"result\":{\"message\":"
                  "\"驱动重启成功\"}}}\n");
    }
    for (auto& r : roads) {
        SCOPED_TRACE(r.label());
        EXPECT_TRUE(r.points->waitFor([&](auto&) { return r.states().size() >= 3; }, 20s))
            << r.driver->out();
    }

    // The road of one event: the camera goes off at the media server.
    const std::int64_t flipped = nowMs();
    for (auto& r : roads) ASSERT_TRUE(media.setStatus(r.channel, "OFF"));
    for (auto& r : roads) {
        SCOPED_TRACE(r.label());
        ASSERT_TRUE(r.points->waitFor(
            [&](auto&) {
                auto s = r.states();
                return !s.empty() && s.back() == 0;
            },
            150s))
            << r.driver->out();
        const std::int64_t received = nowMs();
        // Everything before the first 0 was 1; the 0 is the last point so far.
        auto states = r.states();
        EXPECT_EQ(std::count(states.begin(), states.end(), 0), 1);
        bb::Message last = r.points->messages().back();
        EXPECT_EQ(last.dest, r.dest());
        std::smatch m;
        static const std::regex form(
            R"re(\{"id":"([^"]*)","fields":\{"state":0\},"time":([0-9]{13}),"fieldTypes":null\})re");
        ASSERT_TRUE(std::regex_match(last.body, m, form)) << last.body;
        EXPECT_EQ(m[1].str(), r.node);
        const std::int64_t stamped = std::stoll(m[2].str());
        EXPECT_GE(stamped, flipped - 1000);
        EXPECT_LE(stamped, received + 1000);

        ASSERT_TRUE(bb::waitUntil([&] { return !r.patches().empty(); }, 10s));
        EXPECT_EQ(r.patches(), std::vector<std::string>{R"({"custom.deviceState":"0"})"});
        EXPECT_GE(bb::countLines(r.driver->out(), Level::Info, "从媒体服务器获取设备状态成功"), 1u);
        if (r.mqttPoints) {
            EXPECT_TRUE(r.mqttPoints->messages().empty()) << "point sent over MQTT";
        }
    }

    for (auto& r : roads) {
        SCOPED_TRACE(r.label());
        ASSERT_TRUE(r.driver->proc().signal(SIGTERM));
        EXPECT_EQ(r.driver->proc().waitExit(20s), 0) << r.driver->err();
    }
}

}  // namespace
