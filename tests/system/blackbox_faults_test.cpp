// Black-box: the built gb28181-driver under faults of everything around it — brokers killed
// and restarted, the platform's driver service dropping or restarting, a media server that is
// down, answers garbage or never answers, a REST API failing node updates, and malformed input
// on every channel. Each test runs the program as a child process with platform-sim and, where
// the refresh path matters, a media server on 127.0.0.1:8081 (serialised by a lock file).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>

#include "support/netns.hpp"
#include "support/own_brokers.hpp"
#include "support/platform_sim.hpp"
#include "system/blackbox_driver.hpp"

namespace {

using namespace std::chrono_literals;
using bb::json;
using sdk::Level;

const std::string kFailedFetch = "从媒体服务器获取设备状态失败:";

class BlackboxFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bb::mqttPort())
            GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
        node = "fault-" + std::to_string(::getpid());
    }

    /// platform-sim serving `models` as the configuration document.
    void startPlatform(const std::vector<bb::Model>& models) {
        platform = std::make_unique<gbtest::PlatformSim>();
        ASSERT_TRUE(platform->ok()) << platform->error();
        ASSERT_TRUE(platform->controlRaw("POST", "/_sim/config", bb::configDocument(models)));
    }

    /// The driver against the platform and the shared mosquitto; waits until it has started.
    /// `byRequest`: the platform starts it with a "start" request as soon as it is connected
    /// (instead of the start-up task, which looks for the connection only every 10 s).
    void startDriver(bb::Config cfg = {}, bool byRequest = true) {
        cfg.port = platform->port();
        if (!cfg.mqttPort) cfg.mqttPort = bb::mqttPort();
        driver = std::make_unique<bb::Driver>(cfg.yaml());
        ASSERT_TRUE(platform->waitForDriver()) << driver->err();
        if (byRequest) {
            ASSERT_EQ(send({{"requestId", "st"}, {"action", "start"}}),
                      "{\"requestId\":\"st\",\"data\":{\"code\":200,\"result\":{\"message\":"
                      "\"驱动启动成功\"}}}\n");
        }
        ASSERT_TRUE(driver->waitOut("通用摄像头驱动配置")) << driver->out() << driver->err();
    }

    std::string send(const json& request, long timeoutMs = 15000) {
        json r = request;
        r["timeoutMs"] = timeoutMs;
        auto body = platform->controlRaw("POST", "/_sim/send", r.dump());
        return body ? *body : "error: " + body.error().text;
    }

    std::size_t configFetches() {
        std::size_t n = 0;
        for (const auto& r : platform->requests())
            if (gbtest::field(r, "path").ends_with("/config")) ++n;
        return n;
    }

    std::vector<std::string> patchesOf(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& r : platform->requests())
            if (gbtest::field(r, "method") == "PATCH" &&
                gbtest::field(r, "path") == "/core/node/" + id)
                out.push_back(gbtest::field(r, "body"));
        return out;
    }

    /// The driver is alive and answers on the control channel.
    void expectServing() {
        EXPECT_TRUE(driver->running());
        EXPECT_EQ(
            send({{"requestId", "alive"}, {"action", "debug"}, {"data", "x"}}),
            "{\"requestId\":\"alive\",\"data\":{\"code\":200,\"result\":\"implement me\"}}\n");
    }

    void stopDriver() {
        ASSERT_TRUE(driver->proc().signal(SIGTERM));
        EXPECT_EQ(driver->proc().waitExit(20s), 0) << driver->err();
    }

    /// Lines of standard output that are not log records (the media client's decoder errors).
    std::vector<std::string> bareLines() {
        std::vector<std::string> out;
        std::string text = driver->out();
        std::size_t at = 0;
        while (at < text.size()) {
            auto nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(at, nl - at);
            if (!line.empty() && !gbtest::parseLogLine(line)) out.push_back(line);
            at = nl + 1;
        }
        return out;
    }

    std::string node;
    std::unique_ptr<gbtest::PlatformSim> platform;
    std::unique_ptr<bb::Driver> driver;
};

// ---------------------------------------------------------------------------------------------
// Brokers.

TEST_F(BlackboxFaults, MqttBrokerKilledEndsTheProcessWithStatus1) {
    gbtest::OwnMosquitto mq;
    ASSERT_TRUE(mq.start()) << mq.error();
    startPlatform({});
    bb::Config cfg;
    cfg.mqttPort = mq.port();
    startDriver(cfg);

    mq.kill();
    auto status = driver->proc().waitExit(60s);
    ASSERT_TRUE(status.has_value()) << "still running after the broker died\n" << driver->err();
    EXPECT_EQ(*status, 1);
    std::string err = driver->err();
    EXPECT_TRUE(bb::hasLinePrefix(err, Level::Fatal, "消息队列连接错误,")) << err;
    EXPECT_EQ(bb::countOf(err, "level=fatal"), 1u) << err;
    EXPECT_EQ(driver->out().find("关闭服务"), std::string::npos);
}

