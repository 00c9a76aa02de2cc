/*
 * Byte-level text helpers: decoding and checking UTF-8, quoting in Go's style, shortening,
 * trimming, lower-casing, and hex and base64 encoding. decodeUtf8 is the common base: validation,
 * quoting and Unicode trimming step through a text by the length it returns, where 0 means
 * malformed. The trimming functions return views into their argument, so the caller must keep that
 * text alive.
 */
#include "sdk/base/text.hpp"

namespace sdk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points outside ASCII that Go's strconv.IsPrint rejects: controls, format characters,
// separators other than the ASCII space, private use and noncharacters. (Unassigned code points
// are kept as they are.)
bool printable(char32_t r) {
    struct Range {
        char32_t lo, hi;
    };
    // Both ends of a range are included.
    static constexpr Range nonPrint[] = {
        {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
        {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},
        {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},
        {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
    };
    // Catches the last two code points of every plane, such as U+FFFE and U+1FFFF, which the table
    // need not list one by one.
    if ((r & 0xFFFE) == 0xFFFE) return false;
    for (const auto& range : nonPrint)
        if (r >= range.lo && r <= range.hi) return false;
    return true;
}

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isUnicodeSpace(char32_t c) {
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character starting at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
    if (isAsciiSpace(static_cast<unsigned char>(s[i]))) return 1;
    char32_t c = 0;
    std::size_t n = decodeUtf8(s, i, c);
    // A length of 1 is ASCII, already tested above, and 0 is malformed; neither counts as white
    // space here.
    return n > 1 && isUnicodeSpace(c) ? n : 0;
}

// Length of the white-space character ending just before s[end], or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
    // The characters isUnicodeSpace accepts take at most three bytes in UTF-8, so three steps back
    // are enough. The length must equal the step, so that the character ends exactly at end.
    for (std::size_t n = 1; n <= 3 && n <= end; ++n)
        if (spaceAt(s, end - n) == n) return n;
    return 0;
}

void appendByteEscape(std::string& out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

}  // namespace

// Returns the sequence's length in bytes, or 0 if it is malformed; cp is then not to be used, as
// it may be partly filled. The index i must lie inside s. The bytes E2 82 AC give 0x02, then 0x82,
// then 0x20AC, and a length of 3.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    // The second byte's range rules out overlong forms (E0, F0), surrogates (ED) and code
    // points past U+10FFFF (F4); C0, C1 and F5..FF never start a sequence.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a truncated sequence.
    if (n > s.size() - i) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char cc = b(k);
        // Only the second byte has the narrowed range; later ones take the full 80..BF.
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    return n;
}

bool isValidUtf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = decodeUtf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Builds a double-quoted literal: printable characters stay as they are, the rest become escapes.
// Malformed bytes are kept visible as \x escapes instead of being replaced.
std::string goQuote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    // The remaining control characters and DEL have no short escape: 0x01 becomes
                    // \x01.
                    if (c < 0x20 || c == 0x7f)
                        appendByteEscape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            continue;
        }
        char32_t r = 0;
        std::size_t n = decodeUtf8(s, i, r);
        if (n == 0) {  // a stray byte
            // Only this one byte is consumed, so decoding starts afresh at the next.
            appendByteEscape(out, c);
            continue;
        }
        if (printable(r)) {
            out.append(s.substr(i, n));
        } else {
            out += r < 0x10000 ? "\\u" : "\\U";
            for (int shift = r < 0x10000 ? 12 : 28; shift >= 0; shift -= 4)
                out += kHex[(r >> shift) & 0xF];
        }
        // The loop's own ++i adds the last byte of the character.
        i += n - 1;
    }
    out += '"';
    return out;
}

// The limit is in bytes and covers the kept text only; the note about the cut comes on top. With
// limit 2, the three bytes of "aé" are cut inside the second character, so end drops to 1 and "a"
// is kept.
std::string cutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // Back to the start of the UTF-8 character the cut falls in (continuation bytes: 10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + " ...[cut, " + std::to_string(text.size()) +
           " bytes in all]";
}

std::string_view trimAsciiSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    // The last search cannot fail, because b has already found a character to keep.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string_view trimUnicodeSpace(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        auto n = spaceAt(s, b);
        if (n == 0) break;
        b += n;
    }
    // Stops at b, so a text of white space alone gives an empty view.
    while (e > b) {
        auto n = spaceBefore(s, e);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

// Unlike trimAsciiSpace, this leaves vertical tabs and form feeds in place.
std::string_view trimBlanksAndLineEnds(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    // The inner call picks the overload for a single char, so this is no recursion.
    for (auto& c : out) c = lowerAscii(c);
    return out;
}

std::string hexLower(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that bytes from 0x80 up do not give a negative index. The bytes 0A FF become
    // "0aff".
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

std::string base64(std::string_view in) {
    static constexpr char tbl[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each three bytes form a 24-bit number, read off as four 6-bit table indices: "Man" gives
    // "TWFu". Writing the test as i + 2 avoids the underflow that size() - 2 would have on short
    // input.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
    }
    // One or two bytes may be left over. They fill the high bits, and '=' pads the group to four
    // characters: "M" gives "TQ==", "Ma" gives "TWE=".
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace sdk
