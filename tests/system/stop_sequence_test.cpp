// The stop sequence always ends: app::Start in a child process whose stop hangs in one step. Past
// the stop's time limit the process names the step on a fatal line and exits with status 1; a
// second SIGINT or SIGTERM during the stop ends it at once, with status 1 and one line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver/app.hpp"
#include "sdk/api/http.hpp"
#include "support/control_fakes.hpp"
#include "support/fake_app.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;

// A driver whose Stop, or a start-up hook whose Stop, never returns. Either tells the test
// through `ready` (one byte) that the stop sequence has reached it.
class HangingDriver final : public sdk::Driver {
public:
    HangingDriver(int ready, bool hang) : ready_(ready), hang_(hang) {}
    sdk::Answer BatchRun(sdk::App&, const sdk::BatchCommand&) override { return sdk::Value(); }
    sdk::Answer Debug(sdk::App&, std::string_view) override { return sdk::Value(); }
    sdk::Result<void> Reload(sdk::App&, std::string_view) override { return sdk::ok(); }
    sdk::Answer Run(sdk::App&, const sdk::Command&) override { return sdk::Value(); }
    sdk::Result<std::string> Schema(sdk::App&) override { return std::string("{}"); }
    sdk::Result<void> Start(sdk::App&, std::string_view) override { return sdk::ok(); }
    sdk::Result<void> Stop(sdk::App&) override {
        (void)::write(ready_, "d", 1);
        while (hang_) std::this_thread::sleep_for(1s);
        return sdk::ok();
    }
    sdk::Answer WriteTag(sdk::App&, const sdk::Command&) override { return sdk::Value(); }

private:
    int ready_;
    bool hang_;
};

class HangingHook final : public sdk::Handler {
public:
    HangingHook(int ready, bool hang) : ready_(ready), hang_(hang) {}
    void Start() override {}
    void Stop() override {
        (void)::write(ready_, "h", 1);
        while (hang_) std::this_thread::sleep_for(1s);
    }

private:
    int ready_;
    bool hang_;
};

struct Outcome {
    bool exited = false;
    int status = -1;
    std::string stopsSeen;  // the bytes written by the hanging parts, in order
    std::string err;        // the child's standard error (the process logger)
    std::string out;        // the child's standard output (the driver logger)
};

enum class Hang { None, Driver, Hook };

struct Case {
    std::string name;
    Hang hang;
    std::chrono::milliseconds limit;
    int secondSignal;   // 0: none
    int status;         // expected exit status
    std::string fatal;  // the one fatal line expected ("" none)
};

// Runs app::Start in a child with the given case, sends SIGTERM once the channel task runs, and
// the second signal once the stop has reached the hanging part.
Outcome runChild(const Case& c) {
    gbtest::TempDir dir;
    const std::string errPath = dir.path() + "/err", outPath = dir.path() + "/out";
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(pipeFds[0]);
        int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(e, 2);
        ::dup2(o, 1);
        sdk::api::httpInit();
        // The platform is not there: the channel task keeps redialling meanwhile.
        gbtest::ControlApp ctl("127.0.0.1", gbtest::freePort());
        ctl.app->Logger = sdk::NewLogger("debug");
        ctl.app->stopLimit = c.limit;
        HangingDriver driver(pipeFds[1], c.hang == Hang::Driver);
        HangingHook hook(pipeFds[1], c.hang == Hang::Hook);
        ctl.app->Start(driver, {&hook});  // never returns
        ::_exit(99);
    }
    ::close(pipeFds[1]);
    Outcome r;
    // The signals are blocked once Start runs; a SIGTERM before that would kill the child, so
    // wait for the dial attempts that Start's channel task logs.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (gbtest::readFile(errPath).find("尝试重新连接WebSocket") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ::kill(pid, SIGTERM);

    // Collect what the hanging parts report; send the second signal when the hang is reached.
    const char hangMark = c.hang == Hang::Driver ? 'd' : 'h';
    bool secondSent = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline + 30s) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) {
            char ch;
            if (::read(pipeFds[0], &ch, 1) == 1) r.stopsSeen.push_back(ch);
        }
        if (c.secondSignal && !secondSent && r.stopsSeen.find(hangMark) != std::string::npos) {
            ::kill(pid, c.secondSignal);
            secondSent = true;
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            r.exited = true;
            break;
        }
    }
    if (!r.exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // What the child wrote just before it ended (its end of the pipe is closed now).
    for (char ch; ::read(pipeFds[0], &ch, 1) == 1;) r.stopsSeen.push_back(ch);
    ::close(pipeFds[0]);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = gbtest::readFile(errPath);
    r.out = gbtest::readFile(outPath);
    return r;
}

std::vector<std::string> fatalLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (auto l = gbtest::parseLogLine(std::string_view(text).substr(at, nl - at));
            l && l->level == sdk::Level::Fatal)
            out.push_back(l->msg);
        at = nl + 1;
    }
    return out;
}

TEST(StopSequence, EveryStopEnds) {
    const std::vector<Case> cases = {
        {"nothing hangs", Hang::None, 30s, 0, 0, ""},
        {"driver Stop past the limit", Hang::Driver, 1500ms, 0, 1,
         "停止超时(1500ms),仍在等待驱动停止"},
        {"hook Stop past the limit", Hang::Hook, 2s, 0, 1, "停止超时(2s),仍在等待Handler停止"},
        {"second SIGINT", Hang::Driver, 30s, SIGINT, 1, "停止中再次收到信号 interrupt,立即退出"},
        {"second SIGTERM", Hang::Hook, 30s, SIGTERM, 1, "停止中再次收到信号 terminated,立即退出"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runChild(c);
        ASSERT_TRUE(r.exited) << "the stop did not end\n" << r.err << r.out;
        EXPECT_EQ(r.status, c.status) << r.err;
        auto fatal = fatalLines(r.err);
        if (c.fatal.empty()) {
            EXPECT_TRUE(fatal.empty()) << r.err;
        } else {
            EXPECT_EQ(fatal, std::vector<std::string>{c.fatal}) << r.err;
        }
        // The driver's Stop ran once, before the hook's; only a finished stop says so.
        EXPECT_EQ(r.stopsSeen, c.hang == Hang::Driver ? "d" : "dh");
        EXPECT_EQ(r.out.find("关闭服务, terminated") != std::string::npos, c.hang == Hang::None)
            << r.out;
    }
}

}  // namespace
