// One driver in front of several media servers: each model's cameras take their states from the
// server its sipHost names (the default one when it names none), each server is read on its own
// schedule, and a server that cannot be read holds the states of its own cameras only.
//
// The servers are media-server simulators on different loopback addresses (127.0.0.1, .2, .3),
// each with one device of two channels and the same generated ids; the driver and its refresh
// are the real ones, the runtime a FakeApp, the scheduler's clock a ManualClock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "health/internal.hpp"
#include "sdk/api/http.hpp"
#include "sdk/health/health.hpp"
#include "sdk/health/metrics.hpp"
#include "sdk/scheduler/clock.hpp"
#include "services/driver/camera_driver.hpp"
#include "support/fake_app.hpp"
#include "tools/media_server_sim/sim.hpp"

namespace {

using namespace std::chrono_literals;
using camera::CameraDriver;
using gbtest::FakeApp;

constexpr int kServers = 3;
constexpr int kChannels = 2;

struct ServerModel {
    std::string name;
    int server = -1;           // index of the simulator its sipHost names; -1: no sipHost
    std::string sipHost = "";  // written as is instead, when not empty
};

class MediaServers : public ::testing::Test {
protected:
    void SetUp() override {
        sdk::api::httpInit();
        for (int i = 0; i < kServers; ++i) {
            mediasim::Options o;
            o.host = "127.0.0." + std::to_string(i + 1);
            o.port = 0;
            o.devices = 1;
            o.channels = kChannels;
            auto s = mediasim::Server::start(o);
            ASSERT_TRUE(s) << s.error().text;
            address.push_back(o.host + ":" + std::to_string((*s)->port()));
            sims.push_back(std::move(*s));
        }
    }

    void TearDown() override {
        stopDriver();
        for (auto& s : sims) s->stop();
    }

    void stopDriver() {
        if (driver) driver->Stop(app);
        driver.reset();
    }

    /// `extraModels`: more models' JSON objects, each preceded by a comma.
    void startDriver(const std::vector<ServerModel>& models,
                     std::chrono::milliseconds readyWaitStep = 20ms,
                     const std::string& extraModels = "") {
        camera::CameraDriverOptions options;
        options.refresh = {address[0], 50ms};
        options.readyWaitStep = readyWaitStep;
        if (!onlineStatuses.empty()) options.onlineStatuses = onlineStatuses;
        options.nodeLogs = nodeLogs;
        options.driverId = "driver-1";
        camera::CameraDriverHooks hooks;
        hooks.clock = clock;
        hooks.location = []() -> sdk::Result<sdk::Location> { return sdk::utcLocation(); };
        driver = std::make_unique<CameraDriver>(std::move(options), std::move(hooks));
        std::string cfg = config(models);
        cfg.insert(cfg.size() - 1, extraModels);
        ASSERT_TRUE(driver->Start(app, cfg));
    }

