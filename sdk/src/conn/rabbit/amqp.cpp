#include "conn/rabbit/amqp.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "conn/rabbit/tls_records.hpp"
#include "conn/tls_context.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/health/metrics.hpp"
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
// Senders waiting for another sender's dial give up a little after the dial's own limit.
constexpr auto kDialWaitSlack = std::chrono::seconds(5);
// How long Close lets a send under way finish before it cuts the socket under it.
constexpr auto kCloseGrace = std::chrono::seconds(1);
constexpr const char* kNotOpen = "channel/connection is not open";
// A missing exchange closes the channel again at every reopen, that is once or more for each
// state check while it lasts: one line per closure would bury the log in a storm, and one
// line for good would hide a second outage. So the first closure of an exchange's channel is
// logged at once, later ones at most this often, each line with the count since the last
// (the metric counts every closure for the alert).
constexpr auto kCloseLogEvery = std::chrono::minutes(5);
// Exchanges whose closures are remembered for that; the runtime publishes to three.
constexpr std::size_t kMaxCloseNotes = 64;
constexpr const char* kNotConfirmed = "not confirmed by the broker: ";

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
        case AMQP_RESPONSE_NORMAL:
            return "";
        case AMQP_RESPONSE_NONE:
            return "missing RPC reply";
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            return amqp_error_string2(r.library_error);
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

