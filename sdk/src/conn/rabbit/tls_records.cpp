#include "conn/rabbit/tls_records.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <dlfcn.h>

#include <array>
#include <type_traits>
#include <vector>

namespace sdk::conn::rabbit {

namespace {

#if AMQP_VERSION_MAJOR == 0 && AMQP_VERSION_MINOR >= 8 && AMQP_VERSION_MINOR <= 15
constexpr bool kKnownLayout = true;
#else
constexpr bool kKnownLayout = false;
#endif

using detail::kMoreFollows;
using detail::SocketClass;
using detail::SocketHead;

constexpr unsigned char kFrameHeader = 2;
constexpr std::size_t kFrameHead = 7;  // type, channel, payload size

/// The layer: the socket's table pointer leads to `klass`, its first member.
struct Coalescer {
    SocketClass klass;
    const SocketClass* inner;
    std::vector<unsigned char>* held;  // frames marked "more", not yet written
    std::size_t written;               // of *held, while a write of it is under way
    bool writing;                      // a write of *held has begun and not ended
    bool callInHeld;                   // the call that began it had its bytes added to *held
};
static_assert(std::is_standard_layout_v<Coalescer>);

Coalescer& of(void* base) {
    // klass is the first member of a standard-layout struct: its address is the struct's.
    return *reinterpret_cast<Coalescer*>(
        const_cast<SocketClass*>(static_cast<SocketHead*>(base)->klass));
}

/// A content header announcing an empty body: no body frame follows, so the message ends here
/// although the library marks the frame "more".
bool endsEmptyMessage(const void* buf, size_t len) {
    const auto* b = static_cast<const unsigned char*>(buf);
    if (len < kFrameHead + 12 || b[0] != kFrameHeader) return false;
    for (std::size_t i = kFrameHead + 4; i < kFrameHead + 12; ++i)
        if (b[i] != 0) return false;
    return true;
}

ssize_t coalescedSend(void* base, const void* buf, size_t len, int flags) {
    Coalescer& c = of(base);
    std::vector<unsigned char>& held = *c.held;
    if (!c.writing) {
        const bool fits = held.size() + len <= kHoldLimit;
        if ((flags & kMoreFollows) && fits && !endsEmptyMessage(buf, len)) {
            const auto* b = static_cast<const unsigned char*>(buf);
            held.insert(held.end(), b, b + len);
            return static_cast<ssize_t>(len);
        }
        if (held.empty()) return c.inner->send(base, buf, len, flags);
        c.callInHeld = fits;
        if (fits) {
            const auto* b = static_cast<const unsigned char*>(buf);
            held.insert(held.end(), b, b + len);
        }
        c.writing = true;
        c.written = 0;
    }
    // Here also when the library calls again after a write that would have blocked: it retries
    // the same call, whose bytes are already held or wait their turn below. (After a failure the
    // connector drops the connection, so no other call comes.) OpenSSL wants the same buffer at
    // a retry, and *held does not move while it is written.
    while (c.written < held.size()) {
        ssize_t n = c.inner->send(base, held.data() + c.written, held.size() - c.written, 0);
        if (n <= 0) return n;
        c.written += static_cast<std::size_t>(n);
    }
    const bool done = c.callInHeld;
    held.clear();
    c.writing = false;
    c.written = 0;
    if (done) return static_cast<ssize_t>(len);
    return c.inner->send(base, buf, len, flags);
}

ssize_t passRecv(void* base, void* buf, size_t len, int flags) {
    return of(base).inner->recv(base, buf, len, flags);
}
int passOpen(void* base, const char* host, int port, struct timeval* timeout) {
    return of(base).inner->open(base, host, port, timeout);
}
int passClose(void* base, int force) { return of(base).inner->close(base, force); }
int passSockfd(void* base) { return of(base).inner->getSockfd(base); }

void destroy(void* base) {
    Coalescer* c = &of(base);
    // The library's own delete, with its own table back in place.
    static_cast<SocketHead*>(base)->klass = c->inner;
    delete c->held;
    delete c;
    static_cast<SocketHead*>(base)->klass->destroy(base);
}

/// Every method of the table lies in the object that holds amqp_ssl_socket_new.
bool methodsAreTheLibrarys(const SocketClass* k) {
    Dl_info lib{}, at{};
    if (!dladdr(reinterpret_cast<void*>(&amqp_ssl_socket_new), &lib) || !lib.dli_fbase)
        return false;
    const std::array<void*, 7> addresses = {
        const_cast<SocketClass*>(k),        reinterpret_cast<void*>(k->send),
        reinterpret_cast<void*>(k->recv),   reinterpret_cast<void*>(k->open),
        reinterpret_cast<void*>(k->close),  reinterpret_cast<void*>(k->getSockfd),
        reinterpret_cast<void*>(k->destroy)};
    for (void* a : addresses)
        if (!a || !dladdr(a, &at) || at.dli_fbase != lib.dli_fbase) return false;
    return true;
}

}  // namespace

namespace detail {
void Wrap(amqp_socket_t_* sock) {
    auto* head = reinterpret_cast<SocketHead*>(sock);
    auto* c = new Coalescer{{coalescedSend, passRecv, passOpen, passClose, passSockfd, destroy},
                            head->klass,
                            new std::vector<unsigned char>(),
                            0,
                            false,
                            false};
    c->held->reserve(kHoldLimit);
    head->klass = &c->klass;
}
}  // namespace detail

bool CoalesceRecords(amqp_socket_t_* sock) {
    if (!kKnownLayout || !sock) return false;
    if (!methodsAreTheLibrarys(reinterpret_cast<SocketHead*>(sock)->klass)) return false;
    detail::Wrap(sock);
    return true;
}

}  // namespace sdk::conn::rabbit
