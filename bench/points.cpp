// Point conversion and publication.
//
//   Convert/Decimal     convertValue + convertRange of a typical tag (scaling, fixed, mod, range)
//   Convert/PlainDouble the same arithmetic on plain doubles, for scale
//   Publish/WritePoints WritePoints end to end on the local mosquitto (GB_TEST_MQTT_PORT)
//   Publish/RawSend     the connector's Send of the identical payloads, no conversion
//   Publish/Interleaved both alternately in one loop: rates and their ratio under equal load
// The publish pair runs only when GB_TEST_MQTT_PORT names a broker. "allocs" counts heap
// allocations per iteration (the conversion should make none).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conn/mqtt/mqtt.hpp"
#include "driver/app.hpp"
#include "driver/convert.hpp"
#include "sdk/api/client.hpp"
#include "sdk/base/json.hpp"
#include "sdk/health/metrics.hpp"

namespace {
std::atomic<long> gAllocs{0};
}

// The replaced operators pair malloc with free; g++ cannot tell them from the library's own
// and warns that free meets a pointer from operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

sdk::Tag typicalTag() {
    sdk::Tag t;
    t.ID = "temperature";
    t.TagValue = sdk::TagValue{-40.0, 125.0, 0.0, 4095.0};  // minValue, maxValue, minRaw, maxRaw
    t.Fixed = 2;
    t.Mod = 0.1;
    t.Range = sdk::Range{-3.0, 10.0, std::string("boundary"), std::nullopt};
    return t;
}

void convertDecimal(benchmark::State& state) {
    const sdk::Tag tag = typicalTag();
    std::int64_t raw = 0;
    long allocs0 = gAllocs.load();
    for (auto _ : state) {
        sdk::Decimal d;
        sdk::readingDecimal(sdk::Value(raw), d);
        auto f = sdk::convertRange(tag.Range, sdk::convertValue(tag, d));
        benchmark::DoNotOptimize(f);
        raw = (raw + 7) & 4095;
    }
    state.counters["allocs"] =
        benchmark::Counter(double(gAllocs.load() - allocs0), benchmark::Counter::kAvgIterations);
}
BENCHMARK(convertDecimal)->Name("Convert/Decimal");

void convertDouble(benchmark::State& state) {
    const sdk::Tag tag = typicalTag();
    std::int64_t raw = 0;
    for (auto _ : state) {
        const auto& tv = *tag.TagValue;
        double v = static_cast<double>(raw);
        if (v < *tv.MinRaw) v = *tv.MinRaw;
        if (v > *tv.MaxRaw) v = *tv.MaxRaw;
        if (*tv.MaxRaw != *tv.MinRaw)
            v = (static_cast<double>(raw) - *tv.MinRaw) / (*tv.MaxRaw - *tv.MinRaw) *
                    (*tv.MaxValue - *tv.MinValue) +
                *tv.MinValue;
        double scale = std::pow(10.0, *tag.Fixed);
        v = std::round(v * scale) / scale;
        v *= *tag.Mod;
        const auto& r = *tag.Range;
        if (v < *r.MinValue) v = *r.MinValue;
        if (v > *r.MaxValue) v = *r.MaxValue;
        benchmark::DoNotOptimize(v);
        raw = (raw + 7) & 4095;
    }
}
BENCHMARK(convertDouble)->Name("Convert/PlainDouble");

// ---- publication -------------------------------------------------------------------------------

int mqttPort() {
    const char* p = std::getenv("GB_TEST_MQTT_PORT");
    return p ? std::atoi(p) : 0;
}

// Captures the payloads WritePoints produces, so the raw publish sends identical bytes.
class Capture final : public sdk::conn::TopicPublisher {
public:
    sdk::Result<void> Send(std::string_view topic, std::string_view message) override {
        topic_ = topic;
        payload_ = message;
        return sdk::ok();
    }
    void Close() override {}
    std::string topic_, payload_;
};

std::unique_ptr<sdk::app> makeApp(std::unique_ptr<sdk::conn::TopicPublisher> mqtt) {
    sdk::app::Parts p;
    p.Logger = std::make_shared<sdk::Logger>([](std::string_view) {}, sdk::Level::Info);
    p.sendMethod = "mqtt";
    p.mqtt = std::move(mqtt);
    p.projectID = "bench";
    p.serviceId = "bench";
    p.host = "127.0.0.1";
    return std::make_unique<sdk::app>(std::move(p));
}

// A camera-state point (one field) or a wider one; fixed time so payloads repeat.
sdk::Point point(int fields) {
    sdk::Point p;
    p.ID = "cam01";
    p.UnixTime = 1664431509000;
    auto tag = sdk::toValue(typicalTag());
    for (int i = 0; i < fields; ++i) {
        tag.asRecord().members[0].second = sdk::Value("t" + std::to_string(i));
        p.Fields.push_back({tag, sdk::Value(2048 + i)});
    }
    return p;
}

struct Live {
    std::unique_ptr<sdk::app> app;
    sdk::conn::TopicPublisher* mqtt = nullptr;
    std::string error;
};

