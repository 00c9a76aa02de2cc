// The road of one event end to end: a channel goes "OFF" at the media server (media-server-sim),
// the refresh task reads it, the model's next periodic check reports it, and the runtime
// publishes the "state" point on the real broker (MQTT, or AMQP for the send method "rabbit")
// and PATCHes custom.deviceState at the platform (platform-sim). Then the media server goes
// down (no report at all, in particular no false offline) and comes back.
//
// The camera driver, the runtime record and the connectors are the real ones, in this process;
// the scheduler's clock is a ManualClock so that a check period passes on demand, and the
// refresh task reads the simulator every 50 ms instead of every minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "conn/mqtt/mqtt.hpp"
#include "conn/rabbit/amqp.hpp"
#include "driver/app.hpp"
#include "sdk/api/client.hpp"
#include "sdk/api/http.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "sdk/scheduler/clock.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/state.hpp"
#include "support/bus_readers.hpp"
#include "support/fake_app.hpp"
#include "support/platform_sim.hpp"
#include "support/subprocess.hpp"
#include "tools/media_server_sim/sim.hpp"

namespace {

using namespace std::chrono_literals;
using sdk::Level;

constexpr auto kLimit = 20s;  // safety net for waits, not a timing assertion

using gbtest::amqpPort;
using gbtest::mqttPort;

using gbtest::waitUntil;

/// Where the points of one node arrive: topic/routing key and body, in publication order.
class PointSource {
public:
    virtual ~PointSource() = default;
    virtual bool ready() const = 0;
    virtual std::optional<std::pair<std::string, std::string>> next() = 0;
};

class MqttSource final : public PointSource {
public:
    MqttSource(int port, const std::string& topic) : sub_(port, {topic}) {}
    bool ready() const override { return sub_.ready(); }
    std::optional<std::pair<std::string, std::string>> next() override {
        auto m = sub_.next(kLimit);
        if (!m) return std::nullopt;
        return std::pair{m->topic, m->payload};
    }

private:
    gbtest::MqttSubscriber sub_;
};

class AmqpSource final : public PointSource {
public:
    AmqpSource(int port, const std::string& routingKey)
        : amqp_(port), queue_(amqp_.boundQueue("data", routingKey)) {}
    bool ready() const override { return !queue_.empty(); }
    std::optional<std::pair<std::string, std::string>> next() override {
        auto d = amqp_.get(queue_, kLimit);
        if (!d) return std::nullopt;
        return std::pair{d->routingKey, d->body};
    }

private:
    gbtest::AmqpClient amqp_;
    std::string queue_;
};

class StateEndToEnd : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        sendMethod = GetParam();
        if (!mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
        if (sendMethod == "rabbit" && !amqpPort())
            GTEST_SKIP() << "GB_TEST_AMQP_PORT not set (scripts/test starts brokers)";
        sdk::api::httpInit();

        platform = std::make_unique<gbtest::PlatformSim>();
        ASSERT_TRUE(platform->ok()) << platform->error();

        mediasim::Options mo;
        mo.port = 0;
        mo.devices = 1;
        mo.channels = 2;
        auto ms = mediasim::Server::start(mo);
        ASSERT_TRUE(ms) << ms.error().text;
        media = std::move(*ms);
        sipId = mediasim::deviceId(0);
        channel = mediasim::channelId(0, 0, 2);

        node = "e2e-" + sendMethod + "-" + std::to_string(::getpid()) + "-cam1";
        if (sendMethod == "rabbit")
            source = std::make_unique<AmqpSource>(amqpPort(), "data.default." + node);
        else
            source = std::make_unique<MqttSource>(mqttPort(), "data/default/" + node);
        ASSERT_TRUE(source->ready()) << "cannot subscribe for the points";

        sdk::app::Parts p;
        p.Logger = std::make_shared<sdk::Logger>(logs.sink(), Level::Debug);
        p.sendMethod = sendMethod;
        auto m = sdk::conn::NewMqtt("127.0.0.1", mqttPort(), "guest", "guest");
        ASSERT_TRUE(m) << m.error().text;
        p.mqtt = std::move(*m);
        if (sendMethod == "rabbit") {
            auto a = sdk::conn::NewAmqp("127.0.0.1", amqpPort(), "guest", "guest", "/");
            ASSERT_TRUE(a) << a.error().text;
            p.rabbit = std::move(*a);
        }
        p.api = sdk::api::NewClient("http", "127.0.0.1", platform->port(), "default", "ak", "sk");
        p.projectID = "default";
        p.serviceId = "state-e2e";
        app = std::make_unique<sdk::app>(std::move(p));

        camera::CameraDriverOptions options;
        options.refresh = {"127.0.0.1:" + std::to_string(media->port()), 50ms};
        options.readyWaitStep = 20ms;
        camera::CameraDriverHooks hooks;
        hooks.clock = clock;
        driver = std::make_unique<camera::CameraDriver>(std::move(options), std::move(hooks));
    }

