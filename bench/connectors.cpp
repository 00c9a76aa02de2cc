// Publishing throughput of the connectors beside the same library's raw publish of the same
// payloads, in the same run, against the local brokers (GB_TEST_MQTT_PORT, GB_TEST_AMQP_PORT;
// scripts/test starts them). Without the variables every benchmark reports an error and skips.
//
//   GB_TEST_MQTT_PORT=... GB_TEST_AMQP_PORT=... build/bench/bench_connectors
//       --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
//
// (Interleaved repetitions: on a shared machine the wall time of a waited publish is mostly
// scheduling, so compare medians, and the CPU time per message.)
//
// Compare items_per_second of Mqtt_Send with MqttRaw_PublishWait (goal: at least 80%), of
// Amqp_Send with AmqpRaw_Publish (one reused channel, no locking, no frame reading), and of
// Amqp_SendConfirms with AmqpRaw_PublishConfirm (publisher confirms, each publish waiting for
// its basic.ack; goal: at least 80%).
//
// Over TLS (goal: Mqtt_SendTls and Amqp_SendTls within 1.5x the time per message of Mqtt_Send
// and Amqp_Send): GB_BENCH_MQTT_TLS_PORT and GB_BENCH_AMQP_TLS_PORT name the brokers' TLS
// listeners on 127.0.0.1, GB_BENCH_TLS_DIR a folder with ca.pem, client.pem and client.key
// (tests/support/test_certs makes such files; the listeners may require the client certificate).
// scripts/brokers.sh starts both: `start-mosquitto DIR PORT TLS_PORT CA CERT KEY`, and
// `start-rabbit DIR PORT` with GB_RABBIT_EXTRA_CONF holding the node's listeners.ssl.1 and
// ssl_options lines. AMQP over TLS relies on the connector's layer that makes a message's three
// frames one TLS record (conn/rabbit/tls_records.hpp); without it a message costs three records.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <mqtt/async_client.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "conn/mqtt/mqtt.hpp"
#include "conn/rabbit/amqp.hpp"

