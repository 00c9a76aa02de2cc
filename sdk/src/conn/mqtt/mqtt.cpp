#include "conn/mqtt/mqtt.hpp"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>

#include "conn/tls_context.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk::conn {

namespace {
// At most this many messages are queued or being written at once; callers beyond it wait for a
// slot. It also keeps the message ids of unfinished sends far apart (see Mqtt::State::written).
constexpr int kQueueSize = 100;
constexpr auto kDisconnectWait = std::chrono::milliseconds(250);
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr int kKeepAliveSeconds = 60;
// The network thread wakes at least this often for the keep-alive.
constexpr int kLoopTickMs = 1000;

// The library's text for a result code; for a system error, the system's text of `err`.
std::string errorText(int rc, int err) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(err);
    // The library has no text of its own for this one.
    if (rc == MOSQ_ERR_KEEPALIVE) return "no answer to the keep-alive ping";
    std::string text = mosquitto_strerror(rc);
    if (text == "Unknown error.") text += fmt(" (libmosquitto code %d)", rc);
    return text;
}

void libraryInit() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}
}  // namespace

struct Mqtt::State {
    mosquitto* client = nullptr;
    // TLS only: the context of this connection and what its verification found.
    TlsContext tls;
    TlsVerdict verdict;
    // The last OpenSSL error the library logged while connecting (the broker's alert).
    std::mutex tlsLogMu;
    std::string tlsLog;
    // Wakes the network thread: a packet is left for it to write, or it must stop.
    int wakeFd = -1;
    std::thread network;
    std::atomic<bool> stopNetwork{false};

    // Set by Close before the DISCONNECT: a loss seen after it is ours, not the broker's.
    std::atomic<bool> closing{false};
    // Set once NewMqtt has its CONNACK: a failed first connect is reported by NewMqtt itself.
    std::atomic<bool> established{false};
    // The connection is gone (closed or lost): sends still waiting for their packet give up.
    std::atomic<bool> down{false};
    // Set while connecting: the CONNACK's result (-1 until it came).
    std::atomic<int> connack{-1};

    // written[mid] is set when the packet with that message id has been written; its sender
    // clears it again. At most kQueueSize sends are unfinished, so an id comes round again
    // only long after its sender has finished.
    std::array<std::atomic<std::uint8_t>, 65536> written{};
    std::atomic<int> waiters{0};
    std::mutex waitMu;
    std::condition_variable waitCv;

    std::counting_semaphore<kQueueSize> slots{kQueueSize};
    // Held around every library call that may write to or close the socket (see the header):
    // the library closes it on a loss without any lock of its own, while a publishing caller
    // may be about to write to its number.
    std::mutex ioMu;
    std::mutex closeMu;
    bool closed = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        stopNetworkThread();
        if (client) mosquitto_destroy(client);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void wake() const {
        if (wakeFd < 0) return;
        std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    void notifyWaiters() {
        if (waiters.load() == 0) return;
        std::lock_guard lock(waitMu);
        waitCv.notify_all();
    }

    void stopNetworkThread() {
        if (!network.joinable()) return;
        stopNetwork = true;
        wake();
        network.join();
    }

    void connectionGone() {
        down = true;
        std::lock_guard lock(waitMu);
        waitCv.notify_all();
    }

    // The network thread: reads what the broker sends, keeps the connection alive, and writes
    // what a publishing call could not write itself (socket full). Ends at a loss or a stop.
    void runNetwork() {
        while (!stopNetwork) {
            // Only this thread closes the socket while it runs, so the number it polls stays
            // the socket's until this thread itself closes it below.
            int fd = -1;
            bool wantWrite = false;
            {
                std::lock_guard io(ioMu);
                fd = mosquitto_socket(client);
                wantWrite = mosquitto_want_write(client);
            }
            if (fd < 0) break;
            pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (wantWrite) p[0].events |= POLLOUT;
            int n = ::poll(p, 2, kLoopTickMs);
            if (stopNetwork) return;
            int rc = MOSQ_ERR_SUCCESS;
            int err = 0;
            if (n > 0 && (p[1].revents & POLLIN)) {
                std::uint64_t count = 0;
                (void)!::read(wakeFd, &count, sizeof count);
            }
            {
                // A loss seen here closes the socket: never while a caller writes to it.
                std::lock_guard io(ioMu);
                if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                    rc = mosquitto_loop_read(client, 1);
                    err = errno;
                    // TLS: records already decrypted wait inside OpenSSL, unseen by poll.
                    while (rc == MOSQ_ERR_SUCCESS && tls) {
                        auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(client));
                        if (!ssl || SSL_pending(ssl) <= 0) break;
                        rc = mosquitto_loop_read(client, 1);
                        err = errno;
                    }
                }
                if (rc == MOSQ_ERR_SUCCESS && n > 0 && (p[0].revents & POLLOUT)) {
                    rc = mosquitto_loop_write(client, 1);
                    err = errno;
                }
                if (rc == MOSQ_ERR_SUCCESS) {
                    rc = mosquitto_loop_misc(client);
                    err = errno;
                }
            }
            notifyWaiters();  // packets this thread wrote
            if (rc != MOSQ_ERR_SUCCESS) {
                lost(errorText(rc, err));
                return;
            }
        }
        if (!stopNetwork) lost(mosquitto_strerror(MOSQ_ERR_CONN_LOST));
    }

    void lost(const std::string& cause) {
        connectionGone();
        if (closing || !established) return;
        processLogger().Fatal(fmt("消息队列连接错误,%s", cause));
    }
};

