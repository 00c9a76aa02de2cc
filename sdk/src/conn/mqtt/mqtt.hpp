#pragma once
// `Mqtt`: the runtime's MQTT 3.1.1 publisher (Eclipse Paho C++ underneath).
//
// Fixed client settings: tcp://host:port, protocol level 4 set explicitly, empty client id (the
// broker assigns one), clean session, keep-alive 60 s, connect timeout 20 s, automatic
// reconnection with at most 10 min between attempts, at most 100 messages in the outgoing
// queue, no will, no TLS, no persistence. No proxy either: the HTTP proxy variables are not
// the MQTT connection's route (Paho would take `http_proxy` by itself, so while it is set the
// client is given a loopback tunnel that leads straight to the broker; see tunnel.hpp).
//
// A connection lost after NewMqtt returned is fatal: the process logger writes
// "消息队列连接错误,<cause>" at fatal level and the process ends with status 1. Close never
// triggers that.
//
// A broker that goes silent without closing TCP (paused, host gone, network cut) is found by
// the keep-alive alone, and late: Paho sends PINGREQ after about one interval (60 s) without
// traffic, then waits about one and a half intervals more for the PINGRESP (it has no shorter
// ping-response timeout). Measured against a SIGSTOPped mosquitto on loopback: the loss was
// reported 103 to 156 s after the broker went silent (seven runs, silence starting 0 to 250 s
// after the connect), so count on up to about 2.6 intervals. Until then QoS 0 sends keep
// succeeding, since they only need to be written into the socket.
//
// Threads: Send may be called from any number of threads at once; Close from any one thread
// (the stop sequence). The connection-lost handler runs on a Paho thread. Credentials are never
// logged or put into an error text.

#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/error.hpp"
#include "conn/publisher.hpp"

namespace mqtt {
class async_client;
}

namespace sdk::conn {

class Mqtt final : public TopicPublisher {
public:
    struct State;  // shared with the client's callbacks

    explicit Mqtt(std::shared_ptr<State> state);
    Mqtt(const Mqtt&) = delete;
    Mqtt& operator=(const Mqtt&) = delete;
    /// Closes the connection if Close has not run.
    ~Mqtt() override;

    /// Publishes QoS 0, not retained, and waits (no time limit) until the client has written the
    /// packet. Returns the client's error text, e.g. its not-connected error after Close.
    /// Callers beyond the 100-message queue wait for a slot instead of failing.
    Result<void> Send(std::string_view topic, std::string_view message) override;

    /// Sends DISCONNECT, waits at most 250 ms for it to go out, then drops the connection.
    /// Idempotent; never logs the fatal line.
    void Close() override;

    bool IsConnected() const;

    /// The Paho client itself, for operations the runtime does not use (subscribe, routes...).
    mqtt::async_client& client();

private:
    std::shared_ptr<State> st_;
};

/// Builds the client with the fixed settings, connects and waits for the CONNACK (or the
/// failure). Error: "消息队列连接错误,<cause>".
Result<std::unique_ptr<Mqtt>> NewMqtt(std::string_view host, int port, std::string_view username,
                                      std::string_view password);

}  // namespace sdk::conn
