#pragma once
// `Amqp`: the runtime's AMQP 0-9-1 publisher (rabbitmq-c underneath).
//
// Connection settings: PLAIN authentication, heartbeat 10 s (or the broker's shorter non-zero
// proposal), locale en_US, channel maximum and frame size as the broker proposes, plain TCP,
// 30 s for dial and handshake together. User name and password go to the library as they are
// (no URL parsing, so reserved characters are safe) and never appear in a log line or an error.
//
// Publishing reuses one channel per exchange (at most kMaxChannels open), so a process running
// for months never exhausts the channel maximum, and a channel the broker closes (say, for an
// exchange that does not exist) does not take the other exchanges' messages with it.
//
// A channel the broker closes is answered and reopened on the next Send. Without publisher
// confirms the messages published on it until then are lost with success returned, so each
// closure is counted (gb28181_amqp_channels_closed_total) and logged on the process logger at
// error level with the broker's reply code and text: at once for an exchange's first closure,
// then at most once every 5 minutes per exchange with the number of closures since. Lines are
// written after the connection mutex is released.
//
// With publisher confirms (AmqpOptions::confirms) each channel is put in confirm mode and Send
// waits, after its publish, for the broker's basic.ack; a basic.nack, a closed channel or
// connection, or no answer within the I/O limit fails the Send with "not confirmed by the
// broker: <cause>". Senders wait for their confirms one at a time, under the mutex. Without
// confirms nothing is read after a publish and the frames sent are the same as ever.
//
// rabbitmq-c sends heartbeats only while it is called and learns of a close only by reading:
// a service thread waits on the socket and, under the connection mutex, answers heartbeats and
// reads incoming frames (connection.close, channel.close), so an idle connection stays open and
// a closed one is known as closed before the next publish.
//
// When Send finds the connection closed by the broker or the network, it dials once again with
// the same settings and publishes on success; only when that fails does it return
// "打开Channel错误,<cause>". The dial runs outside the mutex: senders arriving meanwhile wait
// for its outcome (at most the 30 s dial limit) and publish on the new connection, so a broker
// restart costs no point; for a second after a failed dial senders get that failure without
// dialling, so a broker that is away never queues every sender behind a 30 s dial. After Close
// nothing is reopened.
//
// A broker that stops reading (memory alarm, paused process) would hold a publish inside the
// library for good. Any I/O on the connection that has not finished within the I/O limit (30 s)
// has its socket shut down under it by a watchdog thread: the send fails with "timed out: ...",
// the connection counts as broken and the next Send dials again. Close waits at most about a
// second for a send under way, then cuts the socket the same way, so it always returns.
//
// Threads: every operation may be called from any thread; the library connection is not
// thread-safe, so all use of it is serialised by one mutex.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "conn/publisher.hpp"
#include "sdk/base/error.hpp"
#include "sdk/base/tls.hpp"

namespace sdk::conn {

struct AmqpOptions {
    /// Longest a publish, channel RPC, confirm or close may wait for the broker before the
    /// connection is dropped as broken. Shorter only in tests.
    std::chrono::milliseconds ioLimit{std::chrono::seconds(30)};
    /// Publisher confirms: confirm.select on every channel, and each Send waits for the
    /// broker's answer to its message (configuration key rabbit.publisherConfirms).
    bool confirms = false;
    /// AMQPS (rabbit.tls.*): every connection, the redials included, goes over TLS through a
    /// context configured from these files, read again for each connection. A failed
    /// handshake is a failed dial: "TLS to host:port: <reason>".
    TlsSettings tls{};
};

class Amqp final : public ExchangePublisher {
public:
    static constexpr int kMaxChannels = 32;

    struct Impl;
    explicit Amqp(std::unique_ptr<Impl> impl);
    Amqp(const Amqp&) = delete;
    Amqp& operator=(const Amqp&) = delete;
    /// Closes the connection if still open and stops the service thread.
    ~Amqp() override;

    /// basic.publish to `exchange` with `routerKey`, mandatory and immediate off, content type
    /// "text/plain", delivery mode 1, nothing else set. Without confirms an error only when
    /// the frames cannot be sent; with them also when the broker did not take the message
    /// ("not confirmed by the broker: <cause>").
    Result<void> Send(std::string_view exchange, std::string_view routerKey,
                      std::string_view body) override;

    /// connection.close and wait for close-ok. Nothing on a closed connection; a failure is
    /// logged on the process logger at error level as "关闭Amqp连接错误 <cause>".
    void Close() override;

    /// Whether the connection is open as far as the frames read so far tell.
    bool IsOpen() const;

    /// Local address of the connection ("127.0.0.1:40000"), empty when closed.
    std::string LocalAddr() const;

private:
    std::unique_ptr<Impl> impl_;
};

/// Dials, completes the AMQP handshake and starts the service thread.
/// Error: "创建Amqp连接错误,<cause>".
Result<std::unique_ptr<Amqp>> NewAmqp(std::string_view host, int port, std::string_view username,
                                      std::string_view password, std::string_view vhost,
                                      AmqpOptions options = {});

}  // namespace sdk::conn
