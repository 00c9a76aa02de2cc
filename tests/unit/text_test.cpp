// The one UTF-8 decoder and the one Go-style quoting, and the callers' output for the same
// bytes: log values, fmt's %q and JSON strings.
#include "sdk/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/format.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/value.hpp"
#include "sdk/logger/logger.hpp"

namespace {

std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (int x : bytes) s.push_back(static_cast<char>(x));
    return s;
}

// Each input as decodeUtf8 sees it at offset 0, what Go's %q writes for it, and what the JSON
// writer writes (invalid bytes as \ufffd, one per byte, as Go's encoder does).
TEST(Text, DecodeQuoteAndJson) {
    struct Case {
        const char* name;
        std::string in;
        std::size_t len;  // decodeUtf8 at 0; 0 = invalid
        char32_t cp;      // when len > 0
        std::string quoted, json;
    };
    const std::vector<Case> cases = {
        // Valid.
        {"ascii", "a b", 1, 'a', R"("a b")", R"("a b")"},
        {"two bytes", "é", 2, 0xE9, "\"é\"", "\"é\""},
        {"three bytes", "中", 3, 0x4E2D, "\"中\"", "\"中\""},
        {"four bytes", "\xf0\x9f\x98\x80", 4, 0x1F600, "\"\xf0\x9f\x98\x80\"",
         "\"\xf0\x9f\x98\x80\""},
        {"lowest of each length", b({0xc2, 0x80, 0xe0, 0xa0, 0x80, 0xf0, 0x90, 0x80, 0x80}), 2,
         0x80,
         b({'"', '\\', 'u', '0', '0', '8', '0', 0xe0, 0xa0, 0x80, 0xf0, 0x90, 0x80, 0x80, '"'}),
         b({'"', 0xc2, 0x80, 0xe0, 0xa0, 0x80, 0xf0, 0x90, 0x80, 0x80, '"'})},
        {"highest", b({0xf4, 0x8f, 0xbf, 0xbf}), 4, 0x10FFFF, R"("\U0010ffff")",
         b({'"', 0xf4, 0x8f, 0xbf, 0xbf, '"'})},
        {"last before surrogates", b({0xed, 0x9f, 0xbb}), 3, 0xD7FB, "\"\xed\x9f\xbb\"",
         "\"\xed\x9f\xbb\""},
        // Unprintable but valid: Go's %q escapes them, JSON keeps them (but U+2028/2029).
        {"no-break space", "\xc2\xa0", 2, 0xA0, R"("\u00a0")", "\"\xc2\xa0\""},
        {"ideographic space", "\xe3\x80\x80", 3, 0x3000, R"("\u3000")", "\"\xe3\x80\x80\""},
        {"byte order mark", "\xef\xbb\xbf", 3, 0xFEFF, R"("\ufeff")", "\"\xef\xbb\xbf\""},
        {"line separator", "\xe2\x80\xa8", 3, 0x2028, R"("\u2028")", R"("\u2028")"},
        {"private use, plane 15", "\xf3\xb0\x80\x80", 4, 0xF0000, R"("\U000f0000")",
         "\"\xf3\xb0\x80\x80\""},
        // Invalid: stray and impossible bytes.
        {"lone continuation", b({0x80}), 0, 0, R"("\x80")", R"("\ufffd")"},
        {"ff", b({0xff}), 0, 0, R"("\xff")", R"("\ufffd")"},
        {"f5 lead", b({0xf5, 0x80, 0x80, 0x80}), 0, 0, R"("\xf5\x80\x80\x80")",
         R"("\ufffd\ufffd\ufffd\ufffd")"},
        // Truncated.
        {"cut two", b({0xc3}), 0, 0, R"("\xc3")", R"("\ufffd")"},
        {"cut three", b({0xe4, 0xb8}), 0, 0, R"("\xe4\xb8")", R"("\ufffd\ufffd")"},
        {"cut four", b({0xf0, 0x9f, 0x98}), 0, 0, R"("\xf0\x9f\x98")", R"("\ufffd\ufffd\ufffd")"},
        {"lead then ascii", b({0xe4, 'a'}), 0, 0, R"("\xe4a")", R"("\ufffda")"},
        // Overlong.
        {"overlong slash", b({0xc0, 0xaf}), 0, 0, R"("\xc0\xaf")", R"("\ufffd\ufffd")"},
        {"overlong c1", b({0xc1, 0xbf}), 0, 0, R"("\xc1\xbf")", R"("\ufffd\ufffd")"},
        {"overlong three", b({0xe0, 0x80, 0xaf}), 0, 0, R"("\xe0\x80\xaf")",
         R"("\ufffd\ufffd\ufffd")"},
        {"overlong four", b({0xf0, 0x8f, 0xbf, 0xbf}), 0, 0, R"("\xf0\x8f\xbf\xbf")",
         R"("\ufffd\ufffd\ufffd\ufffd")"},
        // Surrogates and beyond U+10FFFF.
        {"high surrogate", b({0xed, 0xa0, 0x80}), 0, 0, R"("\xed\xa0\x80")",
         R"("\ufffd\ufffd\ufffd")"},
        {"low surrogate", b({0xed, 0xbf, 0xbf}), 0, 0, R"("\xed\xbf\xbf")",
         R"("\ufffd\ufffd\ufffd")"},
        {"past 10ffff", b({0xf4, 0x90, 0x80, 0x80}), 0, 0, R"("\xf4\x90\x80\x80")",
         R"("\ufffd\ufffd\ufffd\ufffd")"},
        // Control characters.
        {"nul", std::string(1, '\0'), 1, 0, R"("\x00")", R"("\u0000")"},
        {"escapes", "\a\b\f\n\r\t\v\"\\", 1, '\a', R"("\a\b\f\n\r\t\v\"\\")",
         R"("\u0007\u0008\u000c\n\r\t\u000b\"\\")"},
        {"esc and del", "\x1b\x7f", 1, 0x1b, R"("\x1b\x7f")", "\"\\u001b\x7f\""},
        {"c1 control", "\xc2\x85", 2, 0x85, R"("\u0085")", "\"\xc2\x85\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char32_t cp = 0xFFFFFFFF;
        std::size_t n = sdk::decodeUtf8(c.in, 0, cp);
        EXPECT_EQ(n, c.len);
        if (n != 0) {
            EXPECT_EQ(cp, c.cp);
        }
        EXPECT_EQ(sdk::isValidUtf8(c.in), c.len > 0);  // no case is valid at 0 but not later
        EXPECT_EQ(sdk::goQuote(c.in), c.quoted);
        EXPECT_EQ(sdk::fmt("%q", c.in), c.quoted);
        EXPECT_EQ(sdk::quoteValue(c.in), c.quoted);  // none of the inputs may stay bare
        auto json = sdk::json::encode(sdk::Value(c.in));
        ASSERT_TRUE(json) << json.error().text;
        EXPECT_EQ(*json, c.json);
    }
}

