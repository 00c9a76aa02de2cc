#pragma once
// Broker instances private to one test, for tests that kill, stop or restart their broker.
// The shared brokers of scripts/test (GB_TEST_MQTT_PORT, GB_TEST_AMQP_PORT) are never touched.
//
//   gbtest::OwnMosquitto mq;               // verbose log in mq.log()
//   if (!mq.start()) GTEST_SKIP() << mq.error();
//   ... connect to mq.port() ... mq.kill();
//
//   gbtest::OwnRabbit rb;                  // ~8 s to start: keep such tests few
//   ASSERT_TRUE(rb.start({"heartbeat = 2"}));
//   rb.stop(); rb.start();                 // same node, same data directory
//
// Both listen on 127.0.0.1 only and are ended by their destructors. Used by one thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace gbtest {

/// A TLS listener: the server's certificate and key, and the CA its clients' certificates must
/// come from when `requireClientCert`.
struct ListenerTls {
    std::string ca, cert, key;
    bool requireClientCert = true;
};

class OwnMosquitto {
public:
    OwnMosquitto();
    ~OwnMosquitto();
    /// Starts mosquitto on a free port and waits until it accepts connections; with `tls`, the
    /// listener speaks TLS only, and a second, plain one (plainPort) serves the tests' readers.
    bool start();
    bool start(const ListenerTls& tls);
    int plainPort() const { return plainPort_; }
    /// SIGKILL, as a crash would.
    void kill();
    int port() const { return port_; }
    /// The broker's log (connections, client ids, protocol levels).
    std::string log() const;
    const std::string& error() const { return error_; }

private:
    TempDir dir_;
    int port_ = 0;
    int plainPort_ = 0;
    std::unique_ptr<Subprocess> proc_;
    std::string error_;
};

class OwnRabbit {
public:
    OwnRabbit();
    ~OwnRabbit();
    /// Starts (or restarts) the node with `conf` lines added to rabbitmq.conf and waits until
    /// it is ready; the port stays the same across restarts.
    bool start(const std::vector<std::string>& conf = {});
    /// A clean shutdown (SIGTERM): the broker closes its connections with connection.close
    /// first.
    bool stop();
    /// SIGSTOP / SIGCONT to the node: a broker that holds its connections open but reads
    /// nothing.
    bool pause();
    bool resume();
    int port() const { return port_; }
    const std::string& error() const { return error_; }

private:
    Env env() const;
    TempDir dir_;
    int port_ = 0, distPort_ = 0, epmdPort_ = 0;
    std::unique_ptr<Subprocess> proc_;
    std::string error_;
};

/// Whether the real-broker tests should run: the variable naming the shared broker's port is
/// set (scripts/test sets it).
bool brokersAvailable(const char* portVariable);

}  // namespace gbtest
