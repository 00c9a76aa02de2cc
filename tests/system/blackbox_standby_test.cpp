// Black-box: two built gb28181-driver processes for one driver id, each in a network namespace
// of its own, elected through a real etcd (one member on the test's loopback). Each namespace
// reaches the platform (platform-sim), the media server (media-server-sim, at 127.0.0.1:8081 as
// the driver reads it), the MQTT broker and etcd through relays of the test. platform-sim logs
// every control-channel session ("driver connected from", "driver disconnected", and "a new
// driver session replaces the previous one" when a second one arrives while one is open), which
// shows whether the two ever acted at once. A machine cut off from etcd is one whose etcd relay
// is gone (connections closed or refused); the elector's tests pause etcd for a silent one.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "support/etcd_server.hpp"
#include "support/netns.hpp"
#include "support/notify_socket.hpp"
#include "support/platform_sim.hpp"
#include "system/blackbox_driver.hpp"

namespace {

using namespace std::chrono_literals;
using sdk::Level;
using Clock = std::chrono::steady_clock;

constexpr auto kStandbyLease = 10s;  // the default lease time

double sinceStandby(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// One machine: a namespace with relays to the test's services on its own loopback.
class StandbyMachine {
public:
    StandbyMachine(const std::string& tag, int platformPort, int mediaPort, int etcdPort)
        : ns_(tag) {
        if (!ns_.ok()) return;
        auto loopback = [](int port) {
            return [port](const std::atomic<bool>& stop) {
                return gbtest::dialTcp(-1, "127.0.0.1", port, 5000, &stop);
            };
        };
        mqtt_ = std::make_unique<gbtest::Relay>(ns_.listenTcp("127.0.0.1", 0),
                                                loopback(bb::mqttPort()));
        api_ =
            std::make_unique<gbtest::Relay>(ns_.listenTcp("127.0.0.1", 0), loopback(platformPort));
        media_ =
            std::make_unique<gbtest::Relay>(ns_.listenTcp("127.0.0.1", 8081), loopback(mediaPort));
        etcdPort_ = etcdPort;
        restoreEtcd(0);
    }

    /// The machine loses etcd: its relay goes, open connections are closed, new ones refused.
    void cutEtcd() { etcd_.reset(); }
    /// Back, on the same port as before (0: any port, the first time).
    void restoreEtcd(int port = -1) {
        const int at = port < 0 ? etcdListen_ : port;
        const int upstream = etcdPort_;
        // The driver opens one connection per request: room for a few minutes of them.
        etcd_ = std::make_unique<gbtest::Relay>(
            ns_.listenTcp("127.0.0.1", at),
            [upstream](const std::atomic<bool>& stop) {
                return gbtest::dialTcp(-1, "127.0.0.1", upstream, 5000, &stop);
            },
            512);
        etcdListen_ = etcd_->port();
    }

    bool ok() const {
        return ns_.ok() && mqtt_->port() > 0 && api_->port() > 0 && media_->port() == 8081 &&
               etcd_ && etcd_->port() > 0;
    }
    std::string why() const { return ns_.ok() ? "a relay did not listen" : ns_.why(); }

    /// The driver's configuration: the test's camera driver id, with or without the election.
    std::string yaml(bool election) const {
        bb::Config cfg;
        cfg.port = api_->port();
        cfg.mqttPort = mqtt_->port();
        std::string y = cfg.yaml();
        if (election)
            y += "etcd:\n  endpoints: http://127.0.0.1:" + std::to_string(etcdListen_) + "\n";
        return y;
    }

    std::unique_ptr<bb::Driver> start(bool election = true, gbtest::Env env = {}) {
        return std::make_unique<bb::Driver>(yaml(election), std::move(env),
                                            std::vector<std::string>{}, ns_.wrapper());
    }

private:
    gbtest::NetNs ns_;
    std::unique_ptr<gbtest::Relay> mqtt_, api_, media_, etcd_;
    int etcdPort_ = 0, etcdListen_ = 0;
};

class BlackboxStandby : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bb::mqttPort())
            GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
        if (!etcd.ok()) GTEST_SKIP() << etcd.why();
        ASSERT_TRUE(media.start(bb::deviceList({ch}), mediaPort)) << media.error();
        ASSERT_TRUE(platform.ok()) << platform.error();
        // Stored "0" while the camera is online: each fresh leader corrects the node.
        ASSERT_TRUE(platform.controlRaw("POST", "/_sim/config",
                                        bb::configDocument({{"m1", "球机", {{node, ch, "0"}}}})));
        a = std::make_unique<StandbyMachine>("sa", platform.port(), mediaPort, etcd.port());
        b = std::make_unique<StandbyMachine>("sb", platform.port(), mediaPort, etcd.port());
        if (!a->ok()) GTEST_SKIP() << a->why();
        if (!b->ok()) GTEST_SKIP() << b->why();
    }

    /// platform-sim's session lines, in order: 'c' connected, 'd' disconnected, 'r' a second
    /// session while one was open.
    std::string sessions() const {
        std::string out, text = platform.output();
        std::size_t at = 0;
        while (at < text.size()) {
            auto nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            std::string_view l(text.data() + at, nl - at);
            if (l.starts_with("driver connected from")) out += 'c';
            if (l.starts_with("driver disconnected")) out += 'd';
            if (l.starts_with("a new driver session replaces")) out += 'r';
            at = nl + 1;
        }
        return out;
    }

    const std::string node = "sb-" + std::to_string(::getpid());
    const bb::Channel ch{bb::gbId("3402000000132", 33), bb::gbId("3402000000131", 33)};
    const int mediaPort = gbtest::freePort();
    gbtest::EtcdServer etcd;
    bb::MediaSim media;
    gbtest::PlatformSim platform;
    std::unique_ptr<StandbyMachine> a, b;
};

