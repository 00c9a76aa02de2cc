// The health module: liveness bookkeeping, the metrics recorded by the runtime's own paths, and
// the metrics listener.
#include "sdk/health/health.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/store.hpp"
#include "driver/app.hpp"
#include "driver/control.hpp"
#include "health/internal.hpp"
#include "sdk/api/http.hpp"
#include "sdk/config/config.hpp"
#include "support/control_fakes.hpp"
#include "support/fake_app.hpp"
#include "support/fake_publishers.hpp"
#include "support/stub_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace health = sdk::health;
using health::SteadyClock;

using gbtest::waitUntil;

// ---------------------------------------------------------------- liveness

class LivenessTest : public ::testing::Test {
protected:
    // Liveness is kept for the whole process, not per test, so the fixture switches it on for its
    // own tests and leaves it off, with the default bound back in place, for whatever runs next.
    void SetUp() override { health::enableLiveness(true); }
    void TearDown() override {
        health::enableLiveness(false);
        health::setCallBound(health::kDefaultCallBound);
    }
};

// Nothing here waits for a bound to pass: stuck() takes the moment to judge by, so a case asks
// about a time in the future. A call opened with a bound of 10 minutes is fine when judged 9
// minutes ahead and stuck when judged 11 minutes ahead.
TEST_F(LivenessTest, CallsAndBeatsAgainstTheirBounds) {
    struct Case {
        const char* name;
        std::function<void()> setUp;  // leaves calls open through the `open` vector below
        std::chrono::minutes lookAhead;
        bool stuck;
    };
    // A Busy counts as an open call for as long as the object lives. The cases put theirs here so
    // that they outlive the setUp lambda; a local one would have ended before stuck() is asked.
    // Declared before the table because the lambdas hold a reference to it.
    std::vector<std::unique_ptr<health::Busy>> open;
    const std::vector<Case> cases = {
        {"nothing registered", [] {}, 600min, false},
        {"call within its bound",
         [&] { open.push_back(std::make_unique<health::Busy>("scheduler", 10min)); }, 9min, false},
        {"call past its bound",
         [&] { open.push_back(std::make_unique<health::Busy>("scheduler", 10min)); }, 11min, true},
        {"default bound applies",
         [&] { open.push_back(std::make_unique<health::Busy>("control channel")); }, 6min, true},
        {"finished call counts no more", [] { health::Busy done("scheduler", 1min); }, 600min,
         false},
        {"outer call still open after an inner one ended",
         [&] {
             // Both calls carry the same name on the same thread. The inner one ends when the
             // lambda returns, and that must not take the outer one with it: judged 11 minutes
             // ahead, the outer call's 10 minutes are over.
             open.push_back(std::make_unique<health::Busy>("scheduler", 10min));
             health::Busy inner("scheduler", 1min);
         },
         11min, true},
        {"beat not yet due", [] { health::beat("refresh", 10min); }, 9min, false},
        {"beat overdue", [] { health::beat("refresh", 10min); }, 11min, true},
        {"forgotten beat",
         [] {
             // The beat alone would be overdue after one minute; forgetting it must hold even 600
             // minutes ahead.
             health::beat("refresh", 1min);
             health::forget("refresh");
         },
         600min, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A beat has no object whose end removes it, unlike a call, so the switch goes off and on
        // to give the case a fresh start.
        health::enableLiveness(false);
        health::enableLiveness(true);
        c.setUp();
        // The clock is read after setUp, so the time judged is slightly more than lookAhead past
        // the registration. The cases stay at least a minute away from their bounds, which absorbs
        // that.
        auto why = health::stuck(SteadyClock::now() + c.lookAhead);
        EXPECT_EQ(why.has_value(), c.stuck) << why.value_or("");
        // Ends the calls this case left open before the next one begins. The check above is an
        // EXPECT, so a failing case still gets here.
        open.clear();
    }
}

TEST_F(LivenessTest, StuckNamesTheTask) {
    health::Busy call("control channel", 1min);
    auto why = health::stuck(SteadyClock::now() + 2min);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("control channel"), std::string::npos) << *why;
}