    /// The configuration: one model per entry, with a camera on each channel ("<model>-c<k>").
    std::string config(const std::vector<ServerModel>& models) const {
        std::string out = "[";
        for (const auto& m : models) {
            if (out.size() > 1) out += ",";
            std::string host = !m.sipHost.empty() ? m.sipHost
                               : m.server >= 0    ? address[static_cast<std::size_t>(m.server)]
                                                  : "";
            out +=
                R"({"id":")" + m.name + R"(","name":")" + m.name +
                R"(","device":{"tags":[{"id":"state","name":"在线状态"}],"settings":{"interval":1)";
            if (!host.empty()) out += R"(,"sipHost":")" + host + "\"";
            out += "}},\"devices\":[";
            for (int c = 0; c < kChannels; ++c) {
                if (c) out += ",";
                out += R"({"id":")" + node(m.name, c) + R"(","device":{"settings":{"sipId":")" +
                       mediasim::deviceId(0) + R"(","sipChannel":")" +
                       mediasim::channelId(0, c, kChannels) + R"("}}})";
            }
            out += "]}";
        }
        return out + "]";
    }

    std::string logText() const {
        std::string out;
        for (const auto& l : app.logs.lines()) out += l.msg + "\n";
        return out;
    }

    static std::string node(const std::string& model, int channel) {
        return model + "-c" + std::to_string(channel);
    }

    void setStatus(int server, int channel, const std::string& status) {
        ASSERT_TRUE(sims[static_cast<std::size_t>(server)]->setStatus(
            mediasim::deviceId(0), mediasim::channelId(0, channel, kChannels), status));
    }

    /// The values of the points written for `node`, in order.
    std::vector<std::int64_t> values(const std::string& nodeId) const {
        std::vector<std::int64_t> out;
        for (const auto& p : app.points())
            if (p.ID == nodeId)
                for (const auto& f : p.Fields)
                    out.push_back(f.Value.kind() == sdk::Value::Kind::Int ? f.Value.asInt() : -1);
        return out;
    }

    /// Waits until each server in `servers` has answered `n` more list requests: time enough
    /// for everything a read of theirs makes happen.
    void waitReads(const std::vector<int>& servers, std::int64_t n = 3) {
        std::vector<std::int64_t> base;
        for (int s : servers) base.push_back(sims[static_cast<std::size_t>(s)]->listRequests());
        for (std::size_t i = 0; i < servers.size(); ++i)
            ASSERT_TRUE(gbtest::waitUntil(
                [&] {
                    return sims[static_cast<std::size_t>(servers[i])]->listRequests() >=
                           base[i] + n;
                },
                20s))
                << "server " << servers[i] << " is not read";
    }

    void outageAndRecovery();  // AServerDownIsSignalledOnceAndAgainOnItsRecovery

    FakeApp app;
    std::vector<std::string> onlineStatuses;  // the driver's setting; empty: the default
    bool nodeLogs = false;                    // the driver's setting state.nodeLogs
    std::shared_ptr<sdk::ManualClock> clock = std::make_shared<sdk::ManualClock>();
    std::vector<std::unique_ptr<mediasim::Server>> sims;
    std::vector<std::string> address;  // host:port of each simulator
    std::unique_ptr<CameraDriver> driver;
};

struct ServersCase {
    std::string name;
    std::vector<ServerModel> models;
    /// (server, channel) pairs whose status is "OFF"; every other channel is "ON".
    std::vector<std::pair<int, int>> off;
    std::vector<int> down;  // servers answering 500 to every list request
    /// The initial pass's value for every camera ("<model>-c<k>"); a camera not named here must
    /// get no point at all.
    std::map<std::string, std::int64_t> expect;
    std::vector<bool> read;  // whether each server is read at all
};

