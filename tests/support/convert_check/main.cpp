// convert-check: runs the point conversion on cases read from standard input, one per line, so
// that an independent reference (reference.py, Python's decimal module) can check it.
//
// Input line:  <tag JSON> TAB <kind> TAB <reading>
//   kind: i (int64), u (uint64), f (32-bit float; the reading is its exact value as a double),
//         d (double)
// Output line: "tagerr" when the tag does not decode, else
//              <convertValue result as coefficient[e exponent]> TAB <convertRange result: the
//              shortest double text, or "drop">
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "driver/convert.hpp"
#include "sdk/base/record.hpp"

namespace {

template <class T>
bool number(std::string_view s, T& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string shortest(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    int lineNo = 0;
    while (std::getline(std::cin, line)) {
        ++lineNo;
        auto t1 = line.find('\t');
        auto t2 = line.find('\t', t1 == std::string::npos ? t1 : t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos) {
            std::cerr << "line " << lineNo << ": expected three columns\n";
            return 2;
        }
        std::string_view tagText(line.data(), t1);
        std::string_view kind(line.data() + t1 + 1, t2 - t1 - 1);
        std::string_view reading(line.data() + t2 + 1, line.size() - t2 - 1);

        sdk::Tag tag;
        if (!sdk::decodeJson(tagText, tag)) {
            std::cout << "tagerr\n";
            continue;
        }
        sdk::Value v;
        bool okay = false;
        if (kind == "i") {
            std::int64_t x = 0;
            okay = number(reading, x);
            v = sdk::Value(static_cast<long long>(x));
        } else if (kind == "u") {
            std::uint64_t x = 0;
            okay = number(reading, x);
            v = sdk::Value(static_cast<unsigned long long>(x));
        } else if (kind == "f" || kind == "d") {
            double x = 0;
            okay = number(reading, x);
            v = kind == "f" ? sdk::Value(static_cast<float>(x)) : sdk::Value(x);
        }
        sdk::Decimal raw;
        if (!okay || sdk::readingDecimal(v, raw) != sdk::ReadingKind::Number) {
            std::cerr << "line " << lineNo << ": bad reading " << kind << ' ' << reading << '\n';
            return 2;
        }
        sdk::Decimal value = sdk::convertValue(tag, raw);
        auto f = sdk::convertRange(tag.Range, value);
        std::cout << value.toString() << '\t' << (f ? shortest(*f) : "drop") << '\n';
    }
    return 0;
}
