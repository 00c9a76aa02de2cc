/*
 * Runs private Mosquitto and RabbitMQ servers as child processes, each with its configuration in a
 * temporary folder and its ports picked at start. Starting writes the configuration, launches the
 * process and polls the port until the server answers, the process ends or a deadline passes; a
 * failure leaves the process output in the error text. Mosquitto gets new ports on each start,
 * while RabbitMQ keeps its ports and folder so that a restart brings back the same node.
 */
#include "support/own_brokers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace gbtest {

namespace {

// A completed TCP handshake is the whole test, so it works for a TLS listener too.
bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Ends in a slash because program names are appended directly.
const char* kRabbitBin = "/usr/lib/rabbitmq/bin/";

/// An AMQP 0-9-1 server is there: the protocol header is answered with a method frame
/// (connection.start).
bool answersAmqp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // Bounds the recv() below, so that a port which accepts but does not answer costs one try two
    // seconds rather than hanging the start loop.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char header[8] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
        unsigned char first = 0;
        // Frame type 1 is a method frame. A server that rejects the protocol version replies with
        // its own "AMQP" header, whose first byte is 'A' (65), and so does not pass.
        ok = ::send(fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header &&
             ::recv(fd, &first, 1, 0) == 1 && first == 1;
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool brokersAvailable(const char* portVariable) { return envPort(portVariable).has_value(); }

OwnMosquitto::OwnMosquitto() = default;
OwnMosquitto::~OwnMosquitto() = default;

// An empty certificate path selects the plain listener.
bool OwnMosquitto::start() { return start(ListenerTls{}); }

bool OwnMosquitto::start(const ListenerTls& tls) {
    port_ = freePort();
    std::string conf = dir_.path() + "/mosquitto.conf";
    std::string text = "listener " + std::to_string(port_) +
                       " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                       "log_dest stderr\nlog_type all\nconnection_messages true\n";
    // Mosquitto applies these options to the listener line above them. The second listener line
    // therefore has to come after them: it opens a new section without TLS.
    if (!tls.cert.empty()) {
        text += "cafile " + tls.ca + "\ncertfile " + tls.cert + "\nkeyfile " + tls.key + "\n";
        if (tls.requireClientCert) text += "require_certificate true\n";
        plainPort_ = freePort();
        text += "listener " + std::to_string(plainPort_) + " 127.0.0.1\n";
    }
    dir_.write("mosquitto.conf", text);
    proc_ = std::make_unique<Subprocess>("mosquitto", std::vector<std::string>{"-c", conf}, Env{});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // A process that has already exited, for example over a bad configuration, ends the wait
        // at once instead of using up the ten seconds.
        if (!proc_->running()) break;
        if (canConnect(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "mosquitto did not start: " + proc_->err();
    return false;
}

// Does nothing before a start. Waiting for the exit means the broker is normally gone on return,
// and proc_ is kept so that log() can still be read afterwards.
void OwnMosquitto::kill() {
    if (proc_) {
        proc_->signal(SIGKILL);
        proc_->waitExit(std::chrono::seconds(5));
    }
}

std::string OwnMosquitto::log() const { return proc_ ? proc_->err() : ""; }

OwnRabbit::OwnRabbit() = default;

// The node goes first, because epmd refuses to be killed while a node is registered with it. epmd
// is a daemon that outlives the node, so it needs a command of its own; port 0 means that no start
// got as far as picking ports.
OwnRabbit::~OwnRabbit() {
    stop();
    if (epmdPort_) {
        Subprocess epmd("epmd", {"-port", std::to_string(epmdPort_), "-kill"}, env());
        epmd.waitExit(std::chrono::seconds(10));
    }
}

// The ports must be picked before this is called. A private epmd port lets the fixed node name
// coexist with another RabbitMQ on the machine, and the data, log and pid paths all lie in the
// temporary folder. The configuration path omits the extension of the rabbitmq.conf that start()
// writes.
Env OwnRabbit::env() const {
    const std::string& d = dir_.path();
    return Env{
        {"HOME", d},
        {"RABBITMQ_NODENAME", "rabbit@localhost"},
        {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
        {"RABBITMQ_NODE_PORT", std::to_string(port_)},
        {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
        {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
        {"ERL_EPMD_ADDRESS", "127.0.0.1"},
        {"RABBITMQ_MNESIA_BASE", d + "/mnesia"},
        {"RABBITMQ_LOG_BASE", d + "/log"},
        {"RABBITMQ_PID_FILE", d + "/rabbit.pid"},
        {"RABBITMQ_ENABLED_PLUGINS_FILE", d + "/enabled_plugins"},
        {"RABBITMQ_CONFIG_FILE", d + "/rabbitmq"},
        {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
        {"RABBITMQ_CTL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
        {"PATH", std::string(kRabbitBin) + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
    };
}

bool OwnRabbit::start(const std::vector<std::string>& conf) {
    if (::access((std::string(kRabbitBin) + "rabbitmq-server").c_str(), X_OK) != 0) {
        error_ = "rabbitmq-server is not installed";
        return false;
    }
    // Zero marks the first start; later ones reuse all three ports.
    if (!port_) {
        port_ = freePort();
        distPort_ = freePort();
        epmdPort_ = freePort();
    }
    // The file is rewritten on each start, so earlier lines do not carry over: start({"heartbeat =
    // 2"}) followed by start() runs without that heartbeat setting.
    std::string text = "loopback_users = none\n";
    for (const auto& line : conf) text += line + "\n";
    dir_.write("rabbitmq.conf", text);
    // On a restart, call stop() first: the new process is launched before the old object is
    // released, and both would use the same ports and data folder.
    proc_ = std::make_unique<Subprocess>(std::string(kRabbitBin) + "rabbitmq-server",
                                         std::vector<std::string>{}, env());
    // The listener opens after the last boot step (default user and vhost included). No
    // rabbitmqctl: it boots an Erlang node of its own, which takes long on a busy machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!proc_->running()) break;
        if (answersAmqp(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "rabbitmq did not come up: " + proc_->out() + proc_->err();
    return false;
}

// The whole process group is signalled because the server is launched through a script; stopping
// that script alone would leave the node running.
bool OwnRabbit::pause() { return proc_ && proc_->signalGroup(SIGSTOP); }

bool OwnRabbit::resume() { return proc_ && proc_->signalGroup(SIGCONT); }

// Returns true when there is nothing to stop. A false result means that SIGTERM was not enough
// within 90 seconds and the group was sent SIGKILL, so the shutdown was not a clean one.
bool OwnRabbit::stop() {
    if (!proc_ || !proc_->running()) return true;
    // The start script turns SIGTERM into a clean node shutdown, which closes every client
    // connection with connection.close first.
    proc_->signalGroup(SIGCONT);  // a paused node would never act on the SIGTERM
    proc_->signal(SIGTERM);
    if (proc_->waitExit(std::chrono::seconds(90)) || !proc_->running()) return true;
    proc_->signalGroup(SIGKILL);
    proc_->waitExit(std::chrono::seconds(10));
    error_ = "rabbitmq did not stop on SIGTERM";
    return false;
}

}  // namespace gbtest
