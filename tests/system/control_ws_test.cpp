// The control channel over real sockets, against platform-sim's driver service: requests
// answered byte for byte, the connection information, redials after a broken or refused
// connection, pings, Close from another thread, an HTTP proxy via CONNECT, and SIGTERM while the
// handler waits in a read.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conn/websocket/websocket.hpp"
#include "driver/control.hpp"
#include "sdk/api/http.hpp"
#include "sdk/base/json.hpp"
#include "sdk/health/metrics.hpp"
#include "support/control_fakes.hpp"
#include "support/netns.hpp"
#include "support/platform_sim.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using gbtest::ScriptedDriver;
using sdk::Value;

// Safety net against hangs while waiting for a condition (not a timing assertion).

using gbtest::waitUntil;

std::string respond(std::string_view id, int code, std::string_view resultJson) {
    return "{\"requestId\":\"" + std::string(id) + "\",\"data\":{\"code\":" + std::to_string(code) +
           ",\"result\":" + std::string(resultJson) + "}}\n";
}

// The simulator's view of the driver session.
struct SimDriver {
    bool connected = false;
    int dials = 0;
    int sessions = 0;
    int pongs = 0;
    Value connInfo;
    std::string connInfoHex, format;
};

SimDriver simDriver(gbtest::PlatformSim& sim) {
    SimDriver d;
    auto st = sim.control("GET", "/_sim/state");
    if (!st) return d;
    const Value* drv = st->find("driver");
    if (!drv) return d;
    auto num = [&](const char* k) {
        auto v = drv->find(k);
        return v && v->isNumber() ? static_cast<int>(v->toDouble()) : 0;
    };
    auto text = [&](const char* k) {
        auto v = drv->find(k);
        return v && v->isString() ? v->asString() : std::string();
    };
    auto c = drv->find("connected");
    d.connected = c && c->isBool() && c->asBool();
    d.dials = num("dials");
    d.sessions = num("sessions");
    d.pongs = num("pongs");
    if (auto ci = drv->find("connInfo")) d.connInfo = *ci;
    d.connInfoHex = text("connInfoHex");
    d.format = text("format");
    return d;
}

// POST /_sim/send: the driver's answer exactly as it came over the socket.
sdk::Result<std::string> simSend(gbtest::PlatformSim& sim, const Value::Object& body) {
    sdk::api::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(sim.port()) + "/_sim/send";
    req.hasBody = true;
    req.body = sdk::json::encode(Value(body)).value_or("");
    req.timeout = 30s;
    auto resp = sdk::api::httpDo(req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200)
        return sdk::fail("status " + std::to_string(resp->status) + ": " + resp->body);
    return resp->body;
}

// The control-channel task on a thread of its own, with the real dialler and REST client. The
// first `freeSleeps` sleeps return at once; later ones wait until release() or the end.
class ChannelTask {
public:
    ChannelTask(int port, int freeSleeps = 0) : ctl_("127.0.0.1", port), freeSleeps_(freeSleeps) {
        hooks_ = sdk::ControlHooks::real();
        hooks_.sleep = [this](std::chrono::seconds d) {
            std::unique_lock lock(mu_);
            sleeps_.push_back(static_cast<int>(d.count()));
            if (static_cast<int>(sleeps_.size()) <= freeSleeps_) return;
            cv_.wait(lock, [&] { return released_; });
            released_ = false;
        };
        thread_ = std::thread([this] {
            sdk::runControlChannel(*ctl_.app, driver, flags, hooks_);
            done_ = true;
        });
    }

    ~ChannelTask() {
        ctl_.app->stopped = true;
        // A dial may be under way: keep cutting whatever connection is current until the task
        // has seen `stopped`.
        for (int i = 0; i < 2000 && !done_; ++i) {
            if (auto ws = ctl_.app->currentWs()) ws->Drop();
            release();
            std::this_thread::sleep_for(5ms);
        }
        thread_.join();
    }

    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::vector<int> sleeps() {
        std::lock_guard lock(mu_);
        return sleeps_;
    }
    sdk::app& app() { return *ctl_.app; }
    gbtest::LogCapture& logs() { return ctl_.logs; }