    void TearDown() override {
        if (driver) driver->Stop(*app);
        driver.reset();
        if (app) {
            if (app->mqtt) app->mqtt->Close();
            if (app->rabbit) app->rabbit->Close();
        }
        if (media) media->stop();
    }

    std::string config() const {
        return R"([{"id":"m1","name":"球机","device":{"tags":[{"id":"state","name":"在线状态"}],
                   "settings":{"interval":1}},
                   "devices":[{"id":")" +
               node + R"(","device":{"settings":{"sipId":")" + sipId + R"(","sipChannel":")" +
               channel + R"("}},"custom":{"deviceState":"1"}}]}])";
    }

    std::string channelKey() const { return sipId + ":" + channel; }

    const camera::DriverState& state() const { return driver->state(); }

    /// The next point published for the node, checked for its destination and form; the value.
    std::optional<std::int64_t> nextState() {
        auto got = source->next();
        if (!got) {
            ADD_FAILURE() << "no point published";
            return std::nullopt;
        }
        EXPECT_EQ(got->first,
                  sendMethod == "rabbit" ? "data.default." + node : "data/default/" + node);
        std::smatch m;
        static const std::regex form(
            R"re(\{"id":"([^"]*)","fields":\{"state":([01])\},"time":([0-9]{13}),"fieldTypes":null\})re");
        if (!std::regex_match(got->second, m, form)) {
            ADD_FAILURE() << "unexpected point: " << got->second;
            return std::nullopt;
        }
        EXPECT_EQ(m[1].str(), node);
        return std::stoll(m[2].str());
    }

    /// PATCHes of the node's custom attributes since `since`, as their bodies.
    std::vector<std::string> nodePatches(double since) {
        std::vector<std::string> out;
        for (const auto& r : platform->requests(since))
            if (gbtest::field(r, "method") == "PATCH" &&
                gbtest::field(r, "path").ends_with("/core/node/" + node))
                out.push_back(gbtest::field(r, "body"));
        return out;
    }

    /// One check period passes; waits until the periodic run it starts has finished.
    void nextPeriod() {
        clock->advance(std::chrono::minutes(1));
        ASSERT_TRUE(clock->waitIdle(1)) << "the scheduler did not settle";
    }

    std::string sendMethod;
    std::unique_ptr<gbtest::PlatformSim> platform;
    std::unique_ptr<mediasim::Server> media;
    std::unique_ptr<PointSource> source;
    gbtest::LogCapture logs;
    std::unique_ptr<sdk::app> app;
    std::shared_ptr<sdk::ManualClock> clock = std::make_shared<sdk::ManualClock>();
    std::unique_ptr<camera::CameraDriver> driver;
    std::string node, sipId, channel;
};

