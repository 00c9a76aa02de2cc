#include "driver/convert.hpp"

#include <cmath>
#include <string_view>

#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"
#include "sdk/base/text.hpp"

namespace sdk {
namespace {

// Whether decoding v itself gives what decoding its JSON image gives: no value the round trip
// changes (32-bit floats, NaN, infinities, -0, invalid UTF-8) and no record with two members
// whose names could land on the same field, so the order of members cannot matter. Integers
// may stay: a record field reads them as the image's doubles.
bool sameAsImage(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
        case Value::Kind::Bool:
        case Value::Kind::Int:
        case Value::Kind::Uint:
            return true;
        case Value::Kind::Float32:
            return false;
        case Value::Kind::Double: {
            double d = v.asDouble();
            return std::isfinite(d) && !(d == 0 && std::signbit(d));
        }
        case Value::Kind::String:
            return isValidUtf8(v.asString());
        case Value::Kind::Array:
            for (const auto& item : v.asArray())
                if (!sameAsImage(item)) return false;
            return true;
        case Value::Kind::Object:
            for (const auto& [k, item] : v.asObject())
                if (!isValidUtf8(k) || !sameAsImage(item)) return false;
            return true;
        case Value::Kind::Record: {
            const auto& ms = v.asRecord().members;
            for (std::size_t i = 0; i < ms.size(); ++i) {
                if (!isValidUtf8(ms[i].first) || !sameAsImage(ms[i].second)) return false;
                for (std::size_t j = 0; j < i; ++j)
                    if (detail::equalFoldAscii(ms[i].first, ms[j].first)) return false;
            }
            return true;
        }
    }
    return false;
}

// The value as it would read back from its own JSON text (every number a double, records as
// objects whose later duplicate member wins, -0 as 0), built without writing the text. Nothing
// when only the text round trip can tell: 32-bit floats, NaN and infinities (which have no JSON
// form and need the encoder's error), strings that are not valid UTF-8.
std::optional<Value> jsonImage(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
        case Value::Kind::Bool:
            return v;
        case Value::Kind::Int:
            return Value(static_cast<double>(v.asInt()));
        case Value::Kind::Uint:
            return Value(static_cast<double>(v.asUint()));
        case Value::Kind::Float32:
            return std::nullopt;
        case Value::Kind::Double: {
            double d = v.asDouble();
            if (!std::isfinite(d)) return std::nullopt;
            return Value(d == 0 ? 0.0 : d);  // "-0" reads back as the integer 0
        }
        case Value::Kind::String:
            if (!isValidUtf8(v.asString())) return std::nullopt;
            return v;
        case Value::Kind::Array: {
            Value::Array out;
            out.reserve(v.asArray().size());
            for (const auto& item : v.asArray()) {
                auto x = jsonImage(item);
                if (!x) return std::nullopt;
                out.push_back(std::move(*x));
            }
            return Value(std::move(out));
        }
        case Value::Kind::Object:
        case Value::Kind::Record: {
            Value::Object out;
            auto add = [&](const std::string& k, const Value& item) {
                if (!isValidUtf8(k)) return false;
                auto x = jsonImage(item);
                if (!x) return false;
                out.insert_or_assign(k, std::move(*x));
                return true;
            };
            if (v.isObject()) {
                for (const auto& [k, item] : v.asObject())
                    if (!add(k, item)) return std::nullopt;
            } else {
                for (const auto& [k, item] : v.asRecord().members)
                    if (!add(k, item)) return std::nullopt;
            }
            return Value(std::move(out));
        }
    }
    return std::nullopt;
}

std::optional<Decimal> dec(const std::optional<double>& d) {
    if (!d) return std::nullopt;
    return Decimal::fromDouble(*d);
}

}  // namespace

std::expected<Tag, TagError> readTag(const Value& v) {
    Tag tag;
    if (sameAsImage(v)) {
        if (decode(v, tag)) return tag;
        tag = Tag{};  // the image path below gives the error text the JSON would give
    }
    if (auto image = jsonImage(v)) {
        if (auto r = decode(*image, tag); !r)
            return std::unexpected(TagError{false, r.error().text});
        return tag;
    }
    auto text = json::encode(v);
    if (!text) return std::unexpected(TagError{true, text.error().text});
    if (auto r = decodeJson(*text, tag); !r)
        return std::unexpected(TagError{false, r.error().text});
    return tag;
}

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
        if (minRaw && maxRaw && *maxRaw != *minRaw) {
            auto minValue = dec(tv.MinValue), maxValue = dec(tv.MaxValue);
            // Scales from the reading itself, so a reading outside the raw range extrapolates.
            if (minValue && maxValue)
                value =
                    (raw - *minRaw).div(*maxRaw - *minRaw) * (*maxValue - *minValue) + *minValue;
        }
    }
    if (tag.Fixed) value = value.round(*tag.Fixed);
    if (auto mod = dec(tag.Mod)) value = value * *mod;
    return value;
}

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