TEST_F(LivenessTest, ProgressRestartsTheBoundOfThisThreadsCall) {
    health::Busy call("scheduler", 1s);
    // This test has to let the second pass for real: progress() takes no time argument, so the
    // call must truly be overdue before a report can be seen to rescue it.
    ASSERT_TRUE(waitUntil([] { return health::stuck().has_value(); }));
    // Progress reported on another thread belongs to that thread's calls, not this one.
    std::thread([] { health::progress(); }).join();
    EXPECT_TRUE(health::stuck());
    health::progress();
    // The report started the one-second bound again, so this check has to follow it within that
    // second.
    EXPECT_FALSE(health::stuck());
}

// Outside the fixture on purpose, since SetUp would switch liveness on. The call and the beat have
// bounds of one second, so a look 24 hours ahead would find them if either had been recorded.
TEST(LivenessOff, RecordsNothing) {
    health::enableLiveness(false);
    health::Busy call("scheduler", 1s);
    health::beat("refresh", 1s);
    health::progress();
    EXPECT_FALSE(health::stuck(SteadyClock::now() + 24h));
}

// ---------------------------------------------------------------- metrics

// The value of one sample line of the text format, or none.
std::optional<double> sample(const std::string& text, const std::string& series) {
    std::size_t at = 0;
    // The space after the series makes the name and labels match to their end, and the check below
    // accepts a hit only at the start of a line. Looking for "test_level" therefore passes over "#
    // HELP test_level Level.", where a space precedes the name, and finds "test_level 7.5".
    // std::stod stops at the line's end.
    while ((at = text.find(series + " ", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
        at += series.size();
    }
    return std::nullopt;
}

// A series not yet in the text reads as 0, so "before + 1" also holds for the first count. Tests
// that care whether the series exists use sample() instead.
double valueOr0(const std::string& series) {
    return sample(health::metricsText(), series).value_or(0);
}

// Counters are shared by the process and may have been moved by earlier tests, so tests of the
// runtime's counters compare a value before and after rather than expect a fixed one.
class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override { health::enableMetrics(); }
    void TearDown() override { health::disableMetrics(); }
};

// UpdateNodeById answers with the scripted result.
class NodeClient final : public gbtest::StubClient {
public:
    sdk::Result<void> answer = sdk::ok();
    sdk::Result<void> UpdateNodeById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return answer;
    }
};

// The app is handed the fakes through its Parts; the raw pointers are for scripting and inspecting
// them and must not be used once the app is gone.
struct Published {
    std::unique_ptr<sdk::app> app;
    gbtest::FakeTopicPublisher* mqtt;
    gbtest::FakeExchangePublisher* rabbit;
    NodeClient* api;
};

Published makeApp(std::string sendMethod) {
    sdk::app::Parts p;
    // The sink drops its text: these tests look at results and counters, not at the log.
    p.Logger = std::make_shared<sdk::Logger>([](std::string_view) {}, sdk::Level::Error);
    p.sendMethod = std::move(sendMethod);
    auto mqtt = std::make_unique<gbtest::FakeTopicPublisher>();
    auto rabbit = std::make_unique<gbtest::FakeExchangePublisher>();
    auto api = std::make_unique<NodeClient>();
    // The raw pointers have to be taken before the moves below, which leave the unique_ptrs null.
    Published out{nullptr, mqtt.get(), rabbit.get(), api.get()};
    p.mqtt = std::move(mqtt);
    p.rabbit = std::move(rabbit);
    p.api = std::move(api);
    p.driverId = "d1";
    p.driverName = "cam";
    out.app = std::make_unique<sdk::app>(std::move(p));
    return out;
}

// A point with an ID and one field, which WritePoints accepts; an empty point is refused, as
// BadInputIsNotCountedAsATransportFailure shows.
sdk::Point statePoint(std::string id) {
    sdk::Point p;
    p.ID = std::move(id);
    p.Fields.push_back(
        sdk::Field{sdk::Value(sdk::Value::Object{{"id", sdk::Value("state")}}), sdk::Value(1)});
    return p;
}

