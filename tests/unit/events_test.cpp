// Events, run logs, log lines and node updates: what goes where, in which form.
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "driver/app.hpp"
#include "sdk/base/json.hpp"
#include "support/fake_app.hpp"
#include "support/fake_publishers.hpp"
#include "support/stub_client.hpp"

using sdk::Value;

namespace {

// Records UpdateNodeById calls; answers with `failure` when set.
class RecordingClient final : public gbtest::StubClient {
public:
    struct Call {
        std::string id;
        std::string data;  // JSON
        // True when the caller handed in a result that was already an empty object, as opposed to
        // null or no pointer.
        bool gotEmptyObject = false;
    };
    sdk::Result<void> UpdateNodeById(std::string_view id, const Value& data,
                                     Value* result) override {
        std::lock_guard lock(mu_);
        // Runs before any answer is chosen, so failed calls are recorded as well. The data is kept
        // as text because the reference need not outlive the call, and result is inspected before
        // the success path overwrites it.
        calls_.push_back({std::string(id), sdk::json::encode(data).value_or("?"),
                          result && result->isObject() && result->asObject().empty()});
        // On failure *result stays as the caller set it.
        if (failure_) return sdk::fail(*failure_);
        if (result) *result = Value(Value::Object{{"ok", true}});
        return sdk::ok();
    }
    // Applies to all later calls; there is no way back to success, so tests arrange their
    // successful calls first.
    void failWith(std::string text) {
        std::lock_guard lock(mu_);
        failure_ = std::move(text);
    }
    // Returns a copy made under the lock, so a test can walk it without holding the mutex.
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::optional<std::string> failure_;
};

// An app wired to fakes. The raw pointers are borrowed: the fakes move into the app with its
// Parts, so they may be used only while the app lives. app is declared last and is therefore
// destroyed first, while logs, whose sink its logger uses, still exists.
struct EventRig {
    gbtest::LogCapture logs;
    gbtest::FakeTopicPublisher* mqtt = nullptr;
    gbtest::FakeExchangePublisher* rabbit = nullptr;
    RecordingClient* api = nullptr;
    std::unique_ptr<sdk::app> app;

    explicit EventRig(std::string sendMethod) {
        sdk::app::Parts p;
        // Trace is chosen so that level filtering cannot hide a line; the tests' checks for an
        // empty log depend on it.
        p.Logger = std::make_shared<sdk::Logger>(logs.sink(), sdk::Level::Trace);
        p.sendMethod = std::move(sendMethod);
        auto m = std::make_unique<gbtest::FakeTopicPublisher>();
        // The pointer must be taken before the move, which leaves m null. The same holds for r and
        // c below.
        mqtt = m.get();
        p.mqtt = std::move(m);
        auto r = std::make_unique<gbtest::FakeExchangePublisher>();
        rabbit = r.get();
        p.rabbit = std::move(r);
        auto c = std::make_unique<RecordingClient>();
        api = c.get();
        p.api = std::move(c);
        // Appears in the expected destinations, as in driverEvent/default/cam01.
        p.projectID = "default";
        p.serviceId = "test";
        app = std::make_unique<sdk::app>(std::move(p));
    }

