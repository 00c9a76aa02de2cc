#include "driver/convert.hpp"

#include <cmath>
#include <string_view>

#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"

namespace sdk {
namespace {

// Whether s is valid UTF-8 (the JSON writer would replace invalid bytes).
bool validUtf8(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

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
            return validUtf8(v.asString());
        case Value::Kind::Array:
            for (const auto& item : v.asArray())
                if (!sameAsImage(item)) return false;
            return true;
        case Value::Kind::Object:
            for (const auto& [k, item] : v.asObject())
                if (!validUtf8(k) || !sameAsImage(item)) return false;
            return true;
        case Value::Kind::Record: {
            const auto& ms = v.asRecord().members;
            for (std::size_t i = 0; i < ms.size(); ++i) {
                if (!validUtf8(ms[i].first) || !sameAsImage(ms[i].second)) return false;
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
            if (!validUtf8(v.asString())) return std::nullopt;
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
                if (!validUtf8(k)) return false;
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
