/*
 * Checks sdk::Decimal against tables of decimal text: building from floats, integers and strings,
 * exact + - *, comparison, division, rounding and conversion back to double. Most operands and
 * expected values pass through D(), so those tables also lean on parse. EXPECT_DEC_EQ compares by
 * value and leaves the scale free; tests that care about coefficient and exponent compare
 * toString() instead. isBig() shows when a value leaves the inline form and when it returns. The
 * global operator new is replaced for the whole program, so that the last test can read a counter
 * around a conversion and require no change.
 */
#include "driver/decimal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "driver/convert.hpp"
#include "sdk/base/json.hpp"

using sdk::Decimal;

// Counts heap allocations, for the check that the common conversion makes none.
namespace {
// Constant-initialised, so allocations made by static initialisers before main already find it
// valid.
std::atomic<long> gAllocs{0};
}
// The replaced operators pair malloc with free; g++ cannot tell them from the library's own
// and, in the sanitizer builds, warns that free meets a pointer from operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // Relaxed order is enough, as the count guards no other data. Allocations of every thread land
    // here, so a measured stretch must not overlap other work.
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would read as exhaustion and throw; operator new must give
    // a non-null pointer even for size 0, so one byte is requested.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// Sized deallocation may pick this overload, so it has to pair with malloc as well. The library's
