// The message-bus connectors against real brokers: what a subscriber or a queue receives,
// concurrency, channel use, close behaviour, and an AMQP broker that goes away and comes back.
// Shared brokers come from scripts/test (GB_TEST_MQTT_PORT, GB_TEST_AMQP_PORT, user guest, and
// GB_TEST_RABBIT_MQTT_PORT, the same RabbitMQ's MQTT plugin); tests that stop or kill a broker
// start one of their own.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conn/mqtt/mqtt.hpp"
#include "conn/rabbit/amqp.hpp"
#include "sdk/logger/logger.hpp"
#include "support/bus_readers.hpp"
#include "support/mqtt_peer.hpp"
#include "support/own_brokers.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using sdk::conn::NewAmqp;
using sdk::conn::NewMqtt;

std::string uniqueTag() {
    static std::atomic<int> n{0};
    std::random_device rd;
    return std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" + std::to_string(rd());
}

/// Lines written to the process logger while the object lives.
class ProcessLines {
public:
    ProcessLines() {
        sdk::processLogger().setSink([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    ~ProcessLines() { sdk::processLogger().setSink(nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

using Subscriber = gbtest::MqttSubscriber;
using RawAmqp = gbtest::AmqpClient;

using gbtest::amqpPort;
using gbtest::mqttPort;
using gbtest::rabbitMqttPort;

#define NEED_MQTT() \
    if (!mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)"
#define NEED_AMQP() \
    if (!amqpPort()) GTEST_SKIP() << "GB_TEST_AMQP_PORT not set (scripts/test starts brokers)"
#define NEED_RABBIT_MQTT()                                                   \
    if (!rabbitMqttPort())                                                   \
    GTEST_SKIP() << "GB_TEST_RABBIT_MQTT_PORT not set (scripts/test starts " \
                    "RabbitMQ with its MQTT plugin)"

// ---------------------------------------------------------------------------------------------
// Connect failures: fixed prefixes, and no credential in the text.

TEST(ConnectorConnect, FailuresCarryTheirPrefixAndNoCredentials) {
    const std::string secret = "s3cr3t:@/pw";
    int closed = gbtest::freePort();
    auto m = NewMqtt("127.0.0.1", closed, "someone", secret);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text.rfind("消息队列连接错误,", 0), 0u) << m.error().text;
    EXPECT_EQ(m.error().text.find(secret), std::string::npos);

    auto a = NewAmqp("127.0.0.1", closed, "someone", secret, "/");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text.rfind("创建Amqp连接错误,", 0), 0u) << a.error().text;
    EXPECT_EQ(a.error().text.find(secret), std::string::npos);

    if (amqpPort()) {
        auto refused = NewAmqp("127.0.0.1", amqpPort(), "guest", secret, "/");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text.rfind("创建Amqp连接错误,", 0), 0u) << refused.error().text;
        EXPECT_EQ(refused.error().text.find(secret), std::string::npos) << refused.error().text;
    }
}

// ---------------------------------------------------------------------------------------------
// MQTT

TEST(MqttConnector, SubscriberSeesExactTopicAndPayload) {
    NEED_MQTT();
    std::string base = "bus-test/" + uniqueTag();
    Subscriber sub(mqttPort(), {base + "/#"});
    auto m = NewMqtt("127.0.0.1", mqttPort(), "admin", "quorzy");
    ASSERT_TRUE(m) << m.error().text;

    struct Case {
        std::string topic, payload;
    };
    std::string big(64 * 1024, 'x');
    std::vector<Case> cases = {
        {base + "/data/default/node-1", R"({"id":"node-1","fields":{"state":0},"time":1})"},
        {base + "/logs/default/驱动", "中文 \u003c&\u003e"},
        {base + "/empty", ""},
        {base + "/binary", std::string("a\0b\xff", 4)},
        {base + "/big", big},
    };
    for (const auto& c : cases) ASSERT_TRUE((*m)->Send(c.topic, c.payload)) << c.topic;
    for (const auto& c : cases) {
        auto msg = sub.next();
        ASSERT_TRUE(msg) << "nothing arrived for " << c.topic;
        EXPECT_EQ(msg->topic, c.topic);
        EXPECT_EQ(msg->payload, c.payload) << c.topic;
        EXPECT_EQ(msg->qos, 0);
        EXPECT_FALSE(msg->retained);
    }
}

TEST(MqttConnector, ConcurrentSendersLoseNothing) {
    NEED_MQTT();
    std::string base = "bus-test/" + uniqueTag();
    Subscriber sub(mqttPort(), {base + "/#"});
    auto m = NewMqtt("127.0.0.1", mqttPort(), "admin", "quorzy");
    ASSERT_TRUE(m) << m.error().text;

    // More senders than the client's 100-message queue holds.
    constexpr int kThreads = 120, kEach = 10;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i)
                    if (!(*m)->Send(base + "/t" + std::to_string(t),
                                    std::to_string(t) + ":" + std::to_string(i)))
                        ++failures;
            });
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> got;
    for (int i = 0; i < kThreads * kEach; ++i) {
        auto msg = sub.next();
        if (!msg) break;
        got.insert(msg->payload);
    }
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Concurrent senders share one client: a message the client refuses fails its own sender only,
// and every other sender's message still goes out.
TEST(MqttConnector, ConcurrentSendersEachGetTheirOwnOutcome) {
    NEED_MQTT();
    std::string base = "bus-test/" + uniqueTag();
    Subscriber sub(mqttPort(), {base + "/#"});
    auto m = NewMqtt("127.0.0.1", mqttPort(), "admin", "quorzy");
    ASSERT_TRUE(m) << m.error().text;

    constexpr int kThreads = 8, kEach = 60;
    const std::string refused = "bus-test/\xff\xfe";  // not UTF-8: the client refuses it
    std::atomic<int> wrongOutcome{0};
    std::mutex sentMu;
    std::set<std::string> sent;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    std::string body = std::to_string(t) + ":" + std::to_string(i);
                    bool bad = (i + t) % 4 == 0;
                    auto r = (*m)->Send(bad ? refused : base + "/t" + std::to_string(t), body);
                    if (r.has_value() == bad || (!r && r.error().text.empty())) ++wrongOutcome;
                    if (r) {
                        std::lock_guard lk(sentMu);
                        sent.insert(body);
                    }
                }
            });
    }
    EXPECT_EQ(wrongOutcome.load(), 0);
    std::set<std::string> got;
    while (got.size() < sent.size()) {
        auto msg = sub.next();
        if (!msg) break;
        got.insert(msg->payload);
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE((*m)->IsConnected());
}

