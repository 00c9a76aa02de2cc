#pragma once
// Recording stand-ins for the MQTT and AMQP connectors (header only).
//
//   auto mqtt = std::make_unique<gbtest::FakeTopicPublisher>();
//   auto* topics = mqtt.get();              // keep a view before handing it to the runtime
//   parts.mqtt = std::move(mqtt);
//   ... topics->sent() ...                  // every Send so far, in call order
//   topics->failWith("connection lost");    // later sends record nothing and fail with it
//
// Send may be called from any number of threads; snapshots may be taken meanwhile.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conn/publisher.hpp"

namespace gbtest {

/// What both fakes share: the record of what was sent and the failure to answer with.
template <class Message>
class SendRecorder {
public:
    void failWith(std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        fail_ = std::move(text);
    }
    std::vector<Message> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

protected:
    sdk::Result<void> record(Message m) {
        std::lock_guard lock(mu_);
        if (fail_) return sdk::fail(*fail_);
        sent_.push_back(std::move(m));
        return sdk::ok();
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> fail_;
    std::vector<Message> sent_;
};

struct TopicMessage {
    std::string topic, payload;
};

class FakeTopicPublisher final : public sdk::conn::TopicPublisher,
                                 public SendRecorder<TopicMessage> {
public:
    using Message = TopicMessage;

    sdk::Result<void> Send(std::string_view topic, std::string_view message) override {
        return record({std::string(topic), std::string(message)});
    }
    void Close() override {}
};

struct ExchangeMessage {
    std::string exchange, routerKey, body;
};

class FakeExchangePublisher final : public sdk::conn::ExchangePublisher,
                                    public SendRecorder<ExchangeMessage> {
public:
    using Message = ExchangeMessage;

    sdk::Result<void> Send(std::string_view exchange, std::string_view routerKey,
                           std::string_view body) override {
        return record({std::string(exchange), std::string(routerKey), std::string(body)});
    }
    void Close() override {}
};

}  // namespace gbtest
