/*
 * Carries each accepted loopback connection on to one fixed broker address. An acceptor thread
 * polls the listener and starts a relay thread per client, which reads the CONNECT head, dials,
 * answers and then copies bytes both ways. The threads share the Impl: its settings are filled in
 * before the acceptor starts and only read afterwards, while the relay list is under a mutex. One
 * eventfd, written at destruction and not read back, sits in the polls these threads block on and
 * so ends their waits.
 */
#include "conn/mqtt/tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace sdk::conn {

namespace {

using Clock = std::chrono::steady_clock;

// Tested before a read, not after: a head of 8192 bytes may still grow by a full 16384-byte buffer
// to 24576 and be accepted if that read brings the blank line.
constexpr std::size_t kMaxHead = 8192;
constexpr const char* kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr const char* kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

// Sole owner of a descriptor, -1 meaning none. A move leaves -1 behind, so the number is closed
// once.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a passed deadline must
// give one immediate check instead.
int msUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

struct DirectTunnel::Impl {
    std::string host;
    int port = 0;
    std::chrono::milliseconds dialLimit{0};
    Fd listener;
    int listenPort = 0;
    Fd stopFd;  // eventfd, readable once the tunnel is being destroyed (never reset)

    // The thread keeps a reference to its own node, so the container must not move elements; a
    // list keeps their addresses stable.
    struct Relay {
        std::jthread thread;
        std::atomic<bool> done{false};
    };
    std::mutex mu;
    std::list<Relay> relays;  // guarded by mu
    std::jthread acceptor;

    bool stopping() const {
        pollfd p{stopFd.fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    /// Waits until fd is ready for `events`; false on stop, deadline or error.
    bool await(int fd, short events, int timeoutMs) const {
        pollfd p[2] = {{fd, events, 0}, {stopFd.fd, POLLIN, 0}};
        int rc;
        do {
            rc = ::poll(p, 2, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        // The stop wins over a ready fd. POLLERR and POLLHUP count as ready too, so the caller
        // meets the failure in its next socket call.
        if (rc <= 0 || p[1].revents != 0) return false;
        return p[0].revents != 0;
    }

    /// Writes all of `data` to a non-blocking socket, waiting for room as long as it takes
    /// (the client's own time limits end a stalled connection; the stop ends the wait).
    bool writeAll(int fd, const char* data, std::size_t len) const {
        while (len > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE
            // would by default end the whole process.
            ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                len -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!await(fd, POLLOUT, -1)) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    /// A non-blocking connection to the broker, or none within the dial limit.
    Fd dial() const {
        // One deadline for all addresses: with a limit of 20 s, if the first address uses 15 s,
        // the next has 5 s left.
        auto deadline = Clock::now() + dialLimit;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
            return Fd{};
        Fd out;
        for (addrinfo* ai = res; ai && out.fd < 0; ai = ai->ai_next) {
            Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai->ai_protocol));
            if (s.fd < 0) continue;
            if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
                if (errno != EINPROGRESS || !await(s.fd, POLLOUT, msUntil(deadline))) continue;
                int err = 0;
                socklen_t len = sizeof err;
                // A non-blocking connect reports writable on failure as well as success; SO_ERROR
                // tells which. On continue, the destructor of s closes the failed socket.
                if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
            }
            out = std::move(s);
        }
        ::freeaddrinfo(res);
        return out;
    }

    // Owns the client socket, so every return closes it, and the broker's too once dialled.
    void relay(Fd client) {
        // Lets send return EAGAIN, so that writeAll waits in await, where the stop can reach it,
        // and not inside the kernel.
        setNonBlocking(client.fd);
        // The request head: "CONNECT target HTTP/1.x", headers, blank line.
        std::string head;
        auto deadline = Clock::now() + dialLimit;
        std::size_t end = std::string::npos;
        char buf[16384];
        // Searches the whole head again each round, since the blank line may be split between two
        // reads.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            if (head.size() > kMaxHead || !await(client.fd, POLLIN, msUntil(deadline))) return;
            ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
            if (n > 0) head.append(buf, static_cast<std::size_t>(n));
        }
        if (head.rfind("CONNECT ", 0) != 0) {
            writeAll(client.fd, kBadRequest, std::strlen(kBadRequest));
            return;
        }
        // Dialled before the 200 is sent, so the client starts talking only when a broker
        // connection exists.
        Fd broker = dial();
        if (broker.fd < 0) {
            writeAll(client.fd, kBadGateway, std::strlen(kBadGateway));
            return;
        }
        if (!writeAll(client.fd, kEstablished, std::strlen(kEstablished))) return;
        // Bytes read past the blank line are already payload for the broker. For "CONNECT x
        // HTTP/1.1", end is 18 and the payload starts at 22.
        std::string early = head.substr(end + 4);
        if (!early.empty() && !writeAll(broker.fd, early.data(), early.size())) return;

        // Either side's end closes both: MQTT has nothing to say after either side is gone.
        for (;;) {
            pollfd p[3] = {{client.fd, POLLIN, 0}, {broker.fd, POLLIN, 0}, {stopFd.fd, POLLIN, 0}};
            int rc = ::poll(p, 3, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || p[2].revents != 0) return;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0) continue;
                int from = i == 0 ? client.fd : broker.fd;
                int to = i == 0 ? broker.fd : client.fd;
                ssize_t n = ::recv(from, buf, sizeof buf, 0);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) return;
                // While the receiver is full, neither side is read, so at most one buffer is held
                // here.
                if (!writeAll(to, buf, static_cast<std::size_t>(n))) return;
            }
        }
    }

    void acceptLoop() {
        for (;;) {
            if (!await(listener.fd, POLLIN, -1)) return;
            Fd c(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (c.fd < 0) {
                // Out of descriptors, say: pause instead of spinning on a ready listener.
                pollfd p{stopFd.fd, POLLIN, 0};
                if (errno != EINTR && errno != ECONNABORTED && ::poll(&p, 1, 100) != 0) return;
                continue;
            }
            std::lock_guard lock(mu);
            // Finished relays are collected at the next accept. Erasing one joins its thread,
            // which is brief because setting done is that thread's last step.
            relays.remove_if([](const Relay& r) { return r.done.load(); });
            Relay& r = relays.emplace_back();
            r.thread = std::jthread([this, &r, fd = std::move(c)]() mutable {
                relay(std::move(fd));
                r.done = true;
            });
        }
    }
};

