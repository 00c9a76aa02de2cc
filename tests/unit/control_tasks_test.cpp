// The control-channel task's dial schedule and the start-up task, on an injected clock: every
// sleep is recorded instead of waited for.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/control.hpp"
#include "support/control_fakes.hpp"

namespace {

using gbtest::ScriptedDriver;

// A timeline of what the task did: "dial ok", "dial failed", "sleep 10", ... (the task runs on
// the test's thread here).
struct Timeline {
    // Dials and sleeps share one list, so a test can check how they interleave and not just how
    // many there were.
    std::vector<std::string> events;
    void add(std::string e) { events.push_back(std::move(e)); }
};

// Runs the control-channel task against a script of dial outcomes ('F' fails, 'S' connects to
// a connection whose first read fails); the task is stopped when the script runs out.
struct DialRun {
    Timeline timeline;
    // Error messages from the process log, where failed dials are reported.
    std::vector<std::string> processErrors;
    // Warnings from the app's own log, where the end of a broken connection is reported.
    std::vector<std::string> driverWarnings;
    std::vector<std::string> urls;
    // The shared flag as it stood after the task returned, not during the run.
    bool connectedFlag = false;
    // Whether the app still held a connection once the task had returned.
    bool wsAfterwards = false;
};

// Everything runs on the calling thread, and the task comes back only because the dial hook sets
// the stop mark on the last step. The script therefore needs at least one step: with none, next
// would go from 0 to 1 and not meet the size of 0.
DialRun runDialScript(const std::string& script) {
    DialRun out;
    gbtest::ControlApp ctl;
    gbtest::ProcessLogCapture proc;
    ScriptedDriver driver;
    sdk::ControlFlags flags;
    // Index of the next step, advanced by each dial. It lives outside the hook so that it lasts
    // across attempts.
    std::size_t next = 0;

    sdk::ControlHooks hooks;
    hooks.sleep = [&](std::chrono::seconds d) {
        out.timeline.add("sleep " + std::to_string(d.count()));
    };
    hooks.dial = [&](const std::string& url) -> sdk::Result<std::shared_ptr<sdk::conn::Conn>> {
        out.urls.push_back(url);
        char step = script[next++];
        // Set before the outcome is returned, so the last attempt still plays out in full: a
        // failure is logged and followed by its sleep, and a connection is still served until its
        // read fails.
        if (next == script.size()) ctl.app->stopped = true;  // the last attempt of the script
        if (step == 'F') {
            out.timeline.add("dial failed");
            return sdk::fail("connection refused");
        }
        out.timeline.add("dial ok");
        // No messages are scripted, so serving ends on the first read with EOF.
        return std::make_shared<gbtest::ScriptedConn>(std::vector<std::string>{});
    };
    hooks.driverConfig = [](sdk::app&) -> sdk::Result<std::string> { return std::string("[]"); };

    sdk::runControlChannel(*ctl.app, driver, flags, hooks);

    // Copied out now because the logs, flags and app are locals that are gone once the function
    // returns.
    out.processErrors = proc.logs.messages(sdk::Level::Error);
    out.driverWarnings = ctl.logs.messages(sdk::Level::Warning);
    out.connectedFlag = flags.wsConnected.load();
    out.wsAfterwards = ctl.app->currentWs() != nullptr;
    return out;
}

// The log line for the nth failure in a row. The count starts at 1 and goes back to 1 after a
// connection that worked.
std::string failure(int n) {
    return "尝试重新连接WebSocket第 " + std::to_string(n) + " 次失败,connection refused";
}

TEST(ControlSchedule, PlatformDownFromTheStart) {
    // Eight failures in a row: the first five are each followed by 10 seconds, and from the sixth
    // on the wait is 60. The final sleep is still recorded although the stop mark was set during
    // the eighth dial.
    auto r = runDialScript("FFFFFFFF");
    EXPECT_EQ(r.timeline.events,
              (std::vector<std::string>{"dial failed", "sleep 10", "dial failed", "sleep 10",
                                        "dial failed", "sleep 10", "dial failed", "sleep 10",
                                        "dial failed", "sleep 10", "dial failed", "sleep 60",
                                        "dial failed", "sleep 60", "dial failed", "sleep 60"}));
    std::vector<std::string> expected;
    for (int i = 1; i <= 8; ++i) expected.push_back(failure(i));
    EXPECT_EQ(r.processErrors, expected);
    EXPECT_FALSE(r.connectedFlag);
    EXPECT_FALSE(r.wsAfterwards);  // a failed dial leaves no connection behind
    ASSERT_FALSE(r.urls.empty());
    // Only the start of the URL is compared: the address, the path and the first hex digits of the
    // connection information.
    EXPECT_TRUE(r.urls[0].starts_with("ws://127.0.0.1:80/driver/ws?connInfo=7b2264"));
}

// After a connection that worked and broke, the next dial is immediate and the counter and
// the delay start afresh.
TEST(ControlSchedule, ResetAfterAGoodConnection) {
    // Seven failures, a connection, two failures and a last connection. The waits are five times
    // 10 and twice 60. No sleep stands between "dial ok" and the next "dial failed", and the waits
    // after that are 10 again.
    auto r = runDialScript("FFFFFFFSFFS");
    EXPECT_EQ(r.timeline.events,
              (std::vector<std::string>{"dial failed", "sleep 10",    "dial failed", "sleep 10",
                                        "dial failed", "sleep 10",    "dial failed", "sleep 10",
                                        "dial failed", "sleep 10",    "dial failed", "sleep 60",
                                        "dial failed", "sleep 60",    "dial ok",     "dial failed",
                                        "sleep 10",    "dial failed", "sleep 10",    "dial ok"}));
    std::vector<std::string> expected;
    for (int i = 1; i <= 7; ++i) expected.push_back(failure(i));
    // Numbering begins again, so the ninth and tenth dials are logged as failures 1 and 2.
    expected.push_back(failure(1));
    expected.push_back(failure(2));
    EXPECT_EQ(r.processErrors, expected);
    // Both connections have broken by now, yet the flag is still true: losing a connection does
    // not clear it.
    EXPECT_TRUE(r.connectedFlag);
    // Each broken connection was a read error on the driver logger.
    EXPECT_EQ(r.driverWarnings, (std::vector<std::string>{"读数据错误: EOF", "读数据错误: EOF"}));
}

TEST(ControlSchedule, StoppedBeforeTheFirstDial) {
    gbtest::ControlApp ctl;
    ScriptedDriver driver;
    sdk::ControlFlags flags;
    // Set before the task begins, so the stop mark has to be looked at ahead of the first dial.
    ctl.app->stopped = true;
    int dials = 0;
    sdk::ControlHooks hooks;
    hooks.sleep = [](std::chrono::seconds) {};
    hooks.dial = [&](const std::string&) -> sdk::Result<std::shared_ptr<sdk::conn::Conn>> {
        ++dials;
        return sdk::fail("x");
    };
    sdk::runControlChannel(*ctl.app, driver, flags, hooks);
    EXPECT_EQ(dials, 0);
}

// The connection is stored in the runtime for the stop sequence, and dropped when its handler
// ends.
TEST(ControlSchedule, ConnectionStoredThenDropped) {
    gbtest::ControlApp ctl;
    ScriptedDriver driver;
    sdk::ControlFlags flags;
    // One request with an unknown action, then nothing more to read. It draws one reply, which
    // shows that the connection was really served.
    auto conn = std::make_shared<gbtest::ScriptedConn>(
        std::vector<std::string>{R"({"requestId":"1","action":"x"})"});
    std::shared_ptr<sdk::conn::Conn> seenDuringServe;
    sdk::ControlHooks hooks;
    hooks.sleep = [](std::chrono::seconds) {};
    hooks.dial = [&](const std::string&) -> sdk::Result<std::shared_ptr<sdk::conn::Conn>> {
        // Stopping during the dial limits the run to one connection. The checks below show that it
        // is stored and served all the same.
        ctl.app->stopped = true;
        return std::shared_ptr<sdk::conn::Conn>(conn);
    };
    sdk::runControlChannel(*ctl.app, driver, flags, hooks);
    // The app keeps pointing to the connection after its handler has ended; dropping it shows up
    // as the single shutdown counted below.
    EXPECT_EQ(ctl.app->currentWs(), conn);
    EXPECT_EQ(conn->written().size(), 1u);
    EXPECT_EQ(conn->shutdowns(), 1);
    EXPECT_FALSE(conn->isClose());  // dropping is not Close: the stop sequence may still close it
}

// ---------------------------------------------------------------------------------------------
// The start-up task.

struct StartupCase {
    std::string name;
    // Lookup answers, used up in order, one for each attempt.
    std::vector<sdk::Result<std::string>> config;
    // When false, the test raises the flag itself during the second sleep.
    bool connectedAtStart;
    std::function<void(ScriptedDriver&)> setup;
    // Waits in the order they are expected: 10 seconds while waiting for the channel, 60 before
    // another lookup.
    std::vector<std::string> sleeps;
    std::vector<std::string> starts;
    std::vector<gbtest::LogLine> logs;
    std::size_t lookups;
};

// The rows separate what is retried from what is not. A failed lookup or a "[]" document leads to
// a 60 second wait and a new lookup, while a driver that refuses to start is logged once and left
// at that.
std::vector<StartupCase> startupCases() {
    using sdk::Level;
    return {
        {"waits for the channel, then starts",
         {std::string("[{\"m\":1}]")},
         false,
         [](ScriptedDriver&) {},
         {"sleep 10", "sleep 10"},
         {"[{\"m\":1}]"},
         {},
         1},
        {"empty configuration is retried",
         {std::string("[]"), std::string("[]"), std::string("[1]")},
         true,
         [](ScriptedDriver&) {},
         {"sleep 60", "sleep 60"},
         {"[1]"},
         {{Level::Warning, "查询配置为空"}, {Level::Warning, "查询配置为空"}},
         3},
        {"failed lookup is retried",
         {sdk::fail("timeout"), std::string("")},
         true,
         [](ScriptedDriver&) {},
         {"sleep 60"},
         {""},
         {{Level::Error, "查询配置错误, timeout"}},
         2},
        {"failed start is not retried",
         {std::string("[1]")},
         true,
         [](ScriptedDriver& d) { d.startAnswer = sdk::fail("坏配置"); },
         {},
         {"[1]"},
         {{Level::Warning, "驱动启动错误, 坏配置"}},
         1},
    };
}

class StartupTable : public ::testing::TestWithParam<StartupCase> {};

// Calls the task directly and compares its sleeps, driver starts, log lines and lookup count with
// the row.
TEST_P(StartupTable, Runs) {
    const auto& tc = GetParam();
    gbtest::ControlApp ctl;
    ScriptedDriver driver;
    tc.setup(driver);
    gbtest::ScriptedConfig config(tc.config);
    sdk::ControlFlags flags;
    flags.wsConnected = tc.connectedAtStart;
    std::vector<std::string> sleeps;
    sdk::ControlHooks hooks;
    hooks.driverConfig = std::ref(config);
    hooks.sleep = [&](std::chrono::seconds d) {
        sleeps.push_back("sleep " + std::to_string(d.count()));
        // Plays the part of the channel task coming up while this one waits. Raising the flag in
        // the second sleep gives exactly two waits of 10 seconds in the first row.
        if (sleeps.size() == 2 && !tc.connectedAtStart) flags.wsConnected = true;
    };

    sdk::runStartupTask(*ctl.app, driver, flags, hooks);

    EXPECT_EQ(sleeps, tc.sleeps);
    EXPECT_EQ(driver.calls().starts, tc.starts);
    // Level and text are both compared, so a failed lookup must be an error and an empty one a
    // warning.
    EXPECT_EQ(ctl.logs.lines(), tc.logs);
    EXPECT_EQ(config.lookups().size(), tc.lookups);
}

INSTANTIATE_TEST_SUITE_P(Control, StartupTable, ::testing::ValuesIn(startupCases()),
                         [](const auto& info) {
                             std::string n;
                             for (char c : info.param.name)
                                 n += std::isalnum((unsigned char)c) ? c : '_';
                             return n;
                         });

// The platform's "start" arriving while the start-up task waits keeps it from starting the
// driver: the driver is started once, by the request.
TEST(StartupTask, StartRequestWhileWaitingTakesOver) {
    // The second document matters most: "[]" on its own would send the start-up task into its
    // retry loop, but a start request hands it to the driver as it is.
    for (std::string doc : {"[{\"m\":1}]", "[]"}) {
        gbtest::ControlApp ctl;
        ScriptedDriver driver;
        gbtest::ScriptedConfig config({doc});
        sdk::ControlFlags flags;
        std::vector<std::string> sleeps;
        sdk::ControlHooks hooks;
        hooks.driverConfig = std::ref(config);
        hooks.sleep = [&](std::chrono::seconds d) {
            sleeps.push_back("sleep " + std::to_string(d.count()));
            if (sleeps.size() == 1) {
                // Sent from inside the sleep hook, so the request lands while the task is still
                // waiting, without a second thread.
                auto reply = sdk::handleMessage(*ctl.app, driver, flags, hooks,
                                                R"({"requestId":"1","action":"start"})");
                EXPECT_EQ(reply.text,
                          "{\"requestId\":\"1\",\"data\":{\"code\":200,\"result\":{\"message\":"
                          "\"驱动启动成功\"}}}\n");
                // Raised only after the request was handled. The task then stops waiting and finds
                // that the driver has already been taken care of.
                flags.wsConnected = true;
            }
        };
        sdk::runStartupTask(*ctl.app, driver, flags, hooks);
        // One entry means the request started the driver and the task did not start it again.
        EXPECT_EQ(driver.calls().starts, std::vector<std::string>{doc}) << doc;
        EXPECT_EQ(sleeps, std::vector<std::string>{"sleep 10"}) << doc;
        EXPECT_TRUE(ctl.logs.lines().empty()) << doc;  // no "查询配置为空" once taken over
    }
}

// "reload" takes over as well, even when its own lookup fails.
TEST(StartupTask, FailedReloadStillTakesOver) {
    gbtest::ControlApp ctl;
    ScriptedDriver driver;
    // The first answer fails the reload. The second is a usable document that the task could start
    // with, so an empty start list shows that the task held back and did not simply lack a
    // configuration.
    gbtest::ScriptedConfig config({sdk::fail("down"), std::string("[1]")});
    sdk::ControlFlags flags;
    sdk::ControlHooks hooks;
    hooks.driverConfig = std::ref(config);
    hooks.sleep = [](std::chrono::seconds) {};
    auto reply = sdk::handleMessage(*ctl.app, driver, flags, hooks,
                                    R"({"requestId":"1","action":"reload"})");
    EXPECT_NE(reply.text.find("查询配置错误,down"), std::string::npos);
    // The channel counts as up before the task begins, so waiting for it can't be the reason why
    // nothing starts.
    flags.wsConnected = true;
    sdk::runStartupTask(*ctl.app, driver, flags, hooks);
    EXPECT_TRUE(driver.calls().starts.empty());
    EXPECT_TRUE(driver.calls().reloads.empty());
}

}  // namespace
