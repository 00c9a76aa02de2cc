#pragma once
// Which HTTP proxy a connection goes through, from the process environment. One set of rules
// for every client of the runtime that honours proxies: the REST client and the media-server
// client (one HTTP request each) and the control channel's WebSocket dial.
//
// - The proxy variable follows the URL's scheme: http and ws read http_proxy, then HTTP_PROXY;
//   https and wss read https_proxy, then HTTPS_PROXY. Other schemes have no proxy. A variable
//   that is set but empty counts as not set.
// - Loopback targets always go direct: localhost and names below .localhost, 127.0.0.0/8, ::1
//   (also written as an IPv4-mapped address).
// - no_proxy, then NO_PROXY: a comma-separated list, blanks around entries ignored, letter case
//   ignored. "*" matches every host. A name matches itself and every name below it; a leading
//   "." or "*." changes nothing ("example.com", ".example.com" and "*.example.com" all match
//   example.com and a.example.com, never badexample.com). An IP address matches that address,
//   a CIDR block (10.0.0.0/8, fd00::/8) the addresses inside it. An entry may end in ":port"
//   ("[v6]:port" for IPv6): it then matches connections to that port only.
//
// The environment is read on every call, so a change takes effect with the next request.
// Thread-safe as far as the environment is: nothing here writes it.

#include <optional>
#include <string>
#include <string_view>

namespace sdk {

/// Where a URL connects to: scheme and host in lower case (the host without brackets), and
/// the port written in the URL or else the scheme's default (80 for http and ws, 443 for https
/// and wss, 0 for others).
struct UrlTarget {
    std::string scheme;
    std::string host;
    int port = 0;
};

/// The target of "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; nullopt when the
/// text has no "://" or an unclosed "[".
std::optional<UrlTarget> urlTarget(std::string_view url);

/// The proxy URL, as written in the environment, that a connection to `url` goes through, or
/// "" for a direct connection (also for a URL urlTarget cannot read).
std::string proxyFor(std::string_view url);

/// The same for a target already taken apart.
std::string proxyFor(const UrlTarget& target);

/// The URL with its user information (everything between "://" and the last "@", which a
/// malformed URL may hold anywhere) written as "***", for error and log texts; a text without
/// such an "@" is returned unchanged.
std::string redactUserinfo(std::string_view url);

}  // namespace sdk