// Decoding in the middle of a text, and a sequence that the end of the text cuts.
TEST(Text, DecodeAtAnOffset) {
    const std::string s = "a中\xe4\xb8";
    char32_t cp = 0;
    EXPECT_EQ(sdk::decodeUtf8(s, 1, cp), 3u);
    EXPECT_EQ(cp, 0x4E2Du);
    EXPECT_EQ(sdk::decodeUtf8(s, 4, cp), 0u);
    EXPECT_EQ(sdk::decodeUtf8(s, 5, cp), 0u);
    EXPECT_EQ(sdk::decodeUtf8(std::string_view(s).substr(0, 3), 1, cp), 0u);
    EXPECT_TRUE(sdk::isValidUtf8(""));
    EXPECT_TRUE(sdk::isValidUtf8("a中"));
    EXPECT_FALSE(sdk::isValidUtf8(s));
}

}  // namespace

// RFC 4648's test vectors: each length of the last group, padding included.
TEST(Base64, RfcVectors) {
    const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {std::string("\xff\x00\x80", 3), "/wCA"}};
    for (const auto& [in, want] : cases) EXPECT_EQ(sdk::base64(in), want) << in;
}

// ASCII capitals only: UTF-8's bytes (and the Latin-1 capitals a locale's tolower might map)
// stay as they are.
TEST(LowerAscii, OnlyAsciiCapitals) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"HTTPS", "https"},
        {"Authorization", "authorization"},
        {"@AZ[`az{", "@az[`az{"},  // the bytes around A-Z and a-z
        {"WARN-Level_9", "warn-level_9"},
        {"ÄÖÜ É", "ÄÖÜ É"},
        {std::string("\xC0\xDE\x00Q", 4), std::string("\xC0\xDE\x00q", 4)},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(sdk::lowerAscii(in), want) << in;
        std::string each(in);
        for (auto& c : each) c = sdk::lowerAscii(c);
        EXPECT_EQ(each, want) << in;
    }
}

