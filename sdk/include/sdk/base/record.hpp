#pragma once
// Records declare their JSON members once; decoding and encoding are generic.
//
//   struct Tag {
//       std::string ID;
//       std::optional<int> Fixed;
//       static constexpr auto members() {
//           return std::tuple{sdk::member("id", &Tag::ID), sdk::member("fixed", &Tag::Fixed)};
//       }
//   };
//   Tag t; auto r = sdk::decode(value, t);   // from a dynamic Value
//   sdk::Value v = sdk::toValue(t);           // a Record value, members in declaration order
//
// Decoding rules: an object member fills the field whose JSON name matches exactly, else the
// first whose name matches without regard to ASCII letter case; other members are ignored; an
// absent member leaves the field as it was; null leaves it as it was (optional: reset; list and
// map: cleared). A value of the wrong JSON kind is an error naming the member's path.
// Supported field types: Value, std::string, bool, integers (whole numbers in range only; from
// JSON text an integer literal gives its exact value, a fraction or exponent form goes through
// a double),
// float/double, sdk::Time (RFC 3339 text only), std::optional, std::vector, std::map with text
// keys, and records. All functions are pure and thread-safe.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/base/error.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/text.hpp"
#include "sdk/base/time.hpp"
#include "sdk/base/value.hpp"

namespace sdk {

template <class C, class M>
struct Member {
    std::string_view name;
    M C::*ptr;
};

template <class C, class M>
constexpr Member<C, M> member(std::string_view name, M C::*ptr) {
    return {name, ptr};
}

template <class T>
concept Reflected = requires {
    T::members();
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class Cmp, class A>
struct IsMap<std::map<std::string, V, Cmp, A>> : std::true_type {};

bool equalFoldAscii(std::string_view a, std::string_view b);
std::string kindName(const Value& v);
Error typeError(const Value& v, std::string_view path, std::string_view type);
std::string joinPath(std::string_view path, std::string_view key);

template <class T>
std::string_view typeName() {
    if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "int8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "int16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "int32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "int64";
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return "uint8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "uint16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "uint32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "uint64";
    else if constexpr (std::is_same_v<T, float>)
        return "float32";
    else if constexpr (std::is_same_v<T, double>)
        return "float64";
    else if constexpr (std::is_same_v<T, Time>)
        return "time";
    else
        return "value";
}

}  // namespace detail

namespace detail {

/// How the numbers of the value being decoded came about. AsGiven: any kind, as a caller built
/// it. FromJson: a tree from json::parseExact, whose Int and Uint values are integer literals:
/// integer fields take them exactly, and wherever no type is declared (a Value field) they
/// become doubles, as json::parse would have made them.
enum class Numbers { AsGiven, FromJson };

/// Every Int and Uint inside v made a double.
void integersToDoubles(Value& v);

template <class T>
Result<void> decodeWith(const Value& v, T& out, std::string_view path, Numbers numbers);

}  // namespace detail

template <class T>
Result<void> decode(const Value& v, T& out, std::string_view path = "") {
    return detail::decodeWith(v, out, path, detail::Numbers::AsGiven);
}

template <Reflected T>
Result<void> decodeRecord(const Value& v, T& out, std::string_view path,
                          detail::Numbers numbers = detail::Numbers::AsGiven) {
    constexpr auto ms = T::members();
    constexpr std::size_t n = std::tuple_size_v<decltype(ms)>;
    static constexpr auto names = std::apply(
        [](auto... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; }, ms);

    auto fill = [&](std::string_view key, const Value& val, std::size_t& hint) -> Result<void> {
        std::size_t idx = n;
        // Members usually arrive in declaration order: try the expected one first.
        if (hint < n && names[hint] == key) {
            idx = hint;
        } else {
            for (std::size_t i = 0; i < n; ++i)
                if (names[i] == key) {
                    idx = i;
                    break;
                }
            if (idx == n)
                for (std::size_t i = 0; i < n; ++i)
                    if (detail::equalFoldAscii(names[i], key)) {
                        idx = i;
                        break;
                    }
        }
        if (idx == n) return ok();
        hint = idx + 1;
        Result<void> r;
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            (void)((idx == Is ? (r = detail::decodeWith(val, out.*(std::get<Is>(ms).ptr),
                                                        detail::joinPath(path, key), numbers),
                                 true)
                              : false) ||
                   ...);
        }
        (std::make_index_sequence<n>{});
        return r;
    };

    std::size_t hint = 0;
    if (v.isObject()) {
        for (const auto& [key, val] : v.asObject())
            if (auto r = fill(key, val, hint); !r) return r;
        return ok();
    }
    if (v.isRecord()) {
        for (const auto& [key, val] : v.asRecord().members)
            if (auto r = fill(key, val, hint); !r) return r;
        return ok();
    }
    return std::unexpected(detail::typeError(v, path, "object"));
}