TEST_F(MediaServers, EachModelsCamerasTakeTheirStateFromTheServerItNames) {
    const std::vector<ServersCase> cases = {
        {"all default",
         {{"a"}, {"b"}},
         {{0, 1}},
         {},
         {{"a-c0", 1}, {"a-c1", 0}, {"b-c0", 1}, {"b-c1", 0}},
         {true, false, false}},
        {"one remote model",
         {{"a"}, {"b", 1}},
         {{0, 0}, {1, 1}},
         {},
         {{"a-c0", 0}, {"a-c1", 1}, {"b-c0", 1}, {"b-c1", 0}},
         {true, true, false}},
        {"two models on one remote server, the default one named by none",
         {{"a", 2}, {"b", 2}},
         {{2, 0}},
         {},
         {{"a-c0", 0}, {"a-c1", 1}, {"b-c0", 0}, {"b-c1", 1}},
         {false, false, true}},
        {"same ids on two servers never mix",
         {{"a", 1}, {"b", 2}},
         {{1, 0}, {2, 1}},
         {},
         {{"a-c0", 0}, {"a-c1", 1}, {"b-c0", 1}, {"b-c1", 0}},
         {false, true, true}},
        {"a server down holds its own cameras only",
         {{"a"}, {"b", 1}, {"c", 2}},
         {{2, 1}},
         {1},
         {{"a-c0", 1}, {"a-c1", 1}, {"c-c0", 1}, {"c-c1", 0}},
         {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopDriver();
        app.clearRecords();
        app.logs.clear();
        for (auto& s : sims) s->setFailure({});
        for (int s = 0; s < kServers; ++s)
            for (int ch = 0; ch < kChannels; ++ch) setStatus(s, ch, "ON");
        for (auto [s, ch] : c.off) setStatus(s, ch, "OFF");
        for (int s : c.down)
            sims[static_cast<std::size_t>(s)]->setFailure(
                mediasim::failWith(mediasim::Failure::Mode::Status, 500, "down"));
        std::vector<std::int64_t> before;
        for (auto& s : sims) before.push_back(s->listRequests());

        startDriver(c.models);
        ASSERT_TRUE(app.waitUntil([&] {
            return std::ranges::all_of(c.expect,
                                       [&](const auto& e) { return !values(e.first).empty(); });
        })) << "not every camera was reported\n"
            << logText();
        std::vector<int> readServers;
        for (int s = 0; s < kServers; ++s)
            if (c.read[static_cast<std::size_t>(s)]) readServers.push_back(s);
        waitReads(readServers);

        for (const auto& m : c.models)
            for (int ch = 0; ch < kChannels; ++ch) {
                auto n = node(m.name, ch);
                auto got = values(n);
                if (auto e = c.expect.find(n); e != c.expect.end()) {
                    ASSERT_FALSE(got.empty()) << n;
                    EXPECT_EQ(got.front(), e->second) << n;
                } else {
                    EXPECT_TRUE(got.empty()) << n << " was reported from a server that is down";
                }
            }
        for (int s = 0; s < kServers; ++s)
            EXPECT_EQ(sims[static_cast<std::size_t>(s)]->listRequests() > before[s],
                      c.read[static_cast<std::size_t>(s)])
                << "server " << s;
    }
}

TEST_F(MediaServers, OneServerNamedTwoWaysIsReadOnceAndGivesTheSameStates) {
    const std::string port = address[0].substr(address[0].find(':'));
    setStatus(0, 1, "OFF");
    startDriver({{"a"}, {"b", -1, "localhost" + port}, {"c", -1, " LOCALHOST" + port + " "}});
    ASSERT_TRUE(app.waitUntil([&] { return !values("c-c1").empty(); }));
    waitReads({0});
    EXPECT_EQ(driver->state().servers().size(), 1u);
    for (const char* m : {"a", "b", "c"}) {
        EXPECT_EQ(values(node(m, 0)), std::vector<std::int64_t>{1}) << m;
        EXPECT_EQ(values(node(m, 1)), std::vector<std::int64_t>{0}) << m;
    }
}

TEST_F(MediaServers, ReloadFollowsTheModels) {
    // b starts on server 1, where its first camera is offline, and moves to server 2, where it
    // is online; server 1 is then named by no model.
    setStatus(1, 0, "OFF");
    sdk::health::enableMetrics();
    startDriver({{"a"}, {"b", 1}});
    ASSERT_TRUE(app.waitUntil([&] { return !values("b-c0").empty(); }));
    EXPECT_EQ(values("b-c0"), std::vector<std::int64_t>{0});

    app.clearRecords();
    ASSERT_TRUE(driver->Reload(app, config({{"a"}, {"b", 2}})));
    // Every report from here on comes from the new server (the initial pass and, when the new
    // server was read in time, the check the reload's schedule runs at once).
    auto allOnline = [&] {
        auto v = values("b-c0");
        return std::ranges::all_of(v, [](std::int64_t x) { return x == 1; });
    };
    ASSERT_TRUE(app.waitUntil([&] { return !values("b-c0").empty(); }));
    EXPECT_TRUE(allOnline()) << "a state from the old server";
    waitReads({0, 2});
    const auto reads = sims[1]->listRequests();
    waitReads({0, 2});
    EXPECT_EQ(sims[1]->listRequests(), reads) << "a server no model names is still read";
    auto servers = driver->state().servers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].first, address[0]);
    EXPECT_EQ(servers[1].first, address[2]);
    // The device-list metrics follow: series for the servers read, none for the one dropped.
    const auto metrics = sdk::health::metricsText();
    sdk::health::disableMetrics();
    EXPECT_NE(metrics.find("server=\"" + address[2] + "\""), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("server=\"" + address[1] + "\""), std::string::npos) << metrics;

    // Every later check keeps to the new server.
    const auto reported = values("b-c0").size();
    clock->advance(1min);
    ASSERT_TRUE(app.waitUntil([&] { return values("b-c0").size() > reported; }));
    EXPECT_TRUE(allOnline());
}

