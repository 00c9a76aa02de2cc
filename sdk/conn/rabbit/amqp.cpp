#include "sdk/conn/rabbit/amqp.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/base/fmt.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk::conn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDialLimit = std::chrono::seconds(30);
constexpr int kHeartbeatSeconds = 10;
// Upper bound only: the broker's proposal wins when smaller (RabbitMQ proposes 128 KiB). The
// library allocates a buffer of this size, so "no limit" must not become 4 GiB.
constexpr int kFrameMaxCap = 1 << 20;
// Without this, every sender would wait a full dial while the broker stays away.
constexpr auto kRedialPause = std::chrono::seconds(1);
constexpr const char* kNotOpen = "channel/connection is not open";

std::string bytesText(amqp_bytes_t b) {
    return std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t viewBytes(std::string_view s) {
    amqp_bytes_t b;
    b.len = s.size();
    b.bytes = const_cast<char*>(s.data());
    return b;
}

std::string exceptionText(int code, amqp_bytes_t reason) {
    return fmt("Exception (%d) Reason: %q", code, bytesText(reason));
}

/// The text of a failed RPC; the server's close reasons read as the broker wrote them.
std::string replyText(const amqp_rpc_reply_t& r) {
    switch (r.reply_type) {
        case AMQP_RESPONSE_NORMAL: return "";
        case AMQP_RESPONSE_NONE: return "missing RPC reply";
        case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(r.library_error);
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
                return exceptionText(m->reply_code, m->reply_text);
            }
            if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
                auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
                return exceptionText(m->reply_code, m->reply_text);
            }
            return fmt("unexpected server method %d", static_cast<std::uint64_t>(r.reply.id));
    }
    return "unknown RPC reply";
}

timeval toTimeval(Clock::duration d) {
    if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

}  // namespace

struct Amqp::Impl {
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
    std::string vhost;

    mutable std::mutex mu;
    // Everything below is guarded by mu.
    amqp_connection_state_t conn = nullptr;  // null while closed
    int channelCap = 1;
    struct Open {
        amqp_channel_t id;
        std::uint64_t seq;  // opening order, for eviction
    };
    std::map<std::string, Open, std::less<>> channels;  // exchange -> its channel
    std::vector<amqp_channel_t> freeIds;
    amqp_channel_t nextId = 1;
    std::uint64_t openSeq = 0;
    bool userClosed = false;
    std::string lastCause = kNotOpen;  // why the connection is closed
    bool dialing = false;  // a sender is dialling without the mutex
    bool dialFailed = false;
    Clock::time_point dialFailedAt;
    std::string dialError;

    // Set by the service thread when the socket has something to read; a sender then reads it
    // first, so a close from the broker is seen before the next publish without costing
    // every send a system call.
    std::atomic<bool> incoming{false};
    int wakeFd = -1;  // eventfd: tells the service thread the socket changed or it must stop
    std::jthread service;

    ~Impl() {
        if (conn) amqp_destroy_connection(conn);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void wake() const {
        std::uint64_t one = 1;
        if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
    }

    void resetChannels() {
        channels.clear();
        freeIds.clear();
        nextId = 1;
    }

    /// Forgets the connection (the socket is closed, nothing is sent).
    void drop(std::string cause) {
        if (!conn) return;
        amqp_destroy_connection(conn);
        conn = nullptr;
        resetChannels();
        lastCause = std::move(cause);
        wake();
    }

    /// Returns the channel number to the free list once the channel is closed.
    void releaseChannel(amqp_channel_t id) {
        for (auto it = channels.begin(); it != channels.end(); ++it) {
            if (it->second.id == id) {
                channels.erase(it);
                break;
            }
        }
        if (std::find(freeIds.begin(), freeIds.end(), id) == freeIds.end()) freeIds.push_back(id);
    }

    /// Answers what the broker sent on its own: closes of the connection or of a channel.
    void handleFrame(const amqp_frame_t& f) {
        if (f.frame_type != AMQP_FRAME_METHOD) return;
        if (f.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
            std::string cause = exceptionText(m->reply_code, m->reply_text);
            amqp_connection_close_ok_t okm{};
            amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &okm);
            drop(std::move(cause));
        } else if (f.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
            amqp_channel_close_ok_t okm{};
            if (amqp_send_method(conn, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &okm) !=
                AMQP_STATUS_OK) {
                drop("channel close-ok could not be sent");
                return;
            }
            releaseChannel(f.channel);
        }
    }

    /// Reads every frame that is already there without blocking; the library sends a heartbeat
    /// on the way when one is due.
    void drain() {
        incoming.store(false, std::memory_order_relaxed);
        while (conn) {
            amqp_frame_t f;
            timeval now{0, 0};
            int rc = amqp_simple_wait_frame_noblock(conn, &f, &now);
            if (rc == AMQP_STATUS_TIMEOUT) break;
            if (rc != AMQP_STATUS_OK) {
                drop(amqp_error_string2(rc));
                break;
            }
            handleFrame(f);
        }
        if (conn) amqp_maybe_release_buffers(conn);
    }