// kill -9 of the leader: the standby leads once etcd has expired the old lease, then starts as a
// fresh process does (control channel, configuration, the camera's state on the broker). The
// two sessions never overlap. Then etcd goes away under the new leader: it ends with status 1
// within the lease time, and started again (as the service manager would) it stands by without
// acting and without ending, however long etcd stays away.
TEST_F(BlackboxStandby, KilledLeaderIsReplacedAndALeaderWithoutEtcdStops) {
    bb::MqttSink sink(bb::mqttPort(), "data/default/" + node);
    ASSERT_TRUE(sink.ready());

    auto first = a->start();
    ASSERT_TRUE(first->waitErr("standby: leading")) << first->out() << first->err();
    ASSERT_TRUE(platform.waitForDriver()) << first->err();
    ASSERT_TRUE(sink.waitFor([&](auto& m) { return !bb::statesOf(m, node).empty(); }, 30s))
        << first->out();

    auto second = b->start();
    ASSERT_TRUE(second->waitErr("standby: /gb28181-driver/default/gb-blackbox/leader is held by"))
        << second->out() << second->err();
    // Standing by for a lease time and more: no dial, no runtime (the brokers' line "项目ID").
    const int dials = platform.dials();
    std::this_thread::sleep_for(kStandbyLease + 2s);
    EXPECT_EQ(platform.dials(), dials);
    EXPECT_TRUE(second->running()) << second->err();
    EXPECT_EQ(second->err().find("项目ID"), std::string::npos) << second->err();

    const auto statesBefore = bb::statesOf(sink.messages(), node).size();
    ASSERT_TRUE(first->proc().signal(SIGKILL));
    const auto killed = Clock::now();
    ASSERT_TRUE(second->waitErr("standby: leading", 1, kStandbyLease + 10s)) << second->out();
    const double led = sinceStandby(killed);
    ASSERT_TRUE(bb::waitUntil([&] { return platform.dials() > dials; }, 20s)) << second->err();
    ASSERT_TRUE(platform.waitForDriver());
    const double dialled = sinceStandby(killed);
    ASSERT_TRUE(
        sink.waitFor([&](auto& m) { return bb::statesOf(m, node).size() > statesBefore; }, 30s))
        << second->out();
    const double stated = sinceStandby(killed);
    std::printf(
        "[ measured ] after kill -9 of the leader (lease %llds): standby leads %.1f s, control "
        "channel %.1f s, camera state on the broker %.1f s\n",
        static_cast<long long>(kStandbyLease.count()), led, dialled, stated);
    // The old lease lived on after the kill until etcd expired it: never sooner than the last
    // renewal (at most a quarter lease before the kill) plus the lease.
    EXPECT_GE(led, std::chrono::duration<double>(kStandbyLease * 3 / 4).count());
    EXPECT_EQ(sessions(), "cdc") << platform.output();
    EXPECT_EQ(bb::statesOf(sink.messages(), node).back(), 1);

    // etcd away under the leader.
    etcd.stop();
    const auto gone = Clock::now();
    EXPECT_EQ(second->proc().waitExit(kStandbyLease + 5s), 1) << second->err();
    const double stopped = sinceStandby(gone);
    std::printf("[ measured ] etcd stopped: the leader ended %.1f s later\n", stopped);
    EXPECT_LT(stopped, std::chrono::duration<double>(kStandbyLease).count());
    EXPECT_EQ(
        bb::countOf(second->err(), "level=fatal msg=\"standby: stopping, lease not confirmed"), 1u)
        << second->err();
    ASSERT_TRUE(bb::waitUntil([&] { return sessions() == "cdcd"; }, 10s)) << platform.output();

    // Started again while etcd stays away: it stands by and neither acts nor ends.
    auto again = b->start();
    ASSERT_TRUE(again->waitErr("standby: etcd: ", 1, 10s)) << again->out() << again->err();
    std::this_thread::sleep_for(kStandbyLease * 2);
    EXPECT_TRUE(again->running()) << again->err();
    EXPECT_EQ(sessions(), "cdcd") << platform.output();
    ASSERT_TRUE(again->proc().signal(SIGTERM));
    EXPECT_EQ(again->proc().waitExit(10s), 0) << again->err();
}

