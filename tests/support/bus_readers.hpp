#pragma once
// Reading back what the runtime published, straight from the brokers (mosquitto, RabbitMQ on
// 127.0.0.1), with clients of the tests' own.
//
//   gbtest::MqttSubscriber sub(port, {"data/p1/#"});
//   ASSERT_TRUE(sub.ready()) << sub.error();
//   auto m = sub.next();                        // the next message, waiting up to kWaitLimit
//   sub.waitFor([](auto& all) { return all.size() >= 3; });
//
//   gbtest::AmqpClient amqp(port);
//   auto q = amqp.boundQueue("data", "data.p1.#");  // a server-named queue of its own
//   auto d = amqp.get(q);                       // the next delivery, waiting up to kWaitLimit
//
// Threads: MqttSubscriber may be read from any thread (Paho fills it on its own). An AmqpClient
// is used by one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.hpp"

struct amqp_connection_state_t_;

namespace gbtest {

/// One MQTT message as it arrived.
struct MqttMessage {
    std::string topic, payload;
    int qos = 0;
    bool retained = false;
};

/// A clean-session MQTT client subscribed (QoS 0) to every filter; keeps all it receives.
class MqttSubscriber {
public:
    MqttSubscriber(int port, const std::vector<std::string>& filters);
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    /// Connected and subscribed; else error() says why.
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    /// The oldest message not yet taken by next(), waiting up to `limit` for one.
    std::optional<MqttMessage> next(std::chrono::milliseconds limit = kWaitLimit);
    /// Every message received so far, in arrival order.
    std::vector<MqttMessage> messages() const;
    /// Waits until pred(messages()) holds.
    bool waitFor(const std::function<bool(const std::vector<MqttMessage>&)>& pred,
                 std::chrono::milliseconds limit = kWaitLimit) const;

private:
    struct Client;
    std::string error_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<MqttMessage> got_;
    std::size_t taken_ = 0;
    std::unique_ptr<Client> client_;  // last: stopped before the book it fills
};

/// One AMQP delivery as basic.get returned it.
struct AmqpDelivery {
    std::string exchange, routingKey, body, contentType;
    std::uint32_t flags = 0;  // the properties present (AMQP_BASIC_*_FLAG)
    int deliveryMode = 0;
};

/// A plain AMQP 0-9-1 client (guest/guest, vhost "/", channel 1) for declaring, binding and
/// reading back.
class AmqpClient {
public:
    explicit AmqpClient(int port);
    ~AmqpClient();
    AmqpClient(const AmqpClient&) = delete;
    AmqpClient& operator=(const AmqpClient&) = delete;

    /// Connected with a channel open, and no call has failed on it since.
    bool ok() const { return ok_; }

    /// A topic exchange.
    bool declareExchange(const std::string& name, bool durable);
    bool deleteExchange(const std::string& name);
    /// A durable queue, so that it outlives a broker restart.
    bool declareDurableQueue(const std::string& name);
    /// A server-named exclusive queue bound to `exchange` with `key`; "" on failure.
    std::string boundQueue(const std::string& exchange, const std::string& key);
    /// Like boundQueue, but the queue holds at most `maxLength` messages and refuses more
    /// (x-overflow reject-publish: a publisher with confirms gets basic.nack for them).
    std::string boundRefusingQueue(const std::string& exchange, const std::string& key,
                                   int maxLength);
    bool bind(const std::string& queue, const std::string& exchange, const std::string& key);
    /// Messages ready in the queue.
    std::optional<std::uint32_t> count(const std::string& queue);
    /// Waits until the queue holds `n` messages; returns the last count seen.
    std::uint32_t waitCount(const std::string& queue, std::uint32_t n,
                            std::chrono::milliseconds limit = kWaitLimit);
    /// The next message of the queue, waiting up to `limit` for one; nothing on a broker error.
    std::optional<AmqpDelivery> get(const std::string& queue,
                                    std::chrono::milliseconds limit = kWaitLimit);

private:
    bool rpcOk();
    amqp_connection_state_t_* conn_;
    bool ok_ = false;
};

}  // namespace gbtest
