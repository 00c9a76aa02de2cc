// The WebSocket client on Boost.Beast. Every Beast instantiation of the runtime lives in this
// file: it is slow to compile, so nothing else includes Beast.
#include "conn/websocket/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <type_traits>

#include "base/proxy.hpp"
#include "conn/tls_context.hpp"
#include "sdk/base/text.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk::conn {

// Ends the TCP connection directly, with no WebSocket close frame sent. A read blocked in another
// thread then completes with an error instead of waiting for the peer.
void Conn::Close() {
    // The atomic exchange lets one caller through to the shutdown, even when several threads close
    // at once; later callers log an error and leave the socket alone.
    if (isClose_.exchange(true)) {
        processLogger().Error("关闭websocket错误 use of closed network connection");
        return;
    }
    if (auto r = shutdownSocket(); !r) processLogger().Error("关闭websocket错误 " + r.error().text);
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// ok turns false only for broken bracket syntax. An empty host still counts as ok here, so both
// URL parsers check for it themselves.
struct HostPort {
    std::string host;  // without brackets
    std::string port;  // may be empty
    bool ok = true;
};

// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address.
HostPort splitHostPort(std::string_view s) {
    HostPort hp;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return {{}, {}, false};
        hp.host = std::string(s.substr(1, close - 1));
        auto rest = s.substr(close + 1);
        if (!rest.empty()) {
            // After the closing bracket only a colon may follow: "[::1]:8080" gives host "::1" and
            // port "8080", while "[::1]x" is refused.
            if (rest.front() != ':') return {{}, {}, false};
            hp.port = std::string(rest.substr(1));
        }
        return hp;
    }
    auto colon = s.rfind(':');
    // A port is split off only when there is exactly one colon. "host:81" becomes "host" and "81";
    // "fe80::1" has several colons, so it stays whole as the host with no port.
    if (colon != std::string_view::npos && s.find(':') == colon) {
        hp.host = std::string(s.substr(0, colon));
        hp.port = std::string(s.substr(colon + 1));
    } else {
        hp.host = std::string(s);
    }
    return hp;
}

// Undoes %XX escapes (user information of a proxy URL).
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An incomplete or non-hex escape is copied as it stands, so std::stoi never sees text it
        // would throw on. The scan is a single pass: "a%40b" becomes "a@b", and "%2540" becomes
        // "%40", not "@".
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
            std::isxdigit((unsigned char)s[i + 2])) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

struct WsUrl {
    std::string hostHeader;  // host[:port] exactly as written, for the Host header
    std::string host;        // for name lookup, without brackets
    std::string port;        // always set
    std::string target;      // path and query
    bool tls = false;        // wss://
};

Result<WsUrl> parseWsUrl(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return fail("malformed ws URL: " + std::string(url));
    auto scheme = lowerAscii(url.substr(0, sep));
    if (scheme != "ws" && scheme != "wss") return fail("unsupported URL scheme \"" + scheme + "\"");
    auto rest = url.substr(sep + 3);
    auto slash = rest.find_first_of("/?");
    WsUrl u;
    auto authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    u.hostHeader = std::string(authority);
    auto hp = splitHostPort(authority);
    if (!hp.ok || hp.host.empty()) return fail("malformed ws URL: " + std::string(url));
    u.host = hp.host;
    u.tls = scheme == "wss";
    u.port = hp.port.empty() ? (u.tls ? "443" : "80") : hp.port;
    u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (u.target.front() == '?') u.target.insert(0, "/");
    if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
    return u;
}

struct ProxyUrl {
    std::string host;
    std::string port;
    std::string auth;  // "Basic ..." or empty
};