// The initial pass of a model whose server is down waits for that server, woken as it comes up:
// the other server's good reads do not make it look again and again (the step between looks is
// an hour here, so only a server coming up can wake it).
TEST_F(MediaServers, ACameraOfAServerDownAtTheStartIsReportedOnceItAnswers) {
    sims[1]->setFailure(mediasim::failWith(mediasim::Failure::Mode::Status, 500, "down"));
    setStatus(1, 1, "OFF");
    startDriver({{"a"}, {"b", 1}}, 1h);
    ASSERT_TRUE(app.waitUntil([&] { return !values("a-c0").empty(); }));
    waitReads({0, 1}, 10);
    EXPECT_TRUE(values("b-c0").empty());
    EXPECT_LE(app.logs.count(sdk::Level::Warning, "模型[b]未从媒体服务器获取在线状态,等待重试..."),
              3u);
    sims[1]->setFailure({});
    ASSERT_TRUE(app.waitUntil([&] { return !values("b-c1").empty(); }));
    EXPECT_EQ(values("b-c0"), std::vector<std::int64_t>{1});
    EXPECT_EQ(values("b-c1"), std::vector<std::int64_t>{0});
}

// Every reason a check reaches, through the simulators and the driver's own /cameras on the
// metrics listener; with the status setting, the recorder's "ONLINE" counts online and "on"
// still does not.
TEST_F(MediaServers, EachCamerasReasonIsReadBackFromTheListener) {
    std::string why;
    auto at = sdk::health::listenMetrics("127.0.0.1:0", &why);
    ASSERT_TRUE(at) << why;
    auto cameras = [&](const std::string& query = "") {
        sdk::api::HttpRequest req;
        req.url = "http://" + *at + "/cameras" + query;
        req.timeout = 10s;
        auto r = sdk::api::httpDo(req);
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text);
        std::map<std::string, nlohmann::json> out;
        if (r && r->status == 200)
            for (auto& c : nlohmann::json::parse(r->body)) out[c["id"]] = c;
        return out;
    };
    // Model z on the default server: a camera whose sipId is no id, and one on a channel the
    // server does not list.
    const std::string z =
        R"(,{"id":"z","name":"z","device":{"tags":[{"id":"state","name":"s"}],"settings":{}},)"
        R"("devices":[{"id":"z-bad","device":{"settings":{"sipId":"bad","sipChannel":"x"}}},)"
        R"({"id":"z-gone","device":{"settings":{"sipId":")" +
        mediasim::deviceId(0) + R"(","sipChannel":"34020000001310099999"}}}]})";
    struct Want {
        std::string reason;
        nlohmann::json state;
        nlohmann::json status = nullptr;
    };
    struct Round {
        std::vector<std::string> setting;
        std::map<std::string, Want> want;
    };
    const std::vector<Round> rounds = {
        {{},
         {{"a-c0", {"listed_online", 1, "ON"}},
          {"a-c1", {"listed_other", 0, "ONLINE"}},
          {"c-c0", {"listed_other", 0, "on"}},
          {"c-c1", {"listed_other", 0, "OFF"}},
          {"b-c0", {"server_unreadable", nullptr}},
          {"z-bad", {"config_error", 0}},
          {"z-gone", {"not_listed", 0}}}},
        {{"ON", "ONLINE"},
         {{"a-c0", {"listed_online", 1, "ON"}},
          {"a-c1", {"listed_online", 1, "ONLINE"}},
          {"c-c0", {"listed_other", 0, "on"}}}},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(std::to_string(round.setting.size()) + " texts counted online");
        stopDriver();
        app.clearRecords();
        onlineStatuses = round.setting;
        setStatus(0, 1, "ONLINE");
        setStatus(2, 0, "on");
        setStatus(2, 1, "OFF");
        sims[1]->setFailure(mediasim::failWith(mediasim::Failure::Mode::Status, 500, "down"));
        startDriver({{"a"}, {"b", 1}, {"c", 2}}, 20ms, z);
        ASSERT_TRUE(app.waitUntil([&] {
            return !values("a-c1").empty() && !values("c-c1").empty() && !values("z-gone").empty();
        }));
        waitReads({1}, 1);
        auto got = cameras();
        for (const auto& [id, w] : round.want) {
            SCOPED_TRACE(id);
            ASSERT_TRUE(got.contains(id));
            const auto& c = got[id];
            EXPECT_EQ(c["reason"], w.reason);
            EXPECT_EQ(c["state"], w.state);
            EXPECT_EQ(c.contains("status") ? c["status"] : nlohmann::json(nullptr), w.status);
            EXPECT_EQ(c.contains("heldSince"), w.reason == "server_unreadable");
        }
        EXPECT_EQ(got.size(), 8u);
        EXPECT_EQ(cameras("?server=" + address[1]).size(), 2u);
        EXPECT_EQ(cameras("?model=z&state=offline").size(), 2u);
    }
    sdk::health::closeMetrics();
    sdk::health::disableMetrics();
}