Mqtt::Mqtt(std::shared_ptr<State> state) : st_(std::move(state)) {}

Mqtt::~Mqtt() { Close(); }

Result<void> Mqtt::Send(std::string_view topic, std::string_view message) {
    State& st = *st_;
    if (st.closing || st.down) return fail(mosquitto_strerror(MOSQ_ERR_NO_CONN));
    // The library takes a C string: a topic with a NUL inside would be cut short.
    if (topic.find('\0') != std::string_view::npos) return fail(mosquitto_strerror(MOSQ_ERR_INVAL));
    if (message.size() > static_cast<std::size_t>(INT_MAX))
        return fail(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));

    st.slots.acquire();
    struct Release {
        State& st;
        ~Release() { st.slots.release(); }
    } release{st};

    thread_local std::string topicText;
    topicText.assign(topic);
    int mid = 0;
    // The packet is written by this call itself, after whatever is queued before it, or, when
    // the socket is full, later by the next Send or the network thread.
    int rc = MOSQ_ERR_SUCCESS;
    int err = 0;
    {
        std::lock_guard io(st.ioMu);
        rc = mosquitto_publish(st.client, &mid, topicText.c_str(), static_cast<int>(message.size()),
                               message.data(), 0, false);
        err = errno;
    }
    if (rc != MOSQ_ERR_SUCCESS) return fail(errorText(rc, err));

    auto& done = st.written[static_cast<std::uint16_t>(mid)];
    if (done.load() == 0) {
        st.waiters.fetch_add(1);
        st.wake();  // the network thread may have to write it
        {
            std::unique_lock lock(st.waitMu);
            st.waitCv.wait(lock, [&] { return done.load() != 0 || st.down.load(); });
        }
        st.waiters.fetch_sub(1);
        if (done.load() == 0) return fail(mosquitto_strerror(MOSQ_ERR_CONN_LOST));
    }
    done.store(0);
    return ok();
}