Result<ProxyUrl> parseProxy(std::string_view raw) {
    std::string s(raw);
    if (s.find("://") == std::string::npos) s = "http://" + s;
    auto sep = s.find("://");
    auto scheme = lowerAscii(std::string_view(s).substr(0, sep));
    if (scheme != "http") return fail("proxy: unknown scheme: " + redactUserinfo(scheme));
    auto rest = std::string_view(s).substr(sep + 3);
    ProxyUrl p;
    // The user information ends at the last "@": a password may hold "/", "?" or "#" unescaped,
    // and must never be taken for a host name (which the dial error would show).
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        auto userinfo = rest.substr(0, at);
        auto colon = userinfo.find(':');
        std::string user = unescape(userinfo.substr(0, colon));
        std::string pass =
            colon == std::string_view::npos ? "" : unescape(userinfo.substr(colon + 1));
        p.auth = "Basic " + base64(user + ":" + pass);
        rest = rest.substr(at + 1);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    auto hp = splitHostPort(rest);
    if (!hp.ok || hp.host.empty()) return fail("proxy: malformed URL " + redactUserinfo(raw));
    p.host = hp.host;
    p.port = hp.port.empty() ? "80" : hp.port;
    return p;
}

std::string describe(const error_code& ec) { return ec.message(); }

// Keep-alive probes while idle and a bound on unacknowledged data: without them a peer that
// vanished without a FIN or RST leaves a read waiting for ever and a write retrying for about a
// quarter of an hour.
Result<void> setKeepAlive(int fd, const DialOptions& o) {
    auto set = [fd](int level, int name, int value) -> Result<void> {
        if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
            return fail(std::string("setsockopt: ") + std::strerror(errno));
        return ok();
    };
    auto secs = [](std::chrono::seconds d) {
        // Values below one second are raised to 1, since the kernel refuses a zero for the
        // keep-alive times.
        return static_cast<int>(std::max<long>(1, d.count()));
    };
    // The whole list is built before the loop starts, so all five options are attempted even if an
    // early one fails; the first failure is the one returned. Each error text is made right after
    // its own call, before errno can change.
    for (auto r :
         {set(SOL_SOCKET, SO_KEEPALIVE, 1), set(IPPROTO_TCP, TCP_KEEPIDLE, secs(o.keepAliveIdle)),
          set(IPPROTO_TCP, TCP_KEEPINTVL, secs(o.keepAliveInterval)),
          set(IPPROTO_TCP, TCP_KEEPCNT, std::max(1, o.keepAliveCount)),
          set(IPPROTO_TCP, TCP_USER_TIMEOUT,
              static_cast<int>(std::max<long>(1, o.userTimeout.count())))})
        if (!r) return r;
    return ok();
}

// The reason of a failed TLS operation, as the operator reads it.
std::string tlsReason(const error_code& ec, const TlsVerdict& verdict) {
    if (!verdict.reason.empty()) return verdict.reason;
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof)
        return handshakeReason("unexpected eof while reading");
    if (ec.category() == asio::error::get_ssl_category())
        if (const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
            return handshakeReason(r);
    return ec.message();
}

// Next: tcp::socket for ws://, beast::ssl_stream<tcp::socket> for wss://.
template <class Next>
class BeastConn final : public Conn {
    static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

    static websocket::stream<Next> makeStream(asio::io_context& ioc, asio::ssl::context* ctx) {
        if constexpr (kTls)
            return websocket::stream<Next>(ioc, *ctx);
        else
            return websocket::stream<Next>(ioc);
    }

    // The TLS context, configured before the stream (and its SSL object, which copies the
    // context's settings when made) exists; the files are read here, at each dial.
    static std::unique_ptr<asio::ssl::context> makeContext(const WsUrl& u, const DialOptions& o,
                                                           TlsVerdict* verdict,
                                                           std::string* error) {
        if constexpr (!kTls) return nullptr;
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        if (auto r = configureClientContext(ctx->native_handle(), o.tls, u.host, verdict); !r)
            *error = r.error().text;
        return ctx;
    }

public:
    BeastConn(std::string url, const WsUrl& u, const DialOptions& options)
        : Conn(std::move(url)),
          opts_(options),
          sslCtx_(makeContext(u, options, &verdict_, &tlsError_)),
          ws_(makeStream(ioc_, sslCtx_.get())) {}