// Topics no broker may be sent (wildcards, NUL, not UTF-8) fail their own Send with a text:
// published, a wildcard would make the broker drop the connection (a fatal loss), and a NUL
// would cut the topic short. The connection stays up for the next message.
TEST(MqttConnector, TopicsABrokerWouldRefuseFailTheirSendOnly) {
    NEED_MQTT();
    ProcessLines proc;
    std::string base = "bus-test/" + uniqueTag();
    Subscriber sub(mqttPort(), {base + "/#"});
    ASSERT_TRUE(sub.ready()) << sub.error();
    auto m = NewMqtt("127.0.0.1", mqttPort(), "admin", "quorzy");
    ASSERT_TRUE(m) << m.error().text;
    const std::vector<std::string> refused = {
        base + "/node+1", base + "/node#",
        base + "/+/x",    base + "/a" + std::string(1, '\0') + "b",
        base + "/\xff",   "",
    };
    for (const auto& topic : refused) {
        auto r = (*m)->Send(topic, "refused");
        ASSERT_FALSE(r) << topic;
        EXPECT_FALSE(r.error().text.empty()) << topic;
    }
    ASSERT_TRUE((*m)->Send(base + "/after", "still up"));
    auto msg = sub.next();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->topic, base + "/after");
    EXPECT_EQ(msg->payload, "still up");
    EXPECT_TRUE((*m)->IsConnected());
    (*m)->Close();
    EXPECT_TRUE(proc.lines().empty());
}

TEST(MqttConnector, SendAfterCloseFailsQuietly) {
    NEED_MQTT();
    ProcessLines proc;
    auto m = NewMqtt("127.0.0.1", mqttPort(), "admin", "quorzy");
    ASSERT_TRUE(m) << m.error().text;
    ASSERT_TRUE((*m)->Send("bus-test/close", "before"));
    (*m)->Close();
    (*m)->Close();
    EXPECT_FALSE((*m)->IsConnected());
    auto r = (*m)->Send("bus-test/close", "after");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
    // The process is still here (a fatal line would have ended it) and nothing was logged.
    EXPECT_TRUE(proc.lines().empty());
}

