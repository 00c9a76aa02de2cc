// WritePoints: conversion by the tag's definition, per-field skips, the published message and
// its destination, checked through recording connectors.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/app.hpp"
#include "driver/convert.hpp"
#include "sdk/base/json.hpp"
#include "support/fake_app.hpp"
#include "support/fake_publishers.hpp"
#include "support/stub_client.hpp"

using sdk::Value;

namespace {

// A runtime record over recording connectors, driver logger captured at debug level.
struct PointRig {
    // Declared before app so that it is destroyed after it: the logger inside app writes to this
    // capture through its sink.
    gbtest::LogCapture logs;
    // Both publisher pointers only observe. The runtime record owns the objects, so the pointers
    // are valid just as long as app lives.
    gbtest::FakeTopicPublisher* mqtt = nullptr;
    gbtest::FakeExchangePublisher* rabbit = nullptr;
    std::unique_ptr<sdk::app> app;

    // Both publishers are installed whichever method is chosen, so a test can also check that the
    // other one received nothing.
    explicit PointRig(std::string sendMethod = "mqtt") {
        sdk::app::Parts p;
        p.Logger = std::make_shared<sdk::Logger>(logs.sink(), sdk::Level::Debug);
        p.sendMethod = std::move(sendMethod);
        auto m = std::make_unique<gbtest::FakeTopicPublisher>();
        // The pointer has to be taken before the move, which leaves m null. The same holds for
        // rabbit below.
        mqtt = m.get();
        p.mqtt = std::move(m);
        auto r = std::make_unique<gbtest::FakeExchangePublisher>();
        rabbit = r.get();
        p.rabbit = std::move(r);
        p.api = std::make_unique<gbtest::StubClient>();
        // The project becomes the middle part of the destination, as in "data/default/cam01".
        p.projectID = "default";
        p.serviceId = "test";
        app = std::make_unique<sdk::app>(std::move(p));
    }
};

// A function that returns a value cannot use ASSERT, so a bad literal is reported by EXPECT and
// the test goes on with a null value.
Value J(const char* text) {
    auto v = sdk::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(Value());
}

// Uses the wall clock, not a steady one, because the result is compared with the time stamp in a
// published message.
std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The "fields" text of a published message, as written (not re-encoded).
std::string fieldsOf(const std::string& message) {
    // Takes the text between the first "fields" key and the last "time" key. From
    // {"id":"cam01","fields":{"state":1},"time":42,"fieldTypes":null} it cuts {"state":1}.
    // Searching for the time from the end keeps a field that is itself called "time" from ending
    // the cut too early.
    auto from = message.find(R"("fields":)");
    auto to = message.rfind(R"(,"time":)");
    // The marker matches no expected text, so the comparison fails and shows the whole message.
    if (from == std::string::npos || to == std::string::npos) return "<no fields: " + message + ">";
    // Nine is the length of "fields": with its quotes and colon.
    from += 9;
    return message.substr(from, to - from);
}

using FieldTypes = std::optional<std::map<std::string, std::string>>;

// One call of WritePoints with its expected result. The outcome is judged by the exact text of the
// fields object, so number format and key order are part of what is tested.
struct Case {
    const char* name;
    // Each entry pairs a tag definition with a reading. The definition is a generic value and not
    // a typed tag, which lets rows pass malformed ones, such as a plain text or a fixed of 2.5.
    std::vector<sdk::Field> fields;
    // Keyed by the tag's id. Only the exact word "integer" has an effect, and only on numbers: 2.7
    // becomes 2, while "ON" stays "ON" and "Integer" changes nothing.
    FieldTypes fieldTypes;
    // The first character tells the two meanings apart: an object starts with "{", and none of the
    // error texts does.
    const char* want;  // the published "fields" object, or the returned error
    // A field skipped for a null, a bad tag or a reading that is not finite gives one warning. A
    // field dropped by the discard rule gives none.
    const char* warn;  // start of the one expected warning, or nullptr for none
};

// Used in two places with different results. As a reading it only gets its field skipped; inside a
// tag it makes the tag impossible to write as JSON, which has its own warning.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Maps 0..4095 onto 0..100 with two decimal places. 2048 / 4095 * 100 is 50.0122, published as
// 50.01. 5000 gives 122.1: with all four bounds the reading is extrapolated and not held at 4095.
const char* kScale =
    R"({"id":"state","tagValue":{"minRaw":0,"maxRaw":4095,"minValue":0,"maxValue":100},"fixed":2})";

// The conversion rules, one row per rule or edge.
TEST(WritePoints, ConversionTable) {
    // Shared by the rows that convert to integer. Values outside the int64 range end at its
    // limits, so 1e30 becomes 9223372036854775807.
    const std::map<std::string, std::string> integer{{"state", "integer"}};
    // With four bounds 25 on 4..20 gives (25 - 4) / 16 * 100 = 131.25; with fewer, or equal raw
    // bounds, the reading is only clamped, here to 20. Rounding comes before the factor: 12.34
    // with fixed 1 and mod 0.001 is 12.3, then 0.0123. The arithmetic is decimal: 1.005 rounds to
    // 1.01 although the double lies just below it, and 0.1 + 0.2 counts as above 0.3. When no
    // field is left the call fails, but a product such as 1e600 fails with the encoder's error
    // instead.
    const Case cases[] = {
        {"worked example: 2048 of 0..4095 to 0..100, 2 places",
         {{J(kScale), 2048}},
         {},
         R"({"state":50.01})",
         nullptr},
        {"worked example: 5000 scales from the reading, not the clamp",
         {{J(kScale), 5000}},
         {},
         R"({"state":122.1})",
         nullptr},
        {"text reading stored unchanged, whatever the tag and field types",
         {{J(R"({"id":"state","fixed":0,"range":{"minValue":0,"maxValue":1,"active":"discard"}})"),
           "ON"}},
         integer,
         R"({"state":"ON"})",
         nullptr},
        {"bool and list readings stored unchanged",
         {{J(R"({"id":"a","mod":2})"), true}, {J(R"({"id":"b"})"), Value::Array{1, "x"}}},
         {},
         R"({"a":true,"b":[1,"x"]})",
         nullptr},
        {"integer 1, no conversion members",
         {{J(R"({"id":"state"})"), 1}},
         {},
         R"({"state":1})",
         nullptr},
        {"field type integer truncates 2.7",
         {{J(R"({"id":"state"})"), 2.7}},
         integer,
         R"({"state":2})",
         nullptr},
        {"field type integer truncates -2.7 toward zero",
         {{J(R"({"id":"state"})"), -2.7}},
         integer,
         R"({"state":-2})",
         nullptr},
        {"field type Integer (capital) has no effect",
         {{J(R"({"id":"state"})"), 2.7}},
         std::map<std::string, std::string>{{"state", "Integer"}},
         R"({"state":2.7})",
         nullptr},
        {"field type integer saturates above int64",
         {{J(R"({"id":"state"})"), 1e30}},
         integer,
         R"({"state":9223372036854775807})",
         nullptr},
        {"field type integer saturates below int64",
         {{J(R"({"id":"state"})"), -1e30}},
         integer,
         R"({"state":-9223372036854775808})",
         nullptr},
        {"equal raw bounds: no scaling, reading clamped",
         {{J(R"({"id":"state","tagValue":{"minRaw":10,"maxRaw":10,"minValue":0,"maxValue":100}})"),
           15}},
         {},
         R"({"state":10})",
         nullptr},
        {"raw bounds only: clamped to maxRaw",
         {{J(R"({"id":"state","tagValue":{"minRaw":4,"maxRaw":20}})"), 25}},
         {},
         R"({"state":20})",
         nullptr},
        {"raw bounds only: clamped to minRaw",
         {{J(R"({"id":"state","tagValue":{"minRaw":4,"maxRaw":20}})"), 1}},
         {},
         R"({"state":4})",
         nullptr},
        {"four bounds: 25 of 4..20 extrapolates to 131.25",
         {{J(R"({"id":"state","tagValue":{"minRaw":4,"maxRaw":20,"minValue":0,"maxValue":100}})"),
           25}},
         {},
         R"({"state":131.25})",
         nullptr},
        {"three bounds: clamp only",
         {{J(R"({"id":"state","tagValue":{"minRaw":4,"maxRaw":20,"maxValue":100}})"), 25}},
         {},
         R"({"state":20})",
         nullptr},
        {"fixed 1 then mod 0.001",
         {{J(R"({"id":"state","fixed":1,"mod":0.001})"), 12.34}},
         {},
         R"({"state":0.0123})",
         nullptr},
        {"fixed -1 rounds 125 to 130",
         {{J(R"({"id":"state","fixed":-1})"), 125}},
         {},
         R"({"state":130})",
         nullptr},
        {"fixed rounds half away from zero",
         {{J(R"({"id":"state","fixed":0})"), -2.5}},
         {},
         R"({"state":-3})",
         nullptr},
        {"fixed written 2.0 is 2",
         {{Value(Value::Object{{"id", "state"}, {"fixed", 2.0}}), 1.005}},
         {},
         R"({"state":1.01})",
         nullptr},
        {"fixed as text fails the tag",
         {{J(R"({"id":"state","fixed":"2"})"), 1}},
         {},
         "数据点为空值",
         "资产 [cam01] 数据点序列化tag结构体错误: "},
        {"fixed 2.5 fails the tag",
         {{J(R"({"id":"state","fixed":2.5})"), 1}},
         {},
         "数据点为空值",
         "资产 [cam01] 数据点序列化tag结构体错误: "},
        {"fixed beyond int32 fails the tag",
         {{J(R"({"id":"state","fixed":2147483648})"), 1}},
         {},
         "数据点为空值",
         "资产 [cam01] 数据点序列化tag结构体错误: "},
        {"mod as object fails the tag",
         {{J(R"({"id":"state","mod":{}})"), 1}},
         {},
         "数据点为空值",
         "资产 [cam01] 数据点序列化tag结构体错误: "},
        {"active as number fails the tag",
         {{J(R"({"id":"state","range":{"active":1}})"), 1}},
         {},
         "数据点为空值",
         "资产 [cam01] 数据点序列化tag结构体错误: "},
        {"tag that is not an object fails the tag",
         {{"state", 1}},
         {},
         "数据点为空值",
         "资产 [cam01] 数据点序列化tag结构体错误: "},
        {"tag without a JSON form",
         {{Value(Value::Object{{"id", "state"}, {"mod", kNaN}}), 1}},
         {},
         "数据点为空值",
         "资产 [cam01] 数据点序列化错误: json: unsupported value: NaN"},
        {"null reading",
         {{J(R"({"id":"state"})"), Value()}},
         {},
         "数据点为空值",
         "资产 [cam01] 数据点为空"},
        {"null tag", {{Value(), 1}}, {}, "数据点为空值", "资产 [cam01] 数据点为空"},
        {"NaN reading skipped",
         {{J(R"({"id":"state"})"), kNaN}},
         {},
         "数据点为空值",
         "资产 [cam01] 数据点 [state] "},
        {"infinite float32 reading skipped",
         {{J(R"({"id":"state"})"), std::numeric_limits<float>::infinity()}},
         {},
         "数据点为空值",
         "资产 [cam01] 数据点 [state] "},
        {"a bad field does not stop the others",
         {{J(R"({"id":"a"})"), Value()}, {J(R"({"id":"b","fixed":0})"), 1.5}},
         {},
         R"({"b":2})",
         "资产 [cam01] 数据点为空"},
        {"range bounds are inside",
         {{J(R"({"id":"a","range":{"minValue":0.1,"maxValue":0.3,"active":"discard"}})"), 0.1},
          {J(R"({"id":"b","range":{"minValue":0.1,"maxValue":0.3,"active":"discard"}})"), 0.3}},
         {},
         R"({"a":0.1,"b":0.3})",
         nullptr},
        {"range compared as decimals: 0.1+0.2 is above 0.3",
         {{J(R"({"id":"state","range":{"minValue":0,"maxValue":0.3,"active":"discard"}})"),
           0.1 + 0.2}},
         {},
         "数据点为空值",
         nullptr},
        {"boundary below gives minValue as configured",
         {{J(R"({"id":"state","range":{"minValue":0.1,"maxValue":5,"active":"boundary"}})"), -7}},
         {},
         R"({"state":0.1})",
         nullptr},
        {"boundary above gives maxValue",
         {{J(R"({"id":"state","range":{"minValue":0.1,"maxValue":5,"active":"boundary"}})"), 7}},
         {},
         R"({"state":5})",
         nullptr},
        {"rule fixed gives fixedValue",
         {{J(R"({"id":"state","range":{"minValue":0,"maxValue":5,"active":"fixed","fixedValue":-1}})"),
           7}},
         {},
         R"({"state":-1})",
         nullptr},
        {"rule fixed without fixedValue leaves the value",
         {{J(R"({"id":"state","range":{"minValue":0,"maxValue":5,"active":"fixed"}})"), 7}},
         {},
         R"({"state":7})",
         nullptr},
        {"unknown rule leaves the value",
         {{J(R"({"id":"state","range":{"minValue":0,"maxValue":5,"active":"Discard"}})"), 7}},
         {},
         R"({"state":7})",
         nullptr},
        {"range without maxValue does nothing",
         {{J(R"({"id":"state","range":{"minValue":0,"active":"discard"}})"), -7}},
         {},
         R"({"state":-7})",
         nullptr},
        {"discard on the only field",
         {{J(R"({"id":"state","range":{"minValue":0,"maxValue":5,"active":"discard"}})"), 7}},
         {},
         "数据点为空值",
         nullptr},
        {"tag member names regardless of case",
         {{Value(Value::Record{{{"ID", "state"}, {"Fixed", 1}, {"MOD", 10}}}), 1.26}},
         {},
         R"({"state":13})",
         nullptr},
        {"later field with the same id replaces the earlier",
         {{J(R"({"id":"state"})"), 1}, {J(R"({"id":"state"})"), 0}},
         {},
         R"({"state":0})",
         nullptr},
        {"float32 reading by its own shortest form",
         {{J(R"({"id":"state"})"), 0.1f}},
         {},
         R"({"state":0.1})",
         nullptr},
        {"float32 reading scaled",
         {{J(R"({"id":"state","mod":3})"), 0.1f}},
         {},
         R"({"state":0.3})",
         nullptr},
        {"small integer widths",
         {{J(R"({"id":"a","mod":2})"), static_cast<signed char>(-5)},
          {J(R"({"id":"b","mod":2})"), static_cast<unsigned short>(7)}},
         {},
         R"({"a":-10,"b":14})",
         nullptr},
        {"uint64 beyond 2^63 carried exactly",
         {{J(R"({"id":"state","fixed":-19})"), std::uint64_t(15000000000000000000ull)}},
         {},
         R"({"state":20000000000000000000})",
         nullptr},
        {"output keys in byte order",
         {{J(R"({"id":"b"})"), 1}, {J(R"({"id":"B"})"), 2}, {J(R"({"id":"a"})"), 3}},
         {},
         R"({"B":2,"a":3,"b":1})",
         nullptr},
        {"value beyond the double range cannot be encoded",
         {{J(R"({"id":"state","mod":1e300})"), 1e300}},
         {},
         "json: unsupported value: +Inf",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, so the counts of messages and warnings below belong to this row
        // alone.
        PointRig rig;
        // The time is not zero, because a zero time would be replaced by the current one.
        sdk::Point p{"cam01", c.fields, 1700000000000, c.fieldTypes};
        auto r = rig.app->WritePoints(p);
        auto sent = rig.mqtt->sent();
        bool wantsPublish = c.want[0] == '{';
        if (wantsPublish) {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            // All fields of a point travel in one message, however many there are.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(fieldsOf(sent[0].payload), c.want);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.want);
            // A failed call must not publish anything, not even the fields that converted well.
            EXPECT_TRUE(sent.empty());
        }
        auto warns = rig.logs.messages(sdk::Level::Warning);
        if (c.warn) {
            ASSERT_EQ(warns.size(), 1u);
            // A search with rfind from position 0 can match only at the start, so this tests the
            // prefix. The rest of the warning may hold decoder text that the table does not fix.
            EXPECT_EQ(warns[0].rfind(c.warn, 0), 0u) << warns[0];
        } else {
            // The streamed warns[0] is evaluated only when the check fails, and then the vector
            // has an element.
            EXPECT_TRUE(warns.empty()) << warns[0];
        }
    }
}

TEST(WritePoints, WorkedExampleMessageAndTopic) {
    PointRig rig;
    // Time 0 stands for "now": the call must put in the current time in milliseconds.
    sdk::Point p{"cam01", {{J(kScale), 2048}}, 0, std::nullopt};
    // The clock is read on both sides of the call, so the published time must lie between the two
    // readings, ends included.
    auto before = nowMs();
    ASSERT_TRUE(rig.app->WritePoints(p));
    auto after = nowMs();
    auto sent = rig.mqtt->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, "data/default/cam01");
    const std::string& msg = sent[0].payload;
    // Head and tail enclose the one part that changes from run to run, the digits of the time.
    // Everything else is compared byte for byte.
    const std::string head = R"({"id":"cam01","fields":{"state":50.01},"time":)";
    const std::string tail = R"(,"fieldTypes":null})";
    // Both ends must match before the digits are cut out, since the cut relies on their lengths.
    ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
    ASSERT_TRUE(msg.ends_with(tail)) << msg;
    auto t = std::stoll(msg.substr(head.size(), msg.size() - head.size() - tail.size()));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_TRUE(rig.rabbit->sent().empty());
    // The debug line repeats the published message in full, and it is the only line at that level.
    EXPECT_EQ(rig.logs.messages(sdk::Level::Debug), std::vector<std::string>{"保存数据," + msg});
}

// Time stamps other than 0 are passed on as they are, even a negative one.
TEST(WritePoints, TimeAndFieldTypesPublishedAsGiven) {
    struct Case {
        std::int64_t time;
        FieldTypes types;
        const char* want;
    };
    const Case cases[] = {
        {-5, std::nullopt,
         R"({"id":"n\u003c1\u003e","fields":{"x":1},"time":-5,"fieldTypes":null})"},
        {1664431509000, std::map<std::string, std::string>{},
         R"({"id":"n\u003c1\u003e","fields":{"x":1},"time":1664431509000,"fieldTypes":{}})"},
        {1, std::map<std::string, std::string>{{"z", "string"}, {"x", "integer"}, {"A", "&"}},
         R"({"id":"n\u003c1\u003e","fields":{"x":1},"time":1,"fieldTypes":{"A":"\u0026","x":"integer","z":"string"}})"},
    };
    for (const auto& c : cases) {
        PointRig rig;
        sdk::Point p{"n<1>", {{J(R"({"id":"x"})"), 1}}, c.time, c.types};
        ASSERT_TRUE(rig.app->WritePoints(p));
        auto sent = rig.mqtt->sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].payload, c.want);
    }
}