TEST_P(StateEndToEnd, ChannelGoingOffIsReportedAndAnOutageReportsNothing) {
    ASSERT_TRUE(driver->Start(*app, config()));

    // Initial pass (and possibly the first periodic run): the camera is online.
    ASSERT_TRUE(waitUntil([&] { return state().initChannelStateCheck.contains("球机"); }));
    ASSERT_TRUE(clock->waitIdle(1));
    auto first = nextState();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    nextPeriod();  // a periodic run that surely saw the media server: online again
    double since = platform->lastSeq();

    // The camera goes offline at the media server.
    ASSERT_TRUE(media->setStatus(sipId, channel, "OFF"));
    ASSERT_TRUE(
        waitUntil([&] { return state().channelStateFromMediaServer.load(channelKey()) == "OFF"; }));
    nextPeriod();
    // Points before the change were all 1; the first 0 is the change.
    std::optional<std::int64_t> v;
    while ((v = nextState()) && *v == 1) {
    }
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 0);
    ASSERT_TRUE(waitUntil([&] { return !nodePatches(since).empty(); }));
    EXPECT_EQ(nodePatches(since), std::vector<std::string>{R"({"custom.deviceState":"0"})"});

    // The camera comes back: reported online.
    since = platform->lastSeq();
    ASSERT_TRUE(media->setStatus(sipId, channel, "ON"));
    ASSERT_TRUE(
        waitUntil([&] { return state().channelStateFromMediaServer.load(channelKey()) == "ON"; }));
    nextPeriod();
    auto online = nextState();
    ASSERT_TRUE(online);
    EXPECT_EQ(*online, 1);
    ASSERT_TRUE(waitUntil([&] { return !nodePatches(since).empty(); }));
    EXPECT_EQ(nodePatches(since), std::vector<std::string>{R"({"custom.deviceState":"1"})"});

    // The media server goes down while the camera is online: the checks pause, and in
    // particular nothing reports the camera offline.
    since = platform->lastSeq();
    mediasim::Failure down;
    down.mode = mediasim::Failure::Mode::Status;
    down.code = 503;
    down.body = "maintenance";
    media->setFailure(down);
    ASSERT_TRUE(waitUntil([&] { return !state().mediaServerReady(); }));
    const std::string paused = "未从媒体服务器获取在线状态,等待重试...";
    auto warned = logs.count(Level::Warning, paused);
    nextPeriod();
    ASSERT_TRUE(logs.waitFor([&](const std::vector<gbtest::LogLine>& lines) {
        return std::ranges::count(lines, gbtest::LogLine{Level::Warning, paused}) > long(warned);
    }));

    // Back again: the next period reports the camera online, and that is the next point.
    media->setFailure({});
    ASSERT_TRUE(waitUntil([&] {
        return state().mediaServerReady() &&
               state().channelStateFromMediaServer.load(channelKey()) == "ON";
    }));
    nextPeriod();
    auto back = nextState();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, 1) << "a point was published while the media server was down";
    EXPECT_TRUE(nodePatches(since).empty()) << "the node was updated during the outage";
}

// The platform refuses the node update that reports the camera offline (one 500): the next
// check sends it again, and then no more while the camera stays offline.
TEST_P(StateEndToEnd, ARefusedNodeUpdateIsSentAgainAtTheNextCheck) {
    ASSERT_TRUE(driver->Start(*app, config()));
    ASSERT_TRUE(waitUntil([&] { return state().initChannelStateCheck.contains("球机"); }));
    ASSERT_TRUE(clock->waitIdle(1));
    nextPeriod();  // a periodic run that surely saw the media server: the camera is online
    const double since = platform->lastSeq();
    platform->addOverride({{"method", "PATCH"},
                           {"path", "/core/node/" + node},
                           {"status", 500.0},
                           {"body", "boom"},
                           {"times", 1.0}});

    ASSERT_TRUE(media->setStatus(sipId, channel, "OFF"));
    ASSERT_TRUE(
        waitUntil([&] { return state().channelStateFromMediaServer.load(channelKey()) == "OFF"; }));
    // A period passes and its check has walked the camera (the run ends on a worker thread).
    const gbtest::LogLine walked{Level::Info, "缓存通道状态:" + node + ":OFF"};
    auto checked = [&] {
        const auto before = logs.count(walked.level, walked.msg);
        nextPeriod();
        return logs.waitFor([&](const std::vector<gbtest::LogLine>& lines) {
            return std::ranges::count(lines, walked) > long(before);
        });
    };
    const auto zero = std::string(R"({"custom.deviceState":"0"})");
    ASSERT_TRUE(checked());
    EXPECT_TRUE(logs.contains(Level::Error, "写资产属性失败,err:boom"));
    EXPECT_EQ(nodePatches(since), std::vector<std::string>{zero});
    ASSERT_TRUE(checked());
    EXPECT_EQ(nodePatches(since), (std::vector<std::string>{zero, zero}));
    ASSERT_TRUE(checked());  // it arrived: not sent again
    EXPECT_EQ(nodePatches(since), (std::vector<std::string>{zero, zero}));
}

// A long initial pass (every node update takes a slow platform 300 ms) is walking when the
// media server starts failing: the refresh drops readiness and empties the cache under the
// pass. No camera, all of them online, is ever reported offline: the pass stops, waits for the
// media server and starts over.
// The check does not depend on the send method: this case runs over MQTT only.
class StateEndToEndMqtt : public StateEndToEnd {};

