#pragma once
// UTF-8 decoding and Go-style quoting, shared by the logger, the JSON writer, fmt's %q, point
// conversion and the media-server client; and the small text rules that would otherwise be
// written in each caller (ASCII lower case, hexadecimal, trimming). Pure functions, thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sdk {

/// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()) strictly: no overlong forms,
/// no surrogates (U+D800..U+DFFF), nothing past U+10FFFF, no sequence cut short by the end of
/// `s`. Returns its length in bytes (1 for ASCII) and sets `cp`, or returns 0, leaving `cp`
/// unspecified, when the byte at s[i] does not start a valid sequence; the caller then treats
/// that one byte as invalid and goes on with the next.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

/// Whether all of `s` is valid UTF-8 by decodeUtf8's rules.
bool isValidUtf8(std::string_view s);

/// Go's strconv.Quote (and %q): double quotes; \a \b \f \n \r \t \v \\ \" for those bytes,
/// \xNN for other ASCII controls, DEL and every byte that is not part of valid UTF-8; code
/// points that Go deems unprintable (controls, format characters, separators other than the
/// ASCII space, private use, noncharacters) as \uNNNN or \UNNNNNNNN; every other character,
/// non-ASCII included, as it is.
std::string goQuote(std::string_view s);

/// `c` lower-cased if it is an ASCII capital (A-Z); every other byte, UTF-8's included, as it is.
/// The same in every locale (std::tolower is not; the driver never sets one, so they agree).
constexpr char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` with its ASCII capitals lower-cased (lowerAscii of each byte).
std::string lowerAscii(std::string_view s);

/// `s` without ASCII white space at either end: space, \t, \n, \v, \f and \r (isspace in the
/// "C" locale).
std::string_view trimAsciiSpace(std::string_view s);

/// `s` without white space at either end, Unicode's as well as ASCII's (Go's strings.TrimSpace):
/// the bytes trimAsciiSpace trims and the UTF-8 of U+0085, U+00A0, U+1680, U+2000..U+200A,
/// U+2028, U+2029, U+202F, U+205F and U+3000. A byte that is not valid UTF-8 is no space.
std::string_view trimUnicodeSpace(std::string_view s);

/// `s` without spaces, tabs, CRs and LFs at either end; \v and \f are kept (a setting or a list
/// entry as written, blanks and line ends around it removed).
std::string_view trimBlanksAndLineEnds(std::string_view s);

/// The bytes of `bytes` as lower-case hexadecimal, two digits a byte.
std::string hexLower(std::string_view bytes);
inline std::string hexLower(std::span<const std::uint8_t> bytes) {
    return hexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

/// Standard base64 (RFC 4648, with "=" padding) of the bytes of `in`.
std::string base64(std::string_view in);

/// An outside text (an id, a reply body, a document) as it may go into a log line or an error
/// text: up to `limit` bytes unchanged; a longer one is cut there, at a character boundary, and
/// ends with " ...[cut, N bytes in all]".
std::string cutText(std::string_view text, std::size_t limit);

/// The most of the input that an error of reading or decoding it quotes (a text that is not a
/// time, the token a JSON syntax error stopped at, a member's path).
inline constexpr std::size_t kQuotedInputLimit = 256;

/// The most of an id (20 characters when well formed) that goes into a log line or an error text.
inline constexpr std::size_t kIdTextLimit = 64;

/// The most of a command (a run's JSON) that goes into a log line.
inline constexpr std::size_t kCommandTextLimit = 4096;

/// The most of a whole document (the driver configuration, a device list) that goes into a
/// log line: a configuration of a few hundred cameras is whole, one of 100,000 is not a line of
/// a hundred megabytes.
inline constexpr std::size_t kDocumentTextLimit = std::size_t(64) << 10;

}  // namespace sdk