TEST_F(BlackboxFaults, RabbitRestartedPointsFlowAgain) {
    if (!bb::amqpPort()) GTEST_SKIP() << "GB_TEST_AMQP_PORT not set (scripts/test starts brokers)";
    bb::Port8081 port;
    if (!port.ok()) GTEST_SKIP() << port.why();
    gbtest::OwnRabbit rabbit;
    ASSERT_TRUE(rabbit.start()) << rabbit.error();

    bb::Channel ch{bb::gbId("3402000000132", 7), bb::gbId("3402000000131", 7)};
    bb::MediaSim media;
    ASSERT_TRUE(media.start(bb::deviceList({ch}))) << media.error();
    startPlatform({{"m1", "球机", {{node, ch, "1"}}}});
    auto sink = std::make_unique<bb::AmqpSink>(rabbit.port(), "data", "data.default." + node, true);
    ASSERT_TRUE(sink->ready());
    bb::Config cfg;
    cfg.sendMethod = "rabbit";
    cfg.rabbitPort = rabbit.port();
    startDriver(cfg);
    ASSERT_TRUE(sink->waitFor([&](auto& m) { return !bb::statesOf(m, node).empty(); }, 30s))
        << driver->out();

    sink.reset();
    ASSERT_TRUE(rabbit.stop()) << rabbit.error();
    ASSERT_TRUE(rabbit.start()) << rabbit.error();
    sink = std::make_unique<bb::AmqpSink>(rabbit.port(), "data", "data.default." + node, true);
    ASSERT_TRUE(sink->ready());

    // A reload makes the checks report at once (the schedule restarts and the initial pass
    // runs again); the first publication after the restart must reach the new broker.
    bool flowing = false;
    for (int attempt = 0; attempt < 6 && !flowing; ++attempt) {
        EXPECT_EQ(send({{"requestId", "re"}, {"action", "reload"}}),
                  "{\"requestId\":\"re\",\"data\":{\"code\":200,\"result\":{\"message\":"
                  "\"驱动重启成功\"}}}\n");
        flowing = sink->waitFor([&](auto& m) { return !bb::statesOf(m, node).empty(); }, 10s);
    }
    EXPECT_TRUE(flowing) << "no point after the broker restart\n" << driver->out();
    EXPECT_EQ(bb::statesOf(sink->messages(), node).front(), 1);
    expectServing();
    stopDriver();
}

// ---------------------------------------------------------------------------------------------
// The platform's driver service.

TEST_F(BlackboxFaults, ControlChannelLossRedialsWithoutASecondStart) {
    startPlatform({{"m1", "球机", {{node, {bb::gbId("3402", 1), bb::gbId("3402", 2)}, "1"}}}});
    startDriver({}, false);
    ASSERT_EQ(platform->dials(), 1);
    ASSERT_EQ(configFetches(), 1u);

    // The connection dropped (TCP gone, or a close frame): one new dial at once, no failed
    // attempt in between. The limit is below the 10 s pause that follows a failed dial.
    int dials = 1;
    for (const json& how : {json::object(), json{{"close", true}}}) {
        SCOPED_TRACE(how.dump());
        ASSERT_TRUE(platform->controlRaw("POST", "/_sim/drop", how.dump()));
        ++dials;
        EXPECT_TRUE(bb::waitUntil([&] { return platform->dials() >= dials; }, 8s));
        ASSERT_TRUE(platform->waitForDriver());
        expectServing();
    }
    EXPECT_EQ(platform->dials(), dials);
    EXPECT_EQ(driver->err().find("尝试重新连接WebSocket"), std::string::npos) << driver->err();
    EXPECT_TRUE(bb::hasLinePrefix(driver->out(), Level::Warning, "读数据错误: ")) << driver->out();

    // The whole service restarts on the same port: the dials fail until it is back, then the
    // channel is up again; the new service is never asked for the configuration.
    int port = platform->port();
    platform.reset();
    ASSERT_TRUE(driver->waitErr("尝试重新连接WebSocket第 1 次失败,", 1, 20s)) << driver->err();
    platform = std::make_unique<gbtest::PlatformSim>(
        std::vector<std::string>{"--port", std::to_string(port)});
    ASSERT_TRUE(platform->ok()) << platform->error();
    ASSERT_EQ(platform->port(), port);
    ASSERT_TRUE(platform->waitForDriver(40s)) << driver->err();
    expectServing();

    EXPECT_EQ(configFetches(), 0u);
    EXPECT_EQ(bb::countOf(driver->out(), "通用摄像头驱动配置"), 1u) << "driver started twice";
    EXPECT_EQ(bb::countOf(driver->out(), "level=info msg=reload"), 0u);
    stopDriver();
}

// ---------------------------------------------------------------------------------------------
// The media server.