TEST_F(MetricsTest, PublicationsCountBySentAndFailedPerTransport) {
    struct Case {
        const char* sendMethod;
        health::Flow flow;
        bool fail;
        std::string series;
    };
    // The label names the transport, not the sendMethod: "rabbit" is counted as "amqp", and node
    // updates are counted as "rest" although the app sends by "mqtt".
    const std::vector<Case> cases = {
        {"mqtt", health::Flow::Points, false, "gb28181_points_sent_total{transport=\"mqtt\"}"},
        {"mqtt", health::Flow::Points, true, "gb28181_points_failed_total{transport=\"mqtt\"}"},
        {"rabbit", health::Flow::Points, false, "gb28181_points_sent_total{transport=\"amqp\"}"},
        {"rabbit", health::Flow::Points, true, "gb28181_points_failed_total{transport=\"amqp\"}"},
        {"mqtt", health::Flow::Events, false, "gb28181_events_sent_total{transport=\"mqtt\"}"},
        {"rabbit", health::Flow::Events, true, "gb28181_events_failed_total{transport=\"amqp\"}"},
        {"mqtt", health::Flow::NodeUpdates, false,
         "gb28181_node_updates_sent_total{transport=\"rest\"}"},
        {"mqtt", health::Flow::NodeUpdates, true,
         "gb28181_node_updates_failed_total{transport=\"rest\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.series);
        auto a = makeApp(c.sendMethod);
        // All three fakes are made to fail whatever the flow, so the case need not know which of
        // them its write goes through.
        if (c.fail) {
            a.mqtt->failWith("broker down");
            a.rabbit->failWith("broker down");
            a.api->answer = sdk::fail("platform down");
        }
        // Read after the app is made and just before the write, so that the difference of one
        // belongs to this write alone.
        double before = valueOr0(c.series);
        sdk::Result<void> r;
        switch (c.flow) {
            case health::Flow::Points:
                r = a.app->WritePoints(statePoint("n1"));
                break;
            case health::Flow::Events: {
                sdk::Event e;
                e.ID = "n1";
                e.EventID = "e1";
                r = a.app->WriteEvent(e);
                break;
            }
            case health::Flow::NodeUpdates:
                r = a.app->UpdateNode("n1", {{"deviceState", sdk::Value("1")}});
                break;
        }
        // Counting a failure must not swallow it: the caller still gets the transport's error.
        EXPECT_EQ(r.has_value(), !c.fail);
        EXPECT_EQ(valueOr0(c.series), before + 1) << health::metricsText();
    }
}

// The counters a rate alert reads exist from the runtime's start for the transports it uses
// (process-wide, so the values may have moved; a fresh driver shows them at 0: HealthE2e).
TEST_F(MetricsTest, PublicationCountersOfTheTransportsInUseExistFromTheStart) {
    struct Case {
        const char* sendMethod;
        const char* broker;
    };
    for (const auto& c : {Case{"mqtt", "mqtt"}, Case{"rabbit", "amqp"}}) {
        SCOPED_TRACE(c.sendMethod);
        // Making the app is enough for the series to appear; nothing is published in this test.
        // The checks ask for presence only, as an optional holding 0 is still true.
        auto a = makeApp(c.sendMethod);
        auto text = health::metricsText();
        for (std::string family : {"points_sent", "points_failed", "events_sent", "events_failed"})
            EXPECT_TRUE(
                sample(text, "gb28181_" + family + "_total{transport=\"" + c.broker + "\"}"))
                << family << "\n"
                << text;
        // Node updates go by REST, so their counters are expected with either broker.
        for (std::string family : {"node_updates_sent", "node_updates_failed"})
            EXPECT_TRUE(sample(text, "gb28181_" + family + "_total{transport=\"rest\"}")) << family;
    }
}

// No request is handled here: with the metrics on, the 8 actions times 2 outcomes must already
// give 16 series. A rate over a counter that first appears at 1 would miss that first request.
TEST_F(MetricsTest, ControlRequestCountersOfEveryActionExistFromTheStart) {
    auto text = health::metricsText();
    for (std::string action :
         {"start", "reload", "run", "batchRun", "writeTag", "debug", "schema", "unknown"})
        for (std::string outcome : {"ok", "failed"})
            EXPECT_TRUE(sample(text, "gb28181_control_requests_total{action=\"" + action +
                                         "\",outcome=\"" + outcome + "\"}"))
                << action << " " << outcome;
}

TEST_F(MetricsTest, BadInputIsNotCountedAsATransportFailure) {
    // The fake broker is not told to fail, so the refusal below comes from the point itself. It is
    // the caller's mistake, and counting it would make a healthy transport look broken.
    auto a = makeApp("mqtt");
    const std::string failed = R"(gb28181_points_failed_total{transport="mqtt"})";
    double before = valueOr0(failed);
    sdk::Point empty;
    ASSERT_FALSE(a.app->WritePoints(empty));
    EXPECT_EQ(valueOr0(failed), before);
}

TEST_F(MetricsTest, ControlRequestsByActionAndOutcome) {
    gbtest::ControlApp ca;
    gbtest::ScriptedDriver driver;
    // Makes the "run" case fail inside the driver, while the "debug" case fails on its data and
    // the last one on its action.
    driver.runAnswer = sdk::fail("平台中未找到该设备");
    sdk::ControlFlags flags;
    auto hooks = sdk::ControlHooks::real();
    struct Case {
        std::string message, series;
    };
    const std::vector<Case> cases = {
        {R"({"requestId":"1","action":"schema"})",
         R"(gb28181_control_requests_total{action="schema",outcome="ok"})"},
        {R"({"requestId":"2","action":"run","data":{"nodeId":"n1"}})",
         R"(gb28181_control_requests_total{action="run",outcome="failed"})"},
        {R"({"requestId":"3","action":"debug","data":5})",
         R"(gb28181_control_requests_total{action="debug",outcome="failed"})"},
        // An action outside the table is labelled "unknown", whatever its text.
        {R"({"requestId":"4","action":"cam-0042"})",
         R"(gb28181_control_requests_total{action="unknown",outcome="failed"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        double before = valueOr0(c.series);
        auto reply = sdk::handleMessage(*ca.app, driver, flags, hooks, c.message);
        // Failed requests are answered too; the outcome shows in the counter and in the reply's
        // content, not in the reply's kind.
        ASSERT_EQ(reply.kind, sdk::Reply::Kind::Respond);
        EXPECT_EQ(valueOr0(c.series), before + 1) << health::metricsText();
    }
    // The request's own text must not turn up anywhere in the metrics. Used as a label, it would
    // add a new series for each new text a sender comes up with.
    EXPECT_EQ(health::metricsText().find("cam-0042"), std::string::npos);
}

TEST_F(MetricsTest, ControlChannelConnectionAndRedials) {
    health::recordControlConnected(true);
    EXPECT_EQ(valueOr0("gb28181_control_channel_connected"), 1);
    // The baseline for the steps below: a loss, a new connection and a failed dial leave this
    // counter where it is, while the gauge goes 0, 1, 0. Only recordControlRedial() moves it, by
    // one.
    double redials = valueOr0("gb28181_control_channel_redials_total");
    // A loss or a failed dial is no redial by itself: the next dial is.
    health::recordControlConnected(false);
    EXPECT_EQ(valueOr0("gb28181_control_channel_connected"), 0);
    health::recordControlConnected(true);
    health::recordControlDialFailed();
    EXPECT_EQ(valueOr0("gb28181_control_channel_connected"), 0);
    EXPECT_EQ(valueOr0("gb28181_control_channel_redials_total"), redials);
    health::recordControlRedial();
    EXPECT_EQ(valueOr0("gb28181_control_channel_redials_total"), redials + 1);
}

TEST_F(MetricsTest, ProcessMemoryAndCpu) {
    auto text = health::metricsText();
    // The floor of 100000 also catches a wrong unit: a process of 20 MB reported in kilobytes
    // would read about 20000 and fail.
    EXPECT_GT(sample(text, "process_resident_memory_bytes").value_or(0), 1e5) << text;
    EXPECT_GT(sample(text, "process_virtual_memory_bytes").value_or(0), 1e5);
    // Zero is a fair value for a short run, so a missing series is read as -1 to make it fail.
    EXPECT_GE(sample(text, "process_cpu_seconds_total").value_or(-1), 0);
    EXPECT_GT(sample(text, "process_open_fds").value_or(0), 0);
    EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
}

// A driver's families: served with the runtime's in the same text, by name, help and labels.
TEST_F(MetricsTest, RegisteredFamiliesAreServedWithTheRuntimes) {
    // The test's own family names are used by no other test here, which is why fixed values can be
    // expected below.
    auto hits = health::addCounterFamily("test_hits_total", "Hits, by kind.", {"kind", "side"});
    auto level = health::addGaugeFamily("test_level", "Level.", {});
    auto took = health::addHistogramFamily("test_took_seconds", "Time.", {"op"}, {0.1, 1});
    ASSERT_TRUE(hits) << hits.error().text;
    ASSERT_TRUE(level) << level.error().text;
    ASSERT_TRUE(took) << took.error().text;

    // declare() makes a series at 0 without counting anything, so it is served before its first
    // event; add() makes the series it needs.
    hits->declare({"a", "left"});
    hits->add({"b", "right"}, 2);
    hits->add({"only one value"});  // not one value per label: ignored
    level->set({}, 7.5);
    // Buckets are cumulative: 0.5 lies above 0.1 and below 1, so the bucket "0.1" stays at 0, the
    // bucket "1" becomes 1, and the count is 1.
    took->observe({"x"}, 0.5);
    auto text = health::metricsText();
    // The newlines belong to the check: the leading one pins a sample to the start of its line,
    // the trailing one pins the whole value, so that 2 does not match 20.
    for (const char* line : {
             "# HELP test_hits_total Hits, by kind.\n# TYPE test_hits_total counter\n",
             "\ntest_hits_total{kind=\"a\",side=\"left\"} 0\n",
             "\ntest_hits_total{kind=\"b\",side=\"right\"} 2\n",
             "# HELP test_level Level.\n# TYPE test_level gauge\ntest_level 7.5\n",
             "# TYPE test_took_seconds histogram\n",
             "\ntest_took_seconds_bucket{op=\"x\",le=\"0.1\"} 0\n",
             "\ntest_took_seconds_bucket{op=\"x\",le=\"1\"} 1\n",
             "\ntest_took_seconds_count{op=\"x\"} 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("only one value"), std::string::npos);
    EXPECT_NE(text.find("gb28181_control_channel_connected"), std::string::npos);

    // Removing takes the labelled series out of the text altogether instead of setting it back to
    // 0.
    hits->remove({"b", "right"});
    took->remove({"x"});
    text = health::metricsText();
    EXPECT_EQ(text.find("side=\"right\""), std::string::npos) << text;
    EXPECT_EQ(text.find("op=\"x\""), std::string::npos) << text;

    // The same registration again is the same family; while off nothing is recorded, but a
    // declared series is made.
    auto again = health::addCounterFamily("test_hits_total", "Hits, by kind.", {"kind", "side"});
    ASSERT_TRUE(again);
    // The order matters: the handle is obtained first, then used while the metrics are off. The
    // add() is lost, so "a" must still read 0 afterwards, but the declare() takes effect and "c"
    // appears at 0.
    health::disableMetrics();
    again->add({"a", "left"});
    again->declare({"c", "left"});
    health::enableMetrics();
    text = health::metricsText();
    EXPECT_NE(text.find("\ntest_hits_total{kind=\"a\",side=\"left\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("\ntest_hits_total{kind=\"c\",side=\"left\"} 0\n"), std::string::npos);
}

TEST(MetricsRegistry, RegistrationsThatCannotStandFail) {
    // The entry that the "same name" cases collide with. Each of them changes one thing against
    // it: the kind, the help or the labels. An identical registration would be accepted.
    ASSERT_TRUE(health::addGaugeFamily("test_taken", "Taken.", {"a"}));
    struct Case {
        const char* name;
        std::function<bool()> registers;
    };
    // The cases about names, labels and buckets use family names of their own, so their refusal
    // cannot come from a clash with "test_taken". The double negation turns the Result into a
    // plain bool.
    const std::vector<Case> cases = {
        {"invalid name", [] { return !!health::addGaugeFamily("test-bad", "x", {}); }},
        {"invalid label", [] { return !!health::addGaugeFamily("test_l", "x", {"a-b"}); }},
        {"reserved label", [] { return !!health::addGaugeFamily("test_r", "x", {"__a"}); }},
        {"repeated label",
         [] {
             return !!health::addGaugeFamily("test_p", "x", {"a", "a"});
         }},
        {"same name, other kind",
         [] { return !!health::addCounterFamily("test_taken", "Taken.", {"a"}); }},
        {"same name, other help",
         [] { return !!health::addGaugeFamily("test_taken", "Other.", {"a"}); }},
        {"same name, other labels",
         [] { return !!health::addGaugeFamily("test_taken", "Taken.", {"b"}); }},
        {"a name the runtime serves",
         [] { return !!health::addGaugeFamily("gb28181_control_channel_connected", "x", {}); }},
        {"a process family", [] { return !!health::addGaugeFamily("process_open_fds", "x", {}); }},
        {"buckets not ascending",
         [] {
             // Bucket bounds must rise strictly: 1 then 0.5 falls, and 1 then 1 in the next case
             // stands still.
             return !!health::addHistogramFamily("test_h", "x", {}, {1, 0.5});
         }},
        {"buckets repeated",
         [] {
             return !!health::addHistogramFamily("test_h2", "x", {}, {1, 1});
         }},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.registers()) << c.name;
}

// A collection hook runs before the families are read, and only while the metrics are on.
TEST_F(MetricsTest, CollectionHooksSetValuesBeforeTheyAreRead) {
    auto gauge = health::addGaugeFamily("test_collections", "Collections seen by the hook.", {});
    ASSERT_TRUE(gauge);
    // Static because the hook is not taken back at the end of the test: a later collection in the
    // same process may still run it, when a local would be gone. The gauge's handle is copied into
    // the hook for the same reason.
    static std::atomic<int> runs{0};
    health::onCollect([g = *gauge] { g.set({}, ++runs); });
    // The first text already shows 1, the value set during that very collection. Had the families
    // been read before the hook ran, it would lag one behind.
    EXPECT_NE(health::metricsText().find("\ntest_collections 1\n"), std::string::npos);
    EXPECT_NE(health::metricsText().find("\ntest_collections 2\n"), std::string::npos);
    health::disableMetrics();
    EXPECT_EQ(health::metricsText(), "");
    // Still 2 after three calls: the one made while the metrics were off returned an empty text
    // without running the hook.
    EXPECT_EQ(runs.load(), 2);
}

TEST(MetricsOff, HooksRecordNothingAndPublishingIsUnchanged) {
    health::disableMetrics();
    auto a = makeApp("mqtt");
    ASSERT_TRUE(a.app->WritePoints(statePoint("n1")));
    // The point reaches the broker exactly once although nothing is counted.
    EXPECT_EQ(a.mqtt->sent().size(), 1u);
    EXPECT_EQ(health::metricsText(), "");
}

// ---------------------------------------------------------------- listener

TEST(MetricsListener, ServesTheTextFormatAtSlashMetrics) {
    std::string why;
    // Port 0 lets the system choose a free port, and the returned address carries the real one,
    // which the request below needs. Listening also turns the metrics on, as no enableMetrics() is
    // called here.
    auto at = health::listenMetrics("127.0.0.1:0", &why);
    ASSERT_TRUE(at) << why;
    // Has to come after listenMetrics(): what is recorded while the metrics are off is dropped,
    // and the body would lack the value 1.
    health::recordControlConnected(true);
    sdk::api::HttpRequest req;
    req.url = "http://" + *at + "/metrics";
    req.timeout = 10s;
    auto r = sdk::api::httpDo(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("gb28181_control_channel_connected 1"), std::string::npos) << r->body;
    // Listener and metrics are both process-wide, so the test puts both back to off.
    health::closeMetrics();
    health::disableMetrics();
}

// Clients that hold a connection without a complete request: four send their headers a byte a
// second (connected first, they take every worker), two send nothing. The scrape is answered
// only once the request time-out, which counts the headers in all, frees a worker; its generous
// 5 s limit is far past that, and far short of the 30 s that two workers once waited on each of
// two idle clients.
TEST(MetricsListener, IdleAndSlowClientsDoNotHoldUpAScrape) {
    std::string why;
    auto at = health::listenMetrics("127.0.0.1:0", &why);
    ASSERT_TRUE(at) << why;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(at->substr(at->rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> idle, slow;
    // One socket per entry, in this order: the four slow ones connect before the two idle ones.
    for (auto* group : {&slow, &slow, &slow, &slow, &idle, &idle}) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        group->push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        // These headers lack the closing empty line, so they stay incomplete even when fully sent.
        // At a byte a second their 40 bytes last 40 seconds, well beyond the scrape's 5.
        constexpr std::string_view kHead = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (std::size_t i = 0; i < kHead.size() && !done; ++i) {
            // Once the server has dropped a slow client, a plain send could raise SIGPIPE and end
            // the test process; with MSG_NOSIGNAL it merely returns an error, which is expected
            // here and ignored.
            for (int fd : slow) (void)::send(fd, &kHead[i], 1, MSG_NOSIGNAL);
            // The second is cut into ten steps of 100 ms so that the thread notices `done` quickly
            // and the join below is short.
            for (int step = 0; step < 10 && !done; ++step) std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(200ms);  // the held connections reach the workers first

    sdk::api::HttpRequest req;
    req.url = "http://" + *at + "/metrics";
    req.timeout = 5s;
    auto r = sdk::api::httpDo(req);
    // The thread is stopped and joined before the result is asserted: a failing ASSERT returns
    // from the test, and destroying a thread that is still joinable would terminate the process.
    // The sockets are closed only after the join, since the thread sends on them until then.
    done = true;
    dribble.join();
    for (int fd : idle) ::close(fd);
    for (int fd : slow) ::close(fd);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("# TYPE"), std::string::npos) << r->body;
    health::closeMetrics();
    health::disableMetrics();
}

TEST(MetricsListener, UnusableAddressesAreRefusedWithAReason) {
    // Missing host or port, a port that is empty, not a number or too large, and last a
    // well-formed address from the range reserved for documentation, which this machine is not
    // expected to own, so that binding to it fails.
    for (std::string bad : {"9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:http", ":9464",
                            "127.0.0.1:1234567", "192.0.2.1:0"}) {
        SCOPED_TRACE(bad);
        std::string why;
        EXPECT_FALSE(health::listenMetrics(bad, &why));
        EXPECT_FALSE(why.empty());
    }
    // Covers the case where one of the addresses was accepted after all, so that its listener does
    // not reach into the next test.
    health::closeMetrics();
    health::disableMetrics();
}

TEST(MetricsListener, TurnedOnByTheMetricsListenKey) {
    ::unsetenv("NOTIFY_SOCKET");  // started() must not speak to a systemd the tests run under
    // The store answers for this one key and gives null for the rest. It is installed before
    // started(), which takes the address from it.
    sdk::config::setStore(sdk::config::Store::defaultsOnly([](const char* name) -> const char* {
        return std::string_view(name) == "METRICS.LISTEN" ? "127.0.0.1:0" : nullptr;
    }));
    gbtest::ProcessLogCapture proc;
    gbtest::FakeApp app;
    health::started(app.GetLogger());
    auto lines = proc.logs.messages(sdk::Level::Info);
    std::smatch m;
    // The chosen port is known only from the logged line. The line is kept in a variable because
    // the match refers to its characters and is read again below.
    std::string line = lines.empty() ? "" : lines.back();
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(http://(127\.0\.0\.1:\d+)/metrics)")))
        << line;
    sdk::api::HttpRequest req;
    req.url = "http://" + m[1].str() + "/metrics";
    req.timeout = 10s;
    auto r = sdk::api::httpDo(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_NE(r->body.find("gb28181_control_channel_connected"), std::string::npos);
    health::closeMetrics();
    health::disableMetrics();
}

TEST(MetricsListener, AbsentKeyMeansNoListenerAndNoMetrics) {
    ::unsetenv("NOTIFY_SOCKET");
    // Replaces the store of the test before, which would still name a listen address.
    sdk::config::setStore(sdk::config::Store::defaultsOnly({}));
    gbtest::ProcessLogCapture proc;
    gbtest::FakeApp app;
    // Switched off first, so that the check below tells whether started() turned the metrics on.
    health::disableMetrics();
    health::started(app.GetLogger());
    EXPECT_FALSE(health::metricsEnabled());
    // Not a single line of any level: an absent key is a normal setting and calls for no notice.
    EXPECT_TRUE(proc.logs.lines().empty());
}

}  // namespace