    // Every publication as "mqtt <topic> <payload>" or "amqp <exchange> <key> <body>".
    std::vector<std::string> published() const {
        // Groups by transport, not by time: MQTT entries come first even if an AMQP one was sent
        // earlier. Both are listed so that a message on the wrong transport shows up.
        std::vector<std::string> out;
        for (const auto& m : mqtt->sent()) out.push_back("mqtt " + m.topic + " " + m.payload);
        for (const auto& m : rabbit->sent())
            out.push_back("amqp " + m.exchange + " " + m.routerKey + " " + m.body);
        return out;
    }
};

using Vs = std::vector<std::string>;

TEST(EventsAndRunLogs, DestinationsBodiesAndRefusals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        const char* sendMethod;
        // Each case sets exactly one of event and log; the loop runs the log whenever event is
        // empty.
        std::optional<sdk::Event> event;
        std::optional<sdk::Log> log;
        Vs want;          // publications
        const char* err;  // returned error, or nullptr
    };
    const Case cases[] = {
        {"event over MQTT, time 0 and null data kept",
         "mqtt",
         sdk::Event{"cam01", "ev1", 0, Value()},
         std::nullopt,
         {R"(mqtt driverEvent/default/cam01 {"id":"cam01","eventId":"ev1","time":0,"data":null})"},
         nullptr},
        {"event over AMQP",
         "rabbit",
         sdk::Event{"cam01", "ev1", -3, Value(Value::Object{{"b", 1}, {"a", "<x>"}})},
         std::nullopt,
         {R"(amqp driverEvent driverEvent.default.cam01 {"id":"cam01","eventId":"ev1","time":-3,"data":{"a":"\u003cx\u003e","b":1}})"},
         nullptr},
        {"any other send method is MQTT",
         "",
         sdk::Event{"n", "e", 1, Value(2.5)},
         std::nullopt,
         {R"(mqtt driverEvent/default/n {"id":"n","eventId":"e","time":1,"data":2.5})"},
         nullptr},
        {"event without EventID",
         "mqtt",
         sdk::Event{"cam01", "", 0, Value()},
         std::nullopt,
         {},
         "资产或事件ID为空"},
        {"event without ID",
         "rabbit",
         sdk::Event{"", "ev1", 0, Value()},
         std::nullopt,
         {},
         "资产或事件ID为空"},
        {"event data without JSON form",
         "mqtt",
         sdk::Event{"cam01", "ev1", 0, Value(nan)},
         std::nullopt,
         {},
         "json: unsupported value: NaN"},
        {"run log over MQTT, empty status and desc",
         "mqtt",
         std::nullopt,
         sdk::Log{"sn-1", "", 0, ""},
         {R"(mqtt driverRunLog/default {"serialNo":"sn-1","status":"","time":0,"desc":""})"},
         nullptr},
        {"run log over AMQP",
         "rabbit",
         std::nullopt,
         sdk::Log{"sn-1", "成功", 7, "a&b"},
         {R"(amqp driverRunLog driverRunLog.default {"serialNo":"sn-1","status":"成功","time":7,"desc":"a\u0026b"})"},
         nullptr},
        {"run log without serial number",
         "rabbit",
         std::nullopt,
         sdk::Log{"", "x", 1, "y"},
         {},
         "流水号为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case, so the published list holds only this case's messages.
        EventRig rig(c.sendMethod);
        auto r = c.event ? rig.app->WriteEvent(*c.event) : rig.app->RunLog(*c.log);
        if (c.err) {
            // Fatal, since error() is read next and exists only on failure.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.err);
        } else {
            // The streamed text is evaluated only when the check fails, so error() is not touched
            // on success.
            EXPECT_TRUE(r) << r.error().text;
        }
        // For refused input want is empty, which proves that the refusal comes before anything is
        // sent.
        EXPECT_EQ(rig.published(), c.want);
        // The caller gets the error as the return value; it must not be logged as well.
        EXPECT_TRUE(rig.logs.lines().empty());
    }
}

TEST(EventsAndRunLogs, PublishErrorReturnedUnchanged) {
    for (const char* method : {"mqtt", "rabbit"}) {
        EventRig rig(method);
        // Both transports fail, each with its own text, so the returned error also shows which one
        // was tried.
        rig.mqtt->failWith("MQTT client is not connected");
        rig.rabbit->failWith("打开Channel错误,socket closed");
        std::string want = std::string(method) == "rabbit" ? "打开Channel错误,socket closed"
                                                           : "MQTT client is not connected";
        auto e = rig.app->WriteEvent({"cam01", "ev1", 0, Value()});
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().text, want);
        auto l = rig.app->RunLog({"sn", "", 0, ""});
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().text, want);
        EXPECT_TRUE(rig.logs.lines().empty());
    }
}

std::string localNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    // The layout equals that of the log line's time, with zero-padded fields from year to second,
    // so plain string order is time order. strftime returns the length without the terminator,
    // here 19, which becomes the string's length.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// Log lines go over MQTT whatever the send method, on the level's topic.
