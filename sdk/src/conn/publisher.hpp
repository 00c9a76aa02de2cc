#pragma once
// The two ways the runtime publishes: to a topic (MQTT) or to an exchange (AMQP). The concrete
// connectors implement these; tests plug in fakes. Send may be called from many threads at once.

#include <string_view>

#include "sdk/base/error.hpp"

namespace sdk::conn {

class TopicPublisher {
public:
    virtual ~TopicPublisher() = default;
    /// QoS 0, not retained; returns once the packet has been written.
    virtual Result<void> Send(std::string_view topic, std::string_view message) = 0;
    virtual void Close() = 0;
};

class ExchangePublisher {
public:
    virtual ~ExchangePublisher() = default;
    virtual Result<void> Send(std::string_view exchange, std::string_view routerKey,
                              std::string_view body) = 0;
    virtual void Close() = 0;
};

}  // namespace sdk::conn
