/*
 * Turns JSON text into Value trees and Value trees back into JSON text. The parse functions differ
 * only in the flags they give run, which feeds the event reader's output into a ValueBuilder. In
 * the other direction encodeTo recurses through the tree and appends to one shared string, sending
 * strings through appendString and floating-point values through appendFloating. The one failure
 * raised here is a number that is not finite; it stops the recursion and travels up as the Result.
 */
#include "sdk/base/json.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "sdk/base/json_events.hpp"
#include "sdk/base/text.hpp"

namespace sdk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes shortest round-trip digits in the platform's number form. `sci` is the output of
// std::to_chars in scientific form (shortest digits), e.g. "-1.2345e+20".
void appendNumber(std::string& out, std::string_view sci, bool expForm) {
    bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.remove_prefix(1);
    auto e = sci.find('e');
    std::string digits;
    // Without the point, the digits and the exponent describe the number fully: "1.2345e+20"
    // becomes "12345" with exponent 20.
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    // from_chars rejects a leading plus, hence the extra step past it.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    if (neg) out.push_back('-');
    // Zero is settled before either layout is chosen. The sign is already out, so negative zero is
    // written "-0".
    if (digits == "0") {
        out.push_back('0');
        return;
    }
    // "12345" with exponent 21 gives "1.2345e+21"; a single digit gets no point, as in "1e-7".
    if (expForm) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        int a = exp < 0 ? -exp : exp;
        // Two exponent digits at least, except that "e-07" is written "e-7".
        if (a < 10 && exp >= 0) out.push_back('0');
        out.append(std::to_string(a));
        return;
    }
    // Three layouts follow, shown with the digits "12345". Exponent -3 gives point -2, so two
    // zeros go after "0." for 0.0012345. Exponent 6 gives point 7, past the five digits, so two
    // zeros are added for 1234500. Exponent 2 gives point 3, inside the digits, for 123.45.
    int point = exp + 1;  // digits before the decimal point
    int n = static_cast<int>(digits.size());
    if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else if (point >= n) {
        out.append(digits);
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
}

// The builder's value is taken only after read succeeds, so a half-built tree never reaches the
// caller.
Result<Value> run(std::string_view text, bool strict, bool exactIntegers = false) {
    ValueBuilder b(exactIntegers);
    if (auto r = read(text, b, strict); !r) return std::unexpected(r.error());
    return b.take();
}

}  // namespace

// Strict reading requires the text to end after the value; trailing content other than whitespace
// is an error.
Result<Value> parse(std::string_view text) { return run(text, true); }

Result<Value> parseExact(std::string_view text) { return run(text, true, true); }

// Reading stops after the first complete value, so whatever follows it is not examined.
Result<Value> parseFirst(std::string_view text) { return run(text, false); }

// Appends s as a quoted JSON string. ASCII is handled byte by byte and the rest one UTF-8 sequence
// at a time, so the output is valid UTF-8 even when s is not.
void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out.append("\\u00");
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t n = decodeUtf8(s, i, cp);
        // A length of 0 marks a malformed sequence. Moving on by a single byte lets decoding
        // resume at the next valid character instead of swallowing it.
        if (n == 0) {
            out.append("\\ufffd");
            // U+2028 and U+2029 are valid in JSON strings, but older JavaScript treats them as
            // line ends inside a literal.
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
            i += n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out.push_back('"');
}

// Shortest text that reads back as the same double or float; exponent form outside
// [1e-6, 1e21).
template <class F>
Result<void> appendFloating(std::string& out, F v) {
    // JSON has no spelling for NaN or the infinities. The check comes before the first write, so
    // out is unchanged by this failure.
    if (!std::isfinite(v))
        return fail("json: unsupported value: " + std::string(std::isnan(v) ? "NaN"
                                                              : v > 0       ? "+Inf"
                                                                            : "-Inf"));
    char buf[64];
    // Converting v in its own type matters: the float 0.1f gives "1e-01", whereas widened to
    // double it would need many more digits to read back exactly.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    F a = std::fabs(v);
    // The limits are rounded to F as well, so a float holding the value nearest 1e-6 counts as on
    // the limit and keeps the plain form.
    appendNumber(out, std::string_view(buf, r.ptr), a != 0 && (a < F(1e-6) || a >= F(1e21)));
    return ok();
}

Result<void> appendDouble(std::string& out, double v) { return appendFloating(out, v); }

Result<void> appendFloat32(std::string& out, float v) { return appendFloating(out, v); }

// Appends to whatever out already holds. When a nested value fails, the text written up to that
// point stays in out, so a caller must not use it after an error.
Result<void> encodeTo(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            out.append("null");
            return ok();
        case Value::Kind::Bool:
            out.append(v.asBool() ? "true" : "false");
            return ok();
        case Value::Kind::Int:
            out.append(std::to_string(v.asInt()));
            return ok();
        case Value::Kind::Uint:
            out.append(std::to_string(v.asUint()));
            return ok();
        case Value::Kind::Float32:
            return appendFloat32(out, v.asFloat32());
        case Value::Kind::Double:
            return appendDouble(out, v.asDouble());
        case Value::Kind::String:
            appendString(out, v.asString());
            return ok();
        case Value::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.asArray()) {
                if (!first) out.push_back(',');
                first = false;
                if (auto r = encodeTo(out, item); !r) return r;
            }
            out.push_back(']');
            return ok();
        }
        case Value::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, item] : v.asObject()) {
                if (!first) out.push_back(',');
                first = false;
                appendString(out, k);
                out.push_back(':');
                if (auto r = encodeTo(out, item); !r) return r;
            }
            out.push_back('}');
            return ok();
        }
        // A record is written just like an object, with its pairs taken from members in their
        // stored order.
        case Value::Kind::Record: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, item] : v.asRecord().members) {
                if (!first) out.push_back(',');
                first = false;
                appendString(out, k);
                out.push_back(':');
                if (auto r = encodeTo(out, item); !r) return r;
            }
            out.push_back('}');
            return ok();
        }
    }
    return ok();
}

// Encodes into a local string, so the partial text of a failed encodeTo is dropped along with it.
Result<std::string> encode(const Value& v) {
    std::string out;
    if (auto r = encodeTo(out, v); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace sdk::json