DirectTunnel::DirectTunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DirectTunnel::~DirectTunnel() {
    std::uint64_t one = 1;
    (void)!::write(impl_->stopFd.fd, &one, sizeof one);
    // The acceptor goes first, so no relay can be added after the list is cleared. Relay threads
    // never take mu, so joining them under the lock cannot deadlock.
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    std::lock_guard lock(impl_->mu);
    impl_->relays.clear();  // joins every relay; each has seen the stop
}

Result<std::unique_ptr<DirectTunnel>> DirectTunnel::start(std::string host, int port,
                                                          std::chrono::milliseconds dialLimit) {
    auto impl = std::make_unique<Impl>();
    impl->host = std::move(host);
    impl->port = port;
    impl->dialLimit = dialLimit;
    impl->stopFd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (impl->stopFd.fd < 0) return fail(std::string("tunnel: eventfd: ") + std::strerror(errno));
    impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl->listener.fd < 0) return fail(std::string("tunnel: socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(impl->listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(impl->listener.fd, 8) != 0 ||
        ::getsockname(impl->listener.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return fail(std::string("tunnel: listen: ") + std::strerror(errno));
    impl->listenPort = ntohs(a.sin_port);
    // Moving the unique_ptr leaves the Impl at the same address, so the thread's pointer stays
    // valid after the return.
    Impl* raw = impl.get();
    impl->acceptor = std::jthread([raw] { raw->acceptLoop(); });
    return std::make_unique<DirectTunnel>(std::move(impl));
}

std::string DirectTunnel::proxyUrl() const {
    return "http://127.0.0.1:" + std::to_string(impl_->listenPort);
}

}  // namespace sdk::conn
