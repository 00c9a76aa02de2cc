// Black-box: the built gb28181-driver when the network to the platform and the media server is
// cut without a FIN or RST (a host that vanished, a cable pulled). The driver runs in a network
// namespace of the test's own; the platform and the media server are reached over a veth pair
// into a second namespace, from where relays of the test carry the bytes to platform-sim and
// media-server-sim on the test's loopback. The MQTT broker is relayed straight into the driver's
// namespace, off the cut link. With the link down, the control channel must fail its read (TCP
// keep-alive with the runtime's default times), the media server's and the REST API's requests
// must end at their own time limits, and the driver must go on; with the link up again, a new
// control channel must answer requests. A second test cuts only the way to one of two media
// servers: its cameras keep their states while the other server's are checked on time.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "support/bus_readers.hpp"
#include "support/netns.hpp"
#include "support/platform_sim.hpp"
#include "system/blackbox_driver.hpp"

namespace {

using namespace std::chrono_literals;
using bb::json;
using sdk::Level;
using Clock = std::chrono::steady_clock;

const std::string kNear = "169.254.28.1";  // the driver's end of the link
const std::string kFar = "169.254.28.2";   // the platform's and the media server's end

// The runtime's keep-alive bound: 30 s idle, then 3 probes 10 s apart (TCP_USER_TIMEOUT 60 s).
constexpr auto kKeepAliveBound = 60s;
// Slack for timers and a loaded machine; the detection is counted from the last traffic, which
// is just before the cut.
constexpr auto kSlack = 15s;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool hasError(const std::string& out, const std::string& prefix, const std::string& part) {
    for (const auto& l : bb::logLines(out))
        if (l.level == Level::Error && l.msg.starts_with(prefix) &&
            l.msg.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(BlackboxNetCut, LinkCutIsNoticedRequestsEndAtTheirLimitsAndTheChannelComesBack) {
    if (!bb::mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    gbtest::NetNs near("d"), far("p");
    if (!near.ok()) GTEST_SKIP() << near.why();
    if (!far.ok()) GTEST_SKIP() << far.why();
    ASSERT_TRUE(gbtest::NetNs::link(near, kNear + "/30", far, kFar + "/30"));

    const std::string node = "cut-" + std::to_string(::getpid());
    bb::Channel ch{bb::gbId("3402000000132", 28), bb::gbId("3402000000131", 28)};
    const int mediaPort = gbtest::freePort();
    bb::MediaSim media;
    ASSERT_TRUE(media.start(bb::deviceList({ch}), mediaPort)) << media.error();
    gbtest::PlatformSim platform;
    ASSERT_TRUE(platform.ok()) << platform.error();
    // Stored "0" while the camera is online: the first check corrects the node at once. The
    // platform holds that update for a while, so the link is cut while it is under way.
    ASSERT_TRUE(platform.controlRaw("POST", "/_sim/config",
                                    bb::configDocument({{"m1", "球机", {{node, ch, "0"}}}})));
    platform.addOverride(
        {{"method", "PATCH"}, {"path", "/core/node/" + node}, {"delayMs", 4000.0}});

    auto loopback = [](int port) {
        return [port](const std::atomic<bool>& stop) {
            return gbtest::dialTcp(-1, "127.0.0.1", port, 5000, &stop);
        };
    };
    gbtest::Relay mqtt(near.listenTcp("127.0.0.1", 0), loopback(bb::mqttPort()));
    gbtest::Relay api(far.listenTcp(kFar, 0), loopback(platform.port()));
    gbtest::Relay mediaFar(far.listenTcp(kFar, 0), loopback(mediaPort));
    // The driver reads its media server at 127.0.0.1:8081 of its own namespace.
    gbtest::Relay mediaNear(near.listenTcp("127.0.0.1", 8081), [&](const std::atomic<bool>& stop) {
        return gbtest::dialTcp(near.socketTcp(), kFar, mediaFar.port(), 30000, &stop);
    });
    ASSERT_GT(mqtt.port(), 0);
    ASSERT_GT(api.port(), 0);
    ASSERT_GT(mediaFar.port(), 0);
    ASSERT_EQ(mediaNear.port(), 8081);

    bb::Config cfg;
    cfg.host = kFar;
    cfg.port = api.port();
    cfg.mqttPort = mqtt.port();
    bb::Driver driver(cfg.yaml(), {}, {}, near.wrapper());
    ASSERT_TRUE(platform.waitForDriver()) << driver.err();
    auto send = [&](const json& request) {
        json r = request;
        r["timeoutMs"] = 15000;
        auto body = platform.controlRaw("POST", "/_sim/send", r.dump());
        return body ? *body : "error: " + body.error().text;
    };
    ASSERT_EQ(send({{"requestId", "st"}, {"action", "start"}}),
              "{\"requestId\":\"st\",\"data\":{\"code\":200,\"result\":{\"message\":"
              "\"驱动启动成功\"}}}\n");
    auto patchSeen = [&] {
        for (const auto& r : platform.requests())
            if (gbtest::field(r, "method") == "PATCH") return true;
        return false;
    };
    ASSERT_TRUE(bb::waitUntil(patchSeen, 30s)) << driver.out() << driver.err();

    // The cut: the far end goes down, nothing is answered or refused any more.
    ASSERT_TRUE(far.ip({"link", "set", far.vethName(), "down"}));
    const auto cut = Clock::now();
    const int dialsBefore = platform.dials();

    std::optional<double> channelAt, restAt, mediaAt;
    bb::waitUntil(
        [&] {
            std::string out = driver.out();
            if (!channelAt && bb::hasLinePrefix(out, Level::Warning, "读数据错误: "))
                channelAt = secondsSince(cut);
            if (!restAt && hasError(out, "写资产属性失败,err:", "timed out"))
                restAt = secondsSince(cut);
            if (!mediaAt && hasError(out, "从媒体服务器获取设备状态失败:", "timed out"))
                mediaAt = secondsSince(cut);
            return (channelAt && restAt && mediaAt) || !driver.running();
        },
        kKeepAliveBound + kSlack + 20s);
    std::printf(
        "[ measured ] after the cut: channel read failed %.1f s, node update ended %.1f s, "
        "device list ended %.1f s\n",
        channelAt.value_or(-1), restAt.value_or(-1), mediaAt.value_or(-1));
    ASSERT_TRUE(driver.running()) << driver.err();
    ASSERT_TRUE(channelAt) << "the dead platform was not noticed\n" << driver.out();
    EXPECT_LE(*channelAt, std::chrono::duration<double>(kKeepAliveBound + kSlack).count());
    EXPECT_TRUE(restAt) << "the node update did not end at its limit\n" << driver.out();
    EXPECT_TRUE(mediaAt) << "the device list did not end at its limit\n" << driver.out();
    for (const auto& l : bb::logLines(driver.out()))
        if (l.msg.starts_with("读数据错误: ")) {
            EXPECT_EQ(l.msg, "读数据错误: Connection timed out");
        }

    // Back: a new control channel is opened and answers; a command reaches the media server.
    ASSERT_TRUE(far.ip({"link", "set", far.vethName(), "up"}));
    const auto up = Clock::now();
    ASSERT_TRUE(bb::waitUntil([&] { return platform.dials() > dialsBefore; }, 70s)) << driver.err();
    ASSERT_TRUE(platform.waitForDriver());
    std::printf("[ measured ] new control channel %.1f s after the link came back\n",
                secondsSince(up));
    EXPECT_EQ(send({{"requestId", "alive"}, {"action", "debug"}, {"data", "x"}}),
              "{\"requestId\":\"alive\",\"data\":{\"code\":200,\"result\":\"implement me\"}}\n");
    const auto controls = media.controls().size();
    EXPECT_EQ(send({{"requestId", "go"}, {"action", "run"}, {"data", bb::jogUp(node)}}),
              "{\"requestId\":\"go\",\"data\":{\"code\":200,\"result\":\"\"}}\n");
    EXPECT_EQ(media.controls().size(), controls + 2);

    ASSERT_TRUE(driver.proc().signal(SIGTERM));
    EXPECT_EQ(driver.proc().waitExit(40s), 0) << driver.err();
}

// Two media servers: A, the default one, in the driver's own namespace; B, named by a model's
// sipHost, across the veth link. The link goes down after the first checks: B's reads end at
// their 10 s limit and its camera keeps its state (no point, no node update), while A is read
// and its models checked on time: A's camera going offline meanwhile is reported.
TEST(BlackboxNetCut, ABlackHoledMediaServerHoldsItsCamerasAndDelaysNoOther) {
    if (!bb::mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    gbtest::NetNs near("d"), far("m");
    if (!near.ok()) GTEST_SKIP() << near.why();
    if (!far.ok()) GTEST_SKIP() << far.why();
    ASSERT_TRUE(gbtest::NetNs::link(near, kNear + "/30", far, kFar + "/30"));

    const std::string tag = std::to_string(::getpid());
    const std::string nodeA = "near-" + tag, nodeB = "far-" + tag;
    bb::Channel chA{bb::gbId("3402000000132", 31), bb::gbId("3402000000131", 31)};
    bb::Channel chB{bb::gbId("3402000000132", 32), bb::gbId("3402000000131", 32)};
    const int portA = gbtest::freePort(), portB = gbtest::freePort();
    bb::MediaSim mediaA, mediaB;
    ASSERT_TRUE(mediaA.start(bb::deviceList({chA}), portA)) << mediaA.error();
    ASSERT_TRUE(mediaB.start(bb::deviceList({chB}), portB)) << mediaB.error();
    gbtest::PlatformSim platform;
    ASSERT_TRUE(platform.ok()) << platform.error();

    auto loopback = [](int port) {
        return [port](const std::atomic<bool>& stop) {
            return gbtest::dialTcp(-1, "127.0.0.1", port, 5000, &stop);
        };
    };
    // Everything but media server B is reached off the link.
    gbtest::Relay mqtt(near.listenTcp("127.0.0.1", 0), loopback(bb::mqttPort()));
    gbtest::Relay api(near.listenTcp("127.0.0.1", 0), loopback(platform.port()));
    gbtest::Relay nearA(near.listenTcp("127.0.0.1", 8081), loopback(portA));
    gbtest::Relay farB(far.listenTcp(kFar, 0), loopback(portB));
    ASSERT_GT(mqtt.port(), 0);
    ASSERT_GT(api.port(), 0);
    ASSERT_EQ(nearA.port(), 8081);
    ASSERT_GT(farB.port(), 0);
    const std::string serverB = kFar + ":" + std::to_string(farB.port());
    ASSERT_TRUE(
        platform.controlRaw("POST", "/_sim/config",
                            bb::configDocument({{"m1", "球机", {{nodeA, chA, "1"}}},
                                                {"m2", "枪机", {{nodeB, chB, "1"}}, 1, serverB}})));
    bb::MqttSink sink(bb::mqttPort(), "data/default/#");
    ASSERT_TRUE(sink.ready());

    bb::Config cfg;
    cfg.port = api.port();
    cfg.mqttPort = mqtt.port();
    bb::Driver driver(cfg.yaml(), {}, {}, near.wrapper());
    ASSERT_TRUE(platform.waitForDriver()) << driver.err();
    auto states = [&](const std::string& node) { return bb::statesOf(sink.messages(), node); };
    ASSERT_TRUE(
        bb::waitUntil([&] { return !states(nodeA).empty() && !states(nodeB).empty(); }, 60s))
        << driver.out() << driver.err();
    EXPECT_EQ(states(nodeA).front(), 1);
    EXPECT_EQ(states(nodeB).front(), 1);

    // The cut; both cameras then go offline at their servers.
    ASSERT_TRUE(far.ip({"link", "set", far.vethName(), "down"}));
    const auto cut = Clock::now();
    ASSERT_TRUE(mediaA.setStatus(chA, "OFF"));
    ASSERT_TRUE(mediaB.setStatus(chB, "OFF"));

    // A's next read and its model's next check report the change (a read a minute, a check a
    // minute); B's read meanwhile ends at its limit.
    std::optional<double> offlineA, failedB;
    bb::waitUntil(
        [&] {
            auto a = states(nodeA);
            if (!offlineA && !a.empty() && a.back() == 0) offlineA = secondsSince(cut);
            if (!failedB && hasError(driver.out(),
                                     "从媒体服务器[" + serverB + "]获取设备状态失败:", "timed out"))
                failedB = secondsSince(cut);
            return (offlineA && failedB) || !driver.running();
        },
        200s);
    std::printf(
        "[ measured ] after the cut: A's camera reported offline %.1f s, B's read failed "
        "%.1f s\n",
        offlineA.value_or(-1), failedB.value_or(-1));
    ASSERT_TRUE(driver.running()) << driver.err();
    EXPECT_TRUE(offlineA) << "the other server's camera was not checked on time\n" << driver.out();
    EXPECT_TRUE(failedB) << "the black-holed server's read did not end at its limit\n"
                         << driver.out();
    for (int v : states(nodeB)) EXPECT_EQ(v, 1) << "a state for a camera of a server not read";
    for (const auto& r : platform.requests())
        if (gbtest::field(r, "method") == "PATCH") {
            EXPECT_EQ(gbtest::field(r, "path").find(nodeB), std::string::npos)
                << "a node update for a camera of a server not read";
        }

    ASSERT_TRUE(driver.proc().signal(SIGTERM));
    EXPECT_EQ(driver.proc().waitExit(40s), 0) << driver.err();
}

}  // namespace