TEST(WritePoints, EmptyPointRefusedSilently) {
    PointRig rig;
    // Each point lacks one required part, first the id and then the fields. Both get the same
    // error.
    const sdk::Point points[] = {
        {"", {{J(R"({"id":"x"})"), 1}}, 0, std::nullopt},
        {"cam01", {}, 0, std::nullopt},
    };
    for (const auto& p : points) {
        auto r = rig.app->WritePoints(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "数据有空值");
    }
    EXPECT_TRUE(rig.mqtt->sent().empty());
    // Not even the debug line is written, so the caller has nothing but the returned error to go
    // by.
    EXPECT_TRUE(rig.logs.lines().empty());
}

// The first half checks where a message goes, the second that an error of either publisher reaches
// the caller unchanged.
TEST(WritePoints, RabbitDestinationAndPublishErrors) {
    PointRig rig("rabbit");
    sdk::Point p{"cam01", {{J(R"({"id":"state"})"), 1}}, 42, std::nullopt};
    ASSERT_TRUE(rig.app->WritePoints(p));
    auto sent = rig.rabbit->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].exchange, "data");
    // RabbitMQ gets the parts joined by dots and MQTT gets them joined by slashes. The body has
    // the same form for both.
    EXPECT_EQ(sent[0].routerKey, "data.default.cam01");
    EXPECT_EQ(sent[0].body, R"({"id":"cam01","fields":{"state":1},"time":42,"fieldTypes":null})");
    EXPECT_TRUE(rig.mqtt->sent().empty());

    // The same rig and point succeeded just before, so the publisher is the only reason for the
    // failure.
    rig.rabbit->failWith("打开Channel错误,closed");
    auto r = rig.app->WritePoints(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "打开Channel错误,closed");

    PointRig mq;
    mq.mqtt->failWith("MQTT client is not connected");
    r = mq.app->WritePoints(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "MQTT client is not connected");
}

