/*
 * Helpers for decoding JSON values into typed fields: comparing names without regard to ASCII
 * case, turning exact integers into doubles, and wording type errors in the style of Go's
 * encoding/json. Nothing is kept between calls.
 */
#include "sdk/base/record.hpp"

namespace sdk::detail {

// Bytes outside A-Z, including those of UTF-8 sequences, must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Works in place through nested containers. Integers beyond 2^53 may be rounded: 9007199254740993
// becomes 9007199254740992.
void integersToDoubles(Value& v) {
    switch (v.kind()) {
        case Value::Kind::Int:
            v = Value(static_cast<double>(v.asInt()));
            break;
        case Value::Kind::Uint:
            v = Value(static_cast<double>(v.asUint()));
            break;
        case Value::Kind::Array:
            for (auto& item : v.asArray()) integersToDoubles(item);
            break;
        case Value::Kind::Object:
            for (auto& [k, item] : v.asObject()) integersToDoubles(item);
            break;
        case Value::Kind::Record:
            for (auto& [k, item] : v.asRecord().members) integersToDoubles(item);
            break;
        default:
            break;
    }
}

// Records count as objects, and integers and doubles alike fall to the default, "number".
std::string kindName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::String:
            return "string";
        case Value::Kind::Array:
            return "array";
        case Value::Kind::Object:
        case Value::Kind::Record:
            return "object";
        default:
            return "number";
    }
}

std::string joinPath(std::string_view path, std::string_view key) {
    // A top-level key gets no leading dot; below it, "a" and "b" give "a.b".
    if (path.empty()) return std::string(key);
    std::string p(path);
    p.push_back('.');
    p.append(key);
    return p;
}

// A string at path a.b read as int gives "json: cannot unmarshal string into field a.b of type
// int".
Error typeError(const Value& v, std::string_view path, std::string_view type) {
    // A path holds the input's keys (those of a map have no bound).
    std::string where =
        path.empty() ? std::string("value") : "field " + cutText(path, kQuotedInputLimit);
    return Error{"json: cannot unmarshal " + kindName(v) + " into " + where + " of type " +
                 std::string(type)};
}

}  // namespace sdk::detail