template <class T>
Result<void> detail::decodeWith(const Value& v, T& out, std::string_view path, Numbers numbers) {
    using detail::typeError;
    if constexpr (std::is_same_v<T, Value>) {
        out = v;
        if (numbers == Numbers::FromJson) integersToDoubles(out);
        return ok();
    } else if constexpr (detail::IsOptional<T>::value) {
        if (v.isNull()) {
            out.reset();
            return ok();
        }
        if (!out) out.emplace();
        return decodeWith(v, *out, path, numbers);
    } else if constexpr (detail::IsVector<T>::value) {
        if (v.isNull()) {
            out.clear();
            return ok();
        }
        if (!v.isArray()) return std::unexpected(typeError(v, path, "array"));
        const auto& a = v.asArray();
        out.clear();
        out.resize(a.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            if (auto r = decodeWith(a[i], out[i], std::string(path) + "[" + std::to_string(i) + "]",
                                    numbers);
                !r)
                return r;
        return ok();
    } else if constexpr (detail::IsMap<T>::value) {
        if (v.isNull()) {
            out.clear();
            return ok();
        }
        if (!v.isObject()) return std::unexpected(typeError(v, path, "object"));
        out.clear();
        for (const auto& [k, item] : v.asObject())
            if (auto r = decodeWith(item, out[k], detail::joinPath(path, k), numbers); !r) return r;
        return ok();
    } else if constexpr (Reflected<T>) {
        if (v.isNull()) return ok();
        return decodeRecord(v, out, path, numbers);
    } else {
        if (v.isNull()) return ok();
        if constexpr (std::is_same_v<T, std::string>) {
            if (!v.isString()) return std::unexpected(typeError(v, path, "string"));
            out = v.asString();
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.isBool()) return std::unexpected(typeError(v, path, "bool"));
            out = v.asBool();
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!v.isNumber()) return std::unexpected(typeError(v, path, detail::typeName<T>()));
            out = static_cast<T>(v.toDouble());
        } else if constexpr (std::is_integral_v<T>) {
            if (!v.isNumber()) return std::unexpected(typeError(v, path, detail::typeName<T>()));
            if (v.kind() == Value::Kind::Int) {
                auto x = v.asInt();
                if (!std::in_range<T>(x))
                    return std::unexpected(typeError(v, path, detail::typeName<T>()));
                out = static_cast<T>(x);
            } else if (v.kind() == Value::Kind::Uint) {
                auto x = v.asUint();
                if (!std::in_range<T>(x))
                    return std::unexpected(typeError(v, path, detail::typeName<T>()));
                out = static_cast<T>(x);
            } else {
                double d = v.toDouble();
                // Whole numbers within the type's range only (2.5 or 1e30 for an int32 fail).
                if (!(std::trunc(d) == d) ||
                    d < static_cast<double>(std::numeric_limits<T>::min()) ||
                    d >= std::ldexp(1.0, std::numeric_limits<T>::digits))
                    return std::unexpected(typeError(v, path, detail::typeName<T>()));
                out = static_cast<T>(d);
            }
        } else if constexpr (std::is_same_v<T, Time>) {
            if (!v.isString()) return std::unexpected(typeError(v, path, "time"));
            auto t = parseRfc3339(v.asString());
            if (!t)
                return fail(
                    "json: cannot parse " + cutText(v.asString(), kQuotedInputLimit) +
                    " as RFC 3339 time at " +
                    (path.empty() ? std::string("value") : cutText(path, kQuotedInputLimit)) +
                    ": " + t.error().text);
            out = *t;
        } else {
            static_assert(sizeof(T) == 0, "unsupported field type");
        }
        return ok();
    }
}

/// Parses JSON text and decodes it into out. Integer fields take an integer literal's exact
/// value; numbers kept in Value fields are doubles.
template <class T>
Result<void> decodeJson(std::string_view text, T& out) {
    auto v = json::parseExact(text);
    if (!v) return std::unexpected(v.error());
    return detail::decodeWith(*v, out, "", detail::Numbers::FromJson);
}

template <class T>
Value toValue(const T& x) {
    if constexpr (std::is_same_v<T, Value>) {
        return x;
    } else if constexpr (detail::IsOptional<T>::value) {
        return x ? toValue(*x) : Value();
    } else if constexpr (detail::IsVector<T>::value) {
        Value::Array a;
        a.reserve(x.size());
        for (const auto& item : x) a.push_back(toValue(item));
        return Value(std::move(a));
    } else if constexpr (detail::IsMap<T>::value) {
        Value::Object o;
        for (const auto& [k, item] : x) o.emplace(k, toValue(item));
        return Value(std::move(o));
    } else if constexpr (Reflected<T>) {
        Value::Record r;
        std::apply([&](auto... m) { (r.members.emplace_back(m.name, toValue(x.*(m.ptr))), ...); },
                   T::members());
        return Value(std::move(r));
    } else if constexpr (std::is_same_v<T, Time>) {
        return Value(formatRfc3339(x));
    } else {
        return Value(x);
    }
}

/// Encodes a record (or any supported type) as compact JSON.
template <class T>
Result<std::string> encodeJson(const T& x) {
    return json::encode(toValue(x));
}

}  // namespace sdk