// The readings' decimal forms: integer widths exactly, floats by their own shortest digits.
TEST(ConvertInternals, ReadingDecimal) {
    // The decimal is checked for each kind: a reading that is not a finite number must leave it at
    // 0.
    struct Case {
        Value v;
        sdk::ReadingKind kind;
        const char* want;
    };
    // The largest uint64 would be rounded to 18446744073709551616 if it passed through a double. A
    // float 0.1 widened to double would show as 0.10000000149011612, so its digits must come from
    // the float itself. The text "1" is not parsed as a number.
    const Case cases[] = {
        {Value(std::numeric_limits<std::uint64_t>::max()), sdk::ReadingKind::Number,
         "18446744073709551615"},
        {Value(std::numeric_limits<std::int64_t>::min()), sdk::ReadingKind::Number,
         "-9223372036854775808"},
        {Value(0.1f), sdk::ReadingKind::Number, "1e-1"},
        {Value(0.1), sdk::ReadingKind::Number, "1e-1"},
        {Value(-HUGE_VAL), sdk::ReadingKind::NotFinite, "0"},
        {Value(std::nanf("")), sdk::ReadingKind::NotFinite, "0"},
        {Value("1"), sdk::ReadingKind::Other, "0"},
        {Value(Value::Object{}), sdk::ReadingKind::Other, "0"},
    };
    for (const auto& c : cases) {
        sdk::Decimal d;
        EXPECT_EQ(sdk::readingDecimal(c.v, d), c.kind) << c.want;
        EXPECT_EQ(d.toString(), c.want);
    }
}

