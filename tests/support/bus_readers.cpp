#include "support/bus_readers.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <mqtt/async_client.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace gbtest {

// ---- MQTT -----------------------------------------------------------------------------------

struct MqttSubscriber::Client {
    explicit Client(const std::string& uri, const std::string& id) : cli(uri, id) {}
    ~Client() {
        // An exception leaving a destructor would end the process, so a failed disconnect is
        // swallowed; the wait is bounded at two seconds.
        try {
            if (cli.is_connected()) cli.disconnect()->wait_for(std::chrono::seconds(2));
        } catch (const std::exception&) {
        }
    }
    mqtt::async_client cli;
};

// Does not throw on a broker failure: the reason goes to error_.
MqttSubscriber::MqttSubscriber(int port, const std::vector<std::string>& filters) {
    static std::atomic<int> serial{0};
    try {
        // A broker drops the older connection when a client id is reused, so the id joins the
        // process id (parallel test processes) and a serial (subscribers within one process).
        client_ = std::make_unique<Client>(
            "tcp://127.0.0.1:" + std::to_string(port),
            "gbtest-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        // Messages are copied out on the client's own thread, inside its callback, so that no
        // message object is shared between threads.
        client_->cli.set_message_callback([this](mqtt::const_message_ptr m) {
            if (!m) return;
            {
                std::lock_guard lk(mu_);
                got_.push_back({m->get_topic(), m->to_string(), m->get_qos(), m->is_retained()});
            }
            cv_.notify_all();
        });
        mqtt::connect_options o;
        o.set_clean_session(true);
        client_->cli.connect(o)->wait();
        // Retained messages may arrive as soon as a filter is subscribed, which is why the
        // callback is already set. At QoS 0 the broker delivers at QoS 0, whatever the publisher
        // used.
        for (const auto& f : filters) client_->cli.subscribe(f, 0)->wait();
    } catch (const std::exception& e) {
        error_ =
            std::string("MQTT subscriber on 127.0.0.1:") + std::to_string(port) + ": " + e.what();
    }
}

// The callback uses mu_, cv_ and got_ through this, so the client has to go while they still
// exist.
MqttSubscriber::~MqttSubscriber() { client_.reset(); }

// Moves the cursor taken_ and leaves got_ whole, so messages() and waitFor() still see what was
// taken. With taken_ at 2, it waits until got_ holds a third message.
std::optional<MqttMessage> MqttSubscriber::next(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return taken_ < got_.size(); })) return std::nullopt;
    return got_[taken_++];
}

std::vector<MqttMessage> MqttSubscriber::messages() const {
    std::lock_guard lk(mu_);
    return got_;
}

bool MqttSubscriber::waitFor(const std::function<bool(const std::vector<MqttMessage>&)>& pred,
                             std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    // pred runs with mu_ held, so it must not call messages() or next() on this subscriber. It is
    // tested before the first wait too, so messages already received count.
    return cv_.wait_for(lk, limit, [&] { return pred(got_); });
}

// ---- AMQP -----------------------------------------------------------------------------------

namespace {
// Copies by length: AMQP byte strings have no terminating zero, and their memory belongs to the
// connection or the message.
std::string text(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }
}  // namespace

AmqpClient::AmqpClient(int port) : conn_(amqp_new_connection()) {
    auto* s = amqp_tcp_socket_new(conn_);
    if (!s || amqp_socket_open(s, "127.0.0.1", port) != AMQP_STATUS_OK) return;
    // Heartbeat 0 turns heartbeats off, so the connection survives a test that makes no call for a
    // while.
    auto r = amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return;
    amqp_channel_open(conn_, 1);
    ok_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
}

AmqpClient::~AmqpClient() {
    // After a failure the closing handshake is skipped; destroying the connection still frees it.
    if (ok_) {
        amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn_);
}

// Call it straight after the request it judges, since the library reports on the latest one. ok_
// is never set back to true here: a broker answers a refused request by closing the channel.
bool AmqpClient::rpcOk() {
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) ok_ = false;
    return ok_;
}

bool AmqpClient::declareExchange(const std::string& name, bool durable) {
    if (!ok_) return false;
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes("topic"),
                          0, durable, 0, 0, amqp_empty_table);
    return rpcOk();
}

