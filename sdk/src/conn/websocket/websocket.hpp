#pragma once
// The control channel's WebSocket client connection.
//
// `DialWS` opens a client connection (RFC 6455, no subprotocol, no compression, 45 s for the
// whole dial: name lookup, TCP connect, proxy CONNECT and opening handshake). The HTTP proxy that
// sdk::proxyFor (sdk/base/proxy.hpp) chooses from the environment for the ws:// URL is used
// through CONNECT.
//
// Threads: ReadMessage and WriteText belong to one thread (the control-channel task); a ping
// from the peer is answered, and a close from the peer is answered and reported as a read error,
// only while ReadMessage is pending. Close and Drop may be called from any thread at any time and
// make a pending ReadMessage fail at once. No Beast header is included here on purpose: the
// stream is instantiated in websocket.cpp only.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/error.hpp"
#include "sdk/base/tls.hpp"

namespace sdk::conn {

class Conn {
public:
    virtual ~Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    /// Blocks until one whole data message (text or binary) arrives and returns its bytes.
    virtual Result<std::string> ReadMessage() = 0;

    /// Writes `text` as one text message.
    virtual Result<void> WriteText(std::string_view text) = 0;

    /// Closes the network connection at once, without a close message. A failure is logged on
    /// the process logger as "关闭websocket错误 <error>"; isClose() is true afterwards either way.
    void Close();

    /// Shuts the network connection down quietly (the handler is done with it). Unlike Close it
    /// logs nothing and leaves isClose() alone.
    void Drop() { (void)shutdownSocket(); }

    /// The URL that was dialled.
    const std::string& url() const { return url_; }
    bool isClose() const { return isClose_.load(); }

protected:
    explicit Conn(std::string url) : url_(std::move(url)) {}

    /// Shuts the socket down at once; must be safe against a concurrent ReadMessage. Called
    /// more than once, later calls succeed without effect.
    virtual Result<void> shutdownSocket() = 0;

private:
    std::string url_;
    std::atomic<bool> isClose_{false};
};

/// Time limits of one connection; the defaults are the runtime's, tests shorten them.
struct DialOptions {
    /// The whole dial: name lookup, TCP connect, proxy CONNECT and opening handshake.
    std::chrono::milliseconds handshakeLimit{45000};
    /// TCP keep-alive: first probe after this much silence, then one per interval; the
    /// connection fails once `keepAliveCount` probes went unanswered.
    std::chrono::seconds keepAliveIdle{30};
    std::chrono::seconds keepAliveInterval{10};
    int keepAliveCount = 3;
    /// TCP_USER_TIMEOUT: written data unacknowledged for this long fails the connection (and,
    /// with keep-alive, caps the probing). Of the order of the keep-alive bound.
    std::chrono::milliseconds userTimeout{60000};
    /// After the peer's close message has been answered, how long to wait for the peer to end
    /// the TCP connection before the connection is cut.
    std::chrono::milliseconds closeLimit{5000};
    /// wss:// only: the CA bundle (empty: the system's roots), client certificate, key and
    /// passphrase; read at each dial. The chain and the host's name or address are always
    /// verified; a failure is "TLS to host:port: <reason>". `enabled` is not read: the URL's
    /// scheme decides.
    TlsSettings tls{};
    /// Set (by another thread) while the dial runs: the dial gives up within 100 ms, failing
    /// with "canceled". Must outlive the dial.
    const std::atomic<bool>* cancel = nullptr;
};

/// Dials `url` (ws://host[:port][/path][?query], or wss:// over TLS); the error text describes
/// what failed.
Result<std::shared_ptr<Conn>> DialWS(std::string_view url);

/// DialWS with other limits (tests).
Result<std::shared_ptr<Conn>> DialWS(std::string_view url, const DialOptions& options);

/// DialWS with another time limit for the whole dial instead of 45 s (tests).
Result<std::shared_ptr<Conn>> DialWS(std::string_view url, std::chrono::milliseconds limit);

}  // namespace sdk::conn
