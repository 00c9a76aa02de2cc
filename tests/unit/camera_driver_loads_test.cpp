// The camera driver's loads with the real checks: what a replaced or stopped load may still do.
// The refresh task is left out (the tests set the driver's state by hand), the schedulers run
// on a hand-moved clock, and the runtime is a FakeApp, or one whose node updates hang for a
// request's time limit like a platform that accepts connections and never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "services/driver/camera_driver.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
using camera::CameraDriver;
using gbtest::FakeApp;
using sdk::Level;

const std::string K1 = "34020000001180000001:34020000001310000001";
const std::string K2 = "34020000001180000001:34020000001310000002";

// One model "m" of cameras (id, channel key), each with a "state" tag and a stored deviceState.
std::string config(const std::vector<std::pair<std::string, std::string>>& cams,
                   const std::string& deviceState = "0") {
    std::string devices;
    for (const auto& [id, key] : cams) {
        auto colon = key.find(':');
        devices +=
            sdk::fmt(R"(%s{"id":"%s","device":{"settings":{"sipId":"%s","sipChannel":"%s"}},)"
                     R"("custom":{"deviceState":"%s"}})",
                     devices.empty() ? "" : ",", id, key.substr(0, colon), key.substr(colon + 1),
                     deviceState);
    }
    return R"([{"name":"m","device":{"tags":[{"id":"state","name":"在线状态"}]},"devices":[)" +
           devices + "]}]";
}

// A driver with the real checks and no refresh task; the test plays the media server.
std::unique_ptr<CameraDriver> makeDriver(std::shared_ptr<sdk::ManualClock> clock,
                                         std::chrono::milliseconds readyWaitStep = 20ms,
                                         std::size_t workers = 0) {
    camera::CameraDriverOptions options;
    options.readyWaitStep = readyWaitStep;
    options.checkWorkers = workers;
    options.run.send = [](std::string_view, std::string_view, std::string_view, std::string_view) {
        return sdk::ok();
    };
    camera::CameraDriverHooks hooks;
    hooks.refresh = [](CameraDriver&, sdk::App&) { return sdk::ok(); };
    hooks.location = []() -> sdk::Result<sdk::Location> { return sdk::utcLocation(); };
    hooks.clock = std::move(clock);
    return std::make_unique<CameraDriver>(std::move(options), std::move(hooks));
}

std::size_t pointsFor(const FakeApp& app, const std::string& node) {
    auto pts = app.points();
    return std::ranges::count_if(pts, [&](const sdk::Point& p) { return p.ID == node; });
}

bool updated(const FakeApp& app, const std::string& node, const std::string& value) {
    auto ups = app.nodeUpdates();
    return std::ranges::any_of(ups, [&](const FakeApp::NodeUpdate& u) {
        return u.nodeId == node && u.custom.at("deviceState") == sdk::Value(value);
    });
}

// A "reload" while the media server cannot be read replaces the load whose initial pass is
// waiting. When the media server is back, only the new load's pass runs: it covers the camera
// the reload added, and nothing of the old load reports or marks the model.
TEST(CameraDriverLoads, ReloadDuringAnOutageThenRecovery) {
    gbtest::ProcessLogCapture proc;
    FakeApp app;
    auto clock = std::make_shared<sdk::ManualClock>();
    auto driver = makeDriver(clock);
    auto& state = driver->state();

    ASSERT_TRUE(driver->Start(app, config({{"old", K1}})).has_value());
    const std::string waiting = "模型[m]未从媒体服务器获取在线状态,等待重试...";
    ASSERT_TRUE(app.waitUntil([&] { return app.logs.count(Level::Warning, waiting) >= 1; }));

    ASSERT_TRUE(driver->Reload(app, config({{"a", K1}, {"b", K2}})).has_value());
    ASSERT_TRUE(app.waitUntil([&] { return app.logs.count(Level::Warning, waiting) >= 3; }));

    state.channelStateFromMediaServer.store(K1, "ON");
    state.channelStateFromMediaServer.store(K2, "ON");
    state.setMediaServerReady(true);

    // The stored "0" of both cameras is corrected, the added one's included.
    ASSERT_TRUE(app.waitUntil([&] { return updated(app, "a", "1") && updated(app, "b", "1"); }));
    ASSERT_TRUE(app.waitUntil([&] { return state.initChannelStateCheck.contains("m"); }));
    ASSERT_TRUE(driver->Stop(app).has_value());  // every check task of the driver has ended
    EXPECT_EQ(pointsFor(app, "a"), 1u);
    EXPECT_EQ(pointsFor(app, "b"), 1u);
    EXPECT_EQ(app.logs.count(Level::Error, "CameraMap里未找到设备:old"), 0u);
    EXPECT_FALSE(state.nodeStateCache.contains("old"));
}

