// sdk::json: parse, parseFirst, encode and appendString. Whatever parses must encode, the
// encoding must parse back to the same value and encode to the same text again; any text must
// encode as a string literal that parses back to it (invalid UTF-8 as U+FFFD).
#include "sdk/base/json.hpp"

#include <cstdint>
#include <string>

#include "support.hpp"

namespace {

// The UTF-8 the encoder keeps as it is (no overlong forms, no surrogates, at most U+10FFFF).
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            cp = b & 0x07;
        } else
            return false;
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using gbfuzz::require;
    namespace json = sdk::json;
    const std::string_view in = gbfuzz::text(data, size);

    auto whole = json::parse(in);
    auto first = json::parseFirst(in);
    if (whole) {
        require(first.has_value() && *first == *whole, "parseFirst agrees with parse");
        auto text = json::encode(*whole);
        require(text.has_value(), "a parsed value encodes");
        auto back = json::parse(*text);
        require(back.has_value() && *back == *whole, "the encoding parses back to the value");
        auto text2 = json::encode(*back);
        require(text2.has_value() && *text2 == *text, "encoding is a fixed point");

        // The driver-built number kinds encode too, and their text is JSON.
        sdk::Value typed = *whole;
        std::uint64_t sel = gbfuzz::selectorOf(in);
        gbfuzz::retype(typed, sel);
        auto typedText = json::encode(typed);
        require(typedText.has_value(), "retyped numbers encode");
        require(json::parse(*typedText).has_value(), "retyped encoding parses");
    }
    if (first) (void)json::encode(*first);

    std::string literal;
    json::appendString(literal, in);
    auto str = json::parse(literal);
    require(str.has_value() && str->isString(), "a string literal parses as a string");
    if (validUtf8(in)) require(str->asString() == in, "valid UTF-8 survives the string literal");
    return 0;
}
