#pragma once
// `Mqtt`: the runtime's MQTT 3.1.1 publisher (libmosquitto underneath).
//
// Fixed client settings: tcp://host:port, protocol level 4 set explicitly, empty client id (the
// broker assigns one), clean session, keep-alive 60 s, 20 s for the connect (network connection
// and CONNACK), at most 100 messages queued or being written, no will, no persistence, no proxy
// (the library reads no proxy variable: the broker is always reached directly). Credentials: an
// empty user name and password make an anonymous CONNECT, with neither the user-name nor the
// password flag (an empty user name is refused by some brokers, RabbitMQ's MQTT plugin among them);
// a password without a user name goes out after an empty one.
//
// TLS (off unless asked for): the connection is made through an OpenSSL context of the
// connector's own (conn/tls_context.hpp), built for this connection from the files named: the
// broker's chain and its name (the host dialled) are verified, a client certificate is offered
// if set. A failed handshake fails NewMqtt with "TLS: <reason>" (the verification's fault, or
// the alert the broker sent); nothing goes out before the handshake has succeeded.
//
// Publishing: a Send writes its packet from the caller's thread, instead of handing it to a
// network thread and waiting to be woken. Concurrent Sends take turns at the socket (see
// below), each writing what is queued, its own packet last. Only when the socket is full does a
// Send wait, for a later Send or the connector's network thread (which otherwise reads the
// broker's packets and keeps the connection alive) to write the rest.
//
// A connection lost after NewMqtt returned is fatal: the process logger writes
// "消息队列连接错误,<cause>" at fatal level and the process ends with status 1. Close never
// triggers that. There is no reconnection: nothing could use it.
//
// A broker that goes silent without closing TCP (paused, host gone, network cut) is found by
// the keep-alive alone: a PINGREQ goes out after one interval (60 s) without traffic, and the
// loss is reported when the next interval passes without the PINGRESP, so count on up to
// about two intervals. Until then QoS 0 sends keep succeeding, since they only need to be
// written into the socket.
//
// Threads: Send may be called from any number of threads at once; Close from any one thread
// (the stop sequence). The connection-lost report comes from the connector's network thread.
// Credentials are never logged or put into an error text.
//
// The socket is shared by the Send callers, which write into it from their own threads (inside
// the library's publish), and the network thread, which reads it, writes what a Send left
// (socket full) and, at a loss (the broker closed it, a read or write failed, a keep-alive went
// unanswered), closes it inside the library's loop calls. libmosquitto 2.0, used without its
// own thread as here, serialises writers among themselves but closes at a loss under no lock
// of its own: a Send whose write has the descriptor's number already could write after the
// close, into whatever another open in the process got that number meanwhile. So every
// library call that may write to or close the socket runs under one lock of the connector:
// Send's publish, each read, write and keep-alive step of the network thread, and all of
// Close (DISCONNECT, the bounded wait for it to go out, shutdown). The number is closed only
// while no Send is writing, and a Send after the close finds the library's socket gone and
// fails. The network thread polls the number outside the lock, safely: while it runs nothing
// but itself closes the socket (Close stops it first).

#include <memory>
#include <string>
#include <string_view>

#include "conn/publisher.hpp"
#include "sdk/base/error.hpp"
#include "sdk/base/tls.hpp"

struct mosquitto;

namespace sdk::conn {

class Mqtt final : public TopicPublisher {
public:
    struct State;  // shared with the client's callbacks

    explicit Mqtt(std::shared_ptr<State> state);
    Mqtt(const Mqtt&) = delete;
    Mqtt& operator=(const Mqtt&) = delete;
    /// Closes the connection if Close has not run.
    ~Mqtt() override;

    /// Publishes QoS 0, not retained, and waits (no time limit) until the packet has been written.
    /// Returns the client's error text, e.g. its not-connected error after Close or for a topic
    /// the client refuses (wildcards, not UTF-8). Callers beyond the 100-message queue wait for
    /// a slot instead of failing.
    Result<void> Send(std::string_view topic, std::string_view message) override;

    /// Sends DISCONNECT, waits at most 250 ms for it to go out, then drops the connection.
    /// Idempotent; never logs the fatal line.
    void Close() override;

    bool IsConnected() const;

    /// The libmosquitto handle, for operations the runtime does not use (subscribe...). Its
    /// network loop belongs to the connector: never run the library's own loop on it. Calls on
    /// it do not take the socket's lock: one that writes must not run beside a Send or Close.
    ::mosquitto* client();

private:
    std::shared_ptr<State> st_;
};

/// Builds the client with the fixed settings, connects and waits for the CONNACK (or the
/// failure). Error: "消息队列连接错误,<cause>".
Result<std::unique_ptr<Mqtt>> NewMqtt(std::string_view host, int port, std::string_view username,
                                      std::string_view password, const TlsSettings& tls = {});

}  // namespace sdk::conn
