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

class FakeTopicPublisher final : public sdk::conn::TopicPublisher {
public:
    struct Message {
        std::string topic, payload;
    };

    sdk::Result<void> Send(std::string_view topic, std::string_view message) override {
        std::lock_guard lock(mu_);
        if (fail_) return sdk::fail(*fail_);
        sent_.push_back({std::string(topic), std::string(message)});
        return sdk::ok();
    }
    void Close() override {}

    void failWith(std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        fail_ = std::move(text);
    }
    std::vector<Message> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> fail_;
    std::vector<Message> sent_;
};

class FakeExchangePublisher final : public sdk::conn::ExchangePublisher {
public:
    struct Message {
        std::string exchange, routerKey, body;
    };

    sdk::Result<void> Send(std::string_view exchange, std::string_view routerKey,
                           std::string_view body) override {
        std::lock_guard lock(mu_);
        if (fail_) return sdk::fail(*fail_);
        sent_.push_back({std::string(exchange), std::string(routerKey), std::string(body)});
        return sdk::ok();
    }
    void Close() override {}

    void failWith(std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        fail_ = std::move(text);
    }
    std::vector<Message> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> fail_;
    std::vector<Message> sent_;
};

}  // namespace gbtest
