#pragma once
// A time stamp as it travels in JSON: RFC 3339 text with a zone offset.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/base/error.hpp"

namespace sdk {

struct Time {
    // Whole seconds and the fraction apart: nanoseconds since 1970 in 64 bits reach only the
    // years 1678 to 2262, and peers do send "0001-01-01T00:00:00Z" for an unset time.
    std::chrono::sys_seconds utc{};  // the instant, whole seconds
    std::int32_t nanos = 0;          // and its fraction, 0 to 999999999
    int offsetSeconds = 0;           // the zone offset it was written with
    bool operator==(const Time&) const = default;
    bool isZero() const {
        return utc.time_since_epoch().count() == 0 && nanos == 0 && offsetSeconds == 0;
    }
};

/// Parses RFC 3339: date, 'T', time with optional fraction, then 'Z' or ±hh:mm.
Result<Time> parseRfc3339(std::string_view text);

/// Writes RFC 3339 with the fraction only as long as needed (Go's RFC3339Nano).
std::string formatRfc3339(const Time& t);

/// Current local time as RFC 3339 with whole seconds and numeric offset (Z for UTC).
std::string nowRfc3339Local();

/// Current local time in a strftime format (at most 63 bytes of text), e.g. "%Y-%m-%d %H:%M:%S".
std::string nowLocal(const char* strftimeFormat);

}  // namespace sdk