// Two lower-case digits a byte, high nibble first; the same for bytes given as text or as a span.
TEST(HexLower, TwoDigitsPerByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {std::string("\x00\x01\x0f\x10", 4), "00010f10"},
        {"\x7f\x80\xfe\xff", "7f80feff"},
        {"\xa5\x0f\x01\x40", "a50f0140"},
        {R"({"a":1})", "7b2261223a317d"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(sdk::hexLower(in), want);
        std::vector<std::uint8_t> bytes(in.begin(), in.end());
        EXPECT_EQ(sdk::hexLower(bytes), want);
    }
}

// The three trims side by side: where their sets differ (\v and \f, Unicode's spaces), and what
// none of them trims (inner spaces, CJK text, a stray byte, a space cut short).
TEST(Trim, EachTrimsItsOwnSet) {
    struct Case {
        const char* name;
        std::string in, ascii, unicode, blanks;
    };
    const std::vector<Case> cases = {
        {"empty", "", "", "", ""},
        {"blanks and line ends", "  device offline \r\n", "device offline", "device offline",
         "device offline"},
        {"only blanks", " \t\r\n", "", "", ""},
        {"vertical tab and form feed", "\v\fx\f\v", "x", "x", "\v\fx\f\v"},
        {"only \\t\\v\\f", "\t\v\f", "", "", "\v\f"},
        {"inner spaces kept", " a \t b ", "a \t b", "a \t b", "a \t b"},
        {"no-break and ideographic space", "\xC2\xA0x y\xE3\x80\x80", "\xC2\xA0x y\xE3\x80\x80",
         "x y", "\xC2\xA0x y\xE3\x80\x80"},
        {"next line, en quad, line separator, mixed with ascii",
         " \xC2\x85\xE2\x80\x80z\xE2\x80\xA8\t", "\xC2\x85\xE2\x80\x80z\xE2\x80\xA8", "z",
         "\xC2\x85\xE2\x80\x80z\xE2\x80\xA8"},
        {"cjk is no space", "设备离线", "设备离线", "设备离线", "设备离线"},
        {"zero width space is no space", "\xE2\x80\x8Bq", "\xE2\x80\x8Bq", "\xE2\x80\x8Bq",
         "\xE2\x80\x8Bq"},
        {"a stray byte is no space", " \xA0q\xA0 ", "\xA0q\xA0", "\xA0q\xA0", "\xA0q\xA0"},
        {"an ideographic space cut short", "q\xE3\x80", "q\xE3\x80", "q\xE3\x80", "q\xE3\x80"},
        {"nul is no space", std::string("\0q\0", 3), std::string("\0q\0", 3),
         std::string("\0q\0", 3), std::string("\0q\0", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sdk::trimAsciiSpace(c.in), c.ascii);
        EXPECT_EQ(sdk::trimUnicodeSpace(c.in), c.unicode);
        EXPECT_EQ(sdk::trimBlanksAndLineEnds(c.in), c.blanks);
    }
}