// array forms forward to these operators and need no versions of their own.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Unparsable text is reported but does not stop the test: a fatal ASSERT needs a void function, so
// the caller goes on with a default Decimal.
Decimal D(const char* text) {
    auto d = Decimal::parse(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d.value_or(Decimal());
}

// Two decimals are the same number (scale may differ).
#define EXPECT_DEC_EQ(got, want) \
    EXPECT_TRUE((got) == D(want)) << "got " << (got).toString() << ", want " << (want)

TEST(Decimal, FromFloatsIsShortestDecimal) {
    struct Case {
        const char* name;
        std::optional<Decimal> got;
        const char* want;
    };
    // Expected digits are the fewest that read back as the same float. 2^60 is
    // 1152921504606846976, yet 1152921504606847 followed by three zeros already identifies the
    // double. A float32 is judged at its own precision: 0.1f gives 0.1, not the longer digits it
    // shows once widened to double.
    const Case cases[] = {
        {"tenth is exactly 0.1", Decimal::fromDouble(0.1), "1e-1"},
        {"0.1+0.2 keeps its own digits", Decimal::fromDouble(0.1 + 0.2), "30000000000000004e-17"},
        {"whole number", Decimal::fromDouble(4095), "4095"},
        {"negative zero", Decimal::fromDouble(-0.0), "0"},
        {"2^60 shortest, not exact", Decimal::fromDouble(1152921504606846976.0),
         "1152921504606847e3"},
        {"2^53 - 1 exact", Decimal::fromDouble(9007199254740991.0), "9007199254740991"},
        {"smallest denormal", Decimal::fromDouble(5e-324), "5e-324"},
        {"largest double", Decimal::fromDouble(std::numeric_limits<double>::max()),
         "17976931348623157e292"},
        {"negative", Decimal::fromDouble(-12.34), "-1234e-2"},
        {"float32 tenth by its own digits", Decimal::fromFloat32(0.1f), "1e-1"},
        {"float32 third", Decimal::fromFloat32(1.0f / 3.0f), "33333334e-8"},
        {"float32 max", Decimal::fromFloat32(std::numeric_limits<float>::max()), "34028235e31"},
        {"float32 whole", Decimal::fromFloat32(-7.0f), "-7"},
    };
    for (const auto& c : cases) {
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(c.got.has_value()) << c.name;
        EXPECT_DEC_EQ(*c.got, c.want) << c.name;
    }
    // NaN and the infinities have no decimal value, so the result is empty rather than zero or a
    // clamped number.
    EXPECT_FALSE(Decimal::fromDouble(std::nan("")));
    EXPECT_FALSE(Decimal::fromDouble(-HUGE_VAL));
    EXPECT_FALSE(Decimal::fromFloat32(HUGE_VALF));
    EXPECT_FALSE(Decimal::fromFloat32(std::nanf("")));
}

TEST(Decimal, IntegersExact) {
    // The ends of the range catch a detour through a narrower type: 2^64-1 and 2^63 do not fit
    // int64, and negating the int64 minimum within int64 would overflow.
    EXPECT_EQ(Decimal::fromUint(std::numeric_limits<std::uint64_t>::max()).toString(),
              "18446744073709551615");
    EXPECT_EQ(Decimal::fromUint(9223372036854775808ull).toString(), "9223372036854775808");
    EXPECT_EQ(Decimal::fromInt(std::numeric_limits<std::int64_t>::min()).toString(),
              "-9223372036854775808");
}

TEST(Decimal, Parse) {
    // toString shows coefficient and exponent as stored, so parsing keeps trailing zeros: 12.340
    // is 12340e-3. For 1.5E+3 the one fraction digit lowers the exponent from 3 to 2, giving 15e2.
    // A zero drops both its sign and its scale.
    EXPECT_EQ(D("12.340").toString(), "12340e-3");
    EXPECT_EQ(D("-0.00").toString(), "0");
    EXPECT_EQ(D("1.5E+3").toString(), "15e2");
    EXPECT_EQ(D("000123").toString(), "123");
    // 45 digits exceed what 128 bits can hold (39 at most), so this passes only if parsing moves
    // to big integers without losing digits.
    EXPECT_EQ(D("123456789012345678901234567890123456789012345").toString(),
              "123456789012345678901234567890123456789012345");
    // Missing digits, a missing exponent and trailing characters are refused. The last text is
    // well formed and fails on the size of its exponent alone.
    for (const char* bad : {"", "-", ".", "1e", "1e+", "abc", "1.2.3", "1x", "1e100001"})
        EXPECT_FALSE(Decimal::parse(bad)) << bad;
}

// Exact + - * and comparison, on the inline form and across the big-integer boundary.
TEST(Decimal, ExactArithmetic) {
    struct Case {
        const char* a;
        char op;
        const char* b;
        const char* want;
    };
    // Addition first brings both sides to the smaller exponent: 1e20 + 1e-20 becomes a 41-digit
    // coefficient, past 128 bits. 170141183460469231731687303715884105727 is 2^127-1, so one more
    // step crosses the signed 128-bit limit, from either sign. Squaring 2^64-1 crosses it by
    // multiplication.
    const Case cases[] = {
        {"0.1", '+', "0.2", "0.3"},
        {"50.01221001221001", '+', "0", "50.01221001221001"},
        {"0", '-', "1.5", "-1.5"},
        {"1e20", '+', "1e-20", "100000000000000000000.00000000000000000001"},
        {"1e30", '+', "1e-30", "1000000000000000000000000000000.000000000000000000000000000001"},
        {"1e300", '-', "1e300", "0"},
        {"12.34", '*', "0.001", "0.01234"},
        {"-3", '*', "0.5", "-1.5"},
        {"0", '*', "1e300", "0"},
        {"170141183460469231731687303715884105727", '+', "1",
         "170141183460469231731687303715884105728"},
        {"-170141183460469231731687303715884105727", '-', "1",
         "-170141183460469231731687303715884105728"},
        {"18446744073709551615", '*', "18446744073709551615",
         "340282366920938463426481119284349108225"},
        {"1e200", '*', "1e-200", "1"},
    };
    for (const auto& c : cases) {
        Decimal a = D(c.a), b = D(c.b);
        Decimal got = c.op == '+' ? a + b : c.op == '-' ? a - b : a * b;
        EXPECT_DEC_EQ(got, c.want) << c.a << ' ' << c.op << ' ' << c.b;
    }
}

TEST(Decimal, Compare) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    const Case cases[] = {
        {"0.1", "0.10", 0},
        {"-1", "0", -1},
        {"0", "-0.0", 0},
        {"1e-30", "0", 1},
        {"1e40", "1e39", 1},
        {"-1e40", "1", -1},
        {"1e100", "1e100", 0},
        {"99.99", "100", -1},
        {"1e38", "99999999999999999999999999999999999999", 1},
    };
    for (const auto& c : cases) {
        // An ordering result can be compared only with literal 0, so it is turned into -1, 0 or 1
        // to match the table.
        auto got = D(c.a) <=> D(c.b);
        int g = got < 0 ? -1 : got > 0 ? 1 : 0;
        EXPECT_EQ(g, c.want) << c.a << " vs " << c.b;
    }
}

