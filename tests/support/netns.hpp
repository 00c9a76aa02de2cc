#pragma once
// Network namespaces for fault tests: a test makes its own namespaces joined by a veth pair,
// cuts the link while connections are up, and removes everything again. Needs root, iproute2
// (`ip`) and util-linux (`nsenter`); a NetNs that cannot be made says why (the test skips).
//
//   gbtest::NetNs a("a"), b("b");
//   if (!a.ok() || !b.ok()) GTEST_SKIP() << a.why() << b.why();
//   ASSERT_TRUE(gbtest::NetNs::link(a, "169.254.28.1/30", b, "169.254.28.2/30"));
//   int fd = b.listenTcp("169.254.28.2", 0);           // a listener inside b
//   gbtest::Relay relay(fd, [&](auto& stop) { return gbtest::dialTcp(-1, "127.0.0.1", port,
//                                                                     5000, &stop); });
//   bb::Driver driver(yaml, {}, {}, a.wrapper());     // the driver runs inside a
//   b.ip({"link", "set", b.vethName(), "down"});      // the black hole
//
// Sockets are placed in a namespace when they are made (a thread of the test enters it for
// that moment only), so the test process itself stays in its own namespace. A NetNs and a Relay
// are used by one test thread; a Relay serves its connections on threads of its own.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace gbtest {

class NetNs {
public:
    /// Creates the namespace "gb<tag><pid>" with its loopback up.
    explicit NetNs(const std::string& tag);
    /// Deletes the namespace (its veth end with it).
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }
    /// The veth end that link() put here.
    const std::string& vethName() const { return veth_; }

    /// Runs `ip -n <name> args...`; true on exit status 0.
    bool ip(const std::vector<std::string>& args) const;

    /// A veth pair between `a` and `b`, with the addresses (CIDR) on each end, both up, each
    /// end knowing the other's link address for good (a link set down then drops packets
    /// silently instead of failing address resolution).
    static bool link(NetNs& a, const std::string& addrA, NetNs& b, const std::string& addrB);

    /// A TCP socket made inside this namespace (SOCK_CLOEXEC); -1 on failure.
    int socketTcp() const;
    /// A listening TCP socket inside this namespace on addr:port (0: any port); -1 on failure.
    int listenTcp(const std::string& addr, int port) const;

    /// nsenter and its arguments: a program put after them runs inside this namespace.
    std::vector<std::string> wrapper() const;

private:
    std::string name_, veth_, why_;
    bool ok_ = false;
};

/// The local port a socket is bound to (0 if unknown).
int boundPort(int fd);

/// Binds `fd` (a fresh TCP socket; -1: one of the test's own namespace) to addr:port (0: any
/// port) and listens; the listening socket or -1.
int listenOn(int fd, const std::string& addr, int port = 0);

/// Connects `fd` (a fresh TCP socket; -1: one of the test's own namespace) to addr:port,
/// giving up after `limitMs` or when `stop` becomes true; the connected socket or -1.
int dialTcp(int fd, const std::string& addr, int port, int limitMs = 30000,
            const std::atomic<bool>* stop = nullptr);

/// Accepts connections on `listenFd` (taken over) and copies bytes both ways between each one
/// and a connection that `dialUpstream` opens (-1: the accepted one is closed). At most
/// `maxConnections` connections over its life (a client that opens one per request, as the
/// driver does to etcd, needs more); the destructor ends every copy and joins its threads.
/// `fromClient`, if given, sees what each client sends, on that connection's own thread.
/// Sees the bytes a relay copies one way, chunk by chunk as they arrive.
using Tap = std::function<void(std::string_view)>;

/// Copies bytes both ways between two connected sockets until either side ends or `stop` is set
/// (checked at least every 100 ms, also while a side takes no data); `fromA`, if given, sees
/// what goes from a to b.
void pumpBetween(int a, int b, const std::atomic<bool>& stop, const Tap* fromA = nullptr);

class Relay {
public:
    Relay(int listenFd, std::function<int(const std::atomic<bool>& stop)> dialUpstream,
          int maxConnections = 64, Tap fromClient = {});
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    int port() const { return port_; }

private:
    void acceptLoop();
    void pump(int a, int b);

    int listen_;
    int port_;
    int maxConnections_;
    std::function<int(const std::atomic<bool>&)> dial_;
    Tap fromClient_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::thread> pumps_;
    std::thread acceptor_;
};

}  // namespace gbtest