TEST(MqttConnector, ConnectsAsMqtt311WithBrokerAssignedIdCleanSessionKeepAlive60) {
    NEED_MQTT();
    gbtest::OwnMosquitto mq;
    ASSERT_TRUE(mq.start()) << mq.error();
    auto m = NewMqtt("127.0.0.1", mq.port(), "bus-user", "bus-password");
    ASSERT_TRUE(m) << m.error().text;
    std::string log = mq.log();
    // mosquitto: "New client connected from 127.0.0.1:P as auto-XXXX (p2, c1, k60, u'bus-user')."
    // p2 is protocol level 4 (3.1.1); auto- marks an id the broker assigned.
    auto at = log.find("New client connected");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" as auto-"), std::string::npos) << line;
    EXPECT_NE(line.find("(p2, c1, k60, u'bus-user')"), std::string::npos) << line;
    EXPECT_EQ(log.find("bus-password"), std::string::npos);
    (*m)->Close();
}

// The CONNECT as the broker reads it: a user name and a password only when configured. With
// nothing configured the user-name flag stays off (RabbitMQ refuses an empty user name); what
// is configured goes out as before.
TEST(MqttConnector, SendsAUserNameAndPasswordOnlyWhenConfigured) {
    struct Case {
        std::string name, user, pass;
        std::uint8_t flags;  // clean session 0x02, user name 0x80, password 0x40
        std::optional<std::string> sentUser, sentPass;
    };
    const Case cases[] = {
        {"nothing configured", "", "", 0x02, std::nullopt, std::nullopt},
        {"user and password", "bus-user", "bus-password", 0xc2, "bus-user", "bus-password"},
        {"user, empty password", "bus-user", "", 0xc2, "bus-user", ""},
        {"password alone", "", "bus-password", 0xc2, "", "bus-password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gbtest::MqttPeer peer;
        auto m = NewMqtt("127.0.0.1", peer.port(), c.user, c.pass);
        ASSERT_TRUE(m) << m.error().text;
        auto got = peer.connect();
        ASSERT_TRUE(got) << "no well-formed CONNECT";
        EXPECT_EQ(got->protocol, "MQTT");
        EXPECT_EQ(got->level, 4);
        EXPECT_EQ(got->keepAlive, 60);
        EXPECT_EQ(got->clientId, "");
        EXPECT_EQ(int{got->flags}, int{c.flags});
        EXPECT_EQ(got->username, c.sentUser);
        EXPECT_EQ(got->password, c.sentPass);
        (*m)->Close();
    }
}

// A second broker implementation, RabbitMQ's MQTT plugin (anonymous clients allowed): it takes
// the connector's connection with nothing configured and with a user, refuses a wrong
// password, and a subscriber there receives what the connector publishes.
TEST(MqttConnector, RabbitMqMqttPluginTakesAnonymousAndUserConnections) {
    NEED_RABBIT_MQTT();
    std::string base = "bus-test/" + uniqueTag();
    Subscriber sub(rabbitMqttPort(), {base + "/#"});
    ASSERT_TRUE(sub.ready()) << sub.error();
    struct Case {
        std::string name, user, pass;
        std::optional<std::string> refusal;  // the connect error, when the broker refuses
    };
    const Case cases[] = {
        {"anonymous", "", "", std::nullopt},
        {"user", "guest", "guest", std::nullopt},
        {"wrong-password", "guest", "not-guest",
         "消息队列连接错误,Connection Refused: bad user name or password."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = NewMqtt("127.0.0.1", rabbitMqttPort(), c.user, c.pass);
        if (c.refusal) {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().text, *c.refusal);
            continue;
        }
        ASSERT_TRUE(m) << m.error().text;
        std::string topic = base + "/data/" + c.name;
        ASSERT_TRUE((*m)->Send(topic, R"({"id":")" + c.name + R"("})"));
        auto msg = sub.next();
        ASSERT_TRUE(msg) << "nothing arrived";
        EXPECT_EQ(msg->topic, topic);
        EXPECT_EQ(msg->payload, R"({"id":")" + c.name + R"("})");
        (*m)->Close();
    }
}

/// Sets (or, with nullopt, removes) an environment variable for the object's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The HTTP proxy variables are no route for MQTT (its only proxy would be all_proxy, which this
// client cannot use): with http_proxy empty or naming a proxy, the connector still reaches the
// broker directly, and the proxy sees no connection.
TEST(MqttConnector, IgnoresTheHttpProxyVariables) {
    NEED_MQTT();
    std::string base = "bus-test/" + uniqueTag();
    Subscriber sub(mqttPort(), {base + "/#"});  // before the variables change: Paho reads them

    // A proxy that accepts nothing: a connection to it stays in its backlog, where poll sees it.
    int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(proxy, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(proxy, 16), 0);
    ASSERT_EQ(::getsockname(proxy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    struct Case {
        std::string name, httpProxy;
    };
    for (const Case& c : {Case{"set but empty", ""}, Case{"naming a proxy", proxyUrl}}) {
        SCOPED_TRACE(c.name);
        ScopedEnv http("http_proxy", c.httpProxy);
        ScopedEnv upper("HTTP_PROXY", c.httpProxy);
        ScopedEnv noProxy("no_proxy", "127.0.0.1,localhost");
        auto m = NewMqtt("127.0.0.1", mqttPort(), "admin", "quorzy");
        ASSERT_TRUE(m) << m.error().text;
        ASSERT_TRUE((*m)->Send(base + "/proxy", c.name));
        auto msg = sub.next();
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->payload, c.name);
        (*m)->Close();
        pollfd p{proxy, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "the MQTT connection went to the HTTP proxy";
    }
    ::close(proxy);
}

// ---------------------------------------------------------------------------------------------
// AMQP

TEST(AmqpConnector, QueueBoundToDataReceivesBodyWithTextPlainTransient) {
    NEED_AMQP();
    RawAmqp raw(amqpPort());
    ASSERT_TRUE(raw.ok());
    std::string key = "bus." + uniqueTag();
    std::string q = raw.boundQueue("data", key);
    ASSERT_FALSE(q.empty());
    auto a = NewAmqp("127.0.0.1", amqpPort(), "guest", "guest", "/");
    ASSERT_TRUE(a) << a.error().text;

    std::vector<std::string> bodies = {
        R"({"id":"n1","fields":{"state":1},"time":1664431509000,"fieldTypes":null})", "",
        std::string("\0\x01\xfe", 3), std::string(300 * 1024, 'y'),  // more than one frame
    };
    for (const auto& b : bodies) ASSERT_TRUE((*a)->Send("data", key, b));
    for (const auto& b : bodies) {
        auto m = raw.get(q);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->exchange, "data");
        EXPECT_EQ(m->routingKey, key);
        EXPECT_EQ(m->body, b);
        EXPECT_EQ(m->contentType, "text/plain");
        EXPECT_EQ(m->deliveryMode, 1);
        EXPECT_EQ(m->flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG)
            << "properties other than content type and delivery mode were set";
    }
}

TEST(AmqpConnector, ChannelUseStaysBoundedOverManySendsAndExchanges) {
    NEED_AMQP();
    RawAmqp raw(amqpPort());
    ASSERT_TRUE(raw.ok());
    std::string key = "bus." + uniqueTag();
    std::string q = raw.boundQueue("data", key);
    ASSERT_FALSE(q.empty());
    // More exchanges than the connector keeps channels for, so channels are also recycled.
    std::vector<std::string> exchanges = {"data"};
    for (int i = 0; i < sdk::conn::Amqp::kMaxChannels + 8; ++i) {
        std::string ex = "bus-ex-" + uniqueTag();
        ASSERT_TRUE(raw.declareExchange(ex, false));
        ASSERT_TRUE(raw.bind(q, ex, key));
        exchanges.push_back(ex);
    }
    auto a = NewAmqp("127.0.0.1", amqpPort(), "guest", "guest", "/");
    ASSERT_TRUE(a) << a.error().text;

    // Well past RabbitMQ's default channel maximum (2047) on one exchange, then every
    // exchange twice over, which makes the connector give channels back and reuse them.
    constexpr uint32_t kOnData = 5000;
    const uint32_t kSends = kOnData + 2 * static_cast<uint32_t>(exchanges.size());
    for (uint32_t i = 0; i < kSends; ++i) {
        const std::string& ex = i < kOnData ? exchanges[0] : exchanges[i % exchanges.size()];
        auto r = (*a)->Send(ex, key, std::to_string(i));
        ASSERT_TRUE(r) << "send " << i << ": " << r.error().text;
    }
    EXPECT_EQ(raw.waitCount(q, kSends), kSends);
    for (size_t i = 1; i < exchanges.size(); ++i) raw.deleteExchange(exchanges[i]);
}

TEST(AmqpConnector, AnExchangeTheBrokerRefusesCostsNoOtherMessage) {
    NEED_AMQP();
    RawAmqp raw(amqpPort());
    ASSERT_TRUE(raw.ok());
    std::string key = "bus." + uniqueTag();
    std::string q = raw.boundQueue("data", key);
    ASSERT_FALSE(q.empty());
    auto a = NewAmqp("127.0.0.1", amqpPort(), "guest", "guest", "/");
    ASSERT_TRUE(a) << a.error().text;

    // The broker closes the channel of a publish to a missing exchange, asynchronously.
    constexpr uint32_t kRounds = 300;
    for (uint32_t i = 0; i < kRounds; ++i) {
        (void)(*a)->Send("bus-missing-" + uniqueTag(), key, "lost");
        ASSERT_TRUE((*a)->Send("data", key, std::to_string(i)));
    }
    EXPECT_EQ(raw.waitCount(q, kRounds), kRounds);
    EXPECT_TRUE((*a)->IsOpen());
}

// A queue that is full refuses what is routed to it. Without confirms the publisher never
// hears of it; with them the refused message fails its own Send, and the channel goes on.
TEST(AmqpConnector, WithConfirmsAMessageTheBrokerRefusesFailsItsSend) {
    NEED_AMQP();
    struct Case {
        const char* name;
        bool confirms;
        bool refusedSendSucceeds;
    };
    const Case cases[] = {{"without confirms", false, true}, {"with confirms", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawAmqp raw(amqpPort());
        ASSERT_TRUE(raw.ok());
        std::string key = "bus." + uniqueTag();
        std::string q = raw.boundRefusingQueue("data", key, 1);
        ASSERT_FALSE(q.empty());
        // Without confirms a Send returns before the broker has routed the message, and the
        // reads below come over another connection: a queue that takes everything tells when
        // the broker has routed each one (with confirms the Send itself waits for that).
        std::string witness = c.confirms ? "" : raw.boundQueue("data", key);
        std::uint32_t routed = 0;
        auto wasRouted = [&] {
            if (witness.empty()) return;
            ++routed;
            EXPECT_EQ(raw.waitCount(witness, routed), routed);
        };
        auto a = NewAmqp("127.0.0.1", amqpPort(), "guest", "guest", "/", {.confirms = c.confirms});
        ASSERT_TRUE(a) << a.error().text;

        ASSERT_TRUE((*a)->Send("data", key, "taken"));
        wasRouted();
        auto refused = (*a)->Send("data", key, "refused: the queue is full");
        EXPECT_EQ(refused.has_value(), c.refusedSendSucceeds);
        if (!refused) {
            EXPECT_EQ(refused.error().text, "not confirmed by the broker: basic.nack");
        }
        wasRouted();
        auto m = raw.get(q);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->body, "taken");
        ASSERT_TRUE((*a)->Send("data", key, "taken again"));
        wasRouted();
        m = raw.get(q);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->body, "taken again");
        EXPECT_TRUE((*a)->IsOpen());
        (*a)->Close();
    }
}

TEST(AmqpConnector, ConcurrentSendersLoseAndGarbleNothing) {
    NEED_AMQP();
    RawAmqp raw(amqpPort());
    ASSERT_TRUE(raw.ok());
    std::string key = "bus." + uniqueTag();
    std::string q = raw.boundQueue("data", key);
    ASSERT_FALSE(q.empty());
    std::string evKey = "bus." + uniqueTag();
    std::string evQ = raw.boundQueue("driverEvent", evKey);
    ASSERT_FALSE(evQ.empty());
    auto a = NewAmqp("127.0.0.1", amqpPort(), "guest", "guest", "/");
    ASSERT_TRUE(a) << a.error().text;

    constexpr int kThreads = 8, kEach = 100;
    // Bodies of one to three frames (the frame size is 128 KiB), so interleaved frames show.
    auto bodyOf = [](int t, int i) {
        return std::to_string(t) + ":" + std::to_string(i) + ":" +
               std::string(static_cast<size_t>(i % 4) * 90000, static_cast<char>('a' + t));
    };
    std::set<std::string> want;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) want.insert(bodyOf(t, i));
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    std::string body = bodyOf(t, i);
                    bool event = (t + i) % 2 == 0;
                    if (!(*a)->Send(event ? "driverEvent" : "data", event ? evKey : key, body))
                        ++failures;
                }
            });
    }
    EXPECT_EQ(failures.load(), 0);
    constexpr uint32_t kHalf = kThreads * kEach / 2;
    ASSERT_EQ(raw.waitCount(q, kHalf), kHalf);
    ASSERT_EQ(raw.waitCount(evQ, kHalf), kHalf);
    std::set<std::string> got;
    for (uint32_t i = 0; i < 2 * kHalf; ++i) {
        auto m = raw.get(i < kHalf ? q : evQ);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->contentType, "text/plain");
        got.insert(m->body);
    }
    EXPECT_TRUE(got == want) << "received " << got.size() << " distinct bodies, some garbled";
}