// A clean stop of the leader revokes its lease: the standby leads at once, not a lease later.
// Under systemd the standby is ready with the status "standby", then "leader". Without
// endpoints the program runs as it always did: no election lines, a plain READY=1, it dials at
// once.
TEST_F(BlackboxStandby, CleanStopHandsOverAtOnceAndNoEndpointsMeansNoElection) {
    auto first = a->start();
    ASSERT_TRUE(first->waitErr("standby: leading")) << first->out() << first->err();
    ASSERT_TRUE(platform.waitForDriver()) << first->err();
    gbtest::NotifySocket notify;
    auto second = b->start(true, {{"NOTIFY_SOCKET", notify.path()}});
    ASSERT_TRUE(second->waitErr("is held by")) << second->out() << second->err();
    using Got = std::vector<std::string>;
    EXPECT_TRUE(notify.waitFor([](const Got& got) {
        return gbtest::NotifySocket::find(got, "READY=1\nSTATUS=standby", 0) == 0;
    }));

    ASSERT_TRUE(first->proc().signal(SIGTERM));
    const auto asked = Clock::now();
    EXPECT_EQ(first->proc().waitExit(20s), 0) << first->err();
    ASSERT_TRUE(second->waitErr("standby: leading", 1, 5s)) << second->out();
    std::printf("[ measured ] clean stop of the leader: the standby leads %.1f s after SIGTERM\n",
                sinceStandby(asked));
    ASSERT_TRUE(bb::waitUntil([&] { return sessions() == "cdc"; }, 20s)) << platform.output();
    EXPECT_TRUE(notify.waitFor([](const Got& got) {
        return gbtest::NotifySocket::find(got, "READY=1\nSTATUS=leader", 1) !=
               gbtest::NotifySocket::npos;
    }));
    ASSERT_TRUE(second->proc().signal(SIGTERM));
    EXPECT_EQ(second->proc().waitExit(20s), 0) << second->err();
    ASSERT_TRUE(bb::waitUntil([&] { return sessions() == "cdcd"; }, 10s)) << platform.output();

    gbtest::NotifySocket plainNotify;
    auto plain = a->start(false, {{"NOTIFY_SOCKET", plainNotify.path()}});
    ASSERT_TRUE(bb::waitUntil([&] { return sessions() == "cdcdc"; }, 20s)) << plain->err();
    EXPECT_TRUE(plainNotify.waitFor([](const Got& got) { return !got.empty(); }));
    EXPECT_EQ(plainNotify.mark(), 1u);  // READY=1 alone, nothing else before it
    EXPECT_TRUE(plainNotify.waitFor([](const Got& got) { return got.front() == "READY=1"; }, 1s));
    EXPECT_EQ(plain->out().find("standby"), std::string::npos) << plain->out();
    EXPECT_EQ(plain->err().find("standby"), std::string::npos) << plain->err();
    ASSERT_TRUE(plain->proc().signal(SIGTERM));
    EXPECT_EQ(plain->proc().waitExit(20s), 0) << plain->err();
}

// The leader's machine loses etcd (it still reaches the platform): it ends with status 1 before
// its lease can run out, and the standby leads only once etcd has expired that lease, so their
// sessions never overlap. Its link back and started again, the old leader stands by.
TEST_F(BlackboxStandby, LeaderCutOffFromEtcdStopsBeforeTheStandbyLeads) {
    auto first = a->start();
    ASSERT_TRUE(first->waitErr("standby: leading")) << first->out() << first->err();
    ASSERT_TRUE(platform.waitForDriver()) << first->err();
    auto second = b->start();
    ASSERT_TRUE(second->waitErr("is held by")) << second->out() << second->err();
    std::this_thread::sleep_for(3s);  // a renewal or so

    a->cutEtcd();
    const auto cut = Clock::now();
    EXPECT_EQ(first->proc().waitExit(kStandbyLease + 5s), 1) << first->err();
    const double ended = sinceStandby(cut);
    EXPECT_EQ(sessions(), "cd") << platform.output();  // gone before the standby may lead
    ASSERT_TRUE(second->waitErr("standby: leading", 1, kStandbyLease + 10s)) << second->err();
    const double led = sinceStandby(cut);
    ASSERT_TRUE(bb::waitUntil([&] { return sessions() == "cdc"; }, 20s)) << platform.output();
    const double dialled = sinceStandby(cut);
    std::printf(
        "[ measured ] leader cut off from etcd: it ended %.1f s later, the standby led %.1f s "
        "and had the control channel %.1f s after the cut\n",
        ended, led, dialled);
    EXPECT_LT(ended, led);

    a->restoreEtcd();
    auto again = a->start();
    ASSERT_TRUE(again->waitErr("is held by")) << again->out() << again->err();
    std::this_thread::sleep_for(kStandbyLease);
    EXPECT_TRUE(again->running()) << again->err();
    EXPECT_EQ(sessions(), "cdc") << platform.output();
    ASSERT_TRUE(again->proc().signal(SIGTERM));
    EXPECT_EQ(again->proc().waitExit(10s), 0) << again->err();
    ASSERT_TRUE(second->proc().signal(SIGTERM));
    EXPECT_EQ(second->proc().waitExit(20s), 0) << second->err();
}

}  // namespace