    ~BeastConn() override {
        if (dupFd_ >= 0) ::close(dupFd_);
        if (sslCtx_) forgetVerdict(sslCtx_->native_handle());
    }

    Result<void> dial(const WsUrl& u) {
        const auto deadline = Clock::now() + opts_.handshakeLimit;
        auto& sock = beast::get_lowest_layer(ws_);

        std::string proxyRaw = proxyFor(url());
        std::optional<ProxyUrl> proxy;
        if (!proxyRaw.empty()) {
            auto p = parseProxy(proxyRaw);
            if (!p) return std::unexpected(p.error());
            proxy = *p;
        }
        const std::string& dialHost = proxy ? proxy->host : u.host;
        const std::string& dialPort = proxy ? proxy->port : u.port;

        tcp::resolver resolver(ioc_);
        tcp::resolver::results_type endpoints;
        auto ec = await(
            deadline,
            [&](auto h) {
                resolver.async_resolve(dialHost, dialPort,
                                       [&, h](error_code e, tcp::resolver::results_type r) {
                                           endpoints = std::move(r);
                                           h(e);
                                       });
            },
            [&] { resolver.cancel(); });
        if (ec) return fail("dial tcp " + dialHost + ":" + dialPort + ": " + describe(ec));

        ec = await(
            deadline,
            [&](auto h) {
                asio::async_connect(sock, endpoints,
                                    [h](error_code e, const tcp::endpoint&) { h(e); });
            },
            [&] { closeQuietly(); });
        if (ec) return fail("dial tcp " + dialHost + ":" + dialPort + ": " + describe(ec));
        if (auto r = setKeepAlive(sock.native_handle(), opts_); !r)
            return fail("dial tcp " + dialHost + ":" + dialPort + ": " + r.error().text);

        if (proxy) {
            if (auto r = connectThroughProxy(*proxy, u, deadline); !r) return r;
        }
        if constexpr (kTls) {
            if (auto r = tlsHandshake(u, deadline); !r) return r;
        }

        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        ws_.auto_fragment(false);
        websocket::response_type res;
        ec = await(
            deadline,
            [&](auto h) {
                ws_.async_handshake(res, u.hostHeader, u.target, [h](error_code e) { h(e); });
            },
            [&] { closeQuietly(); });
        if (ec == websocket::error::upgrade_declined || (!ec && res.result_int() != 101))
            return fail("websocket: bad handshake (HTTP " + std::to_string(res.result_int()) + ")");
        // TLS 1.3: a refused client certificate shows at the first read, here.
        if (ec && kTls && ec.category() == asio::error::get_ssl_category())
            return fail("TLS to " + u.host + ":" + u.port + ": " + tlsReason(ec, verdict_));
        if (ec) return fail("websocket: handshake: " + describe(ec));

        dupFd_ = ::dup(sock.native_handle());
        if (dupFd_ < 0) return fail(std::string("dup: ") + std::strerror(errno));
        opts_.cancel = nullptr;  // it cancels the dial, not the connection
        return ok();
    }