TEST(AmqpConnector, SendAfterCloseFailsAndCloseTwiceLogsNothing) {
    NEED_AMQP();
    ProcessLines proc;
    auto a = NewAmqp("127.0.0.1", amqpPort(), "guest", "guest", "/");
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_TRUE((*a)->Send("data", "bus.close", "before"));
    (*a)->Close();
    (*a)->Close();
    EXPECT_FALSE((*a)->IsOpen());
    auto r = (*a)->Send("data", "bus.close", "after");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("打开Channel错误,", 0), 0u) << r.error().text;
    EXPECT_TRUE(proc.lines().empty());
}

// One broker of the test's own: an idle connection kept alive by heartbeats, a broker stop
// noticed without any send, a quiet Close on the closed connection, and the connection coming
// back once the broker is up again.
TEST(AmqpConnector, SurvivesIdleAndComesBackAfterBrokerRestart) {
    NEED_AMQP();
    gbtest::OwnRabbit rb;
    // The broker proposes 2 s, shorter than our 10 s: that is the interval agreed.
    ASSERT_TRUE(rb.start({"heartbeat = 2"})) << rb.error();
    std::string key = "bus." + uniqueTag();
    {
        RawAmqp setup(rb.port());
        ASSERT_TRUE(setup.ok());
        ASSERT_TRUE(setup.declareExchange("data", true));
    }
    auto a = NewAmqp("127.0.0.1", rb.port(), "guest", "guest", "/");
    ASSERT_TRUE(a) << a.error().text;
    auto b = NewAmqp("127.0.0.1", rb.port(), "guest", "guest", "/");
    ASSERT_TRUE(b) << b.error().text;
    std::string addr = (*a)->LocalAddr();
    ASSERT_FALSE(addr.empty());

    // Several heartbeat intervals of silence: without heartbeats the broker would close it.
    std::this_thread::sleep_for(7s);
    {
        RawAmqp raw(rb.port());
        ASSERT_TRUE(raw.ok());
        std::string q = raw.boundQueue("data", key);
        ASSERT_TRUE((*a)->Send("data", key, "after idle"));
        auto m = raw.get(q);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->body, "after idle");
        EXPECT_EQ((*a)->LocalAddr(), addr) << "the idle connection was replaced";
    }

    ASSERT_TRUE(rb.stop()) << rb.error();
    // Known as closed from the broker's close frame alone.
    gbtest::waitUntil([&] { return !(*a)->IsOpen(); }, gbtest::kWaitLimit);
    EXPECT_FALSE((*a)->IsOpen());
    {
        ProcessLines proc;
        (*b)->Close();
        EXPECT_TRUE(proc.lines().empty()) << "Close of a closed connection logged";
    }
    auto down = (*a)->Send("data", key, "while down");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().text.rfind("打开Channel错误,", 0), 0u) << down.error().text;

    ASSERT_TRUE(rb.start({"heartbeat = 2"})) << rb.error();
    RawAmqp raw(rb.port());
    ASSERT_TRUE(raw.ok());
    std::string q = raw.boundQueue("data", key);
    ASSERT_FALSE(q.empty());
    sdk::Result<void> sent = sdk::fail("not tried");
    gbtest::waitUntil([&] { return bool(sent = (*a)->Send("data", key, "after restart")); },
                      gbtest::kWaitLimit, 100ms);
    ASSERT_TRUE(sent) << sent.error().text;
    auto m = raw.get(q);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "after restart");
    EXPECT_TRUE((*a)->IsOpen());
}