TEST_P(StateEndToEndMqtt, MediaServerFailingUnderALongPassReportsNoCameraOffline) {
    constexpr int kCameras = 8;
    std::vector<std::string> nodes;
    std::string channels, devices;
    for (int i = 0; i < kCameras; ++i) {
        nodes.push_back(node + "-" + std::to_string(10 + i));
        const std::string ch = mediasim::channelId(0, i, kCameras);
        channels += sdk::fmt(R"(%s{"DeviceID":"%s","Status":"ON"})", i ? "," : "", ch);
        // Stored offline, online at the media server: the initial pass updates every node.
        devices +=
            sdk::fmt(R"(%s{"id":"%s","device":{"settings":{"sipId":"%s","sipChannel":"%s"}},)"
                     R"("custom":{"deviceState":"0"}})",
                     i ? "," : "", nodes.back(), sipId, ch);
        platform->addOverride({{"method", "PATCH"},
                               {"path", "/core/node/" + nodes.back()},
                               {"body", "{}"},
                               {"delayMs", 300.0}});
    }
    ASSERT_TRUE(media->setList(R"([{"ID":")" + sipId + R"(","Channels":[)" + channels + "]}]"));
    source.reset();  // one subscriber for every node of the test
    source = std::make_unique<MqttSource>(mqttPort(), "data/default/+");
    ASSERT_TRUE(source->ready());
    const double since = platform->lastSeq();
    auto patches = [&] {
        std::vector<std::string> out;
        for (const auto& r : platform->requests(since))
            if (gbtest::field(r, "method") == "PATCH") out.push_back(gbtest::field(r, "body"));
        return out;
    };

    const std::string model = "长巡检";
    ASSERT_TRUE(driver->Start(*app, R"([{"name":")" + model +
                                        R"(","device":{"tags":[{"id":"state","name":"在线状态"}],)"
                                        R"("settings":{"interval":1}},"devices":[)" +
                                        devices + "]}]"));
    ASSERT_TRUE(waitUntil([&] { return !patches().empty(); })) << "the pass never updated a node";

    // The media server fails while the pass waits for its first node update.
    mediasim::Failure down;
    down.mode = mediasim::Failure::Mode::Status;
    down.code = 503;
    down.body = "maintenance";
    media->setFailure(down);
    ASSERT_TRUE(waitUntil([&] { return !state().mediaServerReady(); }));
    const std::string waiting = "模型[" + model + "]未从媒体服务器获取在线状态,等待重试...";
    ASSERT_TRUE(logs.waitFor([&](const std::vector<gbtest::LogLine>& lines) {
        return std::ranges::count(lines, gbtest::LogLine{Level::Warning, waiting}) > 0;
    })) << "the pass did not go back to waiting for the media server";
    EXPECT_FALSE(state().initChannelStateCheck.contains(model));

    // Back: the pass starts over and reports every camera online.
    const auto backMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    media->setFailure({});
    ASSERT_TRUE(waitUntil([&] { return state().initChannelStateCheck.contains(model); }, 60s));

    // Every point until each camera's first one stamped after the recovery.
    std::map<std::string, bool> reportedAfter;
    std::vector<std::string> offline;
    static const std::regex form(
        R"re(\{"id":"([^"]*)","fields":\{"state":([01])\},"time":([0-9]{13}),"fieldTypes":null\})re");
    while (reportedAfter.size() < nodes.size()) {
        auto got = source->next();
        ASSERT_TRUE(got) << "points missing after the recovery";
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got->second, m, form)) << got->second;
        // The broker is shared: points of other tests' nodes pass by on the same topics.
        if (std::ranges::find(nodes, m[1].str()) == nodes.end()) continue;
        if (m[2].str() == "0") offline.push_back(m[1].str());
        if (std::stoll(m[3].str()) >= backMs) reportedAfter[m[1].str()] = true;
    }
    EXPECT_TRUE(offline.empty()) << "point 0 for online cameras: " << offline.size();
    for (const auto& body : patches()) EXPECT_EQ(body, R"({"custom.deviceState":"1"})");
}

INSTANTIATE_TEST_SUITE_P(SendMethods, StateEndToEnd, ::testing::Values("mqtt", "rabbit"));
INSTANTIATE_TEST_SUITE_P(SendMethods, StateEndToEndMqtt, ::testing::Values("mqtt"));

}  // namespace
