/*
 * Builds network namespaces by running the `ip` tool, places TCP sockets inside them, and copies
 * bytes between sockets so that a test can join two namespaces. A socket keeps the namespace it
 * was made in, so a short-lived thread enters the namespace just to create it, and the test's own
 * threads bind, listen or connect afterwards. A relay runs one accept thread plus one thread per
 * accepted connection, which dials upstream and then copies both ways. An atomic stop flag ends
 * them: dialing and copying look at it between waits of at most 100 ms.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/subprocess.hpp"

namespace gbtest {

namespace {

// Anything but exit status 0 within 20 seconds counts as failure. `err` is written on failure
// alone and names just the program and its first argument, so a failed `ip netns add x` gives "ip
// netns: " and then the program's stderr.
bool run(const std::string& program, const std::vector<std::string>& args, std::string* err) {
    Subprocess p(program, args, Env{});
    auto status = p.waitExit(std::chrono::seconds(20));
    if (status == 0) return true;
    if (err) *err = program + " " + (args.empty() ? "" : args[0]) + ": " + p.err();
    return false;
}

// Runs `make` on a thread that has entered the namespace at `path`; its result, or -1.
int inNamespace(const std::string& path, const std::function<int()>& make) {
    // Stays -1 when the namespace cannot be opened or entered. The lambda writes it by reference,
    // which needs no lock because join() comes before the read.
    int result = -1;
    std::thread t([&] {
        int nsFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) return;
        // The thread ends right after: entering does not touch the rest of the process.
        if (::setns(nsFd, CLONE_NEWNET) == 0) result = make();
        ::close(nsFd);
    });
    t.join();
    return result;
}

// Takes numeric IPv4 text; no name lookup is done. Port and address are stored in network byte
// order.
sockaddr_in ipv4(const std::string& addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

// Each early return leaves ok_ false and the reason in why_, which a test can print when it skips.
// The pid in the name keeps test processes running at the same time apart.
NetNs::NetNs(const std::string& tag) : name_("gb" + tag + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
        why_ = "network namespaces need root";
        return;
    }
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) {
        why_ = "iproute2 (ip) is not installed";
        return;
    }
    // The same absolute path that wrapper() hands out, so the check covers exactly the program
    // that will be run.
    if (::access("/usr/bin/nsenter", X_OK) != 0) {
        why_ = "util-linux nsenter is not installed";
        return;
    }
    // A namespace left by a test that was killed has the same name only if the pid repeats.
    run("ip", {"netns", "del", name_}, nullptr);
    // run() puts its error text into why_, and the next line prefixes it, so the message holds
    // both the failed step and what `ip` printed.
    if (!run("ip", {"netns", "add", name_}, &why_)) {
        why_ = "cannot create a network namespace: " + why_;
        return;
    }
    ok_ = ip({"link", "set", "lo", "up"});
    if (!ok_) why_ = "cannot set lo up in " + name_;
}

NetNs::~NetNs() {
    if (!name_.empty()) run("ip", {"netns", "del", name_}, nullptr);
}

// With name_ "gba123", the arguments {"link", "set", "lo", "up"} run as `ip -n gba123 link set lo
// up`. The error text is dropped, so a caller learns just that it failed.
bool NetNs::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-n", name_};
    all.insert(all.end(), args.begin(), args.end());
    return run("ip", all, nullptr);
}

bool NetNs::link(NetNs& a, const std::string& addrA, NetNs& b, const std::string& addrB) {
    // Linux limits interface names to 15 characters; "v" plus at most 13 from the namespace name
    // makes 14.
    a.veth_ = "v" + a.name_.substr(0, 13);
    b.veth_ = "v" + b.name_.substr(0, 13);
    // The 02 in the first byte marks a locally administered unicast address. Both are fixed up
    // front so that each end can be given the other's address below without asking for it.
    const std::string macA = "02:00:00:00:1c:01", macB = "02:00:00:00:1c:02";
    auto bare = [](const std::string& cidr) { return cidr.substr(0, cidr.find('/')); };
    // Permanent neighbour entries: with the link down, packets are dropped without a word, as
    // behind a router; a failing address resolution would instead refuse new connections
    // (host unreachable) after a few seconds.
    return a.ip({"link", "add", a.veth_, "address", macA, "type", "veth", "peer", "name", b.veth_,
                 "address", macB, "netns", b.name_}) &&
           a.ip({"addr", "add", addrA, "dev", a.veth_}) &&
           b.ip({"addr", "add", addrB, "dev", b.veth_}) && a.ip({"link", "set", a.veth_, "up"}) &&
           b.ip({"link", "set", b.veth_, "up"}) &&
           a.ip({"neigh", "replace", bare(addrB), "lladdr", macB, "dev", a.veth_, "nud",
                 "permanent"}) &&
           b.ip({"neigh", "replace", bare(addrA), "lladdr", macA, "dev", b.veth_, "nud",
                 "permanent"});
}

// `ip netns add` keeps a handle to the namespace under /run/netns, and that is the path the thread
// opens.
int NetNs::socketTcp() const {
    return inNamespace("/run/netns/" + name_,
                       [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
}

int NetNs::listenTcp(const std::string& addr, int port) const {
    return listenOn(socketTcp(), addr, port);
}

// Takes over `fd`: on failure it is closed here, so the caller must not close it again.
int listenOn(int fd, const std::string& addr, int port) {
    if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = ipv4(addr, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> NetNs::wrapper() const {
    return {"/usr/bin/nsenter", "--net=/run/netns/" + name_};
}

// With port 0 passed to bind, the kernel picks the port, and this is how the caller learns which
// one.
int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// Takes over `fd` and closes it on each failure path. The connect is non-blocking so that the wait
// can be cut short; the original flags are put back before the socket is returned.
int dialTcp(int fd, const std::string& addr, int port, int limitMs, const std::atomic<bool>* stop) {
    if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto a = ipv4(addr, port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    // Waited for in short slices so that a stop request is seen while a SYN goes unanswered.
    for (int waited = 0; rc != 0; waited += 100) {
        if (waited >= limitMs || (stop && stop->load())) {
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        // Writable means the attempt has finished, not that it succeeded; SO_ERROR tells a refused
        // connection from an established one.
        if (::poll(&p, 1, 100) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                ::close(fd);
                return -1;
            }
            rc = 0;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

Relay::Relay(int listenFd, std::function<int(const std::atomic<bool>&)> dialUpstream,
             int maxConnections, Tap fromClient)
    : listen_(listenFd),
      port_(boundPort(listenFd)),
      maxConnections_(maxConnections),
      dial_(std::move(dialUpstream)),
      fromClient_(std::move(fromClient)) {
    // Started in the body, once each member the thread uses has been constructed.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The flag is set first, then shutdown() wakes the blocked accept, and joining
// the acceptor ensures that pumps_ no longer grows. The listener is closed after that join, so its
// number cannot be reused while accept still uses it. Joining under the lock cannot deadlock, as
// the pump threads do not take mu_. `dial_` must heed the stop flag, or the last join waits for
// it.
Relay::~Relay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::lock_guard lock(mu_);
    for (auto& t : pumps_) t.join();
}

void Relay::acceptLoop() {
    // Counts connections accepted over the relay's life, not those open now. Finished threads stay
    // in pumps_ until the destructor joins them.
    for (int n = 0; n < maxConnections_ && !stop_; ++n) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        std::lock_guard lock(mu_);
        pumps_.emplace_back([this, c] {
            int up = dial_(stop_);
            if (up >= 0) {
                pump(c, up);
                ::close(up);
            }
            ::close(c);
        });
    }
}

// An empty Tap is passed as null, because calling an empty std::function throws.
void Relay::pump(int a, int b) { pumpBetween(a, b, stop_, fromClient_ ? &fromClient_ : nullptr); }

// The end of either side ends both directions; there is no half-close. The sockets stay open for
// the caller to close.
void pumpBetween(int a, int b, const std::atomic<bool>& stop, const Tap* fromA) {
    char buf[16384];
    while (!stop) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error also lead to recv(), which then reports the end or failure, after
            // any data still queued.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t k = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (k <= 0) return;
            int to = i == 0 ? b : a;
            if (i == 0 && fromA) (*fromA)(std::string_view(buf, static_cast<std::size_t>(k)));
            // A peer behind a cut link may stop taking data: never block past a stop request.
            for (ssize_t sent = 0; sent < k;) {
                if (stop) return;
                ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(k - sent),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    pollfd p{to, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                    continue;
                }
                if (w <= 0) return;
                sent += w;
            }
        }
    }
}

}  // namespace gbtest
