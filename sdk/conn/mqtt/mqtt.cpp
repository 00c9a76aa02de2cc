#include "sdk/conn/mqtt/mqtt.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <mqtt/async_client.h>

#include "sdk/base/fmt.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk::conn {

namespace {
// The client's outgoing queue holds at most this many messages, connected or not; a publish
// beyond it fails at once, so a batch never holds more.
constexpr int kQueueSize = 100;
constexpr auto kDisconnectWait = std::chrono::milliseconds(250);
}  // namespace

struct Mqtt::State {
    std::unique_ptr<mqtt::async_client> client;
    // Set by Close before the DISCONNECT: a loss seen after it is ours, not the broker's.
    std::atomic<bool> closing{false};
    // Set once NewMqtt has its CONNACK: a failed first connect is reported by NewMqtt itself.
    std::atomic<bool> established{false};

    // Concurrent senders are combined: one of them (the writer) hands every waiting message to
    // the client back to back and waits for their tokens, while the next messages gather.
    // Eight senders each calling the client on their own reached half the rate of one
    // (bench_connectors, Mqtt_SendShared).
    struct Pending {
        std::string_view topic, message;
        Result<void> result;
        bool done = false;
    };
    std::mutex sendMu;
    std::condition_variable sendCv;
    std::vector<Pending*> waiting;  // guarded by sendMu
    bool writing = false;           // guarded by sendMu: a writer is at work

    void writeBatch(const std::vector<Pending*>& batch);

    std::mutex closeMu;
    bool closed = false;
};

Mqtt::Mqtt(std::shared_ptr<State> state) : st_(std::move(state)) {}

Mqtt::~Mqtt() { Close(); }

void Mqtt::State::writeBatch(const std::vector<Pending*>& batch) {
    std::vector<mqtt::delivery_token_ptr> tokens(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
            tokens[i] = client->publish(std::string(batch[i]->topic), batch[i]->message.data(),
                                        batch[i]->message.size(), 0, false);
        } catch (const std::exception& e) {
            batch[i]->result = fail(e.what());
        }
    }
    // Each message keeps its own outcome: a refused one fails alone.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!tokens[i]) continue;
        try {
            tokens[i]->wait();
            batch[i]->result = ok();
        } catch (const std::exception& e) {
            batch[i]->result = fail(e.what());
        }
    }
}

Result<void> Mqtt::Send(std::string_view topic, std::string_view message) {
    State& st = *st_;
    State::Pending me{topic, message, ok()};
    std::unique_lock lk(st.sendMu);
    st.waiting.push_back(&me);
    // Wait until a writer has written this message, or until no writer is at work: then this
    // sender writes what has gathered (its own message among it).
    st.sendCv.wait(lk, [&] { return me.done || !st.writing; });
    if (me.done) return me.result;

    st.writing = true;
    while (!me.done) {
        // Oldest first, at most a client queue's worth; more than that many senders at once
        // take more than one batch to reach this one's message.
        auto end = st.waiting.begin() + static_cast<std::ptrdiff_t>(
                                            std::min<std::size_t>(st.waiting.size(), kQueueSize));
        std::vector<State::Pending*> batch(st.waiting.begin(), end);
        st.waiting.erase(st.waiting.begin(), end);
        lk.unlock();
        st.writeBatch(batch);
        lk.lock();
        for (auto* p : batch) p->done = true;
        st.sendCv.notify_all();
    }
    // Leave the writing to a sender still waiting: no one writes for others for long.
    st.writing = false;
    lk.unlock();
    st.sendCv.notify_all();
    return me.result;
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
        opts.set_connect_timeout(std::chrono::seconds(20));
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
