/*
 * Turns a dynamic reading into a double in three steps: it becomes a Decimal, the tag's scaling,
 * rounding and factor are applied, then the range rule keeps, replaces or drops it. Values stay
 * Decimal until the last step. No state is shared between calls.
 */
#include "sdk/driver/convert.hpp"

namespace sdk {
namespace {

// A NaN or infinite setting comes back empty, as if it were unset.
std::optional<Decimal> dec(const std::optional<double>& d) {
    if (!d) return std::nullopt;
    return Decimal::fromDouble(*d);
}

}  // namespace

// out is written only when Number is returned.
ReadingKind readingDecimal(const Value& v, Decimal& out) noexcept {
    switch (v.kind()) {
        case Value::Kind::Int:
            out = Decimal::fromInt(v.asInt());
            return ReadingKind::Number;
        case Value::Kind::Uint:
            out = Decimal::fromUint(v.asUint());
            return ReadingKind::Number;
        case Value::Kind::Float32: {
            auto d = Decimal::fromFloat32(v.asFloat32());
            if (!d) return ReadingKind::NotFinite;
            out = std::move(*d);
            return ReadingKind::Number;
        }
        case Value::Kind::Double: {
            auto d = Decimal::fromDouble(v.asDouble());
            if (!d) return ReadingKind::NotFinite;
            out = std::move(*d);
            return ReadingKind::Number;
        }
        default:
            return ReadingKind::Other;
    }
}

Decimal convertValue(const Tag& tag, const Decimal& raw) {
    Decimal value = raw;
    if (tag.TagValue) {
        const auto& tv = *tag.TagValue;
        auto minRaw = dec(tv.MinRaw), maxRaw = dec(tv.MaxRaw);
        if (minRaw && raw < *minRaw) value = *minRaw;
        if (maxRaw && value > *maxRaw) value = *maxRaw;
        // Equal raw bounds would divide by zero, so the clamped value stands. Raw 4..20 onto
        // 0..100 turns 12 into 8 / 16 * 100 + 0 = 50.
        if (minRaw && maxRaw && *maxRaw != *minRaw) {
            auto minValue = dec(tv.MinValue), maxValue = dec(tv.MaxValue);
            // Scales from the reading itself, so a reading outside the raw range extrapolates.
            if (minValue && maxValue)
                value =
                    (raw - *minRaw).div(*maxRaw - *minRaw) * (*maxValue - *minValue) + *minValue;
        }
    }
    // Rounding precedes Mod: with Fixed 1 and Mod 0.5, 2.34 becomes 2.3, then 1.15.
    if (tag.Fixed) value = value.round(*tag.Fixed);
    if (auto mod = dec(tag.Mod)) value = value * *mod;
    return value;
}

// Empty only under "discard". Against 0..10, 12 becomes 10 under "boundary" and FixedValue under
// "fixed", or stays 12 without one.
std::optional<double> convertRange(const std::optional<Range>& range, const Decimal& value) {
    double f = value.toDouble();
    if (!range || !range->Active) return f;
    auto lo = dec(range->MinValue), hi = dec(range->MaxValue);
    if (!lo || !hi) return f;
    if (*lo <= value && value <= *hi) return f;
    const std::string& active = *range->Active;
    if (active == "discard") return std::nullopt;
    if (active == "boundary") return value < *lo ? *range->MinValue : *range->MaxValue;
    if (active == "fixed") return range->FixedValue ? *range->FixedValue : f;
    return f;
}

}  // namespace sdk