    /// Makes sense of a failed RPC on `channel`: answers the broker's close and forgets what
    /// is gone.
    void afterFailedRpc(const amqp_rpc_reply_t& r, amqp_channel_t channel) {
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
            r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            amqp_channel_close_ok_t okm{};
            if (amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &okm) !=
                AMQP_STATUS_OK) {
                drop(replyText(r));
                return;
            }
            releaseChannel(channel);
            return;
        }
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
            r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            amqp_connection_close_ok_t okm{};
            amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &okm);
        }
        // A library error mid-RPC leaves the connection in an unknown state.
        drop(replyText(r));
    }

    /// Opens a new connection with the fixed settings. Touches no shared state, so it runs
    /// without the mutex (host, port, credentials and vhost never change).
    Result<amqp_connection_state_t> connect() const {
        amqp_connection_state_t c = amqp_new_connection();
        if (!c) return fail("out of memory");
        amqp_socket_t* sock = amqp_tcp_socket_new(c);
        if (!sock) {
            amqp_destroy_connection(c);
            return fail("cannot create a socket");
        }
        auto deadline = Clock::now() + kDialLimit;
        timeval dialTv = toTimeval(kDialLimit);
        int rc = amqp_socket_open_noblock(sock, host.c_str(), port, &dialTv);
        if (rc != AMQP_STATUS_OK) {
            amqp_destroy_connection(c);
            return fail(fmt("dial tcp %s:%d: %s", host, port, amqp_error_string2(rc)));
        }
        timeval handshake = toTimeval(deadline - Clock::now());
        amqp_set_handshake_timeout(c, &handshake);
        amqp_rpc_reply_t r = amqp_login(c, vhost.c_str(), 0, kFrameMaxCap, kHeartbeatSeconds,
                                        AMQP_SASL_METHOD_PLAIN, username.c_str(),
                                        password.c_str());
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            std::string cause = replyText(r);
            amqp_destroy_connection(c);
            return fail(cause);
        }
        // A stalled broker must not hold the connection mutex forever.
        timeval rpc = toTimeval(kDialLimit);
        amqp_set_rpc_timeout(c, &rpc);
        return c;
    }

    /// Takes a fresh connection into use (under the mutex).
    void install(amqp_connection_state_t c) {
        int max = amqp_get_channel_max(c);
        if (max <= 0) max = 65535;
        channelCap = std::min(max, Amqp::kMaxChannels);
        conn = c;
        resetChannels();
        incoming = false;
        wake();
    }

    /// Reads until the broker's close-ok for `id`, handling whatever else arrives meanwhile.
    void awaitCloseOk(amqp_channel_t id) {
        auto deadline = Clock::now() + kDialLimit;
        while (conn) {
            timeval tv = toTimeval(deadline - Clock::now());
            amqp_frame_t f;
            int rc = amqp_simple_wait_frame_noblock(conn, &f, &tv);
            if (rc != AMQP_STATUS_OK) {
                drop(amqp_error_string2(rc));
                return;
            }
            if (f.frame_type == AMQP_FRAME_METHOD && f.channel == id &&
                f.payload.method.id == AMQP_CHANNEL_CLOSE_OK_METHOD)
                return;
            handleFrame(f);
        }
    }

    void closeChannel(amqp_channel_t id) {
        amqp_rpc_reply_t r = amqp_channel_close(conn, id, AMQP_REPLY_SUCCESS);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) {
            releaseChannel(id);
            return;
        }
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
            r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            // Both sides closed at once (the broker had closed it, say, for a missing
            // exchange): answer its close, then take the close-ok it still owes for ours, so
            // that the number is clean before it is used again.
            amqp_channel_close_ok_t okm{};
            if (amqp_send_method(conn, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &okm) !=
                AMQP_STATUS_OK) {
                drop(replyText(r));
                return;
            }
            awaitCloseOk(id);
            if (conn) releaseChannel(id);
            return;
        }
        afterFailedRpc(r, id);
    }

    Result<amqp_channel_t> openChannel(std::string_view exchange) {
        if (auto it = channels.find(exchange); it != channels.end()) return it->second.id;
        if (static_cast<int>(channels.size()) >= channelCap) {
            auto oldest = channels.begin();
            for (auto it = channels.begin(); it != channels.end(); ++it)
                if (it->second.seq < oldest->second.seq) oldest = it;
            closeChannel(oldest->second.id);
            if (!conn) return fail(lastCause);
        }
        amqp_channel_t id;
        if (!freeIds.empty()) {
            id = freeIds.back();
            freeIds.pop_back();
        } else {
            id = nextId++;
        }
        amqp_channel_open(conn, id);
        amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            std::string cause = replyText(r);
            afterFailedRpc(r, id);
            return fail(cause);
        }
        channels.emplace(std::string(exchange), Open{id, ++openSeq});
        return id;
    }

    /// Dials once more for a sender that found the connection closed. The dial runs without
    /// the mutex; senders arriving meanwhile fail at once instead of queueing behind a dial
    /// that may take the whole time limit.
    Result<void> redial(std::unique_lock<std::mutex>& lock) {
        if (dialing) return fail(lastCause);
        if (dialFailed && Clock::now() - dialFailedAt < kRedialPause) return fail(dialError);
        dialing = true;
        lock.unlock();
        auto c = connect();
        lock.lock();
        dialing = false;
        if (!c) {
            dialFailed = true;
            dialFailedAt = Clock::now();
            dialError = c.error().text;
            return fail(dialError);
        }
        dialFailed = false;
        if (userClosed || conn) {
            // Closed meanwhile (or, impossibly, another connection appeared): discard ours.
            amqp_connection_close(*c, AMQP_REPLY_SUCCESS);
            amqp_destroy_connection(*c);
            if (userClosed) return fail(kNotOpen);
            return ok();
        }
        install(*c);
        return ok();
    }

    /// A channel for `exchange`, dialling once more when the connection turns out closed.
    Result<amqp_channel_t> channelFor(std::unique_lock<std::mutex>& lock,
                                      std::string_view exchange) {
        bool dialed = false;
        for (;;) {
            if (!conn) {
                if (dialed) return fail(lastCause);
                dialed = true;
                if (auto d = redial(lock); !d) return fail(d.error().text);
            }
            auto ch = openChannel(exchange);
            if (ch || conn || dialed) return ch;
        }
    }

    void serviceLoop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            int fd = -1;
            {
                std::lock_guard lock(mu);
                drain();
                if (conn) fd = amqp_get_sockfd(conn);
            }
            pollfd p[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
            // At most a second between rounds, well inside the heartbeat interval.
            ::poll(p, fd >= 0 ? 2 : 1, 1000);
            if (fd >= 0 && p[1].revents != 0) incoming.store(true, std::memory_order_release);
            if (p[0].revents & POLLIN) {
                std::uint64_t v;
                (void)!::read(wakeFd, &v, sizeof v);
            }
        }
    }
};