// A "reload" empties the checks' caches: the new load's initial pass runs again for a model
// the old load had already initialised, and corrects the stored attribute the new
// configuration brings although the camera's state has not changed since.
TEST(CameraDriverLoads, ReloadRunsTheInitialPassAgainOnEmptiedCaches) {
    gbtest::ProcessLogCapture proc;
    FakeApp app;
    auto driver = makeDriver(std::make_shared<sdk::ManualClock>());
    auto& state = driver->state();
    state.channelStateFromMediaServer.store(K1, "ON");
    state.setMediaServerReady(true);
    const std::string cfg = config({{"a", K1}});  // stored "0", online at the media server

    ASSERT_TRUE(driver->Start(app, cfg).has_value());
    ASSERT_TRUE(app.waitUntil([&] { return state.initChannelStateCheck.contains("m"); }));
    ASSERT_TRUE(updated(app, "a", "1"));
    app.clearRecords();

    ASSERT_TRUE(driver->Reload(app, cfg).has_value());
    // A pass that still found the model marked would say so and report nothing.
    const std::string marked = "模型[m]设备在线状态初始化完成";
    ASSERT_TRUE(app.waitUntil(
        [&] { return updated(app, "a", "1") || app.logs.contains(Level::Info, marked); }));
    ASSERT_TRUE(driver->Stop(app).has_value());
    EXPECT_TRUE(updated(app, "a", "1"));
    EXPECT_FALSE(app.logs.contains(Level::Info, marked));
}

// More models than workers, and the media server has not answered yet: the waiting initial
// passes hold no worker. Every model looks again and again (each look logs its waiting line),
// the scheduled checks still run beside them, and every pass ends once the flag is up.
TEST(CameraDriverLoads, WaitingInitialPassesHoldNoWorker) {
    gbtest::ProcessLogCapture proc;
    FakeApp app;
    auto clock = std::make_shared<sdk::ManualClock>();
    auto driver = makeDriver(clock, 5ms, /*workers=*/2);
    auto& state = driver->state();
    constexpr int kModels = 8;
    std::string doc = "[";
    for (int i = 0; i < kModels; ++i)
        doc +=
            sdk::fmt(R"(%s{"name":"m%d","device":{"tags":[{"id":"state","name":"s"}]},)"
                     R"("devices":[{"id":"n%d","device":{"settings":{)"
                     R"("sipId":"34020000001180000001","sipChannel":"3402000000131000000%d"}}}]})",
                     i ? "," : "", i, i, i);
    doc += "]";
    ASSERT_TRUE(driver->Start(app, doc).has_value());
    EXPECT_EQ(driver->scheduler()->workers(), 2u);
    auto waiting = [&](int i) {
        return app.logs.count(Level::Warning,
                              sdk::fmt("模型[m%d]未从媒体服务器获取在线状态,等待重试...", i));
    };
    ASSERT_TRUE(app.waitUntil([&] {
        for (int i = 0; i < kModels; ++i)
            if (waiting(i) < 2) return false;
        return true;
    })) << "not every model looked twice";

    const std::string notReady = "未从媒体服务器获取在线状态,等待重试...";
    ASSERT_TRUE(clock->waitIdle(1));
    const auto before = app.logs.count(Level::Warning, notReady);
    clock->advance(5min);
    ASSERT_TRUE(clock->waitIdle(1)) << "the scheduled checks did not get a worker";
    EXPECT_EQ(app.logs.count(Level::Warning, notReady), before + kModels);

    for (int i = 0; i < kModels; ++i)
        state.channelStateFromMediaServer.store(
            sdk::fmt("34020000001180000001:3402000000131000000%d", i), "ON");
    state.setMediaServerReady(true);
    ASSERT_TRUE(app.waitUntil([&] {
        for (int i = 0; i < kModels; ++i)
            if (!state.initChannelStateCheck.contains(sdk::fmt("m%d", i))) return false;
        return true;
    }));
    for (int i = 0; i < kModels; ++i) EXPECT_EQ(pointsFor(app, sdk::fmt("n%d", i)), 1u) << i;
}

// The platform takes every node update and never answers: each one lasts a request's time
// limit. Stopping or replacing the load ends the pass after the update in progress.
class HangingPlatform final : public sdk::App {
public:
    explicit HangingPlatform(std::chrono::milliseconds limit) : limit_(limit) {}