    ScriptedDriver driver;
    sdk::ControlFlags flags;

private:
    gbtest::ControlApp ctl_;
    int freeSleeps_;
    sdk::ControlHooks hooks_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> sleeps_;
    bool released_ = false;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The metrics on for one test; counters are read relative to their values at its start (they are
// the process's).
class MetricsOn {
public:
    MetricsOn() {
        sdk::health::enableMetrics();
        redials0_ = value("gb28181_control_channel_redials_total");
    }
    ~MetricsOn() { sdk::health::disableMetrics(); }
    static double value(const std::string& series) {
        auto text = sdk::health::metricsText();
        auto at = text.find("\n" + series + " ");
        return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
    }
    double redials() const { return value("gb28181_control_channel_redials_total") - redials0_; }

private:
    double redials0_ = 0;
};

class ControlOverSocket : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.ok()) << sim.error(); }
    gbtest::PlatformSim sim;
    gbtest::ProcessLogCapture proc;
};

TEST_F(ControlOverSocket, DialsWithConnectionInformationAndAnswersRequests) {
    ChannelTask task(sim.port());
    task.driver.runAnswer = Value(Value::Object{{"moved", Value("<up>")}});
    task.driver.schemaAnswer = std::string("{\"type\":\"object\"}\n");
    ASSERT_TRUE(waitUntil([&] { return simDriver(sim).connected; }));
    // The platform sees the connection once it has answered the handshake, a moment before
    // the dial returns on the driver's side.
    EXPECT_TRUE(waitUntil([&] { return task.flags.wsConnected.load(); }));

    auto d = simDriver(sim);
    EXPECT_EQ(d.connInfo, Value(Value::Object{{"distributed", Value("")},
                                              {"driverId", Value("d1")},
                                              {"driverName", Value("cam")},
                                              {"projectId", Value("default")},
                                              {"serviceId", Value("s1")}}));
    EXPECT_TRUE(d.connInfoHex.starts_with("7b2264")) << d.connInfoHex;
    EXPECT_EQ(d.format, "hex");

    struct Case {
        Value::Object request;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {{{"requestId", Value("7")}, {"action", Value("Run")}},
         respond("7", 400, R"({"message":"未找到执行动作"})")},
        {{{"requestId", Value("8")},
          {"action", Value("run")},
          {"data", Value(Value::Object{{"nodeId", Value("n1")}})}},
         respond("8", 200, R"({"moved":"\u003cup\u003e"})")},
        {{{"requestId", Value("9")}, {"action", Value("debug")}, {"data", Value(5.0)}},
         respond("9", 400, R"({"message":"数据非字符串"})")},
        {{{"requestId", Value("10")}, {"action", Value("schema")}},
         respond("10", 200, R"("{\"type\":\"object\"}\n")")},
        // The configuration comes from the simulator's REST side through the real client.
        {{{"requestId", Value("11")}, {"action", Value("start")}},
         respond("11", 200, R"({"message":"驱动启动成功"})")},
        // A binary message is a request like a text one.
        {{{"raw", Value(R"({"requestId":"12","action":"writeTag"})")}, {"binary", Value(true)}},
         respond("12", 200, R"({"message":"数据点写入成功"})")},
    };
    for (const auto& tc : cases) {
        auto answer = simSend(sim, tc.request);
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(*answer, tc.answer);
    }
    EXPECT_EQ(task.driver.calls().starts, std::vector<std::string>{"[]"});
    EXPECT_TRUE(task.flags.reloadFlag.load());
    // "start" looked the configuration up with the runtime's driver and service ids.
    std::string paths;
    int lookups = 0;
    for (const auto& r : sim.requests()) {
        paths += gbtest::field(r, "method") + " " + gbtest::field(r, "path") + "\n";
        if (gbtest::field(r, "path") == "/driver/driver/d1/s1/config") ++lookups;
    }
    EXPECT_EQ(lookups, 1) << paths;
    EXPECT_EQ(simDriver(sim).dials, 1);
    EXPECT_TRUE(task.sleeps().empty());
}

// A broken connection of any kind is followed by a new dial at once, without a sleep.
TEST_F(ControlOverSocket, BrokenConnectionsAreRedialledAtOnce) {
    struct Case {
        std::string name;
        std::function<void()> breakIt;
        std::string warningPrefix;
    };
    const std::vector<Case> cases = {
        {"not JSON",
         [&] {
             (void)simSend(sim, {{"raw", Value("not json")}, {"wait", Value(false)}});
         },
         "读数据错误: "},
        {"JSON but not an object",
         [&] {
             (void)simSend(sim, {{"raw", Value("[1]")}, {"wait", Value(false)}});
         },
         "读数据错误: json: cannot unmarshal array"},
        {"close message from the platform",
         [&] {
             (void)sim.control("POST", "/_sim/drop", Value(Value::Object{{"close", Value(true)}}));
         },
         "读数据错误: websocket: close 1000"},
        {"connection dropped", [&] { (void)sim.control("POST", "/_sim/drop"); }, "读数据错误: "},
    };
    MetricsOn metrics;
    ChannelTask task(sim.port());
    ASSERT_TRUE(waitUntil([&] { return simDriver(sim).connected; }));
    EXPECT_EQ(metrics.redials(), 0) << "the first dial is no redial";
    int sessions = simDriver(sim).sessions;
    for (const auto& tc : cases) {
        task.logs().clear();
        tc.breakIt();
        ASSERT_TRUE(waitUntil([&] {
            auto d = simDriver(sim);
            return d.connected && d.sessions == sessions + 1;
        })) << tc.name;
        ++sessions;
        EXPECT_EQ(metrics.redials(), sessions - 1) << tc.name;
        auto warns = task.logs().messages(sdk::Level::Warning);
        ASSERT_EQ(warns.size(), 1u) << tc.name;
        EXPECT_TRUE(warns[0].starts_with(tc.warningPrefix)) << tc.name << ": " << warns[0];
        // The new connection works.
        auto answer = simSend(sim, {{"requestId", Value(tc.name)}, {"action", Value("x")}});
        ASSERT_TRUE(answer) << tc.name << ": " << answer.error().text;
        EXPECT_EQ(*answer, respond(tc.name, 400, R"({"message":"未找到执行动作"})"));
    }
    EXPECT_TRUE(task.sleeps().empty());
    EXPECT_TRUE(proc.logs.messages(sdk::Level::Error).empty());
}

TEST_F(ControlOverSocket, NullMessageIsPassedOver) {
    ChannelTask task(sim.port());
    ASSERT_TRUE(waitUntil([&] { return simDriver(sim).connected; }));
    ASSERT_TRUE(simSend(sim, {{"raw", Value("null")}, {"wait", Value(false)}}));
    auto answer = simSend(sim, {{"requestId", Value("n")}, {"action", Value("x")}});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, respond("n", 400, R"({"message":"未找到执行动作"})"));
    EXPECT_EQ(simDriver(sim).sessions, 1);
}

TEST_F(ControlOverSocket, PingsAreAnswered) {
    ChannelTask task(sim.port());
    ASSERT_TRUE(waitUntil([&] { return simDriver(sim).connected; }));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(sim.control("POST", "/_sim/ping"));
        ASSERT_TRUE(waitUntil([&] { return simDriver(sim).pongs == i; })) << i;
    }
    EXPECT_EQ(simDriver(sim).sessions, 1);
}

