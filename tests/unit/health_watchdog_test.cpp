// The systemd notifications, without systemd: the test plays the notification socket (a Unix
// datagram socket named by NOTIFY_SOCKET, with WATCHDOG_USEC set) and makes the runtime's tasks
// hang the way a silent platform does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/store.hpp"
#include "driver/control.hpp"
#include "health/internal.hpp"
#include "health/notify.hpp"
#include "sdk/config/config.hpp"
#include "sdk/health/health.hpp"
#include "sdk/scheduler/scheduler.hpp"
#include "services/driver/camera_metrics.hpp"
#include "support/control_fakes.hpp"
#include "support/notify_socket.hpp"
#include "support/stub_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace health = sdk::health;
using gbtest::NotifySocket;

// Ping every 100 ms; a call counts as stuck after 1 s without progress.
class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
        ::setenv("WATCHDOG_USEC", "200000", 1);
        ::unsetenv("WATCHDOG_PID");
        sdk::config::setStore(sdk::config::Store::defaultsOnly({}));
        health::setCallBound(1s);
    }
    void TearDown() override {
        health::stopNotifier();
        health::setCallBound(health::kDefaultCallBound);
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }

    /// After the stall began: a marker, then no ping for a window of ten ping periods.
    void expectSilence() {
        ASSERT_TRUE(logs.waitFor([](auto& lines) {
            for (auto& l : lines)
                if (l.msg.starts_with("watchdog: pings stop")) return true;
            return false;
        })) << "the watchdog never noticed the stall";
        auto m = sock.mark();
        EXPECT_FALSE(sock.pingsAfter(m, 1, 1s)) << "pings went on while a task hung";
    }

    NotifySocket sock;
    gbtest::LogCapture logs;
    sdk::Logger log{logs.sink(), sdk::Level::Trace};
};

/// A gate the test opens: a platform that never answers until told to.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    void wait() const { opened.wait(); }
};

TEST_F(WatchdogTest, ReadyThenPingsThenStoppingAndNothingAfter) {
    health::started(log);
    ASSERT_TRUE(sock.waitFor([](auto& got) { return !got.empty(); }));
    ASSERT_TRUE(sock.pingsAfter(0, 3));
    ASSERT_TRUE(sock.waitFor([](auto& got) { return got.front() == "READY=1"; }));
    health::stopping();
    ASSERT_TRUE(sock.waitFor([](auto& got) { return got.back() == "STOPPING=1"; }));
    auto m = sock.mark();
    EXPECT_FALSE(sock.pingsAfter(m, 1, 500ms)) << "a ping followed STOPPING=1";
}

TEST_F(WatchdogTest, ControlChannelWaitingOnASilentPlatformStopsThePings) {
    gbtest::ControlApp ca;
    gbtest::ScriptedDriver driver;
    sdk::ControlFlags flags;
    Gate platform;
    auto hooks = sdk::ControlHooks::real();
    hooks.driverConfig = [&](sdk::app&) -> sdk::Result<std::string> {
        platform.wait();
        return std::string("[]");
    };
    health::started(log);
    ASSERT_TRUE(sock.pingsAfter(0, 2));

    // "start" makes the control channel fetch the configuration, which never comes.
    std::thread request([&] {
        sdk::handleMessage(*ca.app, driver, flags, hooks, R"({"requestId":"1","action":"start"})");
    });
    expectSilence();

    platform.open.set_value();
    request.join();
    auto m = sock.mark();
    EXPECT_TRUE(sock.pingsAfter(m, 2)) << "pings did not resume once the platform answered";
}

// UpdateNodeById waits for the gate (a platform that takes the PATCH and never answers).
class SilentPlatform final : public gbtest::StubClient {
public:
    explicit SilentPlatform(const Gate& g) : gate_(g) {}
    sdk::Result<void> UpdateNodeById(std::string_view, const sdk::Value&, sdk::Value*) override {
        gate_.wait();
        return sdk::ok();
    }

private:
    const Gate& gate_;
};

TEST_F(WatchdogTest, ACheckStuckOnANodeUpdateStopsThePings) {
    Gate platform;
    sdk::app::Parts p;
    p.Logger = std::make_shared<sdk::Logger>(logs.sink(), sdk::Level::Trace);
    p.mqtt = std::make_unique<gbtest::FakeTopicPublisher>();
    p.api = std::make_unique<SilentPlatform>(platform);
    p.driverId = "d1";
    p.driverName = "cam";
    sdk::app a(std::move(p));

    health::started(log);
    ASSERT_TRUE(sock.pingsAfter(0, 2));

    // A periodic check as the camera driver schedules it, reporting a changed state.
    sdk::Scheduler s(sdk::utcLocation());
    std::atomic<int> runs{0};
    ASSERT_TRUE(s.EveryMinutes(
        5,
        [&] {
            ++runs;
            (void)a.UpdateNode("n1", {{"deviceState", sdk::Value("0")}});
        },
        sdk::Scheduler::Mode::Singleton));
    s.StartAsync();
    expectSilence();

    platform.open.set_value();
    ASSERT_TRUE(s.waitRunsFinished(10s));
    auto m = sock.mark();
    EXPECT_TRUE(sock.pingsAfter(m, 2)) << "pings did not resume once the check finished";
    s.Stop();
}

TEST_F(WatchdogTest, AStalledDeviceListRefreshStopsThePings) {
    health::started(log);
    ASSERT_TRUE(sock.pingsAfter(0, 2));
    // A pass, and then none: the next is due after the period plus the call bound.
    camera::deviceListRead("127.0.0.1:8081", true, 100ms);
    expectSilence();
    camera::deviceListRead("127.0.0.1:8081", true, 1h);
    auto m = sock.mark();
    EXPECT_TRUE(sock.pingsAfter(m, 2));
}

TEST(WatchdogOutsideSystemd, NothingStartsAndNothingIsSent) {
    ::unsetenv("NOTIFY_SOCKET");
    ::setenv("WATCHDOG_USEC", "200000", 1);
    sdk::config::setStore(sdk::config::Store::defaultsOnly({}));
    gbtest::LogCapture logs;
    sdk::Logger log{logs.sink(), sdk::Level::Trace};
    EXPECT_FALSE(health::startNotifier(log));
    EXPECT_FALSE(health::livenessEnabled());
    health::started(log);
    health::stopping();
    EXPECT_TRUE(logs.lines().empty());
    ::unsetenv("WATCHDOG_USEC");
}

}  // namespace
