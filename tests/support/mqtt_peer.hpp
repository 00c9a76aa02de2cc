#pragma once
// A stand-in MQTT broker on 127.0.0.1 for tests that look at the client's bytes or cut its
// connection at a chosen moment.
//
//   gbtest::MqttPeer peer;
//   auto m = sdk::conn::NewMqtt("127.0.0.1", peer.port(), "", "");
//   auto c = peer.connect();          // the CONNECT as read, waiting up to kWaitLimit
//   peer.drop();                      // the broker closes the connection
//
// Serves one connection at a time: reads the CONNECT, records it, answers with a CONNACK
// (accepted), then reads and discards whatever the client sends. Its own thread; the methods
// may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/wait.hpp"

namespace gbtest {

/// The fields of one MQTT 3.1.1 CONNECT packet.
struct MqttConnect {
    std::string protocol;  // "MQTT"
    int level = 0;         // 4 for 3.1.1
    std::uint8_t flags = 0;
    int keepAlive = 0;
    std::string clientId;
    std::optional<std::string> username, password;  // present when their flag is set
};

class MqttPeer {
public:
    MqttPeer();
    ~MqttPeer();
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    int port() const { return port_; }
    /// The CONNECT of the connection after the last one returned here, waiting for it; none
    /// when nothing (or nothing well-formed) came within `limit`.
    std::optional<MqttConnect> connect(std::chrono::milliseconds limit = kWaitLimit);
    /// Closes the current connection from the broker's side (FIN): the client reads its end.
    void drop();

private:
    void serve(std::stop_token stop);
    int listenFd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    int client_ = -1;
    std::optional<MqttConnect> connect_;
    std::jthread thread_;  // last: stopped before what it uses
};

}  // namespace gbtest