bool AmqpClient::deleteExchange(const std::string& name) {
    if (!ok_) return false;
    amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(name.c_str()), 0);
    return rpcOk();
}

bool AmqpClient::declareDurableQueue(const std::string& name) {
    if (!ok_) return false;
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, amqp_empty_table);
    return rpcOk();
}

std::string AmqpClient::boundQueue(const std::string& exchange, const std::string& key) {
    if (!ok_) return "";
    // The empty name makes the broker choose one, read from the reply. The last two flags are
    // exclusive and auto-delete: the queue serves this connection only and goes with it.
    auto* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (!rpcOk() || !q) return "";
    std::string name = text(q->queue);
    return bind(name, exchange, key) ? name : "";
}

// With reject-publish a full queue refuses new messages instead of dropping its oldest: with
// maxLength 1, the second unread message is refused.
std::string AmqpClient::boundRefusingQueue(const std::string& exchange, const std::string& key,
                                           int maxLength) {
    if (!ok_) return "";
    amqp_table_entry_t args[2];
    args[0].key = amqp_cstring_bytes("x-max-length");
    args[0].value.kind = AMQP_FIELD_KIND_I32;
    args[0].value.value.i32 = maxLength;
    args[1].key = amqp_cstring_bytes("x-overflow");
    args[1].value.kind = AMQP_FIELD_KIND_UTF8;
    args[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    amqp_table_t table{2, args};
    auto* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, table);
    if (!rpcOk() || !q) return "";
    std::string name = text(q->queue);
    return bind(name, exchange, key) ? name : "";
}

bool AmqpClient::bind(const std::string& queue, const std::string& exchange,
                      const std::string& key) {
    if (!ok_) return false;
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()),
                    amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()),
                    amqp_empty_table);
    return rpcOk();
}

std::optional<std::uint32_t> AmqpClient::count(const std::string& queue) {
    if (!ok_) return std::nullopt;
    // The first flag is passive: it asks about the queue without creating it. A missing queue is a
    // channel error, which also ends the use of this client.
    auto* q = amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 1, 1,
                                 amqp_empty_table);
    if (!rpcOk() || !q) return std::nullopt;
    return q->message_count;
}

std::uint32_t AmqpClient::waitCount(const std::string& queue, std::uint32_t n,
                                    std::chrono::milliseconds limit) {
    std::uint32_t seen = 0;
    waitUntil(
        [&] {
            seen = count(queue).value_or(0);
            // A failed client can't recover, so waiting on is pointless. The result is the last
            // count seen: below n at the time limit, or above it if more arrived.
            return seen >= n || !ok_;
        },
        limit);
    return seen;
}

std::optional<AmqpDelivery> AmqpClient::get(const std::string& queue,
                                            std::chrono::milliseconds limit) {
    std::optional<AmqpDelivery> got;
    waitUntil(
        [&] {
            if (!ok_) return true;
            // The final 1 is no-ack: the broker removes the message on delivery, so each one is
            // read once.
            auto r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
            if (r.reply_type != AMQP_RESPONSE_NORMAL) {
                ok_ = false;
                return true;
            }
            if (r.reply.id != AMQP_BASIC_GET_OK_METHOD) return false;  // queue empty
            auto* g = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
            AmqpDelivery d;
            d.exchange = text(g->exchange);
            d.routingKey = text(g->routing_key);
            amqp_message_t msg;
            // The header and body frames follow the get reply and must be read before the next
            // request on the channel.
            if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) {
                ok_ = false;
                return true;
            }
            d.body = text(msg.body);
            // The flags tell which properties the publisher set; the others hold no usable value.
            d.flags = msg.properties._flags;
            if (d.flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
                d.contentType = text(msg.properties.content_type);
            if (d.flags & AMQP_BASIC_DELIVERY_MODE_FLAG)
                d.deliveryMode = msg.properties.delivery_mode;
            amqp_destroy_message(&msg);
            // Releases the memory behind the decoded reply, so exchange and routing key are copied
            // before this.
            amqp_maybe_release_buffers(conn_);
            got = std::move(d);
            return true;
        },
        limit);
    return got;
}

}  // namespace gbtest