// Down (refused) for one refresh pass, answering garbage for the next, back for the third:
// while it is down nothing reports the camera offline; once back it is reported online. About
// three minutes: the refresh passes are a minute apart.
TEST_F(BlackboxFaults, MediaServerDownForSeveralPassesAndBack) {
    bb::Port8081 port;
    if (!port.ok()) GTEST_SKIP() << port.why();
    bb::Channel ch{bb::gbId("3402000000132", 3), bb::gbId("3402000000131", 3)};
    auto media = std::make_unique<bb::MediaSim>();
    ASSERT_TRUE(media->start(bb::deviceList({ch}))) << media->error();
    startPlatform({{"m1", "球机", {{node, ch, "1"}}}});
    bb::MqttSink sink(bb::mqttPort(), "data/default/" + node);
    ASSERT_TRUE(sink.ready());
    startDriver();
    ASSERT_TRUE(sink.waitFor([&](auto& m) { return !bb::statesOf(m, node).empty(); }, 30s))
        << driver->out();

    // Down: the next refresh pass (a minute after the first) fails.
    media->kill();
    ASSERT_TRUE(driver->waitOut(kFailedFetch, 1, 90s)) << driver->out();
    // A reload restarts the checks now, while the media server is unreadable: the initial
    // pass waits and the periodic check skips.
    EXPECT_EQ(send({{"requestId", "re"}, {"action", "reload"}}),
              "{\"requestId\":\"re\",\"data\":{\"code\":200,\"result\":{\"message\":"
              "\"驱动重启成功\"}}}\n");
    const std::string waiting = "模型[球机]未从媒体服务器获取在线状态,等待重试...";
    EXPECT_TRUE(bb::waitUntil(
        [&] { return bb::countLines(driver->out(), Level::Warning, waiting) >= 2; }, 20s));

    // Garbage: the server is back but its list is not JSON for the pass after.
    media = std::make_unique<bb::MediaSim>();
    ASSERT_TRUE(media->start(bb::deviceList({ch}))) << media->error();
    ASSERT_TRUE(media->get("/_sim/fail?mode=badjson&target=list"));
    const std::size_t bareBefore = bareLines().size();
    ASSERT_TRUE(driver->waitOut(kFailedFetch, 2, 90s)) << driver->out();
    EXPECT_TRUE(bb::waitUntil([&] { return bareLines().size() > bareBefore; }, 5s))
        << "no decoder error line on standard output";
    EXPECT_GE(
        bb::countLines(driver->out(), Level::Warning, "未从媒体服务器获取在线状态,等待重试..."),
        1u);

    // Nothing was reported offline meanwhile.
    auto states = bb::statesOf(sink.messages(), node);
    EXPECT_EQ(std::count(states.begin(), states.end(), 0), 0);
    EXPECT_TRUE(patchesOf(node).empty());

    // Back: the next pass succeeds and the waiting initial pass reports the camera online.
    const std::size_t before = states.size();
    ASSERT_TRUE(media->get("/_sim/fail?mode=none"));
    ASSERT_TRUE(driver->waitOut("从媒体服务器获取设备状态成功", 1, 90s)) << driver->out();
    ASSERT_TRUE(sink.waitFor([&](auto& m) { return bb::statesOf(m, node).size() > before; }, 20s))
        << driver->out();
    states = bb::statesOf(sink.messages(), node);
    EXPECT_EQ(std::count(states.begin(), states.end(), 0), 0) << "a false offline report";
    EXPECT_EQ(states.back(), 1);
    EXPECT_TRUE(patchesOf(node).empty());
    expectServing();
    stopDriver();
}

