#include "conn/mqtt/mqtt.hpp"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <semaphore>

#include "sdk/base/fmt.hpp"
#include "conn/mqtt/tunnel.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk::conn {

namespace {
// The client's outgoing queue holds at most this many messages, connected or not; a publish
// beyond it fails at once, so senders wait for a slot instead.
constexpr int kQueueSize = 100;
constexpr auto kDisconnectWait = std::chrono::milliseconds(250);
constexpr auto kConnectTimeout = std::chrono::seconds(20);
}  // namespace

struct Mqtt::State {
    // Declared before the client, so the client is gone before its tunnel closes.
    std::unique_ptr<DirectTunnel> tunnel;  // only while http_proxy is set
    std::unique_ptr<mqtt::async_client> client;
    // Set by Close before the DISCONNECT: a loss seen after it is ours, not the broker's.
    std::atomic<bool> closing{false};
    // Set once NewMqtt has its CONNACK: a failed first connect is reported by NewMqtt itself.
    std::atomic<bool> established{false};
    std::counting_semaphore<kQueueSize> slots{kQueueSize};
    std::mutex closeMu;
    bool closed = false;
};

Mqtt::Mqtt(std::shared_ptr<State> state) : st_(std::move(state)) {}

Mqtt::~Mqtt() { Close(); }

Result<void> Mqtt::Send(std::string_view topic, std::string_view message) {
    st_->slots.acquire();
    struct Release {
        State* st;
        ~Release() { st->slots.release(); }
    } release{st_.get()};
    try {
        auto tok =
            st_->client->publish(std::string(topic), message.data(), message.size(), 0, false);
        tok->wait();
        return ok();
    } catch (const mqtt::exception& e) {
        return fail(e.what());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void Mqtt::Close() {
    std::lock_guard lock(st_->closeMu);
    if (st_->closed) return;
    st_->closed = true;
    st_->closing = true;
    try {
        // Paho throws when the link is already down; then there is nothing to send.
        auto tok = st_->client->disconnect(static_cast<int>(kDisconnectWait.count()));
        tok->wait_for(kDisconnectWait);
    } catch (const std::exception&) {
    }
}

bool Mqtt::IsConnected() const {
    try {
        return st_->client->is_connected();
    } catch (const std::exception&) {
        return false;
    }
}

mqtt::async_client& Mqtt::client() { return *st_->client; }

Result<std::unique_ptr<Mqtt>> NewMqtt(std::string_view host, int port, std::string_view username,
                                      std::string_view password) {
    auto st = std::make_shared<Mqtt::State>();
    try {
        std::string uri = fmt("tcp://%s:%d", host, port);
        mqtt::create_options create(MQTTVERSION_3_1_1, kQueueSize);
        // Not connected means the not-connected error at once, never an offline buffer.
        create.set_send_while_disconnected(false);
        // An empty client id: the broker assigns one (allowed with a clean session).
        st->client = std::make_unique<mqtt::async_client>(uri, "", create, nullptr);

        mqtt::connect_options opts;
        opts.set_mqtt_version(MQTTVERSION_3_1_1);
        opts.set_clean_session(true);
        opts.set_keep_alive_interval(std::chrono::seconds(60));
        opts.set_connect_timeout(kConnectTimeout);
        // Paho would take the HTTP proxy variable as its route (and fail outright when it is
        // set but empty); the broker is reached directly, through a tunnel that leads there.
        if (std::getenv("http_proxy") != nullptr) {
            auto t = DirectTunnel::start(std::string(host), port, kConnectTimeout);
            if (!t) return fail(fmt("消息队列连接错误,%s", t.error().text));
            st->tunnel = std::move(*t);
            opts.set_http_proxy(st->tunnel->proxyUrl());
        }
        opts.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
        opts.set_user_name(std::string(username));
        opts.set_password(std::string(password));

        // The handler holds the state weakly: after the connector is gone nothing is reported.
        std::weak_ptr<Mqtt::State> weak = st;
        st->client->set_connection_lost_handler([weak](const std::string& cause) {
            auto s = weak.lock();
            if (!s || s->closing || !s->established) return;
            // Paho reports every loss with an empty cause; it is still a loss with a cause.
            processLogger().Fatal(
                fmt("消息队列连接错误,%s", cause.empty() ? std::string("connection lost") : cause));
        });

        st->client->connect(opts)->wait();
        st->established = true;
    } catch (const mqtt::exception& e) {
        return fail(fmt("消息队列连接错误,%s", e.what()));
    } catch (const std::exception& e) {
        return fail(fmt("消息队列连接错误,%s", e.what()));
    }
    return std::make_unique<Mqtt>(std::move(st));
}

}  // namespace sdk::conn
