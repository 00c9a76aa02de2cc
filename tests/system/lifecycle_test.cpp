// The process lifecycle end to end, with tests/support/bus_probe (the real NewApp and Start around
// a driver that reports its calls): exit statuses of start-up, the stop sequence on SIGTERM and
// SIGINT, and the fatal end when the MQTT broker goes away.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/own_brokers.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;

// GB_BINARY_DIR has to be a string macro set by the build, since it is converted to std::string
// before the path is appended.
const std::string kProbe = std::string(GB_BINARY_DIR) + "/tests/bus-probe";

using gbtest::amqpPort;
using gbtest::mqttPort;

/// A loopback listener that never accepts: tells whether anything tried to connect.
class Listener {
public:
    // The zeroed address leaves port 0, so bind lets the kernel choose a free port and getsockname
    // reads it back. Once listen has run, the kernel completes handshakes by itself, so a client
    // sees its connect succeed and the connection waits in the queue until connected() looks.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // Takes one waiting connection off the queue, so a second call reports on the next one. The
    // socket is non-blocking: with nothing queued, accept fails at once and the answer is false.
    // It covers only what has arrived so far, so ask after the process under test has exited.
    bool connected() const {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        ::close(c);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// The probe in a directory of its own holding etc/config.yaml; keys come from the environment.
class Probe {
public:
    // The configuration is written before the process is created, which is why proc_ is a pointer
    // filled in here and not in an initializer.
    explicit Probe(gbtest::Env env) {
        dir_.write("etc/config.yaml", "log:\n  level: debug\n");
        proc_ = std::make_unique<gbtest::Subprocess>(
            kProbe, std::vector<std::string>{"--project", "p1"}, env, dir_.path());
    }
    gbtest::Subprocess& proc() { return *proc_; }

private:
    // Declared before proc_ and therefore destroyed after it: the directory outlives the process
    // object that was given its path.
    gbtest::TempDir dir_;
    std::unique_ptr<gbtest::Subprocess> proc_;
};

/// Everything a probe needs; `over` replaces or adds keys (an empty value means unset).
gbtest::Env probeEnv(int mqtt, int rabbit, const gbtest::Env& over = {}) {
    gbtest::Env env = {
        {"DRIVER.ID", "driver-1"},
        {"DRIVER.NAME", "probe"},
        {"HOST", "127.0.0.1"},
        {"PORT", std::to_string(gbtest::freePort())},  // nobody there: the control channel retries
        {"MQTT.HOST", "127.0.0.1"},
        {"MQTT.PORT", std::to_string(mqtt)},
        {"RABBIT.HOST", "127.0.0.1"},
        {"RABBIT.PORT", std::to_string(rabbit)},
        {"CREDENTIALS.AK", "guest"},
        {"CREDENTIALS.SK", "guest"},
    };
    // An override of a key already in the list changes it in place, so the key appears once;
    // others are appended. An empty DRIVER.ID keeps the list at ten entries, while
    // DRIVER.SENDMETHOD makes it eleven.
    for (const auto& [k, v] : over) {
        bool replaced = false;
        for (auto& kv : env)
            if (kv.first == k) {
                kv.second = v;
                replaced = true;
            }
        if (!replaced) env.emplace_back(k, v);
    }
    return env;
}

// Overlapping matches count, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class Lifecycle : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a missing probe gives this message
    // and not a series of timeouts.
    void SetUp() override {
        ASSERT_EQ(::access(kProbe.c_str(), X_OK), 0)
            << kProbe << " missing: build target bus-probe";
    }
};

// ---------------------------------------------------------------------------------------------
// Start-up failures.

TEST_F(Lifecycle, EmptyDriverIdOrNameExitsWithStatus2BeforeLoggingOrConnecting) {
    struct Case {
        const char* name;
        gbtest::Env over;
    };
    for (const Case& c :
         {Case{"no id", {{"DRIVER.ID", ""}}}, Case{"no name", {{"DRIVER.NAME", ""}}},
          Case{"neither", {{"DRIVER.ID", ""}, {"DRIVER.NAME", ""}}}}) {
        SCOPED_TRACE(c.name);
        // One listener stands in for both brokers, so a single check covers either connection. It
        // is new for each case, so an attempt made in an earlier case cannot be counted.
        Listener brokers;
        auto over = c.over;
        // With AMQP selected as well, both broker ports are ones the probe could try.
        over.emplace_back("DRIVER.SENDMETHOD", "rabbit");
        Probe probe(probeEnv(brokers.port(), brokers.port(), over));
        EXPECT_EQ(probe.proc().waitExit(), 2);
        EXPECT_NE(probe.proc().err().find("驱动id或name不能为空"), std::string::npos)
            << probe.proc().err();
        // A start that gets past the id and name check writes the 项目ID line to stderr, so its
        // absence shows that the exit came earlier.
        EXPECT_EQ(probe.proc().err().find("项目ID"), std::string::npos);
        EXPECT_EQ(probe.proc().out(), "");
        EXPECT_FALSE(brokers.connected()) << "a broker connection was attempted";
    }
}

TEST_F(Lifecycle, UnreachableBrokerExitsWithStatus1AndItsFatalLine) {
    if (!mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    int closed = gbtest::freePort();
    struct Case {
        const char* name;
        int mqtt;
        gbtest::Env over;
        const char* fatal;
    };
    // The rabbit case gets a working MQTT broker, so that start-up reaches the AMQP connection;
    // the mqtt case fails on the closed port before that.
    for (const Case& c : {
             Case{"mqtt", closed, {}, "level=fatal msg=\"连接mqtt错误, 消息队列连接错误,"},
             Case{"rabbit",
                  mqttPort(),
                  {{"DRIVER.SENDMETHOD", "rabbit"}},
                  "level=fatal msg=\"连接rabbit错误, 创建Amqp连接错误,"},
         }) {
        SCOPED_TRACE(c.name);
        Probe probe(probeEnv(c.mqtt, closed, c.over));
        EXPECT_EQ(probe.proc().waitExit(), 1);
        std::string err = probe.proc().err();
        EXPECT_NE(err.find("level=info msg=\"项目ID: p1\""), std::string::npos) << err;
        EXPECT_NE(err.find(c.fatal), std::string::npos) << err;
        // probeEnv uses the same word for CREDENTIALS.AK and CREDENTIALS.SK, so one search covers
        // both.
        EXPECT_EQ(err.find("guest"), std::string::npos) << "credentials in the output";
    }
}

// ---------------------------------------------------------------------------------------------
// The stop sequence.

TEST_F(Lifecycle, SignalRunsTheStopSequenceOnceAndExitsWith0) {
    if (!mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    struct Case {
        const char* name;
        int sig;
        const char* signalName;
        gbtest::Env over;
        bool rabbit;  // an AMQP connection is expected
    };
    std::vector<Case> cases = {
        {"SIGTERM", SIGTERM, "terminated", {}, false},
        {"SIGINT", SIGINT, "interrupt", {}, false},
        {"Stop fails", SIGTERM, "terminated", {{"GB_PROBE_STOP_ERROR", "boom"}}, false},
        // Letter case counts: only "rabbit" opens AMQP (the closed port would end start-up).
        {"Rabbit", SIGTERM, "terminated", {{"DRIVER.SENDMETHOD", "Rabbit"}}, false},
    };
    if (amqpPort())
        cases.push_back({"rabbit", SIGTERM, "terminated", {{"DRIVER.SENDMETHOD", "rabbit"}}, true});
    int closed = gbtest::freePort();
    // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    const std::regex uuid(
        "serviceId=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} ");
    std::string previousId;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe(probeEnv(mqttPort(), c.rabbit ? amqpPort() : closed, c.over));
        // The signal must wait for this line: SIGTERM or SIGINT would simply kill a process that
        // has not installed its handlers yet.
        ASSERT_TRUE(probe.proc().waitForOutput("probe: ready")) << probe.proc().err();
        ASSERT_TRUE(probe.proc().signal(c.sig));
        EXPECT_EQ(probe.proc().waitExit(), 0) << probe.proc().err();

        std::string out = probe.proc().out();
        std::string err = probe.proc().err();
        // The ordered search below finds only a first occurrence, so a repeated stop has to be
        // caught by counting.
        EXPECT_EQ(countOf(out, "probe: driver stop"), 1u) << out;
        // The driver stops while its brokers are still open (what its Stop sends still goes
        // out); the connections are closed after it and before the hooks stop.
        std::string rabbitOpen = c.rabbit ? "open" : "none";
        std::string rabbitClosed = c.rabbit ? "closed" : "none";
        std::vector<std::string> order = {
            "probe: ready",
            "probe: hook a start",
            "probe: hook b start",
            "probe: driver stop mqtt=open rabbit=" + rabbitOpen,
            "probe: hook a stop mqtt=closed rabbit=" + rabbitClosed,
            "probe: hook b stop mqtt=closed rabbit=" + rabbitClosed,
            std::string("level=debug msg=\"关闭服务, ") + c.signalName + "\"",
        };
        // Each search starts where the previous step was found, so other lines may lie between
        // steps but none may come early. A missing step leaves the position alone and the later
        // ones are still checked. The position is the start of the match, so listing the same step
        // twice would match one line twice.
        std::size_t at = 0;
        for (const auto& step : order) {
            auto found = out.find(step, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n"
                                                << out;
            if (found != std::string::npos) at = found;
        }
        // The values yes and no differ from the open, closed and none of the stop lines, so those
        // cannot satisfy this search.
        EXPECT_NE(out.find(std::string("rabbit=") + (c.rabbit ? "yes" : "no")), std::string::npos);
        // Only the first override is examined, so a case that sets GB_PROBE_STOP_ERROR must list
        // it first.
        bool stopFails = !c.over.empty() && c.over[0].first == "GB_PROBE_STOP_ERROR";
        // Checked both ways: the warning appears when the driver's stop fails and is absent
        // otherwise. The exit status expected above is 0 in either case.
        EXPECT_EQ(out.find("level=warning msg=\"驱动停止, boom\"") != std::string::npos, stopFails)
            << out;
        EXPECT_EQ(err.find("level=fatal"), std::string::npos) << err;
        EXPECT_NE(err.find("项目ID: p1"), std::string::npos) << err;

        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, uuid)) << out;
        EXPECT_NE(m.str(), previousId) << "serviceId repeated across processes";
        // Each id is compared with that of the case just before it, not with all earlier ones.
        previousId = m.str();
    }
}

TEST_F(Lifecycle, LostMqttBrokerEndsTheProcessWithStatus1) {
    if (!mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    // A broker of the test's own, because it gets killed here and the shared one serves other
    // tests.
    gbtest::OwnMosquitto mq;
    ASSERT_TRUE(mq.start()) << mq.error();
    Probe probe(probeEnv(mq.port(), gbtest::freePort()));
    ASSERT_TRUE(probe.proc().waitForOutput("probe: ready")) << probe.proc().err();
    mq.kill();
    EXPECT_EQ(probe.proc().waitExit(), 1);
    std::string err = probe.proc().err();
    // The message starts directly with the connection error. A failed start puts 连接mqtt错误 in front
    // of it, so that line would not match here.
    EXPECT_NE(err.find("level=fatal msg=\"消息队列连接错误,"), std::string::npos) << err;
    // Losing the broker ends the process without the stop sequence: the driver's stop is not
    // called.
    EXPECT_EQ(probe.proc().out().find("probe: driver stop"), std::string::npos);
}

}  // namespace
