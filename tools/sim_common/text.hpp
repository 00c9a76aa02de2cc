// Small text helpers shared by the simulators: query strings, the clock, JSON writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simtext {

inline std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Percent-decoding: %XX is a byte; with plusIsSpace (form encoding) "+" is a space. A "%" not
/// followed by two hex digits stays as it is.
inline std::string unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += char(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

/// The name=value pairs of a query string (the part after "?"), in order, names and values
/// form-decoded ("+" is a space). Empty parts are skipped; a part without "=" has an empty value.
using Query = std::vector<std::pair<std::string, std::string>>;

inline Query parseQuery(std::string_view query) {
    Query out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        out.emplace_back(unescape(part.substr(0, eq), true),
                         eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1), true));
    }
    return out;
}

/// The value of the first parameter called `name` (decoded), or "" when there is none.
inline std::string queryValue(std::string_view query, std::string_view name) {
    for (auto& [k, v] : parseQuery(query))
        if (k == name) return std::move(v);
    return {};
}

/// Compact JSON text that never throws: invalid UTF-8 in strings becomes U+FFFD.
template <class Json>
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace simtext