    sdk::api::Client& ApiClient() override { return fake.ApiClient(); }
    sdk::Logger& GetLogger() override { return fake.GetLogger(); }
    void LogDebug(std::string_view n, const sdk::Value& m) override { fake.LogDebug(n, m); }
    void LogError(std::string_view n, const sdk::Value& m) override { fake.LogError(n, m); }
    void LogInfo(std::string_view n, const sdk::Value& m) override { fake.LogInfo(n, m); }
    void LogWarn(std::string_view n, const sdk::Value& m) override { fake.LogWarn(n, m); }
    sdk::Result<void> RunLog(const sdk::Log& log) override { return fake.RunLog(log); }
    [[noreturn]] void Start(sdk::Driver& d, std::vector<sdk::Handler*> h) override {
        fake.Start(d, std::move(h));
    }
    sdk::Result<void> WriteEvent(const sdk::Event& e) override { return fake.WriteEvent(e); }
    sdk::Result<void> WritePoints(const sdk::Point& p) override { return fake.WritePoints(p); }

    sdk::Result<void> UpdateNode(std::string_view nodeId,
                                 const std::map<std::string, sdk::Value>& custom) override {
        {
            std::lock_guard lk(mu_);
            ++started_;
        }
        cv_.notify_all();
        std::unique_lock lk(mu_);
        // Waits out the time limit (a wait on a condition nobody signals, not a sleep).
        cv_.wait_for(lk, limit_, [] { return false; });
        lk.unlock();
        (void)fake.UpdateNode(nodeId, custom);
        return sdk::fail(
            "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }

    int started() const {
        std::lock_guard lk(mu_);
        return started_;
    }
    bool waitStarted(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, gbtest::kWaitLimit, [&] { return started_ >= n; });
    }

    FakeApp fake;

private:
    const std::chrono::milliseconds limit_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int started_ = 0;
};

TEST(CameraDriverLoads, StopAndReloadEndAPassWhoseNodeUpdatesNeverGetAnAnswer) {
    constexpr auto kRequestLimit = 500ms;
    constexpr int kCameras = 20;  // a whole pass: 10 s of unanswered updates
    std::vector<std::pair<std::string, std::string>> cams;
    for (int i = 0; i < kCameras; ++i) cams.emplace_back("cam" + std::to_string(i), K1);
    const std::string cfg = config(cams, "0");  // stored offline, online at the media server

    struct Case {
        const char* name;
        std::function<void(CameraDriver&, sdk::App&)> end;
    };
    const std::vector<Case> cases = {
        {"Stop", [](CameraDriver& d, sdk::App& a) { ASSERT_TRUE(d.Stop(a).has_value()); }},
        {"Reload",
         [](CameraDriver& d, sdk::App& a) { ASSERT_TRUE(d.Reload(a, "[]").has_value()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gbtest::ProcessLogCapture proc;
        HangingPlatform app(kRequestLimit);
        auto driver = makeDriver(std::make_shared<sdk::ManualClock>());
        driver->state().channelStateFromMediaServer.store(K1, "ON");
        driver->state().setMediaServerReady(true);
        ASSERT_TRUE(driver->Start(app, cfg).has_value());
        ASSERT_TRUE(app.waitStarted(2));

        auto t0 = std::chrono::steady_clock::now();
        c.end(*driver, app);
        auto took = std::chrono::steady_clock::now() - t0;
        // The update in progress finishes; no other one starts.
        EXPECT_LT(took, 4 * kRequestLimit);
        const int started = app.started();
        EXPECT_LT(started, kCameras);
        driver.reset();
        EXPECT_EQ(app.started(), started);
    }
}

// Two drivers in one process: what one reads, caches and sets is not the other's.
TEST(CameraDriverLoads, TwoDriversShareNothing) {
    gbtest::ProcessLogCapture proc;
    FakeApp appA, appB;
    auto a = makeDriver(std::make_shared<sdk::ManualClock>());
    auto b = makeDriver(std::make_shared<sdk::ManualClock>());
    a->state().channelStateFromMediaServer.store(K1, "ON");
    a->state().setMediaServerReady(true);
    ASSERT_TRUE(a->Start(appA, config({{"x", K1}})).has_value());
    ASSERT_TRUE(b->Start(appB, config({{"y", K1}})).has_value());
    ASSERT_TRUE(appA.waitUntil([&] { return a->state().initChannelStateCheck.contains("m"); }));
    ASSERT_TRUE(a->Run(appA, {"x", "sn",
                              *sdk::json::parse(R"({"ops":[{"action":"cameraSpeed","value":9}]})")})
                    .has_value());

    EXPECT_EQ(a->cameraSpeed(), 9);
    EXPECT_EQ(b->cameraSpeed(), camera::kDefaultCameraSpeed);
    EXPECT_FALSE(b->state().mediaServerReady());
    EXPECT_EQ(b->state().channelStateFromMediaServer.size(), 0u);
    EXPECT_FALSE(b->state().initChannelStateCheck.contains("m"));
    EXPECT_FALSE(b->lookup("x"));
    EXPECT_FALSE(a->lookup("y"));
    EXPECT_TRUE(appB.points().empty());
}

}  // namespace