// Quotients to 16 places, half away from zero, from the exact quotient.
TEST(Decimal, Division) {
    struct Case {
        const char* a;
        const char* b;
        const char* want;
    };
    // One unit is 1e-16, so 5e-17 is exactly half a unit and moves away from zero. In the 1.23e-14
    // rows the quotient is 123.4999... units and must drop to 123. Scale has no double-like limit,
    // hence 1e600, and dividing by zero yields 0 instead of an error.
    const Case cases[] = {
        {"2048", "4095", "0.5001221001221001"},
        {"5000", "4095", "1.2210012210012210"},
        {"1", "3", "0.3333333333333333"},
        {"2", "3", "0.6666666666666667"},
        {"-2", "3", "-0.6666666666666667"},
        {"2", "-3", "-0.6666666666666667"},
        {"1", "8", "0.125"},
        {"21", "16", "1.3125"},
        {"5e-17", "1", "1e-16"},  // exact tie rounds away from zero
        {"-5e-17", "1", "-1e-16"},
        {"4e-17", "1", "0"},
        // Quotient 1.234999...e-14: a first rounding to 17 places would give 1.24e-14.
        {"24700000", "2000000000000000000001", "1.23e-14"},
        // Same trap with coefficients past 128 bits.
        {"2470000000000000000000000000000000000000000",
         "200000000000000000000000000000000000000000000000000000001", "1.23e-14"},
        {"1e300", "1e-300", "1e600"},
        {"7", "0", "0"},
    };
    for (const auto& c : cases) EXPECT_DEC_EQ(D(c.a).div(D(c.b)), c.want) << c.a << " / " << c.b;
}

TEST(Decimal, Rounding) {
    struct Case {
        const char* a;
        std::int32_t places;
        const char* want;
    };
    // Negative places round left of the point: 125 at -1 is 12.5 tens, so 13 tens, 130. 4.9 at -1
    // is 0.49 tens and gives 0; going through 5 first would wrongly give 10. The int32 extremes
    // would overflow careless exponent arithmetic. At -38 the result 2e38 is larger than 2^127-1,
    // so rounding up itself outgrows signed 128 bits.
    const Case cases[] = {
        {"2.5", 0, "3"},
        {"-2.5", 0, "-3"},
        {"2.4999", 0, "2"},
        {"125", -1, "130"},
        {"-125", -1, "-130"},
        {"124", -1, "120"},
        {"4.9", -1, "0"},
        {"5", -1, "10"},
        {"50.01221001221001", 2, "50.01"},
        {"122.1001221001221", 2, "122.1"},
        {"0.005", 2, "0.01"},
        {"1.23", 5, "1.23"},
        {"1.23", std::numeric_limits<std::int32_t>::max(), "1.23"},
        {"99999", std::numeric_limits<std::int32_t>::min(), "0"},
        {"170141183460469231731687303715884105727", -38, "200000000000000000000000000000000000000"},
        {"123456789012345678901234567890123456789012345.5", 0,
         "123456789012345678901234567890123456789012346"},
        {"-5e60", -61, "-1e61"},
        {"4e60", -61, "0"},
        {"1e-400", 2, "0"},
    };
    for (const auto& c : cases)
        EXPECT_DEC_EQ(D(c.a).round(c.places), c.want) << c.a << " at " << c.places;
}