// Refused dials (status 503 instead of 101) follow the schedule on the process logger; once the
// platform accepts again the channel connects.
TEST_F(ControlOverSocket, RefusedDialsFollowTheSchedule) {
    ASSERT_TRUE(sim.control("POST", "/_sim/refuse",
                            Value(Value::Object{{"on", Value(true)}, {"status", Value(503.0)}})));
    MetricsOn metrics;
    ChannelTask task(sim.port(), 6);
    ASSERT_TRUE(waitUntil([&] { return task.sleeps().size() == 7; }));
    EXPECT_EQ(task.sleeps(), (std::vector<int>{10, 10, 10, 10, 10, 60, 60}));
    // Seven failed dials: the first and six redials (the seventh redial waits on its sleep).
    EXPECT_EQ(metrics.redials(), 6);
    auto errors = proc.logs.messages(sdk::Level::Error);
    ASSERT_EQ(errors.size(), 7u);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(errors[i], "尝试重新连接WebSocket第 " + std::to_string(i + 1) +
                                 " 次失败,websocket: bad handshake (HTTP 503)");
    EXPECT_FALSE(task.flags.wsConnected.load());
    EXPECT_EQ(task.app().currentWs(), nullptr);

    ASSERT_TRUE(sim.control("POST", "/_sim/refuse", Value(Value::Object{{"on", Value(false)}})));
    task.release();
    ASSERT_TRUE(waitUntil([&] { return simDriver(sim).connected; }));
    EXPECT_TRUE(waitUntil([&] { return task.flags.wsConnected.load(); }));
    EXPECT_NE(task.app().currentWs(), nullptr);
    EXPECT_EQ(metrics.redials(), 7);
    EXPECT_EQ(metrics.value("gb28181_control_channel_connected"), 1);
}