TEST(LogLines, TopicsAndForm) {
    using Op = void (sdk::app::*)(std::string_view, const Value&);
    // Pointers to members let one loop body drive the four levels; the word is the topic segment
    // expected for each.
    const std::pair<Op, const char*> ops[] = {{&sdk::app::LogDebug, "debug"},
                                              {&sdk::app::LogInfo, "info"},
                                              {&sdk::app::LogWarn, "warn"},
                                              {&sdk::app::LogError, "error"}};
    // Group 1 is the message as raw JSON, group 2 the time. The raw string needs its own delimiter
    // because the pattern contains a parenthesis followed by a quote, which would end a plain one.
    const std::regex form(
        R"re(\{"message":(.*),"time":"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)","uid":"cam01"\})re");
    for (const char* method : {"mqtt", "rabbit"}) {
        for (const auto& [op, word] : ops) {
            SCOPED_TRACE(std::string(method) + " " + word);
            EventRig rig(method);
            // Read on both sides of the calls: the stamped second must lie between the two, so the
            // test holds even when the clock ticks over midway.
            std::string before = localNow();
            (rig.app.get()->*op)("cam01", Value("摄像头离线 <1>"));
            (rig.app.get()->*op)("cam01", Value(Value::Object{{"k", 1}, {"a", Value()}}));
            std::string after = localNow();
            auto sent = rig.mqtt->sent();
            // Fatal, as the loop below indexes both entries.
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_TRUE(rig.rabbit->sent().empty());
            // Text becomes a JSON string, while an object is embedded as an object, not quoted,
            // with its null member kept and its keys sorted.
            const char* messages[] = {R"("摄像头离线 \u003c1\u003e")", R"({"a":null,"k":1})"};
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(sent[i].topic, std::string("logs/default/") + word + "/cam01");
                std::smatch m;
                ASSERT_TRUE(std::regex_match(sent[i].payload, m, form)) << sent[i].payload;
                EXPECT_EQ(m[1].str(), messages[i]);
                // String comparison is enough here, given the fixed-width time layout.
                EXPECT_GE(m[2].str(), before);
                EXPECT_LE(m[2].str(), after);
            }
            EXPECT_TRUE(rig.logs.lines().empty());
        }
    }
}

TEST(LogLines, FailuresAreSilent) {
    EventRig rig("mqtt");
    // The log methods return void, so a message that cannot be encoded simply disappears: no
    // publication and no local line.
    rig.app->LogInfo("cam01", Value(std::numeric_limits<double>::infinity()));  // no JSON form
    EXPECT_TRUE(rig.mqtt->sent().empty());
    rig.mqtt->failWith("MQTT client is not connected");
    rig.app->LogError("cam01", Value("x"));
    EXPECT_TRUE(rig.logs.lines().empty());
    auto r = rig.app->send("t", "p");  // the runtime's send reports what the client says
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "MQTT client is not connected");
}

TEST(UpdateNode, CustomMembersThroughRest) {
    struct Case {
        std::map<std::string, Value> custom;
        const char* want;
    };
    // Each key gains the prefix "custom.", so deviceState is sent as custom.deviceState. An empty
    // map still makes a call, with {} as its body.
    const Case cases[] = {
        {{{"deviceState", "0"}}, R"({"custom.deviceState":"0"})"},
        {{}, "{}"},
        {{{"b", 1}, {"a", Value(Value::Array{true})}}, R"({"custom.a":[true],"custom.b":1})"},
    };
    for (const char* method : {"mqtt", "rabbit"}) {
        EventRig rig(method);
        for (const auto& c : cases) {
            // Compared after the call to show that prefixing the keys leaves the caller's map
            // alone.
            auto copy = c.custom;
            EXPECT_TRUE(rig.app->UpdateNode("node/1", c.custom));
            EXPECT_EQ(c.custom, copy);
        }
        auto calls = rig.api->calls();
        // One request per case, the empty map included. Fatal because calls and cases are indexed
        // together below.
        ASSERT_EQ(calls.size(), std::size(cases));
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].id, "node/1");
            EXPECT_EQ(calls[i].data, cases[i].want);
            EXPECT_TRUE(calls[i].gotEmptyObject);
        }
        // Node updates go through the REST client whatever the send method, so neither publisher
        // sees a message.
        EXPECT_TRUE(rig.published().empty());

        // Comes last because the scripted failure cannot be cleared; the next method starts with a
        // new rig.
        rig.api->failWith("请求状态:500,响应:boom");
        auto r = rig.app->UpdateNode("n", {{"deviceState", "1"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "请求状态:500,响应:boom");
        EXPECT_TRUE(rig.logs.lines().empty());
    }
}

}  // namespace
