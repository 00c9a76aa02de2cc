// Start-up failures in-process: what NewApp returns for each, what it has logged and opened by
// then. tests/system/blackbox_startup_test.cpp checks the same through the real process (the
// texts printed and the exit statuses main picks from these failures).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver/app.hpp"
#include "support/fake_app.hpp"
#include "support/process_config.hpp"

namespace {

int loopbackSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

/// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() : fd_(loopbackSocket()) {}
    ~RefusingPort() { ::close(fd_); }
    int port() const { return portOf(fd_); }

private:
    int fd_;
};

/// An MQTT peer on 127.0.0.1 that answers every CONNECT with a CONNACK (accepted) and keeps the
/// connection open until it is destroyed. Counts the connections it accepted.
class ConnackPeer {
public:
    ConnackPeer() : fd_(loopbackSocket()) {
        ::listen(fd_, 8);
        thread_ = std::jthread([this](std::stop_token st) { serve(st); });
    }
    ~ConnackPeer() {
        thread_.request_stop();
        thread_.join();
        for (int c : clients_) ::close(c);
        ::close(fd_);
    }
    int port() const { return portOf(fd_); }
    int accepted() const { return accepted_.load(); }

private:
    void serve(std::stop_token st) {
        while (!st.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++accepted_;
            clients_.push_back(c);
            if (readPacket(c)) {
                const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
                (void)!::write(c, connack, sizeof connack);
            }
        }
    }
    // One MQTT control packet: type byte, remaining length (variable length), body.
    static bool readPacket(int c) {
        unsigned char b = 0;
        if (::read(c, &b, 1) != 1) return false;
        std::size_t len = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            if (::read(c, &b, 1) != 1) return false;
            len |= static_cast<std::size_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        std::vector<char> body(len);
        std::size_t got = 0;
        while (got < len) {
            ssize_t n = ::read(c, body.data() + got, len - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    std::atomic<int> accepted_{0};
    std::vector<int> clients_;  // the serving thread's until it has been joined
    std::jthread thread_;
};

using gbtest::configureProcess;

TEST(NewApp, StartFailuresAndWhatCameBeforeThem) {
    ConnackPeer mqtt;
    RefusingPort closed;
    const std::string up = std::to_string(mqtt.port());
    const std::string down = std::to_string(closed.port());

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        int exitCode;             // 0: NewApp succeeds
        const char* stderrText;   // exactly
        const char* fatalPrefix;  // the fatal line starts with it ("" = no fatal line)
        bool projectLogged;       // "项目ID: p1" on the process logger before the failure
        int mqttConnects;         // connections the MQTT peer accepted
        bool holdsMqtt;           // the failure keeps the open MQTT connection
    };
    const std::map<std::string, std::string> base{
        {"DRIVER.ID", "d1"},        {"DRIVER.NAME", "n1"}, {"PROJECT", "p1"},
        {"MQTT.HOST", "127.0.0.1"}, {"MQTT.PORT", up},     {"RABBIT.HOST", "127.0.0.1"},
        {"RABBIT.PORT", down}};
    auto with = [&](std::map<std::string, std::string> changes) {
        auto env = base;
        for (auto& [k, v] : changes) env[k] = v;
        return env;
    };
    const Case cases[] = {
        {"no driver id", with({{"DRIVER.ID", ""}}), 2, "驱动id或name不能为空\n", "", false, 0,
         false},
        {"no driver name", with({{"DRIVER.NAME", ""}}), 2, "驱动id或name不能为空\n", "", false, 0,
         false},
        {"MQTT refused", with({{"MQTT.PORT", down}}), 1, "", "连接mqtt错误, 消息队列连接错误,",
         true, 0, false},
        {"AMQP refused for rabbit", with({{"DRIVER.SENDMETHOD", "rabbit"}}), 1, "",
         "连接rabbit错误, 创建Amqp连接错误,", true, 1, true},
        {"Rabbit is not rabbit: MQTT only", with({{"DRIVER.SENDMETHOD", "Rabbit"}}), 0, "", "",
         true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = mqtt.accepted();
        configureProcess(c.env);
        gbtest::ProcessLogCapture plog;
        auto made = sdk::NewApp();
        EXPECT_EQ(plog.logs.contains(sdk::Level::Info, "项目ID: p1"), c.projectLogged);
        EXPECT_EQ(mqtt.accepted() - before, c.mqttConnects);
        if (c.exitCode == 0) {
            ASSERT_TRUE(made.has_value()) << made.error().fatalLine;
            auto& a = static_cast<sdk::app&>(**made);
            EXPECT_EQ(a.route, sdk::SendRoute::Mqtt);
            EXPECT_EQ(a.rabbit, nullptr);
            EXPECT_EQ(a.projectID, "p1");
            continue;
        }
        ASSERT_FALSE(made.has_value());
        const sdk::StartFailure& f = made.error();
        EXPECT_EQ(f.exitCode, c.exitCode);
        EXPECT_EQ(f.stderrText, c.stderrText);
        EXPECT_EQ(f.stdoutText, "");
        EXPECT_EQ(f.fatalLine.rfind(c.fatalPrefix, 0), 0u) << f.fatalLine;
        EXPECT_EQ(f.fatalLine.empty(), std::string(c.fatalPrefix).empty()) << f.fatalLine;
        EXPECT_EQ(f.opened != nullptr, c.holdsMqtt);
        // Nothing is logged at fatal level until the entry ends the process.
        EXPECT_TRUE(plog.logs.messages(sdk::Level::Fatal).empty());
    }
}

}  // namespace