// Every sender finds the connection closed after a broker restart. The first dials; the others
// wait for that dial instead of failing, so all of their points arrive.
TEST(AmqpConnector, ConcurrentSendersAfterBrokerRestartAllArrive) {
    NEED_AMQP();
    gbtest::OwnRabbit rb;
    ASSERT_TRUE(rb.start()) << rb.error();
    std::string key = "bus." + uniqueTag();
    std::string queue = "bus-restart-" + uniqueTag();
    {
        RawAmqp setup(rb.port());
        ASSERT_TRUE(setup.ok());
        ASSERT_TRUE(setup.declareExchange("data", true));
        ASSERT_TRUE(setup.declareDurableQueue(queue));
        ASSERT_TRUE(setup.bind(queue, "data", key));
    }
    auto a = NewAmqp("127.0.0.1", rb.port(), "guest", "guest", "/");
    ASSERT_TRUE(a) << a.error().text;

    ASSERT_TRUE(rb.stop()) << rb.error();
    gbtest::waitUntil([&] { return !(*a)->IsOpen(); }, gbtest::kWaitLimit);
    ASSERT_FALSE((*a)->IsOpen());
    ASSERT_TRUE(rb.start()) << rb.error();

    constexpr int kSenders = 16;
    std::vector<std::string> errors(kSenders);
    {
        std::latch go(kSenders);
        std::vector<std::jthread> threads;
        for (int i = 0; i < kSenders; ++i)
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                auto r = (*a)->Send("data", key, "sender " + std::to_string(i));
                if (!r) errors[static_cast<size_t>(i)] = r.error().text;
            });
    }
    int failed = 0;
    for (int i = 0; i < kSenders; ++i) {
        const auto& e = errors[static_cast<size_t>(i)];
        if (e.empty()) continue;
        ++failed;
        ADD_FAILURE() << "sender " << i << ": " << e;
    }
    RawAmqp raw(rb.port());
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.waitCount(queue, kSenders - failed), static_cast<uint32_t>(kSenders));
}