    // Asynchronous on the connection's own io_context, one handler at a time, so that the
    // closing handshake can be bounded: once the stream has left the open state (the peer's close
    // answered, or a close sent on a protocol error), Beast waits for the peer to end TCP, and
    // Beast 1.74 puts no timer on that wait.
    Result<std::string> ReadMessage() override {
        beast::flat_buffer buf;
        error_code result;
        bool done = false, closing = false, cut = false, peerClosed = false;
        asio::steady_timer closeTimer(ioc_);
        // Notes that the peer sent a close frame, so its code can be reported even if the read
        // later ends with a different error, such as the one caused by cutting the socket.
        ws_.control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) peerClosed = true;
        });
        ws_.async_read(buf, [&](error_code e, std::size_t) {
            result = e;
            done = true;
            closeTimer.cancel();
        });
        // An io_context that ran out of work stays stopped, and without the restart run_one would
        // return 0 at once.
        ioc_.restart();
        // Handlers run one at a time so the stream's state can be checked between them. The first
        // time it is no longer open, the close timer is armed; closing keeps it from being armed
        // again.
        while (!done && ioc_.run_one() > 0) {
            if (done || closing || ws_.is_open()) continue;
            closing = true;
            closeTimer.expires_after(opts_.closeLimit);
            closeTimer.async_wait([this, &cut](error_code e) {
                // An error here means the timer was cancelled because the read had finished, so
                // the socket is left alone. On a real expiry, closing the socket aborts the
                // pending read, which ends the loop.
                if (e) return;
                cut = true;
                closeQuietly();
            });
        }
        ioc_.run();  // the cancelled timer's handler
        // The callback refers to local variables of this call and must be removed before they go
        // out of scope.
        ws_.control_callback();
        // The peer's close takes precedence over cut and over the read's own error. Code 1000 with
        // reason "bye" gives "websocket: close 1000: bye".
        if (peerClosed || result == websocket::error::closed) {
            auto reason = ws_.reason();
            std::string text = "websocket: close " + std::to_string(reason.code);
            if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
            return fail(text);
        }
        if (cut) return fail("websocket: closing handshake timed out");
        if (result) return fail(describe(result));
        // Text and binary messages come back alike, as the raw bytes of one whole message.
        return beast::buffers_to_string(buf.data());
    }

    // Blocks until the whole message has been handed to the socket. The error_code overload turns
    // a failure into a returned error instead of an exception.
    Result<void> WriteText(std::string_view text) override {
        error_code ec;
        ws_.text(true);
        ws_.write(asio::buffer(text.data(), text.size()), ec);
        if (ec) return fail(describe(ec));
        return ok();
    }

protected:
    // Works on a duplicate of the descriptor: Beast may close its own descriptor (after a close
    // handshake) while another thread is here, and the number could then be reused.
    Result<void> shutdownSocket() override {
        if (dupFd_ < 0) return ok();
        // ENOTCONN means the connection has already ended, which is the state wanted here, so it
        // counts as success. The duplicate stays open until the destructor, so a later call still
        // reaches the same socket.
        if (::shutdown(dupFd_, SHUT_RDWR) != 0 && errno != ENOTCONN)
            return fail(std::string("shutdown: ") + std::strerror(errno));
        return ok();
    }

