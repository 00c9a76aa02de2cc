#pragma once
// Data points and their definitions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sdk/base/record.hpp"
#include "sdk/base/value.hpp"

namespace sdk {

/// One raw reading and the definition of its tag (any value whose JSON image reads as a Tag).
struct Field {
    sdk::Value Tag;
    sdk::Value Value;

    static constexpr auto members() {
        return std::tuple{sdk::member("tag", &Field::Tag), sdk::member("value", &Field::Value)};
    }
};

/// The values of one node at one moment.
struct Point {
    std::string ID;
    std::vector<Field> Fields;
    std::int64_t UnixTime = 0;  // milliseconds; 0 stands for the time of the call
    std::optional<std::map<std::string, std::string>> FieldTypes;

    static constexpr auto members() {
        return std::tuple{sdk::member("id", &Point::ID), sdk::member("fields", &Point::Fields),
                          sdk::member("time", &Point::UnixTime),
                          sdk::member("fieldTypes", &Point::FieldTypes)};
    }
};

/// Raw and engineering ranges for linear scaling.
struct TagValue {
    std::optional<double> MinValue, MaxValue, MinRaw, MaxRaw;

    static constexpr auto members() {
        return std::tuple{sdk::member("minValue", &TagValue::MinValue),
                          sdk::member("maxValue", &TagValue::MaxValue),
                          sdk::member("minRaw", &TagValue::MinRaw),
                          sdk::member("maxRaw", &TagValue::MaxRaw)};
    }
};

/// The valid-range rule.
struct Range {
    std::optional<double> MinValue, MaxValue;
    std::optional<std::string> Active;  // "fixed", "boundary" or "discard"
    std::optional<double> FixedValue;

    static constexpr auto members() {
        return std::tuple{
            sdk::member("minValue", &Range::MinValue), sdk::member("maxValue", &Range::MaxValue),
            sdk::member("active", &Range::Active), sdk::member("fixedValue", &Range::FixedValue)};
    }
};

/// The definition of a data point.
struct Tag {
    std::string ID;
    std::string Name;
    std::optional<sdk::TagValue> TagValue;
    std::optional<std::int32_t> Fixed;
    std::optional<double> Mod;
    std::optional<sdk::Range> Range;

    static constexpr auto members() {
        return std::tuple{sdk::member("id", &Tag::ID),
                          sdk::member("name", &Tag::Name),
                          sdk::member("tagValue", &Tag::TagValue),
                          sdk::member("fixed", &Tag::Fixed),
                          sdk::member("mod", &Tag::Mod),
                          sdk::member("range", &Tag::Range)};
    }
};

}  // namespace sdk