TEST_F(ControlOverSocket, DialErrors) {
    int closedPort = gbtest::freePort();
    ASSERT_TRUE(sim.control("POST", "/_sim/refuse",
                            Value(Value::Object{{"on", Value(true)}, {"status", Value(403.0)}})));
    struct Case {
        std::string url;
        std::string errorStart;
    };
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:" + std::to_string(closedPort) + "/driver/ws",
         "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": "},
        {"ws://127.0.0.1:" + std::to_string(sim.port()) + "/driver/ws",
         "websocket: bad handshake (HTTP 403)"},
        {"wss://127.0.0.1:1/driver/ws", "dial tcp 127.0.0.1:1: "},
        {"http://127.0.0.1:1/driver/ws", "unsupported URL scheme \"http\""},
        {"127.0.0.1:1/driver/ws", "malformed ws URL"},
    };
    for (const auto& tc : cases) {
        auto c = sdk::conn::DialWS(tc.url);
        ASSERT_FALSE(c) << tc.url;
        EXPECT_TRUE(c.error().text.starts_with(tc.errorStart)) << tc.url << ": " << c.error().text;
    }
}

// A peer that accepts the TCP connection but never answers the opening handshake: the dial
// gives up at its time limit (shortened here) instead of hanging.
TEST(ControlDial, HandshakeTimeLimit) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);  // connections complete in the backlog; nobody reads
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto c = sdk::conn::DialWS("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/driver/ws",
                               200ms);
    ::close(fd);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text, "websocket: handshake: Connection timed out");
}

// A WebSocket peer scripted byte by byte on 127.0.0.1: it accepts one connection, completes the
// opening handshake, sends `frame` and then keeps the TCP connection open, reading and dropping
// whatever arrives, until the object goes.
class LingeringPeer {
public:
    explicit LingeringPeer(std::string frame) : frame_(std::move(frame)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LingeringPeer() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    /// Bytes received after the opening handshake (the driver's side of the closing handshake).
    std::string received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    /// Ends the TCP connection (what a well-behaved peer does after the closing handshake).
    void hangUp() { hangUp_ = true; }

private:
    static std::string acceptKey(const std::string& key) {
        boost::uuids::detail::sha1 h;
        std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        h.process_bytes(in.data(), in.size());
        unsigned int d[5];
        h.get_digest(d);
        unsigned char raw[20];
        for (int i = 0; i < 5; ++i)
            for (int b = 0; b < 4; ++b)
                raw[i * 4 + b] = static_cast<unsigned char>(d[i] >> (24 - 8 * b));
        std::string out(boost::beast::detail::base64::encoded_size(sizeof raw), '\0');
        out.resize(boost::beast::detail::base64::encode(out.data(), raw, sizeof raw));
        return out;
    }

    void serve() {
        int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t k = ::recv(c, buf, sizeof buf, 0);
            if (k <= 0) break;
            head.append(buf, static_cast<std::size_t>(k));
        }
        const std::string tag = "Sec-WebSocket-Key: ";
        auto at = head.find(tag);
        std::string key =
            at == std::string::npos
                ? ""
                : head.substr(at + tag.size(), head.find("\r\n", at) - at - tag.size());
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            acceptKey(key) + "\r\n\r\n" + frame_;
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        while (!stop_ && !hangUp_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            ssize_t k = ::recv(c, buf, sizeof buf, 0);
            if (k <= 0) break;
            std::lock_guard lock(mu_);
            received_.append(buf, static_cast<std::size_t>(k));
        }
        ::close(c);
    }

    std::string frame_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false}, hangUp_{false};
    std::mutex mu_;
    std::string received_;
    std::thread thread_;
};

