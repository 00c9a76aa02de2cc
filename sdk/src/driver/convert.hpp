#pragma once
// Conversion of one raw reading by its tag's definition: linear scaling, rounding, multiplier
// (convertValue), then the valid-range rule (convertRange). All arithmetic is exact decimal
// arithmetic; only the final value becomes a double. Pure functions, safe on any thread.

#include <expected>
#include <optional>
#include <string>

#include "driver/decimal.hpp"
#include "sdk/base/value.hpp"
#include "sdk/driver/tag.hpp"

namespace sdk {

/// Why a tag could not be read: its value has no JSON form (encoding), or its JSON does not
/// read as a Tag.
struct TagError {
    bool encoding = false;
    std::string text;
};

/// Reads a Tag from the JSON image of v, whatever form the driver gave it in (a Tag's own
/// value, a map, a driver's record). Gives exactly what writing v as JSON and decoding that text
/// gives, errors included; the text round trip is skipped when it cannot change anything.
std::expected<Tag, TagError> readTag(const Value& v);

/// Why a reading has no decimal form.
enum class ReadingKind {
    Number,     // converted
    Other,      // not a number: stored unchanged
    NotFinite,  // NaN or an infinity
};

/// The decimal of a numeric reading: integers of every width exactly (uint64 beyond 2^63
/// included), 32-bit floats by their own shortest form, doubles by theirs.
ReadingKind readingDecimal(const Value& v, Decimal& out) noexcept;

/// Scaling, rounding and multiplier steps. A non-finite member of the tag counts as absent
/// (tags decoded from JSON never hold one).
Decimal convertValue(const Tag& tag, const Decimal& raw);

/// The valid-range rule; nothing means that the value is dropped.
std::optional<double> convertRange(const std::optional<Range>& range, const Decimal& value);

}  // namespace sdk