private:
    // Runs one asynchronous operation to completion or until the deadline; on time-out `cancel`
    // aborts it and the operation's error is replaced by timed_out.
    template <class Start, class Cancel>
    error_code await(Clock::time_point deadline, Start start, Cancel cancel) {
        bool done = false;
        error_code result;
        start([&done, &result](error_code e) {
            result = e;
            done = true;
        });
        // In slices, so that a cancel of the dial is seen while an operation waits.
        bool canceled = false;
        while (!done) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            if (opts_.cancel && opts_.cancel->load()) {
                canceled = true;
                break;
            }
            ioc_.restart();
            ioc_.run_until(std::min(deadline, now + std::chrono::milliseconds(100)));
        }
        if (!done) {
            cancel();
            ioc_.restart();
            ioc_.run();
            return canceled ? asio::error::operation_aborted : asio::error::timed_out;
        }
        return result;
    }

    // The link's verification (chain, name or address) and client certificate, from files read
    // now, at this dial; nothing of the WebSocket goes out before it succeeded.
    Result<void> tlsHandshake(const WsUrl& u, Clock::time_point deadline) {
        const std::string where = "TLS to " + u.host + ":" + u.port + ": ";
        if (!tlsError_.empty()) return fail(where + tlsError_);
        auto& tls = ws_.next_layer();
        // The server's name goes in the hello (SNI) unless the host is an address.
        error_code notAddress;
        asio::ip::make_address(u.host, notAddress);
        if (notAddress) SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
        auto ec = await(
            deadline,
            [&](auto h) {
                tls.async_handshake(asio::ssl::stream_base::client, [h](error_code e) { h(e); });
            },
            [&] { closeQuietly(); });
        if (ec) return fail(where + tlsReason(ec, verdict_));
        return ok();
    }

    // Closing makes pending operations on the socket complete with an error, which is what await
    // and the close timer rely on. The close's own error is ignored because the caller already has
    // a failure to report.
    void closeQuietly() {
        error_code ig;
        beast::get_lowest_layer(ws_).close(ig);
    }

    Result<void> connectThroughProxy(const ProxyUrl& p, const WsUrl& u,
                                     Clock::time_point deadline) {
        auto& sock = beast::get_lowest_layer(ws_);
        // CONNECT needs host and port together, and an IPv6 host needs its brackets back: "::1"
        // with port "80" becomes "[::1]:80".
        std::string authority = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port
                                                                      : u.host + ":" + u.port;
        http::request<http::empty_body> req{http::verb::connect, authority, 11};
        req.set(http::field::host, authority);
        if (!p.auth.empty()) req.set(http::field::proxy_authorization, p.auth);
        auto ec = await(
            deadline,
            [&](auto h) { http::async_write(sock, req, [h](error_code e, std::size_t) { h(e); }); },
            [&] { closeQuietly(); });
        if (ec) return fail("proxy: " + describe(ec));

        beast::flat_buffer buf;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // a CONNECT answer has no body whatever its headers say
        ec = await(
            deadline,
            [&](auto h) {
                http::async_read_header(sock, buf, parser,
                                        [h](error_code e, std::size_t) { h(e); });
            },
            [&] { closeQuietly(); });
        if (ec) return fail("proxy: " + describe(ec));
        const auto& res = parser.get();
        // Only 200 counts as an open tunnel. Another status fails the dial with the proxy's own
        // reason, for example "proxy: CONNECT 407 Proxy Authentication Required".
        if (res.result_int() != 200)
            return fail("proxy: CONNECT " + std::to_string(res.result_int()) + " " +
                        std::string(res.reason()));
        return ok();
    }

    DialOptions opts_;
    asio::io_context ioc_;
    TlsVerdict verdict_;
    std::string tlsError_;                        // the context could not be configured
    std::unique_ptr<asio::ssl::context> sslCtx_;  // wss:// only
    websocket::stream<Next> ws_;
    int dupFd_ = -1;
};

}  // namespace

Result<std::shared_ptr<Conn>> DialWS(std::string_view url) { return DialWS(url, DialOptions{}); }

// The limit replaces only the handshake limit, which covers the whole dial; the other options keep
// their defaults.
Result<std::shared_ptr<Conn>> DialWS(std::string_view url, std::chrono::milliseconds limit) {
    DialOptions o;
    o.handshakeLimit = limit;
    return DialWS(url, o);
}

Result<std::shared_ptr<Conn>> DialWS(std::string_view url, const DialOptions& options) {
    auto u = parseWsUrl(url);
    if (!u) return std::unexpected(u.error());
    try {
        if (u->tls) {
            auto c = std::make_shared<BeastConn<beast::ssl_stream<tcp::socket>>>(std::string(url),
                                                                                 *u, options);
            if (auto r = c->dial(*u); !r) return std::unexpected(r.error());
            return std::shared_ptr<Conn>(std::move(c));
        }
        auto c = std::make_shared<BeastConn<tcp::socket>>(std::string(url), *u, options);
        if (auto r = c->dial(*u); !r) return std::unexpected(r.error());
        return std::shared_ptr<Conn>(std::move(c));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace sdk::conn