Live& live() {
    static Live l = [] {
        Live x;
        if (!mqttPort()) {
            x.error = "GB_TEST_MQTT_PORT not set";
            return x;
        }
        auto m = sdk::conn::NewMqtt("127.0.0.1", mqttPort(), "", "");
        if (!m) {
            x.error = m.error().text;
            return x;
        }
        x.mqtt = m->get();
        x.app = makeApp(std::move(*m));
        return x;
    }();
    return l;
}

void writePoints(benchmark::State& state) {
    auto& l = live();
    if (!l.app) {
        state.SkipWithError(l.error.c_str());
        return;
    }
    sdk::Point p = point(static_cast<int>(state.range(0)));
    if (state.range(1))
        sdk::health::enableMetrics();
    else
        sdk::health::disableMetrics();
    for (auto _ : state) {
        if (!l.app->WritePoints(p)) {
            state.SkipWithError("WritePoints failed");
            break;
        }
    }
    sdk::health::disableMetrics();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(writePoints)
    ->Name("Publish/WritePoints")
    ->ArgNames({"fields", "metrics"})
    ->ArgsProduct({{1, 10}, {0, 1}})
    ->UseRealTime();

// WritePoints with metrics on and off in one loop, alternating, so that the machine's load
// weighs on both alike: "on/off" is the ratio of their mean times.
void writePointsMetricsOnOff(benchmark::State& state) {
    auto& l = live();
    if (!l.app) {
        state.SkipWithError(l.error.c_str());
        return;
    }
    sdk::Point p = point(static_cast<int>(state.range(0)));
    using Clock = std::chrono::steady_clock;
    Clock::duration inOn{}, inOff{};
    bool on = false;
    for (auto _ : state) {
        on = !on;
        if (on)
            sdk::health::enableMetrics();
        else
            sdk::health::disableMetrics();
        auto t0 = Clock::now();
        bool ok = l.app->WritePoints(p).has_value();
        (on ? inOn : inOff) += Clock::now() - t0;
        if (!ok) {
            state.SkipWithError("WritePoints failed");
            break;
        }
    }
    sdk::health::disableMetrics();
    double off = std::chrono::duration<double>(inOff).count();
    if (off > 0) state.counters["on/off"] = std::chrono::duration<double>(inOn).count() / off;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(writePointsMetricsOnOff)
    ->Name("Publish/WritePointsMetricsOnOff")
    ->Arg(1)
    ->Arg(10)
    ->UseRealTime();

void rawSend(benchmark::State& state) {
    auto& l = live();
    if (!l.app) {
        state.SkipWithError(l.error.c_str());
        return;
    }
    auto cap = std::make_unique<Capture>();
    auto* c = cap.get();
    auto probe = makeApp(std::move(cap));
    if (!probe->WritePoints(point(static_cast<int>(state.range(0))))) {
        state.SkipWithError("capture failed");
        return;
    }
    for (auto _ : state) {
        if (!l.mqtt->Send(c->topic_, c->payload_)) {
            state.SkipWithError("Send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(rawSend)->Name("Publish/RawSend")->Arg(1)->Arg(10)->UseRealTime();

// Both in one loop, alternating, so that a load that comes and goes on the machine weighs on
// both alike: rates from the time each side took, and their ratio.
void interleaved(benchmark::State& state) {
    auto& l = live();
    if (!l.app) {
        state.SkipWithError(l.error.c_str());
        return;
    }
    auto cap = std::make_unique<Capture>();
    auto* c = cap.get();
    auto probe = makeApp(std::move(cap));
    sdk::Point p = point(static_cast<int>(state.range(0)));
    if (!probe->WritePoints(p)) {
        state.SkipWithError("capture failed");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration inWrite{}, inRaw{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool a = l.app->WritePoints(p).has_value();
        auto t1 = Clock::now();
        bool b = l.mqtt->Send(c->topic_, c->payload_).has_value();
        auto t2 = Clock::now();
        if (!a || !b) {
            state.SkipWithError("publish failed");
            break;
        }
        inWrite += t1 - t0;
        inRaw += t2 - t1;
    }
    double n = static_cast<double>(state.iterations());
    double w = std::chrono::duration<double>(inWrite).count();
    double r = std::chrono::duration<double>(inRaw).count();
    if (w > 0 && r > 0) {
        state.counters["writePoints/s"] = n / w;
        state.counters["raw/s"] = n / r;
        state.counters["ratio"] = r / w;
    }
}
BENCHMARK(interleaved)->Name("Publish/Interleaved")->Arg(1)->Arg(10)->UseRealTime();

// Conversion inside WritePoints without the network: tag decoding from its JSON image included.
void writePointsNoNetwork(benchmark::State& state) {
    auto app = makeApp(std::make_unique<Capture>());
    sdk::Point p = point(static_cast<int>(state.range(0)));
    if (state.range(1))
        sdk::health::enableMetrics();
    else
        sdk::health::disableMetrics();
    for (auto _ : state) benchmark::DoNotOptimize(app->WritePoints(p));
    sdk::health::disableMetrics();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(writePointsNoNetwork)
    ->Name("Publish/WritePointsNoNetwork")
    ->ArgNames({"fields", "metrics"})
    ->ArgsProduct({{1, 10}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