// A media server that accepts connections and never answers: every request ends at its 10 s
// limit, none is repeated, and the waiting does not pile up threads in the driver.
TEST_F(BlackboxFaults, SilentMediaServerTimesOutWithoutPilingUpThreads) {
    bb::Port8081 port;
    if (!port.ok()) GTEST_SKIP() << port.why();
    bb::SilentServer silent(8081);
    ASSERT_EQ(silent.port(), 8081);
    startPlatform({{"m1", "球机", {{node, {bb::gbId("3402", 1), bb::gbId("3402", 2)}, "1"}}}});
    startDriver();
    ASSERT_TRUE(bb::waitUntil([&] { return silent.accepted() >= 1; }));  // the device list
    ASSERT_TRUE(bb::waitUntil([&] {
        return bb::countLines(driver->out(), Level::Warning,
                              "模型[球机]未从媒体服务器获取在线状态,等待重试...") >= 1;
    }));
    const int baseline = driver->threads();
    ASSERT_GT(baseline, 0);

    std::atomic<bool> sampling{true};
    std::atomic<int> most{baseline};
    std::thread sampler([&] {
        while (sampling) {
            int n = driver->threads();
            if (n > most) most = n;
            std::this_thread::sleep_for(50ms);
        }
    });

    // A continuous move, then a jog: both fail at the limit; the failed jog sends no stop.
    json moveOn = bb::jogUp(node);
    moveOn["command"]["ops"][0]["continue"] = true;
    for (const json& data : {moveOn, bb::jogUp(node)}) {
        std::string answer = send({{"requestId", "r"}, {"action", "run"}, {"data", data}}, 30000);
        EXPECT_TRUE(
            answer.starts_with("{\"requestId\":\"r\",\"data\":{\"code\":400,\"result\":"
                               "{\"message\":\""))
            << answer;
        EXPECT_NE(answer.find("timed out"), std::string::npos) << answer;
    }
    ASSERT_TRUE(driver->waitOut(kFailedFetch, 1, 20s)) << driver->out();
    sampling = false;
    sampler.join();

    bool listTimedOut = false;
    for (const auto& l : bb::logLines(driver->out()))
        if (l.level == Level::Error && l.msg.starts_with(kFailedFetch) &&
            l.msg.find("timed out") != std::string::npos)
            listTimedOut = true;
    EXPECT_TRUE(listTimedOut) << driver->out();
    EXPECT_EQ(silent.accepted(), 3u) << "a request was repeated, or a stop followed a failed jog";
    EXPECT_LE(most.load(), baseline + 2) << "threads piled up: " << baseline << " -> " << most;
    EXPECT_TRUE(patchesOf(node).empty()) << "a camera was reported without a device list";
    expectServing();

    // A signal while a command hangs on the media server still ends the process at once.
    ASSERT_TRUE(platform->controlRaw(
        "POST", "/_sim/send", json{{"action", "run"}, {"data", moveOn}, {"wait", false}}.dump()));
    ASSERT_TRUE(bb::waitUntil([&] { return silent.accepted() >= 4; }));
    stopDriver();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A media server whose answers never end, or announce 1 GiB, to a driver whose address space
// is limited to what it holds plus 768 MiB: the refresh pass and a PTZ command fail with the
// limit in their texts, and the driver serves on (no abort, status 134, from a std::bad_alloc
// thrown inside the HTTP library's callback). Not in sanitizer builds: their shadow memory does
// not fit under an address-space limit.
TEST_F(BlackboxFaults, OversizedMediaServerRepliesFailUnderAMemoryLimitAndTheDriverServesOn) {
    bb::Port8081 port;
    if (!port.ok()) GTEST_SKIP() << port.why();
    bb::Channel ch{bb::gbId("3402000000132", 7), bb::gbId("3402000000131", 7)};
    const struct {
        const char* name;
        std::string mode;
        std::string reason;
    } cases[] = {
        {"endless", "endless", "reply body over the limit of 268435456 bytes (256 MiB)"},
        {"1 GiB announced", "huge&length=1073741824",
         "reply body of 1073741824 bytes announced, over the limit of 268435456 bytes (256 MiB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bb::MediaSim media;
        ASSERT_TRUE(media.start(bb::deviceList({ch}))) << media.error();
        ASSERT_TRUE(media.get("/_sim/fail?mode=" + c.mode));
        startPlatform({{"m1", "球机", {{node, ch, "1"}}}});
        bb::Config cfg;
        cfg.port = platform->port();
        cfg.mqttPort = bb::mqttPort();
        driver = std::make_unique<bb::Driver>(cfg.yaml());
        ASSERT_TRUE(platform->waitForDriver()) << driver->err();

        std::ifstream status("/proc/" + std::to_string(driver->pid()) + "/status");
        std::size_t vmKb = 0;
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmSize:")) vmKb = std::stoull(line.substr(7));
        ASSERT_GT(vmKb, 0u);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = (vmKb << 10) + (std::size_t(768) << 20);
        ASSERT_EQ(::prlimit(driver->pid(), RLIMIT_AS, &limit, nullptr), 0);

        // The start reads the device list at once.
        ASSERT_EQ(send({{"requestId", "st"}, {"action", "start"}}),
                  "{\"requestId\":\"st\",\"data\":{\"code\":200,\"result\":{\"message\":"
                  "\"驱动启动成功\"}}}\n");
        ASSERT_TRUE(driver->waitOut(kFailedFetch)) << driver->out() << driver->err();
        const std::string error =
            "Get \"http://127.0.0.1:8081/gb28181/api/list?json=1\": " + c.reason;
        EXPECT_EQ(bb::countLines(driver->out(), Level::Error, kFailedFetch + error), 1u)
            << driver->out();

        std::string answer =
            send({{"requestId", "r"}, {"action", "run"}, {"data", bb::jogUp(node)}}, 30000);
        EXPECT_TRUE(
            answer.starts_with("{\"requestId\":\"r\",\"data\":{\"code\":400,\"result\":"
                               "{\"message\":\""))
            << answer;
        EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
        expectServing();
        stopDriver();
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// The REST API.

// Node updates answered 500 or not answered within the client's 60 s limit: each failure is
// logged, the checks go on with the other cameras and the process carries on (the failed
// updates wait for a later check).
TEST_F(BlackboxFaults, NodeUpdatesFailingOrTimingOutAreLoggedAndChecksGoOn) {
    bb::Port8081 port;
    if (!port.ok()) GTEST_SKIP() << port.why();
    const std::string dev = bb::gbId("3402000000132", 5);
    bb::Camera slow{node + "-slow", {dev, bb::gbId("3402000000131", 1)}, "0"};
    bb::Camera failing{node + "-500", {dev, bb::gbId("3402000000131", 2)}, "0"};
    bb::Camera fine{node + "-ok", {dev, bb::gbId("3402000000131", 3)}, "0"};
    bb::MediaSim media;
    ASSERT_TRUE(media.start(bb::deviceList({slow.channel, failing.channel, fine.channel})))
        << media.error();
    // The stored state "0" disagrees with the online camera: the initial pass updates each.
    startPlatform({{"m1", "球机", {slow, fine}}, {"m2", "枪机", {failing}}});
    platform->addOverride({{"method", "PATCH"},
                           {"path", "/core/node/" + failing.node},
                           {"status", 500.0},
                           {"body", " boom \n"}});
    // Only the first: the later checks send it again (the update is still owed), and one of
    // them held at the stop would hold the stop past the test's wait.
    platform->addOverride({{"method", "PATCH"},
                           {"path", "/core/node/" + slow.node},
                           {"delayMs", 70000.0},
                           {"times", 1.0}});
    bb::MqttSink sink(bb::mqttPort(), "data/default/#");
    ASSERT_TRUE(sink.ready());
    startDriver();

    const std::string failed = "写资产属性失败,err:";
    ASSERT_TRUE(bb::waitUntil(
        [&] { return bb::countLines(driver->out(), Level::Error, failed + "boom") == 1; }, 30s))
        << driver->out();
    // The other model's camera was reported meanwhile.
    auto pointFor = [&](const std::string& id) {
        return sink.waitFor([&](auto& m) { return !bb::statesOf(m, id).empty(); }, 90s);
    };
    EXPECT_TRUE(pointFor(failing.node));
    EXPECT_TRUE(pointFor(slow.node));

    // The slow update ends at the limit; the pass goes on to the next camera.
    ASSERT_TRUE(bb::waitUntil(
        [&] {
            for (const auto& l : bb::logLines(driver->out()))
                if (l.level == Level::Error && l.msg.starts_with(failed) &&
                    l.msg != failed + "boom")
                    return true;
            return false;
        },
        90s))
        << driver->out();
    EXPECT_TRUE(pointFor(fine.node));
    EXPECT_TRUE(bb::waitUntil([&] { return !patchesOf(fine.node).empty(); }, 10s));
    EXPECT_EQ(patchesOf(fine.node), std::vector<std::string>{R"({"custom.deviceState":"1"})"});
    // A failed update is sent again by later checks until one arrives, always with the
    // camera's current state; nothing else repeats it.
    for (const auto& c : {slow, failing}) {
        auto patches = patchesOf(c.node);
        EXPECT_FALSE(patches.empty()) << c.node;
        for (const auto& p : patches) EXPECT_EQ(p, R"({"custom.deviceState":"1"})") << c.node;
    }
    for (const auto& c : {slow, failing, fine}) {
        auto s = bb::statesOf(sink.messages(), c.node);
        EXPECT_FALSE(s.empty()) << c.node;
        if (!s.empty()) {
            EXPECT_EQ(s.front(), 1) << c.node;
        }
    }
    expectServing();
    stopDriver();
}

// A periodic check stuck in a node update that the REST API accepts and never answers holds the
// driver's Stop (the scheduler waits for its running check). The stop still ends: at its 30 s
// limit with a fatal line naming the step, or at once on a second signal; status 1 either way.
// Two drivers run side by side, one per case, each in a network namespace of its own whose
// 127.0.0.1:8081 leads to one media server (so the test leaves the machine's port 8081 alone).
TEST_F(BlackboxFaults, StopStuckOnACheckEndsAtItsLimitOrOnASecondSignal) {
    bb::Channel ch{bb::gbId("3402000000132", 30), bb::gbId("3402000000131", 30)};
    const int mediaPort = gbtest::freePort();
    bb::MediaSim media;
    ASSERT_TRUE(media.start(bb::deviceList({ch}), mediaPort)) << media.error();
    auto loopback = [](int port) {
        return [port](const std::atomic<bool>& stop) {
            return gbtest::dialTcp(-1, "127.0.0.1", port, 5000, &stop);
        };
    };

    struct Case {
        std::string name;
        bool secondSignal;
        std::string fatalPrefix;
        std::unique_ptr<gbtest::NetNs> ns;
        std::unique_ptr<gbtest::PlatformSim> platform;
        std::vector<std::unique_ptr<gbtest::Relay>> relays;  // MQTT, REST API, media server
        std::unique_ptr<bb::Driver> driver;
    };
    std::vector<Case> cases(2);
    cases[0].name = "limit";
    cases[0].fatalPrefix = "停止超时(30s),仍在等待驱动停止";
    cases[1].name = "second signal";
    cases[1].secondSignal = true;
    cases[1].fatalPrefix = "停止中再次收到信号 ";
    const std::string doc = bb::configDocument({{"m1", "球机", {{node, ch, "1"}}}});
    auto sendTo = [](gbtest::PlatformSim& p, const json& request) {
        json r = request;
        r["timeoutMs"] = 15000;
        auto body = p.controlRaw("POST", "/_sim/send", r.dump());
        return body ? *body : "error: " + body.error().text;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto& c = cases[i];
        c.ns = std::make_unique<gbtest::NetNs>("s" + std::to_string(i));
        if (!c.ns->ok()) GTEST_SKIP() << c.ns->why();
        c.platform = std::make_unique<gbtest::PlatformSim>();
        ASSERT_TRUE(c.platform->ok()) << c.platform->error();
        ASSERT_TRUE(c.platform->controlRaw("POST", "/_sim/config", doc));
        c.platform->addOverride(
            {{"method", "PATCH"}, {"path", "/core/node/" + node}, {"delayMs", 600000.0}});
        for (auto [listenPort, target] :
             {std::pair{0, bb::mqttPort()}, std::pair{0, c.platform->port()},
              std::pair{8081, mediaPort}}) {
            c.relays.push_back(std::make_unique<gbtest::Relay>(
                c.ns->listenTcp("127.0.0.1", listenPort), loopback(target)));
            ASSERT_GT(c.relays.back()->port(), 0);
        }
        bb::Config cfg;
        cfg.mqttPort = c.relays[0]->port();
        cfg.port = c.relays[1]->port();
        c.driver = std::make_unique<bb::Driver>(cfg.yaml(), gbtest::Env{},
                                                std::vector<std::string>{}, c.ns->wrapper());
        ASSERT_TRUE(c.platform->waitForDriver()) << c.driver->err();
        ASSERT_EQ(sendTo(*c.platform, {{"requestId", "st"}, {"action", "start"}}),
                  "{\"requestId\":\"st\",\"data\":{\"code\":200,\"result\":{\"message\":"
                  "\"驱动启动成功\"}}}\n");
        ASSERT_TRUE(c.driver->waitOut("缓存通道状态:" + node + ":ON")) << c.driver->out();
    }

    // The camera goes offline: after the next refresh pass, the next periodic check finds the
    // change and updates the node, and the update hangs (about two minutes at most).
    ASSERT_TRUE(media.setStatus(ch, "OFF"));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bb::waitUntil(
            [&] {
                for (const auto& r : c.platform->requests())
                    if (gbtest::field(r, "method") == "PATCH") return true;
                return false;
            },
            150s))
            << c.driver->out();
    }

    // Two different signals cannot merge: the stop takes one, the other comes during the stop.
    const auto stopAt = std::chrono::steady_clock::now();
    for (auto& c : cases) {
        ASSERT_TRUE(c.driver->proc().signal(SIGTERM));
        if (c.secondSignal) {
            ASSERT_TRUE(c.driver->proc().signal(SIGINT));
        }
    }
    std::vector<std::optional<double>> endedAfter(cases.size());
    bb::waitUntil(
        [&] {
            bool all = true;
            for (std::size_t i = 0; i < cases.size(); ++i) {
                if (!endedAfter[i] && !cases[i].driver->running())
                    endedAfter[i] =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt)
                            .count();
                all = all && endedAfter[i];
            }
            return all;
        },
        45s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto& c = cases[i];
        SCOPED_TRACE(c.name);
        std::printf("[ measured ] stop (%s) ended %.1f s after the signal\n", c.name.c_str(),
                    endedAfter[i].value_or(-1));
        auto status = c.driver->proc().waitExit(1s);
        ASSERT_TRUE(status.has_value()) << "the stop did not end\n" << c.driver->err();
        EXPECT_EQ(*status, 1);
        std::vector<std::string> fatal;
        for (const auto& l : bb::logLines(c.driver->err()))
            if (l.level == Level::Fatal) fatal.push_back(l.msg);
        ASSERT_EQ(fatal.size(), 1u) << c.driver->err();
        EXPECT_TRUE(fatal[0].starts_with(c.fatalPrefix)) << fatal[0];
        EXPECT_EQ(c.driver->out().find("关闭服务"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// Readers that stall.

/// A notification socket for NOTIFY_SOCKET that nobody reads: once its queue is full, the next
/// notification waits, as with a service manager that has stalled.
class StalledNotifySocket {
public:
    StalledNotifySocket() : path_(dir_.path() + "/notify.sock") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path_.copy(a.sun_path, sizeof a.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) path_.clear();
    }
    ~StalledNotifySocket() { ::close(fd_); }
    StalledNotifySocket(const StalledNotifySocket&) = delete;
    StalledNotifySocket& operator=(const StalledNotifySocket&) = delete;
    /// Empty when the socket could not be made.
    const std::string& path() const { return path_; }

private:
    gbtest::TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

// Whatever reads the driver's standard output stops reading: the pipe is full and a thread is
// stuck writing the "reload" line to it, holding the stream, the driver logger and the driver's
// own lock (so the stop, which lets the request in progress end before the driver's Stop, waits
// for it). Or the service manager stops reading notifications
// and a watchdog ping hangs, which the stop waits for before it tells the manager it stops. Each
// way out still ends the process as it does when nothing stalls, with status 1 and one fatal
// line on standard error: the stop at its 30 s limit or at once on a second signal, the loss of
// the MQTT broker at once. The cases run side by side, each with a broker of its own.
TEST_F(BlackboxFaults, StalledReaderHoldsNoWayOut) {
    enum class Stall { Stdout, Notify };
    enum class End { Stop, SecondSignal, BrokerLost };
    struct Case {
        std::string name;
        Stall stall;
        End end;
        std::string fatalPrefix;
    };
    const std::vector<Case> cases = {
        {"stdout, stop at its limit", Stall::Stdout, End::Stop,
         "停止超时(30s),仍在等待控制任务停止"},
        {"stdout, second signal", Stall::Stdout, End::SecondSignal, "停止中再次收到信号 "},
        {"stdout, broker lost", Stall::Stdout, End::BrokerLost, "消息队列连接错误,"},
        {"notifications, second signal", Stall::Notify, End::SecondSignal, "停止中再次收到信号 "},
    };
    struct Run {
        gbtest::OwnMosquitto mq;
        bb::StalledPipe out;
        StalledNotifySocket notify;
        std::unique_ptr<gbtest::PlatformSim> platform;
        std::unique_ptr<bb::Driver> driver;
        std::optional<double> endedAfter;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& r = *runs.emplace_back(std::make_unique<Run>());
        ASSERT_TRUE(r.mq.start()) << r.mq.error();
        r.platform = std::make_unique<gbtest::PlatformSim>();
        ASSERT_TRUE(r.platform->ok()) << r.platform->error();
        ASSERT_TRUE(r.platform->controlRaw("POST", "/_sim/config", bb::configDocument({})));
        bb::Config cfg;
        cfg.port = r.platform->port();
        cfg.mqttPort = r.mq.port();
        gbtest::Env env;
        if (c.stall == Stall::Notify) {
            ASSERT_FALSE(r.notify.path().empty());
            // Pings every 50 ms: the socket's queue is full within a second.
            env = {{"NOTIFY_SOCKET", r.notify.path()}, {"WATCHDOG_USEC", "100000"}};
        }
        r.driver = std::make_unique<bb::Driver>(cfg.yaml(), env, std::vector<std::string>{},
                                                std::vector<std::string>{},
                                                c.stall == Stall::Stdout ? r.out.writeEnd() : -1);
        ASSERT_TRUE(r.platform->waitForDriver()) << r.driver->err();
        json start = {{"requestId", "st"}, {"action", "start"}, {"timeoutMs", 15000}};
        auto started = r.platform->controlRaw("POST", "/_sim/send", start.dump());
        ASSERT_TRUE(started) << started.error().text;
        ASSERT_EQ(*started,
                  "{\"requestId\":\"st\",\"data\":{\"code\":200,\"result\":{\"message\":"
                  "\"驱动启动成功\"}}}\n");
        if (c.stall == Stall::Stdout) {
            ASSERT_TRUE(r.out.fill());
            ASSERT_TRUE(r.platform->controlRaw("POST", "/_sim/send",
                                               json{{"action", "reload"}, {"wait", false}}.dump()));
            ASSERT_TRUE(bb::waitUntil([&] { return r.driver->inSyscall(SYS_write, 1); }, 10s))
                << "no thread stuck writing to standard output\n"
                << r.driver->err();
        } else {
            ASSERT_TRUE(bb::waitUntil([&] { return r.driver->inSyscall(SYS_sendmsg); }, 10s))
                << "no notification stuck\n"
                << r.driver->err();
        }
    }

    // Two different signals cannot merge: the stop takes one, the other comes during the stop.
    const auto endAt = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto& r = *runs[i];
        if (cases[i].end == End::BrokerLost) {
            r.mq.kill();
            continue;
        }
        ASSERT_TRUE(r.driver->proc().signal(SIGTERM));
        if (cases[i].end == End::SecondSignal) {
            ASSERT_TRUE(r.driver->proc().signal(SIGINT));
        }
    }
    bb::waitUntil(
        [&] {
            bool all = true;
            for (auto& r : runs) {
                if (!r->endedAfter && !r->driver->running())
                    r->endedAfter =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - endAt)
                            .count();
                all = all && r->endedAfter;
            }
            return all;
        },
        45s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto& r = *runs[i];
        SCOPED_TRACE(c.name);
        std::printf("[ measured ] %s: ended %.1f s after the stop began\n", c.name.c_str(),
                    r.endedAfter.value_or(-1));
        auto status = r.driver->proc().waitExit(1s);
        EXPECT_EQ(status, std::optional<int>(1)) << r.driver->err();
        std::vector<std::string> fatal;
        for (const auto& l : bb::logLines(r.driver->err()))
            if (l.level == Level::Fatal) fatal.push_back(l.msg);
        EXPECT_EQ(fatal.size(), 1u) << r.driver->err();
        if (!fatal.empty()) {
            EXPECT_TRUE(fatal[0].starts_with(c.fatalPrefix)) << fatal[0];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Malformed input on every channel.

TEST_F(BlackboxFaults, MalformedInputOnEveryChannelLeavesTheDriverServing) {
    bb::Port8081 port;
    if (!port.ok()) GTEST_SKIP() << port.why();
    bb::Channel ch{bb::gbId("3402000000132", 9), bb::gbId("3402000000131", 9)};
    bb::MediaSim media;
    ASSERT_TRUE(media.start(bb::deviceList({ch}))) << media.error();
    // The device list is not JSON from the start; control requests are served normally.
    ASSERT_TRUE(media.get("/_sim/fail?mode=badjson&target=list"));
    startPlatform({{"m1", "球机", {{node, ch, "1"}}}});
    const std::string goodConfig = bb::configDocument({{"m1", "球机", {{node, ch, "1"}}}});
    startDriver();
    ASSERT_TRUE(driver->waitOut(kFailedFetch)) << driver->out();
    EXPECT_FALSE(bareLines().empty()) << "no decoder error line on standard output";

    // Control channel, messages that end the connection (no answer; an immediate redial).
    struct Dropping {
        const char* name;
        std::string raw;
        bool binary = false;
    };
    const std::vector<Dropping> dropping = {
        {"not JSON", "hello"},
        {"cut short", "{\"requestId\":\"1\",\"action\":"},
        {"an array", "[1,2,3]"},
        {"a number", "42"},
        {"requestId of the wrong kind", R"({"requestId":5,"action":"run"})"},
        {"action of the wrong kind", R"({"requestId":"6","action":["run"]})"},
        {"binary junk", "\x01\x02garbage\x7f", true},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : dropping) {
            SCOPED_TRACE(c.name);
            int dials = platform->dials();
            json req = {{"raw", c.raw}, {"binary", c.binary}, {"timeoutMs", 5000}};
            auto answer = platform->controlRaw("POST", "/_sim/send", req.dump());
            EXPECT_FALSE(answer) << "answered: " << *answer;
            ASSERT_TRUE(bb::waitUntil([&] { return platform->dials() > dials; }, 15s));
            ASSERT_TRUE(platform->waitForDriver());
            ASSERT_TRUE(driver->running());
        }
    }

    // A huge message (20 MB): answered, or refused by ending the connection; either way the
    // driver lives on and the channel comes back.
    {
        int dials = platform->dials();
        const std::string big(20 * 1024 * 1024, 'x');
        json req = {{"raw", R"({"requestId":"big","action":"debug","data":")" + big + "\"}"},
                    {"timeoutMs", 20000}};
        auto answer = platform->controlRaw("POST", "/_sim/send", req.dump());
        if (answer) {
            EXPECT_EQ(*answer,
                      "{\"requestId\":\"big\",\"data\":{\"code\":200,\"result\":"
                      "\"implement me\"}}\n");
        } else {
            EXPECT_TRUE(bb::waitUntil([&] { return platform->dials() > dials; }, 15s));
        }
        ASSERT_TRUE(platform->waitForDriver());
        ASSERT_TRUE(driver->running());
    }

    // Requests that are answered with an error, sent as a burst on one connection.
    struct Answered {
        json data;
        const char* action;
        std::string prefix;
    };
    const std::string msg = "{\"code\":400,\"result\":{\"message\":\"";
    const std::vector<Answered> answered = {
        {{{"nodeId", 5}}, "run", msg + "指令转换错误,"},
        {{{"nodeIds", "x"}}, "batchRun", msg + "指令转换错误,"},
        {{{"nodeId", node}, {"command", "garbage"}}, "run", msg + "平台中未找到该设备\"}}"},
        {{{"nodeId", node}, {"command", {{"ops", {{{"action", 5}}}}}}},
         "run",
         msg + "平台中未找到该设备\"}}"},
        {{{"nodeId", node}, {"command", {{"ops", {{{"action", "cameraUp"}, {"Value", {1, 2}}}}}}}},
         "run",
         ""},  // any answer will do
        {{{"nodeId", node}, {"command", {{"ops", {{{"action", "cameraPreset"}, {"Value", "x"}}}}}}},
         "run",
         msg + "计算校验值失败\"}}"},
        {{{"nodeId", 1}}, "writeTag", msg + "数据点转换错误,"},
        {json::array({1}), "debug", msg + "数据非字符串\"}}"},
    };
    const int dialsBefore = platform->dials();
    for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < answered.size(); ++i) {
            const auto& c = answered[i];
            std::string id = std::to_string(round) + "-" + std::to_string(i);
            std::string answer = send({{"requestId", id}, {"action", c.action}, {"data", c.data}});
            std::string head = "{\"requestId\":\"" + id + "\",\"data\":";
            EXPECT_TRUE(answer.starts_with(head + c.prefix)) << c.action << " " << answer;
        }
    }
    // Only the first JSON value of a message counts.
    auto trailing = platform->controlRaw(
        "POST", "/_sim/send",
        json{{"raw", R"({"requestId":"t","action":"debug","data":"x"} trailing {garbage)"}}.dump());
    ASSERT_TRUE(trailing) << trailing.error().text;
    EXPECT_EQ(*trailing,
              "{\"requestId\":\"t\",\"data\":{\"code\":200,\"result\":\"implement me\"}}\n");
    EXPECT_EQ(platform->dials(), dialsBefore) << "an answered request dropped the connection";

    // Configuration documents that are not one: start and reload report success, the camera
    // table ends empty, the error is logged.
    const std::vector<std::string> garbage = {
        "not json",
        "{}",
        "[1,2,3]",
        "[{\"devices\":5}]",
        "[{\"device\":{\"settings\":"
        "{\"interval\":\"x\"}},\"devices\":[]}]",
        "",
        std::string("\x00\xff[", 3),
    };
    for (const auto& doc : garbage) {
        SCOPED_TRACE(doc);
        ASSERT_TRUE(platform->controlRaw("POST", "/_sim/config", doc));
        EXPECT_EQ(send({{"requestId", "re"}, {"action", "reload"}}),
                  "{\"requestId\":\"re\",\"data\":{\"code\":200,\"result\":{\"message\":"
                  "\"驱动重启成功\"}}}\n");
        EXPECT_EQ(send({{"requestId", "run"}, {"action", "run"}, {"data", bb::jogUp(node)}}),
                  "{\"requestId\":\"run\",\"data\":{\"code\":400,\"result\":{\"message\":"
                  "\"平台中未找到该设备\"}}}\n");
    }
    EXPECT_GE(bb::countOf(driver->err(), "解析models配置错误:"), 2 * garbage.size());
    ASSERT_TRUE(platform->controlRaw("POST", "/_sim/config", "[{\"devices\":5}]"));
    EXPECT_EQ(send({{"requestId", "st"}, {"action", "start"}}),
              "{\"requestId\":\"st\",\"data\":{\"code\":200,\"result\":{\"message\":"
              "\"驱动启动成功\"}}}\n");

    // Still serving: the good configuration again, and a command reaches the media server.
    ASSERT_TRUE(platform->controlRaw("POST", "/_sim/config", goodConfig));
    EXPECT_EQ(send({{"requestId", "re"}, {"action", "reload"}}),
              "{\"requestId\":\"re\",\"data\":{\"code\":200,\"result\":{\"message\":"
              "\"驱动重启成功\"}}}\n");
    auto controlsBefore = media.controls().size();
    EXPECT_EQ(send({{"requestId", "go"}, {"action", "run"}, {"data", bb::jogUp(node)}}),
              "{\"requestId\":\"go\",\"data\":{\"code\":200,\"result\":\"\"}}\n");
    EXPECT_EQ(media.controls().size(), controlsBefore + 2);
    expectServing();
    stopDriver();
}

}  // namespace