// A peer that takes part in the closing handshake but keeps TCP open afterwards holds a read only
// up to the close limit; the read then fails, so the control channel can dial again.
TEST(ControlDial, ClosingHandshakeWithAPeerThatKeepsTcpOpenIsBounded) {
    struct Case {
        std::string name;
        std::string frame;  // sent by the peer after the opening handshake
        std::string error;
    };
    const std::vector<Case> cases = {
        // The peer closes (code 1000); the driver answers and waits for the peer's FIN.
        {"close from the peer", std::string("\x88\x02\x03\xe8", 4), "websocket: close 1000"},
        // A masked frame from a server is a protocol error: the driver sends its close and waits.
        {"protocol error", std::string("\x81\x81\x01\x02\x03\x04\x79", 7),
         "websocket: closing handshake timed out"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LingeringPeer peer(tc.frame);
        sdk::conn::DialOptions o;
        o.closeLimit = 300ms;
        auto dialled =
            sdk::conn::DialWS("ws://127.0.0.1:" + std::to_string(peer.port()) + "/driver/ws", o);
        ASSERT_TRUE(dialled) << dialled.error().text;
        std::shared_ptr<sdk::conn::Conn> c = *dialled;
        auto reader = std::async(std::launch::async, [c] { return c->ReadMessage(); });
        bool ended = reader.wait_for(gbtest::kWaitLimit) == std::future_status::ready;
        if (!ended) peer.hangUp();  // let the read end, so that the test itself does not hang
        auto r = reader.get();
        ASSERT_TRUE(ended) << "the read waited on the peer beyond the close limit";
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, tc.error);
        // The driver's close message went out before it gave up (masked, opcode 8).
        auto got = peer.received();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x88u);
    }
}

// Close from another thread ends a read that is waiting, at once and without a close message.
TEST_F(ControlOverSocket, CloseFromAnotherThreadUnblocksARead) {
    auto dialled = sdk::conn::DialWS("ws://127.0.0.1:" + std::to_string(sim.port()) + "/driver/ws");
    ASSERT_TRUE(dialled) << dialled.error().text;
    std::shared_ptr<sdk::conn::Conn> c = *dialled;
    ASSERT_TRUE(waitUntil([&] { return simDriver(sim).connected; }));

    auto reader = std::async(std::launch::async, [c] { return c->ReadMessage(); });
    // Nothing is sent: the read can only end through Close.
    c->Close();
    ASSERT_EQ(reader.wait_for(gbtest::kWaitLimit), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    EXPECT_TRUE(c->isClose());
    EXPECT_TRUE(proc.logs.lines().empty());
    ASSERT_TRUE(waitUntil([&] { return !simDriver(sim).connected; }));
    EXPECT_EQ(sim.output().find("gracefully"), std::string::npos) << sim.output();

    // A second Close reports the closed connection and keeps isClose.
    c->Close();
    EXPECT_EQ(proc.logs.messages(sdk::Level::Error),
              std::vector<std::string>{"关闭websocket错误 use of closed network connection"});
    EXPECT_TRUE(c->isClose());
}

// ---------------------------------------------------------------------------------------------
// HTTP proxy via CONNECT.

// Sets the proxy variables for one test and puts the old values back.
class ProxyEnv {
public:
    ProxyEnv(std::vector<std::pair<std::string, std::string>> vars) {
        for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n);
        }
        for (auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~ProxyEnv() {
        for (auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A CONNECT proxy on 127.0.0.1:0 that sends every tunnel to 127.0.0.1:targetPort whatever host
// was asked for, and records the request heads. `status` other than 200 refuses.
class ConnectProxy {
public:
    ConnectProxy(int targetPort, int status = 200) : target_(targetPort), status_(status) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 8);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ConnectProxy() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }

private:
    void serve() {
        for (int n = 0; n < 16 && !stop_; ++n) {  // bounded: a test makes a few connections
            int c = ::accept(listen_, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                ssize_t k = ::recv(c, buf, sizeof buf, 0);
                if (k <= 0) break;
                head.append(buf, static_cast<std::size_t>(k));
            }
            {
                std::lock_guard lock(mu_);
                heads_.push_back(head);
            }
            if (status_ != 200) {
                std::string r = "HTTP/1.1 " + std::to_string(status_) +
                                " Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
                (void)::send(c, r.data(), r.size(), MSG_NOSIGNAL);
                ::close(c);
                continue;
            }
            int t = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(target_));
            if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(t);
                ::close(c);
                continue;
            }
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
            gbtest::pumpBetween(c, t, stop_);
            ::close(t);
            ::close(c);
        }
    }

    int listen_ = -1;
    int port_ = 0;
    int target_;
    int status_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

TEST_F(ControlOverSocket, DialsThroughAnHttpProxy) {
    ConnectProxy proxy(sim.port());
    ProxyEnv env({{"HTTP_PROXY", "http://u:p%40ss@127.0.0.1:" + std::to_string(proxy.port())}});
    const std::string authority = "platform.invalid:" + std::to_string(sim.port());

    auto dialled = sdk::conn::DialWS("ws://" + authority + "/driver/ws?connInfo=7b7d&format=hex");
    ASSERT_TRUE(dialled) << dialled.error().text;
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("Host: " + authority + "\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dTpwQHNz\r\n"), std::string::npos)
        << heads[0];

    // Requests flow through the tunnel.
    gbtest::ControlApp ctl;
    ScriptedDriver driver;
    sdk::ControlFlags flags;
    auto hooks = sdk::ControlHooks::real();
    std::shared_ptr<sdk::conn::Conn> c = *dialled;
    std::thread handler([&] { sdk::serveRequests(*ctl.app, driver, flags, hooks, *c); });
    ASSERT_TRUE(waitUntil([&] { return simDriver(sim).connected; }));
    auto answer = simSend(sim, {{"requestId", Value("7")}, {"action", Value("Run")}});
    c->Close();
    handler.join();
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, respond("7", 400, R"({"message":"未找到执行动作"})"));
}