Amqp::Amqp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Amqp::~Amqp() {
    Close();
    impl_->service.request_stop();
    impl_->wake();
    if (impl_->service.joinable()) impl_->service.join();
}

Result<void> Amqp::Send(std::string_view exchange, std::string_view routerKey,
                        std::string_view body) {
    Impl& m = *impl_;
    std::unique_lock lock(m.mu);
    if (m.userClosed) return fail(fmt("打开Channel错误,%s", kNotOpen));
    if (m.incoming.load(std::memory_order_acquire)) m.drain();
    auto ch = m.channelFor(lock, exchange);
    if (!ch) return fail(fmt("打开Channel错误,%s", ch.error().text));

    amqp_basic_properties_t props;
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    int rc = amqp_basic_publish(m.conn, *ch, viewBytes(exchange), viewBytes(routerKey), 0, 0,
                                &props, viewBytes(body));
    if (rc != AMQP_STATUS_OK) {
        std::string cause = amqp_error_string2(rc);
        // Frames that could not be written leave the connection unusable.
        m.drop(cause);
        return fail(cause);
    }
    return ok();
}

void Amqp::Close() {
    Impl& m = *impl_;
    std::string failure;
    {
        std::lock_guard lock(m.mu);
        m.userClosed = true;
        m.drain();
        if (!m.conn) return;
        amqp_rpc_reply_t r = amqp_connection_close(m.conn, AMQP_REPLY_SUCCESS);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) failure = replyText(r);
        m.drop(kNotOpen);
    }
    if (!failure.empty()) processLogger().Error("关闭Amqp连接错误 " + failure);
}

bool Amqp::IsOpen() const {
    std::lock_guard lock(impl_->mu);
    impl_->drain();
    return impl_->conn != nullptr;
}

std::string Amqp::LocalAddr() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->conn) return "";
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(amqp_get_sockfd(impl_->conn), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return "";
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return fmt("%s:%d", buf, ntohs(a->sin_port));
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt("[%s]:%d", buf, ntohs(a->sin6_port));
}

Result<std::unique_ptr<Amqp>> NewAmqp(std::string_view host, int port, std::string_view username,
                                      std::string_view password, std::string_view vhost) {
    auto impl = std::make_unique<Amqp::Impl>();
    impl->host = host;
    impl->port = port;
    impl->username = username;
    impl->password = password;
    impl->vhost = vhost;
    impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wakeFd < 0) return fail("创建Amqp连接错误,eventfd failed");
    auto c = impl->connect();
    if (!c) return fail(fmt("创建Amqp连接错误,%s", c.error().text));
    {
        std::lock_guard lock(impl->mu);
        impl->install(*c);
    }
    Amqp::Impl* raw = impl.get();
    impl->service = std::jthread([raw](std::stop_token st) { raw->serviceLoop(st); });
    return std::make_unique<Amqp>(std::move(impl));
}

}  // namespace sdk::conn