namespace {

int envPort(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

// A typical point message of the runtime.
const std::string kPayload =
    R"({"id":"34020000001320000001","fields":{"state":1},"time":1664431509000,"fieldTypes":null})";
const std::string kTopic = "bench/data/default/34020000001320000001";

void Mqtt_Send(benchmark::State& state) {
    int port = envPort("GB_TEST_MQTT_PORT");
    if (!port) return state.SkipWithError("GB_TEST_MQTT_PORT not set");
    auto m = sdk::conn::NewMqtt("127.0.0.1", port, "admin", "quorzy");
    if (!m) return state.SkipWithError(m.error().text.c_str());
    for (auto _ : state) {
        if (!(*m)->Send(kTopic, kPayload)) return state.SkipWithError("send failed");
    }
    state.SetItemsProcessed(state.iterations());
    (*m)->Close();
}

// The TLS settings of the TLS benchmarks; not enabled without GB_BENCH_TLS_DIR.
sdk::TlsSettings benchTls() {
    const char* dir = std::getenv("GB_BENCH_TLS_DIR");
    if (!dir || !*dir) return {};
    std::string d(dir);
    return {true, d + "/ca.pem", d + "/client.pem", d + "/client.key", ""};
}

void Mqtt_SendTls(benchmark::State& state) {
    int port = envPort("GB_BENCH_MQTT_TLS_PORT");
    auto tls = benchTls();
    if (!port || !tls.enabled)
        return state.SkipWithError("GB_BENCH_MQTT_TLS_PORT or GB_BENCH_TLS_DIR not set");
    auto m = sdk::conn::NewMqtt("127.0.0.1", port, "admin", "quorzy", tls);
    if (!m) return state.SkipWithError(m.error().text.c_str());
    for (auto _ : state) {
        if (!(*m)->Send(kTopic, kPayload)) return state.SkipWithError("send failed");
    }
    state.SetItemsProcessed(state.iterations());
    (*m)->Close();
}

void Amqp_SendTls(benchmark::State& state) {
    int port = envPort("GB_BENCH_AMQP_TLS_PORT");
    auto tls = benchTls();
    if (!port || !tls.enabled)
        return state.SkipWithError("GB_BENCH_AMQP_TLS_PORT or GB_BENCH_TLS_DIR not set");
    auto a = sdk::conn::NewAmqp("127.0.0.1", port, "guest", "guest", "/", {.tls = tls});
    if (!a) return state.SkipWithError(a.error().text.c_str());
    for (auto _ : state) {
        if (!(*a)->Send("data", "bench.point", kPayload)) return state.SkipWithError("send failed");
    }
    state.SetItemsProcessed(state.iterations());
    (*a)->Close();
}

void MqttRaw_PublishWait(benchmark::State& state) {
    int port = envPort("GB_TEST_MQTT_PORT");
    if (!port) return state.SkipWithError("GB_TEST_MQTT_PORT not set");
    mqtt::create_options create(MQTTVERSION_3_1_1, 100);
    mqtt::async_client cli("tcp://127.0.0.1:" + std::to_string(port), "", create, nullptr);
    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(true);
    try {
        cli.connect(opts)->wait();
        for (auto _ : state)
            cli.publish(kTopic, kPayload.data(), kPayload.size(), 0, false)->wait();
        cli.disconnect()->wait();
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    state.SetItemsProcessed(state.iterations());
}

void Amqp_Send(benchmark::State& state) {
    int port = envPort("GB_TEST_AMQP_PORT");
    if (!port) return state.SkipWithError("GB_TEST_AMQP_PORT not set");
    auto a = sdk::conn::NewAmqp("127.0.0.1", port, "guest", "guest", "/");
    if (!a) return state.SkipWithError(a.error().text.c_str());
    for (auto _ : state) {
        if (!(*a)->Send("data", "bench.point", kPayload)) return state.SkipWithError("send failed");
    }
    state.SetItemsProcessed(state.iterations());
    (*a)->Close();
}

void AmqpRaw_Publish(benchmark::State& state) {
    int port = envPort("GB_TEST_AMQP_PORT");
    if (!port) return state.SkipWithError("GB_TEST_AMQP_PORT not set");
    amqp_connection_state_t c = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(c);
    if (!s || amqp_socket_open(s, "127.0.0.1", port) != AMQP_STATUS_OK) {
        amqp_destroy_connection(c);
        return state.SkipWithError("dial failed");
    }
    if (amqp_login(c, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
        AMQP_RESPONSE_NORMAL) {
        amqp_destroy_connection(c);
        return state.SkipWithError("login failed");
    }
    amqp_channel_open(c, 1);
    amqp_get_rpc_reply(c);
    amqp_basic_properties_t props;
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    amqp_bytes_t body{kPayload.size(), const_cast<char*>(kPayload.data())};
    for (auto _ : state) {
        if (amqp_basic_publish(c, 1, amqp_cstring_bytes("data"), amqp_cstring_bytes("bench.point"),
                               0, 0, &props, body) != AMQP_STATUS_OK) {
            state.SkipWithError("publish failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
}

void Amqp_SendConfirms(benchmark::State& state) {
    int port = envPort("GB_TEST_AMQP_PORT");
    if (!port) return state.SkipWithError("GB_TEST_AMQP_PORT not set");
    auto a = sdk::conn::NewAmqp("127.0.0.1", port, "guest", "guest", "/", {.confirms = true});
    if (!a) return state.SkipWithError(a.error().text.c_str());
    for (auto _ : state) {
        if (!(*a)->Send("data", "bench.point", kPayload)) return state.SkipWithError("send failed");
    }
    state.SetItemsProcessed(state.iterations());
    (*a)->Close();
}

// The library alone in confirm mode: publish, then read frames until the basic.ack of it.
void AmqpRaw_PublishConfirm(benchmark::State& state) {
    int port = envPort("GB_TEST_AMQP_PORT");
    if (!port) return state.SkipWithError("GB_TEST_AMQP_PORT not set");
    amqp_connection_state_t c = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(c);
    if (!s || amqp_socket_open(s, "127.0.0.1", port) != AMQP_STATUS_OK) {
        amqp_destroy_connection(c);
        return state.SkipWithError("dial failed");
    }
    if (amqp_login(c, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
        AMQP_RESPONSE_NORMAL) {
        amqp_destroy_connection(c);
        return state.SkipWithError("login failed");
    }
    amqp_channel_open(c, 1);
    amqp_get_rpc_reply(c);
    amqp_confirm_select(c, 1);
    if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) {
        amqp_destroy_connection(c);
        return state.SkipWithError("confirm.select failed");
    }
    amqp_basic_properties_t props;
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    amqp_bytes_t body{kPayload.size(), const_cast<char*>(kPayload.data())};
    std::uint64_t tag = 0;
    for (auto _ : state) {
        if (amqp_basic_publish(c, 1, amqp_cstring_bytes("data"), amqp_cstring_bytes("bench.point"),
                               0, 0, &props, body) != AMQP_STATUS_OK) {
            state.SkipWithError("publish failed");
            break;
        }
        ++tag;
        bool acked = false;
        while (!acked) {
            amqp_frame_t f;
            timeval limit{30, 0};  // a broker that stops answering ends the run, not hangs it
            if (amqp_simple_wait_frame_noblock(c, &f, &limit) != AMQP_STATUS_OK) break;
            if (f.frame_type == AMQP_FRAME_METHOD && f.payload.method.id == AMQP_BASIC_ACK_METHOD)
                acked =
                    static_cast<amqp_basic_ack_t*>(f.payload.method.decoded)->delivery_tag >= tag;
        }
        if (!acked) {
            state.SkipWithError("no confirm");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
}

// CPU time of the whole process (the client library's own threads too), in seconds.
double processCpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Process CPU per message over a multi-threaded run, measured by thread 0 between the
// benchmark's start and stop barriers: on a busy machine the wall-time rate says more about the
// other work than about the client; the CPU a message costs does not.
struct ProcessCpuCounter {
    benchmark::State& state;
    double start = 0;
    explicit ProcessCpuCounter(benchmark::State& s) : state(s) {}
    void begin() {
        if (state.thread_index() == 0) start = processCpu();
    }
    void end() {
        if (state.thread_index() != 0) return;
        double total = static_cast<double>(state.iterations()) * state.threads();
        if (total > 0) state.counters["proc_cpu_us_per_msg"] = (processCpu() - start) * 1e6 / total;
    }
};

// Many callers on one shared connector, as the runtime has it.
std::unique_ptr<sdk::conn::Mqtt> sharedMqtt;
std::unique_ptr<sdk::conn::Amqp> sharedAmqp;

void Mqtt_SendShared(benchmark::State& state) {
    int port = envPort("GB_TEST_MQTT_PORT");
    if (!port) return state.SkipWithError("GB_TEST_MQTT_PORT not set");
    if (state.thread_index() == 0) {
        auto m = sdk::conn::NewMqtt("127.0.0.1", port, "admin", "quorzy");
        if (m) sharedMqtt = std::move(*m);
    }
    ProcessCpuCounter cpu(state);
    bool first = true;
    for (auto _ : state) {
        if (first) cpu.begin(), first = false;
        if (!sharedMqtt || !sharedMqtt->Send(kTopic, kPayload)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    cpu.end();
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0 && sharedMqtt) sharedMqtt->Close();
}

// The library alone under the same concurrency: what any wrapper around it can reach.
std::unique_ptr<mqtt::async_client> sharedRaw;

void MqttRaw_PublishWaitShared(benchmark::State& state) {
    int port = envPort("GB_TEST_MQTT_PORT");
    if (!port) return state.SkipWithError("GB_TEST_MQTT_PORT not set");
    if (state.thread_index() == 0) {
        mqtt::create_options create(MQTTVERSION_3_1_1, 100);
        sharedRaw = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port),
                                                         "", create, nullptr);
        mqtt::connect_options opts;
        opts.set_mqtt_version(MQTTVERSION_3_1_1);
        opts.set_clean_session(true);
        try {
            sharedRaw->connect(opts)->wait();
        } catch (const std::exception&) {
            sharedRaw.reset();
        }
    }
    ProcessCpuCounter cpu(state);
    bool first = true;
    for (auto _ : state) {
        if (first) cpu.begin(), first = false;
        try {
            // At most 100 buffered messages: 8 senders waiting on their own stay well below.
            if (!sharedRaw) throw std::runtime_error("not connected");
            sharedRaw->publish(kTopic, kPayload.data(), kPayload.size(), 0, false)->wait();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    cpu.end();
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0 && sharedRaw) {
        try {
            sharedRaw->disconnect()->wait();
        } catch (const std::exception&) {
        }
    }
}

// libmosquitto alone under the same concurrency, publishing from the caller's thread: the
// packet is written by the publishing call itself unless another caller is writing (then that
// one writes it) or the socket is full (then the network thread does). Each sender waits until
// the library reports its packet written, as a waited Paho publish does.
struct MosqShared {
    mosquitto* m = nullptr;
    std::array<std::atomic<std::uint8_t>, 65536> written{};
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> waiters{0};
    std::atomic<bool> connected{false}, stop{false};
    std::thread loop;
    ~MosqShared() {
        stop = true;
        if (m) mosquitto_disconnect(m);
        if (loop.joinable()) loop.join();
        if (m) mosquitto_destroy(m);
    }
};
std::unique_ptr<MosqShared> sharedMosq;

void MosqRaw_PublishWaitShared(benchmark::State& state) {
    int port = envPort("GB_TEST_MQTT_PORT");
    if (!port) return state.SkipWithError("GB_TEST_MQTT_PORT not set");
    if (state.thread_index() == 0) {
        mosquitto_lib_init();
        auto s = std::make_unique<MosqShared>();
        s->m = mosquitto_new(nullptr, true, s.get());
        mosquitto_int_option(s->m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(s->m, [](mosquitto*, void* u, int rc) {
            if (rc == 0) static_cast<MosqShared*>(u)->connected = true;
        });
        mosquitto_publish_callback_set(s->m, [](mosquitto*, void* u, int mid) {
            auto* sh = static_cast<MosqShared*>(u);
            sh->written[static_cast<std::uint16_t>(mid)].store(1, std::memory_order_release);
            if (sh->waiters.load() > 0) {
                std::lock_guard l(sh->mu);
                sh->cv.notify_all();
            }
        });
        if (mosquitto_connect(s->m, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS) {
            MosqShared* sh = s.get();
            s->loop = std::thread([sh] {
                while (!sh->stop) {
                    pollfd p{mosquitto_socket(sh->m), POLLIN, 0};
                    if (mosquitto_want_write(sh->m)) p.events |= POLLOUT;
                    if (p.fd < 0) break;
                    if (poll(&p, 1, 100) > 0) {
                        if (p.revents & POLLIN) mosquitto_loop_read(sh->m, 1);
                        if (p.revents & POLLOUT) mosquitto_loop_write(sh->m, 1);
                    }
                    mosquitto_loop_misc(sh->m);
                    if (sh->waiters.load() > 0) {
                        std::lock_guard l(sh->mu);
                        sh->cv.notify_all();
                    }
                }
            });
            for (int i = 0; i < 500 && !s->connected; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (s->connected) sharedMosq = std::move(s);
        }
    }
    ProcessCpuCounter cpu(state);
    bool first = true;
    for (auto _ : state) {
        if (first) cpu.begin(), first = false;
        MosqShared* sh = sharedMosq.get();
        int mid = 0;
        if (!sh || mosquitto_publish(sh->m, &mid, kTopic.c_str(), static_cast<int>(kPayload.size()),
                                     kPayload.data(), 0, false) != MOSQ_ERR_SUCCESS) {
            state.SkipWithError("publish failed");
            break;
        }
        auto& w = sh->written[static_cast<std::uint16_t>(mid)];
        if (!w.load(std::memory_order_acquire)) {
            sh->waiters.fetch_add(1);
            std::unique_lock l(sh->mu);
            sh->cv.wait(l, [&] { return w.load(std::memory_order_acquire) != 0; });
            sh->waiters.fetch_sub(1);
        }
        w.store(0, std::memory_order_relaxed);
    }
    cpu.end();
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) sharedMosq.reset();
}

void Amqp_SendShared(benchmark::State& state) {
    int port = envPort("GB_TEST_AMQP_PORT");
    if (!port) return state.SkipWithError("GB_TEST_AMQP_PORT not set");
    if (state.thread_index() == 0) {
        auto a = sdk::conn::NewAmqp("127.0.0.1", port, "guest", "guest", "/");
        if (a) sharedAmqp = std::move(*a);
    }
    for (auto _ : state) {
        if (!sharedAmqp || !sharedAmqp->Send("data", "bench.point", kPayload)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0 && sharedAmqp) sharedAmqp->Close();
}

// Same run, alternating, so that load on the machine affects both sides alike.
BENCHMARK(MqttRaw_PublishWait)->UseRealTime()->MinTime(2.0);
BENCHMARK(Mqtt_Send)->UseRealTime()->MinTime(2.0);
BENCHMARK(Mqtt_SendTls)->UseRealTime()->MinTime(2.0);
BENCHMARK(AmqpRaw_Publish)->UseRealTime()->MinTime(2.0);
BENCHMARK(Amqp_Send)->UseRealTime()->MinTime(2.0);
BENCHMARK(Amqp_SendTls)->UseRealTime()->MinTime(2.0);
BENCHMARK(AmqpRaw_PublishConfirm)->UseRealTime()->MinTime(2.0);
BENCHMARK(Amqp_SendConfirms)->UseRealTime()->MinTime(2.0);
BENCHMARK(Mqtt_SendShared)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(2)->Threads(8);
BENCHMARK(MqttRaw_PublishWaitShared)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8);
BENCHMARK(MosqRaw_PublishWaitShared)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8);
BENCHMARK(Amqp_SendShared)->UseRealTime()->MinTime(2.0)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