// A server that cannot be read for more than two reads is said once (a warning naming it and
// its metric, and with state.nodeLogs one driver event), not once per camera or read, and once
// again when it is read again. Off, no event goes to the platform.
TEST_F(MediaServers, AServerDownIsSignalledOnceAndAgainOnItsRecovery) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "state.nodeLogs on" : "off");
        stopDriver();
        app.clearRecords();
        app.logs.clear();
        nodeLogs = on;
        outageAndRecovery();
        const auto events = app.events();
        if (!on) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(app.nodeLogs().empty());
            continue;
        }
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].ID, "driver-1");
        EXPECT_EQ(events[0].EventID, "mediaServerDown");
        EXPECT_EQ(events[0].Data.asObject().at("server").asString(), address[1]);
        EXPECT_EQ(events[0].Data.asObject().at("cameras").asInt(), 2);
        EXPECT_EQ(events[1].ID, "driver-1");
        EXPECT_EQ(events[1].EventID, "mediaServerRecovered");
        EXPECT_GE(events[1].Data.asObject().at("downSeconds").asInt(), 0);
    }
}

void MediaServers::outageAndRecovery() {
    sdk::health::enableMetrics();
    sims[1]->setFailure(mediasim::failWith(mediasim::Failure::Mode::Status, 500, "down"));
    startDriver({{"a"}, {"b", 1}});
    waitReads({1}, 8);
    const std::string down =
        "媒体服务器[" + address[1] + "]已连续3次读取失败,其摄像头保持原状态,直到再次读取成功";
    EXPECT_EQ(app.logs.count(sdk::Level::Warning, down), 1u) << logText();
    auto metrics = sdk::health::metricsText();
    EXPECT_NE(metrics.find("gb28181_media_server_down{server=\"" + address[1] + "\"} 1"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("gb28181_media_server_down{server=\"" + address[0] + "\"} 0"),
              std::string::npos)
        << metrics;

    sims[1]->setFailure({});
    const std::string upPrefix = "媒体服务器[" + address[1] + "]恢复读取,中断";
    auto recovered = [&] {
        std::size_t n = 0;
        for (const auto& l : app.logs.lines())
            n += l.level == sdk::Level::Warning && l.msg.starts_with(upPrefix);
        return n;
    };
    ASSERT_TRUE(app.waitUntil([&] { return recovered() > 0; }));
    waitReads({1}, 3);
    EXPECT_EQ(recovered(), 1u);
    EXPECT_EQ(app.logs.count(sdk::Level::Warning, down), 1u);
    EXPECT_NE(logText().find("秒,期间保持了2个摄像头的状态"), std::string::npos) << logText();
    metrics = sdk::health::metricsText();
    sdk::health::disableMetrics();
    EXPECT_NE(metrics.find("gb28181_media_server_down{server=\"" + address[1] + "\"} 0"),
              std::string::npos)
        << metrics;
}

TEST_F(MediaServers, AServerThatDoesNotAnswerDelaysNoOther) {
    // Server 1 takes every list request and answers none within the read's limit.
    mediasim::Failure stall = mediasim::failWith(mediasim::Failure::Mode::Slow);
    stall.seconds = 60;  // the read gives up first, at its 10 s limit
    sims[1]->setFailure(stall);
    startDriver({{"a"}, {"b", 1}, {"c", 2}});
    ASSERT_TRUE(app.waitUntil([&] { return !values("a-c0").empty() && !values("c-c0").empty(); }));
    // The others are read every period while server 1's first read still waits.
    waitReads({0, 2}, 20);
    EXPECT_EQ(sims[1]->listRequests(), 1);
    EXPECT_TRUE(values("b-c0").empty());
    EXPECT_TRUE(values("b-c1").empty());
    sims[1]->stop();  // ends the waiting read, so that the driver's stop need not wait for it
}

}  // namespace