/// The connection mutex. All library I/O happens while it is held, so it also records since
/// when it is held: a holder past the I/O limit is a write or read the broker does not take.
class IoMutex {
public:
    void lock() {
        mu_.lock();
        mark();
    }
    /// Polls try_lock: only Close uses it, and a timed lock (pthread_mutex_clocklock) is
    /// invisible to ThreadSanitizer.
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        auto deadline = Clock::now() + d;
        while (!mu_.try_lock()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        mark();
        return true;
    }
    void unlock() {
        since_.store(0, std::memory_order_release);
        mu_.unlock();
    }
    /// Since when the mutex is held; none when free. Any thread, without the mutex.
    std::optional<Clock::time_point> heldSince() const {
        auto v = since_.load(std::memory_order_acquire);
        if (v == 0) return std::nullopt;
        return Clock::time_point(Clock::duration(v));
    }

private:
    void mark() {
        auto v = Clock::now().time_since_epoch().count();
        since_.store(v == 0 ? 1 : v, std::memory_order_release);
    }
    std::mutex mu_;
    std::atomic<Clock::rep> since_{0};
};

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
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
    TlsSettings tls;
    std::chrono::milliseconds ioLimit{AmqpOptions{}.ioLimit};
    bool confirms = false;

    mutable IoMutex mu;
    std::condition_variable_any dialDone;  // with mu: a dial under way has ended
    // Set by Close before it waits for mu, so that a waiting sender stops at once.
    std::atomic<bool> userClosed{false};

    // The socket of the connection in use, for cutting it from a thread that does not hold
    // mu; -1 while closed. Written under mu and fdMu, read under fdMu, so the number is never
    // shut down after the library has closed it (and the kernel may have reused it).
    std::mutex fdMu;
    int liveFd = -1;
    enum class Cut { none, stalled, closing };
    std::atomic<Cut> cutReason{Cut::none};  // why the socket was cut, if it was

    // Everything below is guarded by mu.
    amqp_connection_state_t conn = nullptr;  // null while closed
    int channelCap = 1;
    struct Open {
        amqp_channel_t id;
        std::uint64_t seq;            // opening order, for eviction
        std::uint64_t published = 0;  // in confirm mode: the delivery tag of the last publish
    };
    std::map<std::string, Open, std::less<>> channels;  // exchange -> its channel
    std::vector<amqp_channel_t> freeIds;
    amqp_channel_t nextId = 1;
    std::uint64_t openSeq = 0;
    std::string lastCause = kNotOpen;  // why the connection is closed
    bool dialing = false;              // a sender is dialling without the mutex
    bool dialFailed = false;
    Clock::time_point dialFailedAt;
    std::string dialError;
    struct CloseNote {
        Clock::time_point logged;
        std::uint64_t unlogged = 0;  // closures since that line
    };
    std::map<std::string, CloseNote, std::less<>> closeNotes;  // by exchange

    // Lines for the process logger, written once mu is released: a logger blocked on its
    // stream must not hold up every send.
    std::mutex linesMu;
    std::vector<std::string> lines;
    // Whether lines holds any, so that every Send does not take linesMu to find none.
    std::atomic<bool> haveLines{false};

    // Set by the service thread when the socket has something to read; a sender then reads it
    // first, so a close from the broker is seen before the next publish without costing
    // every send a system call.
    std::atomic<bool> incoming{false};
    int wakeFd = -1;  // eventfd: tells the service thread the socket changed or it must stop
    std::jthread service;
    std::jthread watchdog;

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
        {
            std::lock_guard f(fdMu);
            liveFd = -1;
        }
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

    std::string exchangeOf(amqp_channel_t id) const {
        for (const auto& [exchange, open] : channels)
            if (open.id == id) return exchange;
        return "";
    }

    /// The broker closed channel `id` on its own (a publish to an exchange that does not exist,
    /// say): counted, and noted for the log as kCloseLogEvery says. Returns the broker's reason.
    std::string noteBrokerClose(amqp_channel_t id, const amqp_channel_close_t& m) {
        std::string reason = exceptionText(m.reply_code, m.reply_text);
        health::recordAmqpChannelClosed();
        std::string exchange = exchangeOf(id);
        auto now = Clock::now();
        auto it = closeNotes.find(exchange);
        if (it != closeNotes.end() && now - it->second.logged < kCloseLogEvery) {
            ++it->second.unlogged;
            return reason;
        }
        std::uint64_t unlogged = it == closeNotes.end() ? 0 : it->second.unlogged;
        if (it == closeNotes.end()) {
            if (closeNotes.size() >= kMaxCloseNotes) {
                auto oldest = closeNotes.begin();
                for (auto n = closeNotes.begin(); n != closeNotes.end(); ++n)
                    if (n->second.logged < oldest->second.logged) oldest = n;
                closeNotes.erase(oldest);
            }
            it = closeNotes.emplace(exchange, CloseNote{}).first;
        }
        it->second = CloseNote{now, 0};
        std::string line =
            fmt("AMQP broker closed the channel for exchange %q: %s; ", exchange, reason) +
            (confirms ? "the sends on it failed"
                      : "messages published on it are lost (no publisher confirms)");
        if (unlogged > 0) line += fmt("; %d more closures since the last such line", unlogged);
        std::lock_guard l(linesMu);
        lines.push_back(std::move(line));
        haveLines.store(true, std::memory_order_release);
        return reason;
    }

    /// Writes the noted lines. Without mu.
    void writeLines() {
        std::vector<std::string> out;
        {
            // A line noted just after this look waits for the next writer (the service
            // thread looks at least once a second).
            if (!haveLines.load(std::memory_order_acquire)) return;
            std::lock_guard l(linesMu);
            out.swap(lines);
            haveLines.store(false, std::memory_order_relaxed);
        }
        for (const auto& line : out) processLogger().Error(line);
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
            noteBrokerClose(f.channel,
                            *static_cast<amqp_channel_close_t*>(f.payload.method.decoded));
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
            noteBrokerClose(channel, *static_cast<amqp_channel_close_t*>(r.reply.decoded));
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
        amqp_socket_t* sock = tls.enabled ? amqp_ssl_socket_new(c) : amqp_tcp_socket_new(c);
        if (!sock) {
            amqp_destroy_connection(c);
            return fail("cannot create a socket");
        }
        // What the verification found; the context points at it only during the handshake.
        TlsVerdict verdict;
        SSL_CTX* ctx = nullptr;
        if (tls.enabled) {
            ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
            auto set = ctx ? configureClientContext(ctx, tls, host, &verdict)
                           : Result<void>(fail("no TLS context"));
            if (!set) {
                amqp_destroy_connection(c);
                return fail(fmt("TLS to %s:%d: %s", host, port, set.error().text));
            }
            // The context checks the name (also an IP address, which the library's own check
            // cannot); the library still refuses a chain that did not verify.
            amqp_ssl_socket_set_verify_peer(sock, 1);
            amqp_ssl_socket_set_verify_hostname(sock, 0);
            // Last: the library's setters refuse the socket once the layer is over it.
            rabbit::CoalesceRecords(sock);
        }
        auto deadline = Clock::now() + kDialLimit;
        timeval dialTv = toTimeval(kDialLimit);
        int rc = amqp_socket_open_noblock(sock, host.c_str(), port, &dialTv);
        if (ctx) forgetVerdict(ctx);
        if (rc != AMQP_STATUS_OK) {
            amqp_destroy_connection(c);
            if (tls.enabled && rc != AMQP_STATUS_SOCKET_ERROR && rc != AMQP_STATUS_TIMEOUT) {
                std::string why = verdict.reason;
                if (why.empty()) why = handshakeReason(takeOpenSslError());
                if (why.empty()) why = amqp_error_string2(rc);
                return fail(fmt("TLS to %s:%d: %s", host, port, why));
            }
            return fail(fmt("dial tcp %s:%d: %s", host, port, amqp_error_string2(rc)));
        }
        timeval handshake = toTimeval(deadline - Clock::now());
        amqp_set_handshake_timeout(c, &handshake);
        amqp_rpc_reply_t r = amqp_login(c, vhost.c_str(), 0, kFrameMaxCap, kHeartbeatSeconds,
                                        AMQP_SASL_METHOD_PLAIN, username.c_str(), password.c_str());
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            std::string cause = replyText(r);
            // TLS 1.3: a broker refuses the client certificate after the handshake, with an
            // alert the first read meets.
            if (tls.enabled)
                if (auto alert = takeOpenSslError(); !alert.empty())
                    cause = fmt("TLS to %s:%d: %s", host, port, alert);
            amqp_destroy_connection(c);
            return fail(cause);
        }
        // A stalled broker must not hold the connection mutex forever (the watchdog covers the
        // writes, which the library waits for without a limit).
        timeval rpc = toTimeval(ioLimit);
        amqp_set_rpc_timeout(c, &rpc);
        return c;
    }

    /// Takes a fresh connection into use (under the mutex).
    void install(amqp_connection_state_t c) {
        int max = amqp_get_channel_max(c);
        if (max <= 0) max = 65535;
        channelCap = std::min(max, Amqp::kMaxChannels);
        conn = c;
        {
            std::lock_guard f(fdMu);
            liveFd = amqp_get_sockfd(c);
            cutReason = Cut::none;
        }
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
            noteBrokerClose(id, *static_cast<amqp_channel_close_t*>(r.reply.decoded));
            amqp_channel_close_ok_t okm{};
            if (amqp_send_method(conn, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &okm) != AMQP_STATUS_OK) {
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
        if (r.reply_type == AMQP_RESPONSE_NORMAL && confirms) {
            amqp_confirm_select(conn, id);
            r = amqp_get_rpc_reply(conn);
        }
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            std::string cause = replyText(r);
            afterFailedRpc(r, id);
            return fail(cause);
        }
        channels.emplace(std::string(exchange), Open{id, ++openSeq});
        return id;
    }

    /// In confirm mode, after the publish with delivery tag `tag` on channel `id`: reads until
    /// the broker's answer to it. Senders wait one at a time, so an answer read here is for
    /// this message (or, with "multiple", for it and earlier ones); on a time-out the
    /// connection is dropped, so no late answer is ever taken for a later message.
    Result<void> awaitConfirm(amqp_channel_t id, std::uint64_t tag, Clock::time_point deadline) {
        while (conn) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) break;
            timeval tv = toTimeval(left);
            amqp_frame_t f;
            int rc = amqp_simple_wait_frame_noblock(conn, &f, &tv);
            if (rc == AMQP_STATUS_TIMEOUT) break;
            if (rc != AMQP_STATUS_OK) {
                std::string cause = explain(amqp_error_string2(rc));
                drop(cause);
                return fail(kNotConfirmed + cause);
            }
            if (f.frame_type == AMQP_FRAME_METHOD && f.channel == id) {
                const amqp_method_t& m = f.payload.method;
                if (m.id == AMQP_BASIC_ACK_METHOD) {
                    auto* a = static_cast<amqp_basic_ack_t*>(m.decoded);
                    if (a->delivery_tag == tag || (a->multiple && a->delivery_tag >= tag))
                        return ok();
                    continue;
                }
                if (m.id == AMQP_BASIC_NACK_METHOD) {
                    auto* n = static_cast<amqp_basic_nack_t*>(m.decoded);
                    if (n->delivery_tag == tag || (n->multiple && n->delivery_tag >= tag))
                        return fail(std::string(kNotConfirmed) + "basic.nack");
                    continue;
                }
                if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
                    std::string reason =
                        exceptionText(static_cast<amqp_channel_close_t*>(m.decoded)->reply_code,
                                      static_cast<amqp_channel_close_t*>(m.decoded)->reply_text);
                    handleFrame(f);
                    return fail(kNotConfirmed + reason);
                }
            }
            handleFrame(f);
        }
        if (!conn) return fail(kNotConfirmed + lastCause);
        std::string cause = "timed out: no confirm from the broker within " +
                            durationText(ioLimit) + ", connection dropped";
        drop(cause);
        return fail(kNotConfirmed + cause);
    }

    /// Dials once more for a sender that found the connection closed. The dial runs without
    /// the mutex; senders arriving meanwhile wait for its outcome (it is bounded by the dial
    /// limit) and publish on the new connection. Only for a second after a failed dial do
    /// senders fail at once, so a broker that is away never queues every sender behind a dial.
    Result<void> redial(std::unique_lock<IoMutex>& lock) {
        if (dialing) {
            dialDone.wait_for(lock, kDialLimit + kDialWaitSlack,
                              [&] { return !dialing || userClosed; });
            if (userClosed) return fail(kNotOpen);
            if (conn) return ok();
            return fail(dialFailed ? dialError : lastCause);
        }
        if (dialFailed && Clock::now() - dialFailedAt < kRedialPause) return fail(dialError);
        dialing = true;
        lock.unlock();
        auto c = connect();
        lock.lock();
        dialing = false;
        dialDone.notify_all();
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
    Result<amqp_channel_t> channelFor(std::unique_lock<IoMutex>& lock, std::string_view exchange) {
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

    /// The cause to report for a failure: the library only sees a broken socket when this
    /// side cut it.
    std::string explain(std::string libraryText) const {
        switch (cutReason.load()) {
            case Cut::stalled:
                return "timed out: the broker took nothing for " + durationText(ioLimit) +
                       ", connection dropped";
            case Cut::closing:
                return kNotOpen;
            case Cut::none:
                break;
        }
        return libraryText;
    }

    /// Shuts the socket down under whoever is blocked on it; the library call then fails.
    void cut(Cut why) {
        std::lock_guard f(fdMu);
        if (liveFd < 0) return;
        cutReason = why;
        ::shutdown(liveFd, SHUT_RDWR);
    }

    /// rabbitmq-c waits without a limit for a socket to take a write (and a paused broker
    /// stops reading), so a thread that does no I/O of its own watches how long mu is held.
    void watchLoop(std::stop_token stop) {
        auto tick = std::clamp<Clock::duration>(ioLimit / 8, std::chrono::milliseconds(10),
                                                std::chrono::milliseconds(250));
        std::mutex m;
        std::condition_variable_any cv;
        while (!stop.stop_requested()) {
            {
                std::unique_lock l(m);
                cv.wait_for(l, stop, tick, [] { return false; });
            }
            auto since = mu.heldSince();
            if (since && Clock::now() - *since >= ioLimit) cut(Cut::stalled);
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
            writeLines();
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
    // Last: the service thread may still be in a write that only the watchdog ends.
    impl_->watchdog.request_stop();
    if (impl_->watchdog.joinable()) impl_->watchdog.join();
}

Result<void> Amqp::Send(std::string_view exchange, std::string_view routerKey,
                        std::string_view body) {
    Impl& m = *impl_;
    // Destroyed after the lock: lines noted under it are written once it is released.
    struct WriteLines {
        Impl& m;
        ~WriteLines() { m.writeLines(); }
    } writeLines{m};
    std::unique_lock lock(m.mu);
    if (m.userClosed) return fail(fmt("打开Channel错误,%s", kNotOpen));
    // Frames already in the library's buffer are no business of the socket's poll.
    if (m.incoming.load(std::memory_order_acquire) ||
        (m.conn && (amqp_frames_enqueued(m.conn) || amqp_data_in_buffer(m.conn))))
        m.drain();
    auto ch = m.channelFor(lock, exchange);
    if (!ch) return fail(fmt("打开Channel错误,%s", m.explain(ch.error().text)));

    amqp_basic_properties_t props;
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    int rc = amqp_basic_publish(m.conn, *ch, viewBytes(exchange), viewBytes(routerKey), 0, 0,
                                &props, viewBytes(body));
    if (rc != AMQP_STATUS_OK) {
        std::string cause = m.explain(amqp_error_string2(rc));
        // Frames that could not be written leave the connection unusable.
        m.drop(cause);
        return fail(cause);
    }
    if (!m.confirms) return ok();
    auto open = m.channels.find(exchange);
    std::uint64_t tag = open == m.channels.end() ? 0 : ++open->second.published;
    return m.awaitConfirm(*ch, tag, Clock::now() + m.ioLimit);
}

void Amqp::Close() {
    Impl& m = *impl_;
    std::string failure;
    {
        m.userClosed = true;
        std::unique_lock lock(m.mu, std::defer_lock);
        // Senders see userClosed as soon as they hold mu, so only one stuck in I/O keeps it
        // long: past the grace its socket is cut under it rather than waiting for the watchdog.
        while (!lock.try_lock_for(std::chrono::milliseconds(100))) {
            auto since = m.mu.heldSince();
            if (!since || Clock::now() - *since < kCloseGrace) continue;
            m.cut(Impl::Cut::closing);
            lock.lock();
            if (m.conn || m.cutReason == Impl::Cut::closing)
                failure = "a send under way did not finish within " +
                          durationText(
                              std::chrono::duration_cast<std::chrono::milliseconds>(kCloseGrace)) +
                          "; connection cut without connection.close";
            break;
        }
        m.dialDone.notify_all();
        m.drain();
        if (m.conn) {
            amqp_rpc_reply_t r = amqp_connection_close(m.conn, AMQP_REPLY_SUCCESS);
            if (r.reply_type != AMQP_RESPONSE_NORMAL && failure.empty())
                failure = m.explain(replyText(r));
            m.drop(kNotOpen);
        }
    }
    m.writeLines();
    if (!failure.empty()) processLogger().Error("关闭Amqp连接错误 " + failure);
}

bool Amqp::IsOpen() const {
    bool open;
    {
        std::lock_guard lock(impl_->mu);
        impl_->drain();
        open = impl_->conn != nullptr;
    }
    impl_->writeLines();
    return open;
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
                                      std::string_view password, std::string_view vhost,
                                      AmqpOptions options) {
    auto impl = std::make_unique<Amqp::Impl>();
    impl->ioLimit = options.ioLimit;
    impl->confirms = options.confirms;
    impl->host = host;
    impl->port = port;
    impl->username = username;
    impl->password = password;
    impl->vhost = vhost;
    impl->tls = std::move(options.tls);
    impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wakeFd < 0) return fail("创建Amqp连接错误,eventfd failed");
    auto c = impl->connect();
    if (!c) return fail(fmt("创建Amqp连接错误,%s", c.error().text));
    {
        std::lock_guard lock(impl->mu);
        impl->install(*c);
    }
    Amqp::Impl* raw = impl.get();
    impl->watchdog = std::jthread([raw](std::stop_token st) { raw->watchLoop(st); });
    impl->service = std::jthread([raw](std::stop_token st) { raw->serviceLoop(st); });
    return std::make_unique<Amqp>(std::move(impl));
}

}  // namespace sdk::conn