// A broker that holds the connection open but reads nothing (paused, or blocking publishers
// under a memory alarm). The send that can no longer be written fails within the connector's
// I/O limit and the connection counts as broken, so once the broker reads again the next send
// dials anew; and Close is not held by a send stuck in a write.
TEST(AmqpConnector, PausedBrokerFailsTheStuckSendInTimeAndCloseStillReturns) {
    NEED_AMQP();
    gbtest::OwnRabbit rb;
    ASSERT_TRUE(rb.start()) << rb.error();
    {
        RawAmqp setup(rb.port());
        ASSERT_TRUE(setup.ok());
        ASSERT_TRUE(setup.declareExchange("data", true));
    }
    constexpr auto kIoLimit = 2s;
    auto limited = NewAmqp("127.0.0.1", rb.port(), "guest", "guest", "/", {.ioLimit = kIoLimit});
    ASSERT_TRUE(limited) << limited.error().text;
    auto patient = NewAmqp("127.0.0.1", rb.port(), "guest", "guest", "/", {.ioLimit = 10min});
    ASSERT_TRUE(patient) << patient.error().text;
    // Both hold their channel for "data" before the pause, so what follows is pure writing.
    ASSERT_TRUE((*limited)->Send("data", "bus.pause", "warm-up"));
    ASSERT_TRUE((*patient)->Send("data", "bus.pause", "warm-up"));

    // Unroutable 1 MiB bodies until one cannot be written: the socket buffers hold a few MiB.
    const std::string body(1 << 20, 'p');
    struct Fill {
        sdk::Result<void> result = sdk::ok();
        std::chrono::steady_clock::duration lastSend{};
    };
    auto fill = [&body](sdk::conn::Amqp& a, std::atomic<int>& sent) {
        Fill f;
        for (int i = 0; i < 64; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            f.result = a.Send("data", "bus.pause", body);
            f.lastSend = std::chrono::steady_clock::now() - t0;
            if (!f.result) break;
            ++sent;
        }
        return f;
    };

    std::atomic<int> limitedSent{0}, patientSent{0};
    // Declared before the guard that resumes the broker: on a failure the broker reads again
    // first, and then the senders these futures wait for can finish.
    std::future<Fill> limitedFill, patientFill;
    std::future<void> closed;

    ASSERT_TRUE(rb.pause());
    struct Resume {
        gbtest::OwnRabbit& rb;
        ~Resume() { rb.resume(); }
    } resume{rb};

    limitedFill = std::async(std::launch::async, [&] { return fill(**limited, limitedSent); });
    patientFill = std::async(std::launch::async, [&] { return fill(**patient, patientSent); });

    ASSERT_EQ(limitedFill.wait_for(kIoLimit + gbtest::kWaitLimit), std::future_status::ready)
        << "a send to a broker that reads nothing never returned";
    Fill lf = limitedFill.get();
    ASSERT_FALSE(lf.result) << "64 MiB went into a paused broker's socket";
    EXPECT_EQ(lf.result.error().text.rfind("timed out", 0), 0u) << lf.result.error().text;
    EXPECT_GE(lf.lastSend, kIoLimit);
    auto stuckMs = std::chrono::duration_cast<std::chrono::milliseconds>(lf.lastSend).count();
    RecordProperty("stuck_send_failed_after_ms", static_cast<int>(stuckMs));
    EXPECT_FALSE((*limited)->IsOpen()) << "the broken connection is still in use";

    // The patient connector's sender is stuck once its count stops moving.
    int last = -1;
    auto stuckSince = std::chrono::steady_clock::now();
    auto deadline = stuckSince + gbtest::kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int now = patientSent.load();
        if (now != last) {
            last = now;
            stuckSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stuckSince > 1500ms) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(patientFill.wait_for(0s), std::future_status::ready) << "the sender never got stuck";
    {
        ProcessLines proc;
        closed = std::async(std::launch::async, [&] { (*patient)->Close(); });
        ASSERT_EQ(closed.wait_for(gbtest::kWaitLimit), std::future_status::ready)
            << "Close is held by a send stuck in a write";
        ASSERT_EQ(patientFill.wait_for(gbtest::kWaitLimit), std::future_status::ready);
        EXPECT_FALSE(patientFill.get().result) << "the cut send reported success";
        auto lines = proc.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("关闭Amqp连接错误 "), std::string::npos) << lines[0];
    }

    // The broker reads again: the limited connector dials anew and delivers.
    ASSERT_TRUE(rb.resume());
    RawAmqp raw(rb.port());
    ASSERT_TRUE(raw.ok());
    std::string key = "bus." + uniqueTag();
    std::string q = raw.boundQueue("data", key);
    ASSERT_FALSE(q.empty());
    sdk::Result<void> sent = sdk::fail("not tried");
    gbtest::waitUntil([&] { return bool(sent = (*limited)->Send("data", key, "after resume")); },
                      gbtest::kWaitLimit, 100ms);
    ASSERT_TRUE(sent) << sent.error().text;
    auto m = raw.get(q);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "after resume");
}