// readTag skips the JSON text when it can; whatever the form, it must give what the text gives.
TEST(ConvertInternals, ReadTagMatchesTheTextRoundTrip) {
    using R = Value::Record;
    using O = Value::Object;
    // Stands for a definition with every part filled in. It enters the table through toValue,
    // while most other rows are built by hand.
    sdk::Tag typical;
    typical.ID = "state";
    typical.TagValue = sdk::TagValue{0.0, 100.0, 0.0, 4095.0};
    typical.Fixed = 2;
    typical.Mod = 0.1;
    // The lower bound is negative zero, whose sign has to survive both ways of reading.
    typical.Range = sdk::Range{-0.0, 10.0, std::string("boundary"), 1.5};
    // The literal is split because "a" is a hexadecimal digit and would otherwise be read as part
    // of the escape \xff.
    const std::string badUtf8 =
        "st\xff"
        "ate";
    // The rows aim at places where a direct reader could differ from the text. Keys may repeat,
    // exactly or in another case, so their order matters. An integer such as 4611686018427387905,
    // which is 2^62 + 1, has no exact double and must round the same way. For fixed, -2147483648
    // is the lowest int32 and 3000000000 lies beyond the highest. Bytes that are not valid UTF-8
    // appear both as a value and as a key.
    const Value cases[] = {
        sdk::toValue(typical),
        J(R"({"id":"state","tagValue":{"minRaw":0,"maxRaw":4095},"fixed":-1,"extra":[1,{"a":null}]})"),
        Value(R{{{"id", "a"}, {"ID", "b"}}}),
        Value(R{{{"ID", "b"}, {"id", "a"}}}),
        Value(R{{{"fixed", 1}, {"fixed", 2}}}),
        Value(R{{{"id", "x"}, {"mod", 0.1f}}}),
        Value(R{{{"id", "x"}, {"unused", std::numeric_limits<double>::quiet_NaN()}}}),
        Value(R{{{"id", badUtf8}}}),
        Value(O{{badUtf8, 1}, {"id", "x"}}),
        Value(R{{{"fixed", 3000000000u}}}),
        Value(R{{{"fixed", -2147483648ll}}}),
        Value(R{{{"fixed", 2.0}}}),
        Value(R{{{"fixed", -0.0}}}),
        Value(R{{{"mod", 4611686018427387905ll},
                 {"range", R{{{"minValue", 18446744073709551615ull}}}}}}),
        Value(R{{{"range", R{{{"active", true}}}}}}),
        Value(R{{{"mod", "y"}, {"fixed", "x"}}}),  // two errors: the JSON's order decides
        Value(R{{{"id", 5}}}),
        Value(O{{"range", O{{"minValue", -0.0}, {"maxValue", 1}, {"active", "boundary"}}}}),
        Value(R{{{"tagValue", Value::Array{}}}}),
        Value("state"),
        Value(Value::Array{1, 2}),
        Value(true),
        Value(7),
    };
    for (const auto& v : cases) {
        // The row with a NaN has no JSON text, so the trace needs a substitute name.
        std::string name = sdk::json::encode(v).value_or("<no JSON form>");
        SCOPED_TRACE(name);
        auto fast = sdk::readTag(v);
        // The reference: write the JSON text, decode it.
        auto text = sdk::json::encode(v);
        if (!text) {
            ASSERT_FALSE(fast);
            // The encoding flag separates a tag that cannot be written as JSON from one that is
            // written but does not decode. WritePoints gives these two a different warning.
            EXPECT_TRUE(fast.error().encoding);
            EXPECT_EQ(fast.error().text, text.error().text);
            continue;
        }
        sdk::Tag slow;
        auto r = sdk::decodeJson(*text, slow);
        if (!r) {
            ASSERT_FALSE(fast);
            EXPECT_FALSE(fast.error().encoding);
            // The error texts must be equal too. When two members are wrong, both ways must
            // therefore complain about the same one first.
            EXPECT_EQ(fast.error().text, r.error().text);
            continue;
        }
        ASSERT_TRUE(fast) << fast.error().text;
        // The tags are compared through their JSON, which covers all written members at once.
        EXPECT_EQ(sdk::encodeJson(*fast).value(), sdk::encodeJson(slow).value());
        if (slow.Range && slow.Range->MinValue) {
            // Negative and positive zero compare equal as numbers, so the sign bit is checked
            // separately.
            EXPECT_EQ(std::signbit(*fast->Range->MinValue), std::signbit(*slow.Range->MinValue));
        }
    }
}

