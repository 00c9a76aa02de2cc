/*
 * Decides from the environment whether a connection uses a proxy. A URL is split into scheme, host
 * and port; the scheme selects the variable, and a loopback host or a matching no_proxy entry
 * turns the answer into an empty string, meaning direct. Addresses are compared as 16-byte values
 * and names as lower-case text, so both the target and the list entries are normalised before
 * matching.
 */
#include "base/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "sdk/base/text.hpp"

namespace sdk {
namespace {

// The first of the two variables that is set and not empty.
std::string getenvEither(const char* first, const char* second) {
    // The value is copied into a string at once, since a later change to the environment may
    // invalidate getenv's pointer.
    for (const char* name : {first, second})
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

// -1 for an empty or malformed port.
int parsePort(std::string_view s) {
    int port = -1;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    // from_chars stops at the first character that is no digit, so "80a" is caught by the end
    // check; it accepts a minus sign, hence the test for negatives.
    if (ec != std::errc{} || end != s.data() + s.size() || port < 0) return -1;
    return port;
}

// The views point into the text given to splitHostPort and are valid only as long as it is.
struct HostPort {
    std::string_view host;  // without brackets
    std::string_view port;  // empty when none was written
    bool ok = true;
};

// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address (two colons or more).
HostPort splitHostPort(std::string_view s) {
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return {{}, {}, false};
        auto rest = s.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {{}, {}, false};
        // For "[::1]:8080", close is 4: the host is "::1" and the port "8080".
        return {s.substr(1, close - 1), rest.empty() ? rest : rest.substr(1), true};
    }
    auto colon = s.find(':');
    if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
        return {s, {}, true};
    return {s.substr(0, colon), s.substr(colon + 1), true};
}

// An IP address as 16 bytes (IPv4 as IPv4-mapped IPv6), so that both spellings compare equal.
using Ip = std::array<unsigned char, 16>;

std::optional<Ip> parseIp(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise.
    std::string s(text);
    Ip ip{};
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
        ip[10] = ip[11] = 0xff;
        std::memcpy(ip.data() + 12, &a4, 4);
        return ip;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
        std::memcpy(ip.data(), &a6, 16);
        return ip;
    }
    return std::nullopt;
}

bool isV4(const Ip& ip) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(std::begin(prefix), std::end(prefix), ip.begin());
}

// The first `bits` bits of a and b agree.
bool samePrefix(const Ip& a, const Ip& b, int bits) {
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
        // With bits = 12 the first byte is compared whole and the second under mask 0xf0. Zero
        // bits match everything.
        unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

bool isLoopback(std::string_view host, const std::optional<Ip>& ip) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    if (!ip) return false;
    if (isV4(*ip)) return (*ip)[12] == 127;
    static constexpr Ip v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *ip == v6Loopback;
}

// "10.0.0.0/8", "fd00::/8": a block of the target's family that holds it.
bool cidrContains(std::string_view entry, const Ip& ip) {
    auto slash = entry.find('/');
    auto net = parseIp(entry.substr(0, slash));
    int bits = parsePort(entry.substr(slash + 1));  // a plain non-negative number, as a port
    // Without the family test, "::/0" would also hold IPv4 targets, which are stored as mapped
    // IPv6.
    if (!net || bits < 0 || isV4(*net) != isV4(ip)) return false;
    if (isV4(*net)) {
        // Tested before the addition, which could overflow for a huge number. An IPv4 /8 becomes
        // 104: the 96 mapped prefix bits plus 8.
        if (bits > 32) return false;
        bits += 96;
    }
    return bits <= 128 && samePrefix(*net, ip, bits);
}

bool noProxyMatches(const UrlTarget& t, const std::optional<Ip>& ip, std::string_view list) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = lowerAscii(trimBlanksAndLineEnds(list.substr(0, comma)));
        // The list moves on before any continue below, so a skipped entry cannot stall the loop.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            if (ip && cidrContains(entry, *ip)) return true;
            continue;
        }
        auto hp = splitHostPort(entry);
        if (!hp.ok || hp.host.empty()) continue;
        // A malformed port reads as -1, which equals no port that urlTarget produces; the entry is
        // then skipped.
        if (!hp.port.empty() && parsePort(hp.port) != t.port) continue;
        if (auto entryIp = parseIp(hp.host)) {
            if (ip && *entryIp == *ip) return true;
            continue;
        }
        std::string_view name = hp.host;
        // Only the star goes here; the next line takes the dot, so "*.example.com" and
        // ".example.com" both become "example.com".
        if (name.starts_with("*.")) name.remove_prefix(1);
        if (name.starts_with(".")) name.remove_prefix(1);
        if (name.ends_with(".")) name.remove_suffix(1);
        if (name.empty()) continue;
        std::string_view host = t.host;
        if (host.ends_with(".")) host.remove_suffix(1);
        if (host == name) return true;
        // The character before the suffix must be a dot. For name "example.com", "a.example.com"
        // has one at index 1, while "badexample.com" has 'd' at index 2.
        if (host.size() > name.size() && host.ends_with(name) &&
            host[host.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace

std::optional<UrlTarget> urlTarget(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    UrlTarget t;
    t.scheme = lowerAscii(url.substr(0, sep));
    auto authority = url.substr(sep + 3);
    // The authority is cut off first, so that an '@' or ':' in the path or query is not taken for
    // user information or a port.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    auto hp = splitHostPort(authority);
    if (!hp.ok) return std::nullopt;
    t.host = lowerAscii(hp.host);
    if (!hp.port.empty())
        t.port = std::max(0, parsePort(hp.port));
    else if (t.scheme == "http" || t.scheme == "ws")
        t.port = 80;
    else if (t.scheme == "https" || t.scheme == "wss")
        t.port = 443;
    return t;
}

std::string proxyFor(const UrlTarget& target) {
    std::string proxy;
    if (target.scheme == "http" || target.scheme == "ws")
        proxy = getenvEither("http_proxy", "HTTP_PROXY");
    else if (target.scheme == "https" || target.scheme == "wss")
        proxy = getenvEither("https_proxy", "HTTPS_PROXY");
    if (proxy.empty()) return {};
    // Parsed once for both checks below; a host name gives nullopt and is matched by name only.
    auto ip = parseIp(target.host);
    if (isLoopback(target.host, ip)) return {};
    if (noProxyMatches(target, ip, getenvEither("no_proxy", "NO_PROXY"))) return {};
    return proxy;
}

std::string proxyFor(std::string_view url) {
    auto t = urlTarget(url);
    return t ? proxyFor(*t) : std::string{};
}

std::string redactUserinfo(std::string_view url) {
    auto sep = url.find("://");
    std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

}  // namespace sdk