TEST_F(ControlOverSocket, ProxyRefusalAndExclusions) {
    {
        ConnectProxy proxy(sim.port(), 407);
        ProxyEnv env({{"http_proxy", "127.0.0.1:" + std::to_string(proxy.port())}});
        auto c = sdk::conn::DialWS("ws://platform.invalid:" + std::to_string(sim.port()) + "/");
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().text, "proxy: CONNECT 407 Proxy Authentication Required");
    }
    {
        // Excluded by NO_PROXY: dialled directly, so the made-up name cannot be resolved.
        ConnectProxy proxy(sim.port());
        ProxyEnv env({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())},
                      {"NO_PROXY", "example.com, .invalid"}});
        auto c = sdk::conn::DialWS("ws://platform.invalid:" + std::to_string(sim.port()) + "/");
        ASSERT_FALSE(c);
        EXPECT_TRUE(c.error().text.starts_with("dial tcp platform.invalid:")) << c.error().text;
        EXPECT_TRUE(proxy.heads().empty());
    }
    {
        // Loopback targets never go through a proxy.
        ConnectProxy proxy(sim.port(), 407);
        ProxyEnv env({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
        auto c = sdk::conn::DialWS("ws://127.0.0.1:" + std::to_string(sim.port()) + "/driver/ws");
        ASSERT_TRUE(c) << c.error().text;
        EXPECT_TRUE(proxy.heads().empty());
        (*c)->Close();
    }
}

// ---------------------------------------------------------------------------------------------
// SIGTERM while the handler is blocked in a read: the runtime (app::Start in a child process)
// stops, exits with status 0 and does not dial again.

TEST_F(ControlOverSocket, SigtermDuringABlockedReadEndsTheProcess) {
    int port = sim.port();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sdk::api::httpInit();
        gbtest::ControlApp ctl("127.0.0.1", port);
        ctl.app->Logger = std::make_shared<sdk::Logger>([](std::string_view) {}, sdk::Level::Trace);
        ScriptedDriver driver;
        ctl.app->Start(driver);  // never returns
        ::_exit(99);
    }
    bool connected = waitUntil([&] { return simDriver(sim).connected; });
    if (connected)
        ::kill(pid, SIGTERM);
    else
        ::kill(pid, SIGKILL);
    int status = 0;
    bool exited = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(connected);
    ASSERT_TRUE(exited);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(waitUntil([&] { return !simDriver(sim).connected; }));
    EXPECT_EQ(simDriver(sim).dials, 1);
}

}  // namespace