// Several threads publishing at once through one runtime record.
TEST(WritePoints, ConcurrentCallers) {
    // All threads share this one rig, so the record, the publisher and the log capture are all
    // used at the same time.
    PointRig rig;
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    // The threads only count their failures, and the main thread checks the total after the join.
    std::atomic<int> failures{0};
    // The lambda copies t, because the loop changes the variable while threads already started are
    // still reading it.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread has its own id, from cam0 to cam7, so every message can be traced
                // back to its sender.
                sdk::Point p{"cam" + std::to_string(t),
                             {{J(kScale), 2048 + i}, {J(R"({"id":"n"})"), i}},
                             1,
                             std::map<std::string, std::string>{{"n", "integer"}}};
                if (!rig.app->WritePoints(p)) ++failures;
            }
        });
    // Joining comes first: only then are all messages recorded and the counter final.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto sent = rig.mqtt->sent();
    // 8 threads with 200 points each must give 1600 messages, none lost and none doubled.
    ASSERT_EQ(sent.size(), std::size_t(kThreads * kEach));
    std::map<std::string, int> perTopic;
    for (const auto& m : sent) {
        ++perTopic[m.topic];
        auto v = sdk::json::parse(m.payload);
        ASSERT_TRUE(v) << m.payload;
        // Topic and payload must name the same camera. A mismatch would mean that data of two
        // calls got mixed.
        EXPECT_EQ(m.topic, "data/default/" + v->find("id")->asString());
    }
    EXPECT_EQ(perTopic.size(), std::size_t(kThreads));
    EXPECT_EQ(rig.logs.messages(sdk::Level::Debug).size(), std::size_t(kThreads * kEach));
}

}  // namespace