TEST(Decimal, NearestDouble) {
    struct Case {
        const char* text;
        double want;
    };
    // Doubles above 2^53 are 2 apart, so 9007199254740993 lies midway between ...992 and ...994
    // and takes the even significand, ...992. A tail 36 places down breaks the tie upwards, so no
    // digit may be dropped before rounding. Past the largest double the result is a signed
    // infinity.
    const Case cases[] = {
        {"0.1", 0.1},
        {"50.01", 50.01},
        {"0.0123", 0.0123},
        {"1e22", 1e22},
        {"1e23", 1e23},
        {"9007199254740993", 9007199254740992.0},  // tie: to even
        {"9007199254740993.000000000000000000000000000000000001", 9007199254740994.0},
        {"9007199254740995", 9007199254740996.0},
        {"122.10012210012210", 122.1001221001221},
        {"1e400", HUGE_VAL},
        {"-1e400", -HUGE_VAL},
        {"0", 0.0},
        {"-1234e-2", -12.34},
    };
    for (const auto& c : cases) EXPECT_EQ(D(c.text).toDouble(), c.want) << c.text;
    // Needs signbit, since -0.0 == 0.0: a negative value too small for a double must still keep
    // its sign.
    EXPECT_TRUE(std::signbit(D("-1e-400").toDouble()));

    // 2^-1075, exactly half the smallest denormal: ties to zero; a hair above rounds up.
    Decimal half = D("1e-1075");
    // As 10 = 2 x 5, 5^1075 x 10^-1075 leaves 2^-1075. Each product is exact, so the tie is exact
    // too.
    for (int i = 0; i < 1075; ++i) half = half * Decimal::fromInt(5);
    EXPECT_TRUE(half.isBig());
    EXPECT_EQ(half.toDouble(), 0.0);
    // 1e-2000 lies far below the last digit of half. Only a conversion that looks at the whole
    // coefficient can tell these two sums from the tie.
    EXPECT_EQ((half + D("1e-2000")).toDouble(), 5e-324);
    EXPECT_EQ((half - D("1e-2000")).toDouble(), 0.0);
}

// Results that fit again come back to the inline form; copies of big values are independent.
TEST(Decimal, BigValuesReturnInline) {
    Decimal big = D("1e30") * D("1e30");
    Decimal c = Decimal::fromInt(1);
    // Multiplying step by step gathers the zeros in the coefficient, 1 followed by 60 zeros, which
    // needs about 200 bits and so the big form.
    for (int i = 0; i < 60; ++i) c = c * Decimal::fromInt(10);
    EXPECT_TRUE(c.isBig());
    Decimal copy = c;
    Decimal back = c.div(D("1e59"));
    EXPECT_FALSE(back.isBig());
    EXPECT_DEC_EQ(back, "10");
    EXPECT_DEC_EQ(copy, "1e60");
    // Puts an inline value over a big one, the opposite direction to the copy above; the old
    // digits must be replaced completely.
    copy = back;
    EXPECT_DEC_EQ(copy, "10");
    EXPECT_DEC_EQ(c - c, "0");
    EXPECT_FALSE((c - c).isBig());
    EXPECT_DEC_EQ(big, "1e60");
}

// Typical tags and readings convert on the inline form, without touching the heap.
TEST(Decimal, CommonConversionDoesNotAllocate) {
    sdk::Tag scaled;
    scaled.TagValue = sdk::TagValue{-40.0, 125.0, 0.0, 4095.0};
    scaled.Fixed = 2;
    scaled.Mod = 0.1;
    scaled.Range = sdk::Range{-3.0, 10.0, std::string("boundary"), std::nullopt};
    sdk::Tag modOnly;
    modOnly.Fixed = 1;
    modOnly.Mod = 0.001;
    modOnly.Range = sdk::Range{0.0, 1.0, std::string("discard"), std::nullopt};
    // Covers several numeric kinds: int, double, float and an unsigned value beyond int64.
    const sdk::Value readings[] = {
        sdk::Value(2048), sdk::Value(12.34),
        sdk::Value(0.1f), sdk::Value(std::numeric_limits<std::uint64_t>::max()),
        sdk::Value(-0.5), sdk::Value(123456.789012345)};
    for (const sdk::Tag* tag : {&scaled, &modOnly}) {
        for (const auto& v : readings) {
            long before = gAllocs.load();
            sdk::Decimal d;
            sdk::readingDecimal(v, d);
            auto f = sdk::convertRange(tag->Range, sdk::convertValue(*tag, d));
            // Taken before the check, so text built for a failure message is not counted. Tags and
            // readings are made before the loop for the same reason.
            long used = gAllocs.load() - before;
            EXPECT_EQ(used, 0) << sdk::json::encode(v).value_or("?");
            (void)f;
        }
    }
}

}  // namespace
