// Black-box: two built gb28181-driver processes for one driver id, each in a network namespace
// of its own, elected through a real etcd (one member, or three, on the test's loopback). Each
// namespace reaches the platform (platform-sim), the media server (media-server-sim, at
// 127.0.0.1:8081 as the driver reads it), the MQTT broker and etcd through relays of the test,
// on its own loopback or, for a routed machine, across a veth link to a second namespace where
// the relays listen (its far end set down is a black hole: nothing answered, nothing refused).
// platform-sim logs every control-channel session ("driver connected from", "driver
// disconnected", and "a new driver session replaces the previous one" when a second one arrives
// while one is open), which shows whether the two ever acted at once. A machine cut off from
// etcd is one whose etcd relays are gone (connections closed or refused); the elector's tests
// pause etcd for a silent one. Who wrote what: each driver logs every point it publishes (at
// debug level, "保存数据,<point>") and updates the platform's nodes with a token of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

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
constexpr auto kShortLease = 5s;     // etcd.leaseSeconds of the cases that wait out leases often
// A routed machine's link: its own end, and the far end where its relays listen.
const std::string kStandbyNear = "169.254.28.1", kStandbyFar = "169.254.28.2";

double sinceStandby(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double standbySeconds(std::chrono::milliseconds d) {
    return std::chrono::duration<double>(d).count();
}

// "aaabb" -> "ab": who wrote, in turn.
std::string writerTurns(const std::string& writers) {
    std::string out;
    for (char c : writers)
        if (out.empty() || out.back() != c) out += c;
    return out;
}

// The test's services on its loopback, as a machine's relays reach them.
struct StandbyServices {
    int platform = 0, media = 0;
    std::vector<int> etcd;  // one port per member
};

std::function<int(const std::atomic<bool>&)> standbyDial(int port) {
    return [port](const std::atomic<bool>& stop) {
        return gbtest::dialTcp(-1, "127.0.0.1", port, 5000, &stop);
    };
}

// One machine: a namespace with relays to the test's services. Routed, its relays listen on the
// far end of a veth link of its own (a second namespace) and the driver dials them there, all
// but the media server, which it reads at 127.0.0.1:8081: a relay there crosses the link too.
class StandbyMachine {
public:
    StandbyMachine(const std::string& tag, StandbyServices services, std::chrono::seconds lease,
                   bool routed)
        : ns_(tag), services_(std::move(services)), lease_(lease) {
        if (!ns_.ok()) {
            why_ = ns_.why();
            return;
        }
        front_ = &ns_;
        if (routed) {
            far_ = std::make_unique<gbtest::NetNs>("f" + tag);
            if (!far_->ok()) {
                why_ = far_->why();
                return;
            }
            if (!gbtest::NetNs::link(ns_, kStandbyNear + "/30", *far_, kStandbyFar + "/30")) {
                why_ = "cannot link " + ns_.name() + " to " + far_->name();
                return;
            }
            front_ = far_.get();
            address_ = kStandbyFar;
        }
        mqtt_ = relayTo(bb::mqttPort());
        api_ = relayTo(services_.platform);
        if (routed) {
            mediaFar_ = relayTo(services_.media);
            const int farPort = mediaFar_->port();
            // Silent for as long as the link is down, as a dial across a black hole is.
            media_ = std::make_unique<gbtest::Relay>(
                ns_.listenTcp("127.0.0.1", 8081), [this, farPort](const std::atomic<bool>& stop) {
                    return gbtest::dialTcp(ns_.socketTcp(), kStandbyFar, farPort, 60000, &stop);
                });
        } else {
            media_ = std::make_unique<gbtest::Relay>(ns_.listenTcp("127.0.0.1", 8081),
                                                     standbyDial(services_.media));
        }
        restoreEtcd();
    }

    /// The machine loses etcd: its relays go, open connections are closed, new ones refused.
    void cutEtcd() { etcd_.clear(); }
    /// Back, on the same ports as before (any ports, the first time).
    void restoreEtcd() {
        etcd_.clear();
        for (std::size_t i = 0; i < services_.etcd.size(); ++i) {
            const int at = i < etcdListen_.size() ? etcdListen_[i] : 0;
            // The driver opens one connection per request: room for a few minutes of them.
            etcd_.push_back(std::make_unique<gbtest::Relay>(front_->listenTcp(address_, at),
                                                            standbyDial(services_.etcd[i]), 512));
            if (i >= etcdListen_.size()) etcdListen_.push_back(etcd_.back()->port());
        }
    }

    /// The broker takes the machine's connections and answers none of them until failMqtt(),
    /// which closes them: a broker that cannot be reached, found out when the test says.
    void holdMqtt() {
        const int at = mqtt_->port();
        mqtt_.reset();
        mqtt_ = std::make_unique<gbtest::Relay>(front_->listenTcp(address_, at),
                                                [this](const std::atomic<bool>& stop) {
                                                    while (!stop && !mqttFails_)
                                                        std::this_thread::sleep_for(20ms);
                                                    return -1;
                                                });
    }
    void failMqtt() { mqttFails_ = true; }

    /// A routed machine's link: its far end down (whatever the machine sends is dropped without
    /// a word), then up again.
    bool cutLink() const { return far_ && far_->ip({"link", "set", far_->vethName(), "down"}); }
    bool restoreLink() const { return far_ && far_->ip({"link", "set", far_->vethName(), "up"}); }

    bool ok() const {
        if (!why_.empty() || !mqtt_ || mqtt_->port() <= 0 || api_->port() <= 0 ||
            media_->port() != 8081 || (mediaFar_ && mediaFar_->port() <= 0))
            return false;
        for (const auto& e : etcd_)
            if (e->port() <= 0) return false;
        return !etcd_.empty();
    }
    std::string why() const { return why_.empty() ? "a relay did not listen" : why_; }

    /// The driver's configuration: the test's camera driver id, with or without the election.
    std::string yaml(bool election) const {
        bb::Config cfg;
        cfg.host = address_;
        cfg.port = api_->port();
        cfg.mqttHost = address_;
        cfg.mqttPort = mqtt_->port();
        std::string y = cfg.yaml();
        if (!election) return y;
        std::string endpoints;
        for (int port : etcdListen_)
            endpoints += std::string(endpoints.empty() ? "" : ",") + "http://" + address_ + ":" +
                         std::to_string(port);
        y += "etcd:\n  endpoints: " + endpoints + "\n";
        if (lease_ != kStandbyLease)
            y += "  leaseSeconds: " + std::to_string(lease_.count()) + "\n";
        return y;
    }

    std::unique_ptr<bb::Driver> start(bool election = true, gbtest::Env env = {}) {
        return std::make_unique<bb::Driver>(yaml(election), std::move(env),
                                            std::vector<std::string>{}, ns_.wrapper());
    }

private:
    // A relay listening where the driver dials, to one of the test's services.
    std::unique_ptr<gbtest::Relay> relayTo(int port) const {
        return std::make_unique<gbtest::Relay>(front_->listenTcp(address_, 0), standbyDial(port));
    }

    gbtest::NetNs ns_;
    std::unique_ptr<gbtest::NetNs> far_;
    const gbtest::NetNs* front_ = nullptr;  // where the relays listen
    std::string address_ = "127.0.0.1";     // and on which address
    StandbyServices services_;
    std::chrono::seconds lease_;
    std::string why_;
    std::atomic<bool> mqttFails_{false};
    std::unique_ptr<gbtest::Relay> mqtt_, api_, media_, mediaFar_;
    std::vector<std::unique_ptr<gbtest::Relay>> etcd_;
    std::vector<int> etcdListen_;
};

// How a case's machines are set up.
struct StandbyLayout {
    std::size_t etcdMembers = 1;  // 1, or a cluster of three
    std::chrono::seconds lease = kStandbyLease;
    bool routed = false;
};

class BlackboxStandby : public ::testing::Test {
protected:
    explicit BlackboxStandby(StandbyLayout layout = {}) : layout_(layout) {}

    void SetUp() override {
        if (!bb::mqttPort())
            GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
        StandbyServices services{platform.port(), mediaPort, {}};
        if (layout_.etcdMembers == 1) {
            etcd.emplace();
            if (!etcd->ok()) GTEST_SKIP() << etcd->why();
            services.etcd = {etcd->port()};
        } else {
            cluster.emplace();
            if (!cluster->ok()) GTEST_SKIP() << cluster->why();
            for (std::size_t i = 0; i < cluster->size(); ++i)
                services.etcd.push_back(cluster->member(i).port());
        }
        ASSERT_TRUE(media.start(bb::deviceList({ch}), mediaPort)) << media.error();
        ASSERT_TRUE(platform.ok()) << platform.error();
        // Stored "0" while the camera is online: each fresh leader corrects the node.
        ASSERT_TRUE(platform.controlRaw("POST", "/_sim/config",
                                        bb::configDocument({{"m1", "球机", {{node, ch, "0"}}}})));
        a = std::make_unique<StandbyMachine>("sa", services, layout_.lease, layout_.routed);
        b = std::make_unique<StandbyMachine>("sb", services, layout_.lease, layout_.routed);
        if (!a->ok()) GTEST_SKIP() << a->why();
        if (!b->ok()) GTEST_SKIP() << b->why();
    }

    /// platform-sim's session lines, in order: 'c' connected, 'd' disconnected, 'r' a second
    /// session while one was open.
    /// The first machine's driver leads (with `sink`, until its camera's state has reached the
    /// broker), then the second's stands by beside it for `settle` (a renewal or so).
    void leaderThenStandby(std::unique_ptr<bb::Driver>& first, std::unique_ptr<bb::Driver>& second,
                           bb::MqttSink* sink, std::chrono::seconds settle = 2s) {
        first = a->start();
        ASSERT_TRUE(first->waitErr("standby: leading")) << first->out() << first->err();
        ASSERT_TRUE(platform.waitForDriver()) << first->err();
        if (sink) {
            ASSERT_TRUE(sink->waitFor([&](auto& m) { return !bb::statesOf(m, node).empty(); }, 30s))
                << first->out();
        }
        second = b->start();
        ASSERT_TRUE(second->waitErr("is held by")) << second->out() << second->err();
        std::this_thread::sleep_for(settle);
    }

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

    /// Who wrote each state point of the node that reached the broker, in arrival order: the
    /// letter of the driver whose log has it, '?' for none, '*' for more than one.
    std::string pointWriters(const bb::MqttSink& sink,
                             const std::vector<std::pair<char, bb::Driver*>>& drivers) const {
        std::vector<std::vector<gbtest::LogLine>> logs;
        for (const auto& d : drivers) logs.push_back(bb::logLines(d.second->out()));
        std::string who;
        for (const auto& m : sink.messages()) {
            auto p = bb::parseStatePoint(m.body);
            if (!p || p->node != node) continue;
            char w = '?';
            for (std::size_t i = 0; i < drivers.size(); ++i)
                for (const auto& l : logs[i])
                    if (l.level == Level::Debug && l.msg == "保存数据," + m.body) {
                        w = w == '?' ? drivers[i].first : '*';
                        break;
                    }
            who += w;
        }
        return who;
    }

    /// The tokens of the node's updates on the platform, one for each run of updates with the
    /// same token: each process has its own, so a token seen again after another one means
    /// two drivers updated in turn.
    std::vector<std::string> updateTurns() {
        std::vector<std::string> turns;
        for (const auto& r : platform.requests())
            if (gbtest::field(r, "method") == "PATCH" &&
                gbtest::field(r, "path") == "/core/node/" + node) {
                std::string token = gbtest::header(r, "authorization");
                if (turns.empty() || turns.back() != token) turns.push_back(token);
            }
        return turns;
    }

    /// Whether `driver` has written a state point of the node that reached the broker (waits).
    bool wroteAPoint(const bb::MqttSink& sink, bb::Driver* driver) const {
        return sink.waitFor(
            [&](auto&) {
                return pointWriters(sink, {{'w', driver}}).find('w') != std::string::npos;
            },
            30s);
    }

    /// Every point and node update came from one driver at a time, `leaders` updating the
    /// node in turn (each fresh leader corrects it once) and the points' writers taking turns
    /// as `turns` says.
    void expectOneWriterAtATime(const bb::MqttSink& sink,
                                const std::vector<std::pair<char, bb::Driver*>>& drivers,
                                const std::string& turns, std::size_t leaders) {
        const std::string writers = pointWriters(sink, drivers);
        EXPECT_EQ(writerTurns(writers), turns) << "points by " << writers;
        // A leader writes its point before it updates the node: the last update may still
        // be on its way when the point has arrived.
        bb::waitUntil([&] { return updateTurns().size() >= leaders; }, 10s);
        const auto updates = updateTurns();
        EXPECT_EQ(updates.size(), leaders);
        EXPECT_EQ(std::set<std::string>(updates.begin(), updates.end()).size(), updates.size())
            << "a token updated the node again after another one had";
    }

    const StandbyLayout layout_;
    const std::string node = "sb-" + std::to_string(::getpid());
    const bb::Channel ch{bb::gbId("3402000000132", 33), bb::gbId("3402000000131", 33)};
    const int mediaPort = gbtest::freePort();
    std::optional<gbtest::EtcdServer> etcd;
    std::optional<gbtest::EtcdCluster> cluster;
    bb::MediaSim media;
    gbtest::PlatformSim platform;
    std::unique_ptr<StandbyMachine> a, b;
};

// The cases that wait out leases more than once run with a shorter one.
class BlackboxStandbyShortLease : public BlackboxStandby {
protected:
    BlackboxStandbyShortLease() : BlackboxStandby({.lease = kShortLease}) {}
};

// etcd as three members; each machine has a relay to every one and names them all.
class BlackboxStandbyCluster : public BlackboxStandby {
protected:
    BlackboxStandbyCluster() : BlackboxStandby({.etcdMembers = 3, .lease = kShortLease}) {}
};

// Each machine reaches everything across a veth link of its own.
class BlackboxStandbyRouted : public BlackboxStandby {
protected:
    BlackboxStandbyRouted() : BlackboxStandby({.lease = kShortLease, .routed = true}) {}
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
    etcd->stop();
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
    std::unique_ptr<bb::Driver> first, second;
    ASSERT_NO_FATAL_FAILURE(leaderThenStandby(first, second, nullptr, 3s));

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

// Three etcd members: the raft leader killed under two running drivers. The driver leader
// renews through another member and keeps leading (or, were its window to close, stops before
// the standby may lead): over two lease times the two sessions never overlap, and every point
// and node update came from one driver at a time.
TEST_F(BlackboxStandbyCluster, EtcdLeaderKilledLeavesOneDriverLeadingAtATime) {
    bb::MqttSink sink(bb::mqttPort(), "data/default/" + node);
    ASSERT_TRUE(sink.ready());
    std::unique_ptr<bb::Driver> first, second;
    ASSERT_NO_FATAL_FAILURE(leaderThenStandby(first, second, &sink));

    gbtest::EtcdMember* raftLeader = cluster->leader();
    ASSERT_NE(raftLeader, nullptr);
    raftLeader->stop();
    const auto killed = Clock::now();
    ASSERT_NE(cluster->leader(), nullptr) << "no new raft leader";
    const double elected = sinceStandby(killed);
    double ended = -1, led = -1;
    while (Clock::now() < killed + 2 * kShortLease) {
        if (ended < 0 && !first->running()) ended = sinceStandby(killed);
        if (led < 0 && bb::countOf(second->err(), "standby: leading") > 0)
            led = sinceStandby(killed);
        std::this_thread::sleep_for(50ms);
    }
    if (ended < 0) {
        std::printf(
            "[ measured ] etcd's raft leader killed (lease %llds): a new raft leader %.1f s later; "
            "the driver leader kept leading over %.0f s\n",
            static_cast<long long>(kShortLease.count()), elected, standbySeconds(2 * kShortLease));
        EXPECT_LT(led, 0) << second->err();
        EXPECT_EQ(sessions(), "c") << platform.output();
        expectOneWriterAtATime(sink, {{'f', first.get()}}, "f", 1);
    } else {
        // A handover: the leader stopped on its own before the standby led.
        EXPECT_EQ(first->proc().waitExit(1s), 1) << first->err();
        ASSERT_TRUE(second->waitErr("standby: leading", 1, kShortLease + 10s)) << second->err();
        if (led < 0) led = sinceStandby(killed);
        std::printf(
            "[ measured ] etcd's raft leader killed (lease %llds): a new raft leader %.1f s later; "
            "the driver leader ended %.1f s and the standby led %.1f s after the kill\n",
            static_cast<long long>(kShortLease.count()), elected, ended, led);
        EXPECT_LT(ended, led);
        ASSERT_TRUE(bb::waitUntil([&] { return sessions() == "cdc"; }, 20s)) << platform.output();
        ASSERT_TRUE(wroteAPoint(sink, second.get()));
        expectOneWriterAtATime(sink, {{'f', first.get()}, {'s', second.get()}}, "fs", 2);
    }
    for (auto* d : {first.get(), second.get()}) {
        if (!d->running()) continue;
        ASSERT_TRUE(d->proc().signal(SIGTERM));
        EXPECT_EQ(d->proc().waitExit(20s), 0) << d->err();
    }
}

// etcd unreachable from both machines: the leader ends with status 1 within the lease; started
// again (as the service manager would) it stands by beside the other standby, and for two lease
// times and more neither acts (no dial, no runtime) nor ends. etcd back: exactly one leads, and
// the points and node updates came from one driver at a time.
TEST_F(BlackboxStandbyShortLease, EtcdLostByBothLeavesNoLeaderUntilItIsBackThenOne) {
    bb::MqttSink sink(bb::mqttPort(), "data/default/" + node);
    ASSERT_TRUE(sink.ready());
    std::unique_ptr<bb::Driver> first, second;
    ASSERT_NO_FATAL_FAILURE(leaderThenStandby(first, second, &sink));

    a->cutEtcd();
    b->cutEtcd();
    const auto cut = Clock::now();
    EXPECT_EQ(first->proc().waitExit(kShortLease + 5s), 1) << first->err();
    const double ended = sinceStandby(cut);
    EXPECT_LT(ended, standbySeconds(kShortLease));
    ASSERT_TRUE(bb::waitUntil([&] { return sessions() == "cd"; }, 10s)) << platform.output();

    auto again = a->start();
    ASSERT_TRUE(again->waitErr("standby: etcd: ", 1, 10s)) << again->out() << again->err();
    const int dials = platform.dials();
    std::this_thread::sleep_for(2 * kShortLease + 1s);
    for (auto* d : {again.get(), second.get()}) {
        EXPECT_TRUE(d->running()) << d->err();
        EXPECT_EQ(bb::countOf(d->err(), "standby: leading"), 0u) << d->err();
        EXPECT_EQ(bb::countOf(d->err(), "项目ID"), 0u) << d->err();
    }
    EXPECT_EQ(platform.dials(), dials);
    EXPECT_EQ(sessions(), "cd") << platform.output();

    a->restoreEtcd();
    b->restoreEtcd();
    const auto restored = Clock::now();
    auto leaders = [&] {
        return bb::countOf(again->err(), "standby: leading") +
               bb::countOf(second->err(), "standby: leading");
    };
    ASSERT_TRUE(bb::waitUntil([&] { return leaders() > 0; }, kShortLease + 10s))
        << again->err() << second->err();
    const double led = sinceStandby(restored);
    bb::Driver* winner = bb::countOf(again->err(), "standby: leading") ? again.get() : second.get();
    bb::Driver* loser = winner == again.get() ? second.get() : again.get();
    ASSERT_TRUE(bb::waitUntil([&] { return sessions() == "cdc"; }, 20s)) << platform.output();
    ASSERT_TRUE(wroteAPoint(sink, winner));
    std::this_thread::sleep_for(kShortLease);  // the other stays a standby
    std::printf(
        "[ measured ] etcd cut from both (lease %llds): the leader ended %.1f s after the cut; "
        "etcd back after %.0f s without a leader, the %s led %.2f s later\n",
        static_cast<long long>(kShortLease.count()), ended,
        std::chrono::duration<double>(restored - cut).count(),
        winner == again.get() ? "restarted old leader" : "standby", led);
    EXPECT_EQ(leaders(), 1u);
    EXPECT_TRUE(loser->running()) << loser->err();
    EXPECT_TRUE(winner->running()) << winner->err();
    EXPECT_EQ(sessions(), "cdc") << platform.output();
    expectOneWriterAtATime(sink, {{'f', first.get()}, {'w', winner}, {'l', loser}}, "fw", 2);
    for (auto* d : {loser, winner}) {
        ASSERT_TRUE(d->proc().signal(SIGTERM));
        EXPECT_EQ(d->proc().waitExit(20s), 0) << d->err();
    }
}

// The leader's whole link goes into a black hole (its far end down: the platform, the broker,
// the media server and etcd all stop answering, nothing is refused). It stops within the lease
// and the standby leads only after that; the platform never saw the old session end (nothing
// crossed the link), so it is replaced by the new one ('r'). Restarted, the old leader stands
// by, through the cut and once its link is back.
TEST_F(BlackboxStandbyRouted, BlackHoledLeaderStopsBeforeTheStandbyLeadsAndStaysStandbyAfter) {
    bb::MqttSink sink(bb::mqttPort(), "data/default/" + node);
    ASSERT_TRUE(sink.ready());
    std::unique_ptr<bb::Driver> first, second;
    ASSERT_NO_FATAL_FAILURE(leaderThenStandby(first, second, &sink));

    ASSERT_TRUE(a->cutLink());
    const auto cut = Clock::now();
    EXPECT_EQ(first->proc().waitExit(kShortLease + 5s), 1) << first->err();
    const double ended = sinceStandby(cut);
    EXPECT_EQ(bb::countOf(second->err(), "standby: leading"), 0u);
    EXPECT_EQ(bb::countOf(first->err(), "level=fatal msg=\"standby: stopping, lease not confirmed"),
              1u)
        << first->err();
    ASSERT_TRUE(second->waitErr("standby: leading", 1, kShortLease + 10s)) << second->err();
    const double led = sinceStandby(cut);
    ASSERT_TRUE(bb::waitUntil([&] { return bb::countOf(sessions(), "c") == 2; }, 20s))
        << platform.output();
    const double dialled = sinceStandby(cut);
    ASSERT_TRUE(wroteAPoint(sink, second.get()));
    std::printf(
        "[ measured ] leader's link black-holed (lease %llds): it ended %.1f s later, the "
        "standby led %.1f s and had the control channel %.1f s after the cut\n",
        static_cast<long long>(kShortLease.count()), ended, led, dialled);
    EXPECT_LT(ended, standbySeconds(kShortLease));
    EXPECT_LT(ended, led);
    ASSERT_TRUE(bb::waitUntil([&] { return sessions() == "crcd"; }, 10s)) << platform.output();
    expectOneWriterAtATime(sink, {{'f', first.get()}, {'s', second.get()}}, "fs", 2);

    auto again = a->start();
    ASSERT_TRUE(again->waitErr("standby: etcd: ", 1, 20s)) << again->out() << again->err();
    ASSERT_TRUE(a->restoreLink());
    ASSERT_TRUE(again->waitErr("is held by", 1, 20s)) << again->err();
    std::this_thread::sleep_for(kShortLease + 1s);
    EXPECT_TRUE(again->running()) << again->err();
    EXPECT_EQ(bb::countOf(again->err(), "standby: leading"), 0u) << again->err();
    EXPECT_EQ(sessions(), "crcd") << platform.output();
    ASSERT_TRUE(again->proc().signal(SIGTERM));
    EXPECT_EQ(again->proc().waitExit(10s), 0) << again->err();
    ASSERT_TRUE(second->proc().signal(SIGTERM));
    EXPECT_EQ(second->proc().waitExit(20s), 0) << second->err();
}

// A winner whose start-up fails (its MQTT broker unreachable: the runtime cannot be made, status
// 1) revokes its lease on the way out: the standby leads at once, not a lease later.
TEST_F(BlackboxStandbyShortLease, WinnerWhoseStartFailsRevokesItsLeaseAtOnce) {
    a->holdMqtt();
    auto first = a->start();
    ASSERT_TRUE(first->waitErr("standby: leading")) << first->out() << first->err();
    auto second = b->start();
    ASSERT_TRUE(second->waitErr("is held by")) << second->out() << second->err();
    ASSERT_TRUE(first->running()) << first->err();

    a->failMqtt();
    EXPECT_EQ(first->proc().waitExit(30s), 1) << first->err();
    const auto failed = Clock::now();
    EXPECT_TRUE(bb::hasLinePrefix(first->err(), Level::Fatal, "连接mqtt错误")) << first->err();
    ASSERT_TRUE(second->waitErr("standby: leading", 1, kShortLease + 5s)) << second->err();
    const double led = sinceStandby(failed);
    ASSERT_TRUE(platform.waitForDriver()) << second->err();
    std::printf(
        "[ measured ] the winner's start-up failed (lease %llds): the standby led %.1f s after "
        "it ended\n",
        static_cast<long long>(kShortLease.count()), led);
    // An expiry instead would take at least three quarters of the lease (the last renewal
    // is at most a quarter old).
    EXPECT_LT(led, standbySeconds(kShortLease) / 2);
    EXPECT_EQ(sessions(), "c") << platform.output();
    ASSERT_TRUE(second->proc().signal(SIGTERM));
    EXPECT_EQ(second->proc().waitExit(20s), 0) << second->err();
}

}  // namespace
