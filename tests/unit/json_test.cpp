/*
 * Checks JSON in both directions: values to text, text to values, and structs to and from text
 * through the member lists they declare. Each members() tuple pairs a JSON key with a member
 * pointer, and the decoders and the encoder work from that list. Inner and Outer cover the general
 * record rules, while Wide covers 64-bit integers and sends the same input through the tree
 * decoder and the stream decoder, which must agree. allDoubles is the helper that proves an
 * untyped value holds no integer kind. The tests share no state, so their order does not matter.
 */
#include "sdk/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "sdk/base/record.hpp"
#include "sdk/base/record_stream.hpp"

using sdk::Value;

namespace {

// The name only labels a failure; want is the exact output text, so a stray blank or a different
// number notation fails the case.
struct EncodeCase {
    const char* name;
    Value value;
    const char* want;
};

TEST(JsonEncode, Table) {
    // Inserted as b, a, B so that neither insertion order nor a case-blind sort gives the expected
    // output: by byte, B (0x42) comes before a (0x61).
    Value::Object obj;
    obj.emplace("b", 1.0);
    obj.emplace("a", "x");
    obj.emplace("B", true);
    // The number cases sit on both sides of each notation switch: 1e-6 is written out while 1e-7
    // keeps its exponent, and 1.2345678901234568e20 is padded with zeros while 1e21 is not. The
    // float case needs the encoder to know the value was a float, because 0.1f widened to double
    // has more digits than 0.1.
    const EncodeCase cases[] = {
        {"null", Value(), "null"},
        {"one", Value(1.0), "1"},
        {"tenth", Value(0.1), "0.1"},
        {"1e21", Value(1e21), "1e+21"},
        {"1e-7", Value(1e-7), "1e-7"},
        {"1e-6 stays fixed", Value(1e-6), "0.000001"},
        {"shortest digits padded", Value(1.2345678901234568e20), "123456789012345680000"},
        {"denormal", Value(5e-324), "5e-324"},
        {"negative zero", Value(-0.0), "-0"},
        {"int64 max", Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {"uint64 max", Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"float32 shortest", Value(0.1f), "0.1"},
        {"html escapes", Value("<a>&"), R"("\u003ca\u003e\u0026")"},
        {"control and quotes", Value("\"\\\n\r\t\x01"), R"("\"\\\n\r\t\u0001")"},
        {"utf8 kept", Value("摄像头"), "\"摄像头\""},
        {"invalid utf8",
         Value(std::string("a\xff"
                           "b")),
         R"("a\ufffdb")"},
        {"line separator", Value("\u2028"), R"("\u2028")"},
        {"keys sorted by byte", Value(obj), R"({"B":true,"a":"x","b":1})"},
        {"record keeps order", Value(Value::Record{{{"z", 1}, {"a", Value()}}}),
         R"({"z":1,"a":null})"},
        {"array", Value(Value::Array{1, "x", Value()}), R"([1,"x",null])"},
    };
    for (const auto& c : cases) {
        auto got = sdk::json::encode(c.value);
        // Stops here on failure, since the next line dereferences the result.
        ASSERT_TRUE(got) << c.name << ": " << got.error().text;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// JSON has no spelling for NaN or infinity. The second value hides infinity inside an array, so
// the error has to travel out of the nested element.
TEST(JsonEncode, NonFiniteFails) {
    EXPECT_FALSE(sdk::json::encode(Value(std::nan(""))));
    EXPECT_FALSE(sdk::json::encode(Value(Value::Array{std::numeric_limits<double>::infinity()})));
}

// Even the plain literal 1 is stored as a double by parse. The input keys are already sorted, so
// encoding returns the same text except for -3e2, which comes back as -300.
TEST(JsonParse, NumbersBecomeDoublesAndRoundTrip) {
    auto v = sdk::json::parse(R"({"a":[1,2.5,-3e2,true,null,"s"],"b":{"c":{}}})");
    ASSERT_TRUE(v);
    const auto& a = v->find("a")->asArray();
    EXPECT_EQ(a[0].kind(), Value::Kind::Double);
    EXPECT_EQ(a[2].asDouble(), -300);
    EXPECT_EQ(*sdk::json::encode(*v), R"({"a":[1,2.5,-300,true,null,"s"],"b":{"c":{}}})");
}

// parseFirst stops after one complete value and ignores the rest, while parse fails on the same
// kind of trailing text. Empty input and an object cut off after its colon are errors as well.
TEST(JsonParse, FirstValueOnlyAndErrors) {
    auto v = sdk::json::parseFirst(R"({"x":1} trailing garbage)");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("x")->asDouble(), 1);
    EXPECT_FALSE(sdk::json::parse(R"({"x":1} trailing)"));
    EXPECT_FALSE(sdk::json::parse(""));
    EXPECT_FALSE(sdk::json::parse("{\"a\":"));
}

struct Inner {
    std::optional<std::int32_t> Fixed;
    std::string Name;
    static constexpr auto members() {
        return std::tuple{sdk::member("fixed", &Inner::Fixed), sdk::member("name", &Inner::Name)};
    }
};
// Covers a string, a list of nested records, an optional list, an untyped value and a time. The
// key "Value" is capitalised on purpose for the key matching and the output test.
struct Outer {
    std::string ID;
    std::vector<Inner> Items;
    std::optional<std::vector<Inner>> Maybe;
    Value Any;
    sdk::Time At;
    static constexpr auto members() {
        return std::tuple{sdk::member("id", &Outer::ID), sdk::member("items", &Outer::Items),
                          sdk::member("maybe", &Outer::Maybe), sdk::member("Value", &Outer::Any),
                          sdk::member("at", &Outer::At)};
    }
};

// Keys match without regard to case ("ID" fills id, "FIXED" fills fixed) and the unknown key
// "extra" is skipped. An int32 field refuses 2.5, the string "2" and 3000000000, which is above
// 2147483647. Errors carry the path to the field, such as items[0].fixed.
TEST(Record, DecodeRules) {
    struct Case {
        const char* json;
        bool ok;
        const char* errPart;
    };
    const Case cases[] = {
        {R"({"ID":"x","items":[{"FIXED":2}],"value":[1],"extra":1})", true, ""},
        {R"({"id":5})", false, "id"},
        {R"({"items":[{"fixed":2.5}]})", false, "items[0].fixed"},
        {R"({"items":[{"fixed":"2"}]})", false, "items[0].fixed"},
        {R"({"items":[{"fixed":3000000000}]})", false, "fixed"},
        {R"({"at":"2022-09-29T10:00:00+08:00"})", true, ""},
        {R"({"at":"2022-09-29 10:00:00"})", false, "RFC 3339"},
        {R"({"at":5})", false, "at"},
        {R"([1])", false, "object"},
    };
    for (const auto& c : cases) {
        // A fresh target for each case, so nothing decoded earlier can carry over.
        Outer o;
        auto r = sdk::decodeJson(c.json, o);
        EXPECT_EQ(bool(r), c.ok) << c.json;
        if (!r) {
            EXPECT_NE(r.error().text.find(c.errPart), std::string::npos) << r.error().text;
        }
    }
}

// An absent key and an explicit null both leave the optional empty; only an actual array, even one
// with no items, engages it.
TEST(Record, NullAndAbsentAreDistinctForOptionals) {
    Outer a, b, c;
    ASSERT_TRUE(sdk::decodeJson(R"({})", a));
    ASSERT_TRUE(sdk::decodeJson(R"({"maybe":null})", b));
    ASSERT_TRUE(sdk::decodeJson(R"({"maybe":[],"value":"keep"})", c));
    EXPECT_FALSE(a.Maybe);
    EXPECT_FALSE(b.Maybe);
    ASSERT_TRUE(c.Maybe);
    EXPECT_TRUE(c.Maybe->empty());
    EXPECT_EQ(c.Any, Value("keep"));
}

// Keys follow the members() tuple rather than byte order, so "Value" stays between "maybe" and
// "at". The empty optional and the unset Value are both written as null instead of being dropped,
// and the time keeps its fraction and its offset.
TEST(Record, EncodesInDeclarationOrder) {
    Outer o;
    o.ID = "n<1>";
    o.Items.push_back(Inner{2, "a"});
    o.At = *sdk::parseRfc3339("2022-09-29T10:00:00.5+08:00");
    EXPECT_EQ(*sdk::encodeJson(o),
              R"({"id":"n\u003c1\u003e","items":[{"fixed":2,"name":"a"}],"maybe":null,)"
              R"("Value":null,"at":"2022-09-29T10:00:00.5+08:00"})");
}

// 64-bit integer fields take an integer literal's exact value, through both decoders; numbers
// that land where no type is declared stay doubles.
struct Wide {
    std::int64_t I = 0;
    std::uint64_t U = 0;
    std::optional<std::int64_t> Opt;
    std::vector<std::uint64_t> List;
    Value Any;
    double D = 0;
    static constexpr auto members() {
        return std::tuple{sdk::member("i", &Wide::I),     sdk::member("u", &Wide::U),
                          sdk::member("opt", &Wide::Opt), sdk::member("list", &Wide::List),
                          sdk::member("any", &Wide::Any), sdk::member("d", &Wide::D)};
    }
};

// Walks arrays and objects recursively and fails at the first Int or Uint. Other scalars pass, and
// so do empty containers.
bool allDoubles(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Int:
        case Value::Kind::Uint:
            return false;
        case Value::Kind::Array:
            for (const auto& x : v.asArray())
                if (!allDoubles(x)) return false;
            return true;
        case Value::Kind::Object:
            for (const auto& [k, x] : v.asObject())
                if (!allDoubles(x)) return false;
            return true;
        default:
            return true;
    }
}

TEST(Record, IntegerFieldsTakeTheLiteralExactly) {
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* json;
        const char* errPart;  // nullptr: decodes
        // Expected values for the whole struct: a field the JSON does not mention must still hold
        // its default.
        std::int64_t i;
        std::uint64_t u;
        std::optional<std::int64_t> opt;
        std::vector<std::uint64_t> list;
        Value any;
    };
    // 9007199254740993 is 2^53 + 1, which no double can hold: in the typed list it survives, in
    // any it rounds to 9007199254740992. The failing literals lie just outside their types, such
    // as 2^63 for int64 and 2^64 for uint64. -9223372036854777856 is -(2^63 + 2048), the next
    // double below the int64 minimum, so it is out of range in either form.
    const Case cases[] = {
        {R"({"i":9223372036854775807})", nullptr, i64max, 0, {}, {}, {}},
        {R"({"i":-9223372036854775808})", nullptr, i64min, 0, {}, {}, {}},
        {R"({"i":1700000000123456789,"opt":-1700000000123456789})",
         nullptr,
         1700000000123456789,
         0,
         -1700000000123456789,
         {},
         {}},
        {R"({"u":18446744073709551615,"list":[18446744073709551614,9007199254740993]})",
         nullptr,
         0,
         u64max,
         {},
         {u64max - 1, 9007199254740993u},
         {}},
        // Other notations go through a double, as before.
        {R"({"i":1e3,"u":2.0})", nullptr, 1000, 2, {}, {}, {}},
        {R"({"any":9007199254740993})", nullptr, 0, 0, {}, {}, 9007199254740992.0},
        {R"({"any":[1,{"a":-2}],"d":3})",
         nullptr,
         0,
         0,
         {},
         {},
         Value::Array{1.0, Value::Object{{"a", -2.0}}}},
        // Range errors as before.
        {R"({"i":9223372036854775808})", "field i of type int64", 0, 0, {}, {}, {}},
        {R"({"u":-1})", "field u of type uint64", 0, 0, {}, {}, {}},
        {R"({"list":[18446744073709551616]})", "field list[0] of type uint64", 0, 0, {}, {}, {}},
        {R"({"opt":-9223372036854777856})", "field opt of type int64", 0, 0, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Wide tree, stream;
        auto a = sdk::decodeJson(c.json, tree);
        auto b = sdk::decodeJsonStream(c.json, stream);
        // Both decoders must give the same verdict and name the same field and type in the error.
        for (auto* r : {&a, &b}) {
            if (c.errPart) {
                ASSERT_FALSE(*r);
                EXPECT_NE(r->error().text.find(c.errPart), std::string::npos) << r->error().text;
            } else {
                EXPECT_TRUE(*r) << r->error().text;
            }
        }
        // A rejected input has no expected values, so the targets are not compared.
        if (c.errPart) continue;
        for (const Wide* w : {&tree, &stream}) {
            EXPECT_EQ(w->I, c.i);
            EXPECT_EQ(w->U, c.u);
            EXPECT_EQ(w->Opt, c.opt);
            EXPECT_EQ(w->List, c.list);
            EXPECT_EQ(w->Any, c.any);
            // Checks the stored kind separately, so the result does not depend on how Value
            // compares an integer with a double.
            EXPECT_TRUE(allDoubles(w->Any));
        }
    }
}

// With parseExact an integer literal keeps its exact value while it fits 64 bits.
// 18446744073709551616 is one past the uint64 maximum and falls back to a double, and 1.0 is a
// double because of its notation. Plain parse turns the same text into doubles throughout.
TEST(JsonParse, ExactIntegersOnlyWhenAsked) {
    const char* text = R"([9223372036854775807,-1,1.0,18446744073709551616])";
    auto plain = sdk::json::parse(text);
    auto exact = sdk::json::parseExact(text);
    ASSERT_TRUE(plain && exact);
    EXPECT_TRUE(allDoubles(*plain));
    EXPECT_EQ(*exact, Value(Value::Array{std::uint64_t(9223372036854775807u), std::int64_t(-1), 1.0,
                                         18446744073709551616.0}));
}

}  // namespace