void Mqtt::Close() {
    std::lock_guard lock(st_->closeMu);
    if (st_->closed) return;
    st_->closed = true;
    st_->closing = true;
    State& st = *st_;
    // The network thread stops first: the DISCONNECT follows whatever is queued. Whichever call
    // writes the DISCONNECT closes the socket, so the whole sequence holds the socket's lock,
    // the wait for room included (a Send still under way waits at most kDisconnectWait, then
    // finds the socket gone).
    st.stopNetworkThread();
    {
        std::lock_guard io(st.ioMu);
        if (mosquitto_disconnect(st.client) == MOSQ_ERR_SUCCESS) {
            auto deadline = std::chrono::steady_clock::now() + kDisconnectWait;
            while (mosquitto_want_write(st.client)) {
                int fd = mosquitto_socket(st.client);
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (fd < 0 || left.count() <= 0) break;
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
                if (mosquitto_loop_write(st.client, 1) != MOSQ_ERR_SUCCESS) break;
            }
        }
        // Drops the connection if the DISCONNECT did not go out (the descriptor itself is closed
        // with the client handle, which stays valid until the connector is gone).
        if (int fd = mosquitto_socket(st.client); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    st.connectionGone();
}

bool Mqtt::IsConnected() const {
    if (st_->closing || st_->down) return false;
    std::lock_guard io(st_->ioMu);
    return mosquitto_socket(st_->client) >= 0;
}

::mosquitto* Mqtt::client() { return st_->client; }

Result<std::unique_ptr<Mqtt>> NewMqtt(std::string_view host, int port, std::string_view username,
                                      std::string_view password, const TlsSettings& tls) {
    libraryInit();
    auto st = std::make_shared<Mqtt::State>();
    auto failure = [](const std::string& cause) { return fail(fmt("消息队列连接错误,%s", cause)); };

    st->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st->wakeFd < 0) return failure(std::strerror(errno));
    // No client id: the CONNECT carries an empty one and the broker assigns it (clean session).
    st->client = mosquitto_new(nullptr, true, st.get());
    if (!st->client) return failure(std::strerror(errno));
    mosquitto_int_option(st->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Nothing configured: an anonymous CONNECT, without the user-name and password flags (some
    // brokers refuse an empty user name). A password alone still goes out, after an empty user
    // name: MQTT 3.1.1 has no password without one.
    if (!username.empty() || !password.empty()) {
        std::string user(username), pass(password);
        if (int rc = mosquitto_username_pw_set(st->client, user.c_str(), pass.c_str()); rc)
            return failure(mosquitto_strerror(rc));
    }
    if (tls.enabled) {
        auto ctx = makeClientContext(tls, host, &st->verdict);
        if (!ctx) return failure("TLS: " + ctx.error().text);
        st->tls = std::move(*ctx);
        // Our context as it is: the library's defaults would replace its verification.
        int rc = mosquitto_int_option(st->client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        // The library takes a reference of its own (and drops it with the client).
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_void_option(st->client, MOSQ_OPT_SSL_CTX, st->tls.get());
        if (rc != MOSQ_ERR_SUCCESS) return failure("TLS: " + errorText(rc, errno));
        mosquitto_log_callback_set(st->client,
                                   [](mosquitto*, void* self, int level, const char* text) {
                                       if (level != MOSQ_LOG_ERR || !text) return;
                                       std::string_view t(text);
                                       if (!t.starts_with("OpenSSL Error")) return;
                                       // "OpenSSL Error[0]: error:0A00045C:SSL routines::tlsv13
                                       // alert certificate required"
                                       if (auto at = t.rfind("::"); at != std::string_view::npos)
                                           t.remove_prefix(at + 2);
                                       auto* s = static_cast<Mqtt::State*>(self);
                                       std::lock_guard lock(s->tlsLogMu);
                                       if (s->tlsLog.empty()) s->tlsLog = handshakeReason(t);
                                   });
    }
    mosquitto_connect_callback_set(st->client, [](mosquitto*, void* self, int rc) {
        static_cast<Mqtt::State*>(self)->connack = rc;
    });
    mosquitto_publish_callback_set(st->client, [](mosquitto*, void* self, int mid) {
        auto* s = static_cast<Mqtt::State*>(self);
        s->written[static_cast<std::uint16_t>(mid)].store(1);
        s->notifyWaiters();
    });

    // Connect without blocking and run the library's loop here until the CONNACK, a failure or
    // the time limit.
    std::string hostText(host);
    int rc = mosquitto_connect_async(st->client, hostText.c_str(), port, kKeepAliveSeconds);
    // A TLS failure says why: the verification's fault first, else the alert the broker sent.
    auto connectFailure = [&](std::string cause) {
        if (!tls.enabled) return failure(cause);
        std::string why = st->verdict.reason;
        if (why.empty()) {
            std::lock_guard lock(st->tlsLogMu);
            why = st->tlsLog;
        }
        return failure(why.empty() ? cause : "TLS: " + why);
    };
    if (rc != MOSQ_ERR_SUCCESS) return connectFailure(errorText(rc, errno));
    auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (st->connack.load() < 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return connectFailure("connect timed out");
        rc = mosquitto_loop(st->client, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS && st->connack.load() < 0)
            return connectFailure(errorText(rc, errno));
    }
    if (int ack = st->connack.load(); ack != 0) return failure(mosquitto_connack_string(ack));
    st->established = true;

    Mqtt::State* raw = st.get();
    st->network = std::thread([raw] { raw->runNetwork(); });
    return std::make_unique<Mqtt>(std::move(st));
}

}  // namespace sdk::conn
