/*
 * Plays the broker's end of an MQTT connection on a loopback port, one client at a time, so that a
 * test can inspect the CONNECT it was sent. The constructor listens and starts a thread running
 * serve(), which accepts a client, decodes its CONNECT, acknowledges it, hands the result to
 * connect() through connect_, then discards input until the connection ends. Socket waits are
 * short polls, so that a stop request is noticed. mu_ guards connect_ and client_, which drop()
 * uses from the test's side.
 */
#include "support/mqtt_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace gbtest {

namespace {

constexpr int kTickMs = 50;

// Reads exactly n bytes, giving up at a stop, an end of stream or a silent peer (5 s).
bool readExactly(int fd, std::uint8_t* out, std::size_t n, const std::stop_token& stop) {
    // One deadline covers all n bytes, so a peer trickling data cannot extend it; each call starts
    // a new one.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (n > 0) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kTickMs) <= 0) continue;
        ssize_t got = ::read(fd, out, n);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// A CONNECT body (after the fixed header), or none when it is malformed.
std::optional<MqttConnect> parseConnect(const std::vector<std::uint8_t>& b) {
    std::size_t at = 0;
    auto text = [&]() -> std::optional<std::string> {
        if (at + 2 > b.size()) return std::nullopt;
        // The length prefix is big-endian: 0x00 0x04 announces the four bytes of "MQTT".
        std::size_t len = static_cast<std::size_t>(b[at] << 8 | b[at + 1]);
        at += 2;
        if (at + len > b.size()) return std::nullopt;
        std::string s(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        at += len;
        return s;
    };
    MqttConnect c;
    auto protocol = text();
    if (!protocol || at + 4 > b.size()) return std::nullopt;
    c.protocol = *protocol;
    c.level = b[at];
    c.flags = b[at + 1];
    c.keepAlive = b[at + 2] << 8 | b[at + 3];
    at += 4;
    auto id = text();
    if (!id) return std::nullopt;
    c.clientId = *id;
    if (c.flags & 0x04) {  // will topic and message
        // Both fields are read only to move `at` past them, since username and password come
        // after.
        if (!text() || !text()) return std::nullopt;
    }
    if (c.flags & 0x80) {
        c.username = text();
        if (!c.username) return std::nullopt;
    }
    if (c.flags & 0x40) {
        c.password = text();
        if (!c.password) return std::nullopt;
    }
    // Leftover bytes mean that the flags and the fields disagree.
    if (at != b.size()) return std::nullopt;
    return c;
}

// The packet after the fixed header byte `type`: its remaining length, then its body.
std::optional<std::vector<std::uint8_t>> readPacket(int fd, std::uint8_t type,
                                                    const std::stop_token& stop) {
    std::uint8_t first = 0;
    if (!readExactly(fd, &first, 1, stop) || first != type) return std::nullopt;
    std::size_t length = 0;
    // Seven bits per byte, lowest group first, with the top bit meaning another follows; four
    // bytes at most. 0xC1 0x02 gives 65 + 2 * 128 = 321.
    for (int shift = 0; shift < 28; shift += 7) {
        std::uint8_t digit = 0;
        if (!readExactly(fd, &digit, 1, stop)) return std::nullopt;
        length |= static_cast<std::size_t>(digit & 0x7f) << shift;
        if (!(digit & 0x80)) {
            std::vector<std::uint8_t> body(length);
            if (length && !readExactly(fd, body.data(), length, stop)) return std::nullopt;
            return body;
        }
    }
    return std::nullopt;
}

}  // namespace

MqttPeer::MqttPeer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one and getsockname reports it.
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;  // port() stays 0: a connect to it fails
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

MqttPeer::~MqttPeer() {
    // Join before closing: serve() still polls the listening socket. No thread exists if set-up
    // failed.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::optional<MqttConnect> MqttPeer::connect(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return connect_.has_value(); })) return std::nullopt;
    auto c = std::move(connect_);
    // A moved-from optional still has a value; without the reset the next call would return at
    // once.
    connect_.reset();
    return c;
}

void MqttPeer::drop() {
    std::lock_guard lock(mu_);
    // Shut down, not closed: serve() owns the descriptor, and its read now ends.
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
}

void MqttPeer::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kTickMs) <= 0) continue;
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
            std::lock_guard lock(mu_);
            client_ = c;
        }
        auto body = readPacket(c, 0x10, stop);
        std::optional<MqttConnect> parsed;
        if (body) parsed = parseConnect(*body);
        if (parsed) {
            // CONNACK with two bytes following: no session present, return code 0 (accepted).
            const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
            (void)!::write(c, connack, sizeof connack);
            {
                std::lock_guard lock(mu_);
                connect_ = std::move(parsed);
            }
            cv_.notify_all();
            // Whatever follows is read and dropped, until the client or drop() ends it.
            std::uint8_t sink[4096];
            while (!stop.stop_requested()) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, kTickMs) <= 0) continue;
                if (::read(c, sink, sizeof sink) <= 0) break;
            }
        }
        // Closing and clearing under one lock keeps drop() from shutting down a reused descriptor
        // number.
        std::lock_guard lock(mu_);
        ::close(c);
        client_ = -1;
    }
}

}  // namespace gbtest
