// The runtime record outside a process lifecycle: what its own stop closes, and what the
// constructor fills in. Start ends the process, so tests/system/lifecycle_test.cpp covers it
// through tests/support/bus_probe; NewApp's failures are in startup_test.cpp.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "conn/websocket/websocket.hpp"
#include "driver/app.hpp"
#include "sdk/api/client.hpp"

namespace {

// The counters live outside the publishers because the app takes ownership of those. They must
// outlive the app, so the tests declare them first.
struct Closes {
    int mqtt = 0, rabbit = 0;
};

class CountingTopics final : public sdk::conn::TopicPublisher {
public:
    explicit CountingTopics(Closes& c) : c_(c) {}
    sdk::Result<void> Send(std::string_view, std::string_view) override { return sdk::ok(); }
    void Close() override { ++c_.mqtt; }

private:
    Closes& c_;
};

class CountingExchanges final : public sdk::conn::ExchangePublisher {
public:
    explicit CountingExchanges(Closes& c) : c_(c) {}
    sdk::Result<void> Send(std::string_view, std::string_view, std::string_view) override {
        return sdk::ok();
    }
    void Close() override { ++c_.rabbit; }

private:
    Closes& c_;
};

// A connection without a socket: reading fails at once instead of blocking, and shutting down
// succeeds, so stop() can close it without a server.
class IdleConn final : public sdk::conn::Conn {
public:
    IdleConn() : Conn("ws://127.0.0.1:1/driver/ws") {}
    sdk::Result<std::string> ReadMessage() override { return sdk::fail("idle"); }
    sdk::Result<void> WriteText(std::string_view) override { return sdk::ok(); }

protected:
    sdk::Result<void> shutdownSocket() override { return sdk::ok(); }
};

// Without withRabbit the AMQP publisher stays null, which lets a test combine sendMethod "rabbit"
// with nothing to close.
std::unique_ptr<sdk::app> makeApp(const std::string& sendMethod, Closes& closes, bool withRabbit) {
    sdk::app::Parts p;
    p.sendMethod = sendMethod;
    p.mqtt = std::make_unique<CountingTopics>(closes);
    if (withRabbit) p.rabbit = std::make_unique<CountingExchanges>(closes);
    p.driverId = "d1";
    p.driverName = "probe";
    p.projectID = "p1";
    return std::make_unique<sdk::app>(std::move(p));
}

// The method name is compared exactly: "Rabbit" and "rabbit " with a trailing space both leave the
// AMQP publisher unclosed, while MQTT is closed once in each case.
TEST(AppStop, ClosesControlChannelAndMqttAlwaysAndAmqpOnlyForExactlyRabbit) {
    struct Case {
        std::string sendMethod;
        bool withRabbit;
        int rabbitCloses;
    };
    for (const Case& c : {Case{"rabbit", true, 1}, Case{"Rabbit", true, 0}, Case{"RABBIT", true, 0},
                          Case{"mqtt", true, 0}, Case{"", true, 0}, Case{"rabbit ", true, 0},
                          Case{"rabbit", false, 0}}) {
        SCOPED_TRACE("sendMethod \"" + c.sendMethod + "\"");
        Closes closes;
        auto a = makeApp(c.sendMethod, closes, c.withRabbit);
        auto ws = std::make_shared<IdleConn>();
        a->setWs(ws);
        ASSERT_FALSE(a->stopped);
        a->stop();
        EXPECT_TRUE(a->stopped);
        EXPECT_TRUE(ws->isClose());
        // The counts are read while the app still exists, so they show what stop() closed and not
        // what a destructor might.
        EXPECT_EQ(closes.mqtt, 1);
        EXPECT_EQ(closes.rabbit, c.rabbitCloses);
    }
}

TEST(AppStop, WithoutControlChannelStillClosesTheBroker) {
    Closes closes;
    auto a = makeApp("", closes, false);
    a->setWs(std::make_shared<IdleConn>());
    a->setWs(nullptr);  // a failed dial leaves no connection
    EXPECT_EQ(a->currentWs(), nullptr);
    a->stop();
    EXPECT_EQ(closes.mqtt, 1);
}

TEST(AppRecord, ConstructorFillsServiceIdProjectAndClient) {
    // The pattern fixes the version digit to 4 and the variant digit to 8, 9, a or b, as a random
    // UUID requires.
    const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        sdk::app a(sdk::app::Parts{});
        EXPECT_TRUE(std::regex_match(a.serviceId, v4)) << a.serviceId;
        // A repeated id would collapse in the set, so a final size of 50 proves that all the
        // generated ids differ.
        ids.insert(a.serviceId);
        EXPECT_EQ(a.projectID, "default");
        // Addresses are compared, not contents: the accessors must hand out the very objects the
        // record owns.
        EXPECT_EQ(&a.GetLogger(), a.Logger.get());
        EXPECT_EQ(&a.ApiClient(), a.api.get());
    }
    EXPECT_EQ(ids.size(), 50u);

    // Values that are given must survive the constructor, which fills in only what is missing.
    sdk::app::Parts p;
    p.projectID = "p1";
    p.serviceId = "given";
    sdk::app a(std::move(p));
    EXPECT_EQ(a.projectID, "p1");
    EXPECT_EQ(a.serviceId, "given");
}

}  // namespace