// With confirms, a broker that takes the message but never answers (paused) fails the Send
// within the I/O limit, and the connection is dialled anew once it answers again.
TEST(AmqpConnector, WithConfirmsABrokerThatDoesNotAnswerFailsTheSendInTime) {
    NEED_AMQP();
    gbtest::OwnRabbit rb;
    ASSERT_TRUE(rb.start()) << rb.error();
    std::string key = "bus." + uniqueTag();
    RawAmqp setup(rb.port());
    ASSERT_TRUE(setup.ok());
    ASSERT_TRUE(setup.declareExchange("data", true));
    std::string q = setup.boundQueue("data", key);
    ASSERT_FALSE(q.empty());
    constexpr auto kIoLimit = 2s;
    auto a = NewAmqp("127.0.0.1", rb.port(), "guest", "guest", "/",
                     {.ioLimit = kIoLimit, .confirms = true});
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_TRUE((*a)->Send("data", key, "before"));

    ASSERT_TRUE(rb.pause());
    struct Resume {
        gbtest::OwnRabbit& rb;
        ~Resume() { rb.resume(); }
    } resume{rb};
    auto sent = std::async(std::launch::async, [&] { return (*a)->Send("data", key, "paused"); });
    ASSERT_EQ(sent.wait_for(kIoLimit + gbtest::kWaitLimit), std::future_status::ready)
        << "a send waiting for a confirm never returned";
    auto r = sent.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("not confirmed by the broker: timed out", 0), 0u)
        << r.error().text;
    EXPECT_FALSE((*a)->IsOpen());

    ASSERT_TRUE(rb.resume());
    sdk::Result<void> after = sdk::fail("not tried");
    gbtest::waitUntil([&] { return bool(after = (*a)->Send("data", key, "after")); },
                      gbtest::kWaitLimit, 100ms);
    ASSERT_TRUE(after) << after.error().text;
    // The paused one may or may not have reached the queue; "after" is there, confirmed.
    std::optional<gbtest::AmqpDelivery> m;
    do m = setup.get(q);
    while (m && m->body != "after");
    ASSERT_TRUE(m);
}

}  // namespace
