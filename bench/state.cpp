// Camera online state at scale.
//
//   DeviceList/DecodeValidate  the refresh's work on a 10,000 devices x 8 channels list: decode
//                              the records straight from the parser (no document tree), validate
//                              the ids and build the channel keys
//   DeviceList/DecodeValidateTree  the same through sdk::decodeJson (the whole document as a
//                              dynamic value first, then the records): the earlier decoder
//   DeviceList/CheckThenVisit  what the refresh pass does with the list: one decoding pass that
//                              keeps nothing, then a second one handing each device to the
//                              validation as it is decoded (one device held at a time)
//   DeviceList/PlainParse      nlohmann::json::parse of the same bytes (the yardstick: goal
//                              DecodeValidate within 2x of it)
//   PeriodicCheck/Cameras10k   one periodic check pass over 10,000 online cameras of one model,
//                              each point converted and encoded by the real runtime record and
//                              published (goal under 1 s). The publisher is the local mosquitto
//                              when GB_BENCH_MQTT_PORT (or GB_TEST_MQTT_PORT) names its port,
//                              otherwise a publisher that only counts.
//   PeriodicCheck/Round10x1000 the same 10,000 cameras as a round of the driver: ten models'
//                              passes of 1,000 started together on one connector (the wall
//                              time of a round; against the counting publisher it shows what
//                              publishing adds to it)
//   Records/Round10x10000      the state records at 100,000 cameras: a round of ten models'
//                              passes of 10,000, the records kept and not kept alternating round
//                              by round ("kept/not" is the ratio of their times; goal at most
//                              1.10), with the heap a first round leaves in the per-node map
//                              (MB, records kept and not), the size of one node's entry, the
//                              process's resident memory, and a full /cameras answer (its time
//                              alone and beside a round, the round's time beside it, its size)
#include "services/driver/state.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "conn/mqtt/mqtt.hpp"
#include "driver/app.hpp"
#include "sdk/api/client.hpp"
#include "sdk/base/record.hpp"
#include "sdk/health/metrics.hpp"
#include "services/client/media_client.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/cameras_view.hpp"
#include "tools/media_server_sim/sim.hpp"

namespace {

constexpr int kDevices = 10000, kChannels = 8, kCameras = 10000;

const std::string& listBody() {
    static const std::string body = mediasim::generateList(kDevices, kChannels);
    return body;
}

sdk::Logger& quietLogger() {
    static sdk::Logger log([](std::string_view) {}, sdk::Level::Error);
    return log;
}

sdk::Result<void> treeDecode(std::string_view body,
                             std::vector<camera::DeviceFormSipServer>& list) {
    return sdk::decodeJson(body, list);
}

template <sdk::Result<void> (*decodeList)(std::string_view,
                                          std::vector<camera::DeviceFormSipServer>&)>
void DecodeValidate(benchmark::State& state) {
    const auto& body = listBody();
    std::size_t accepted = 0;
    for (auto _ : state) {
        std::vector<camera::DeviceFormSipServer> list;
        if (auto r = decodeList(body, list); !r) {
            state.SkipWithError(r.error().text.c_str());
            return;
        }
        accepted = 0;
        camera::validateDeviceList(
            quietLogger(), list,
            [&](const std::string& d, const std::string& c, const std::string&) {
                auto key = camera::channelKey(d, c);
                benchmark::DoNotOptimize(key);
                ++accepted;
            });
    }
    state.counters["channels"] = static_cast<double>(accepted);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(DecodeValidate<camera::client::decodeDeviceList>)
    ->Name("DeviceList/DecodeValidate")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeValidate<treeDecode>)
    ->Name("DeviceList/DecodeValidateTree")
    ->Unit(benchmark::kMillisecond);

void CheckThenVisit(benchmark::State& state) {
    const auto& body = listBody();
    std::size_t accepted = 0;
    for (auto _ : state) {
        if (auto r = camera::client::forEachDevice(body, [](const auto&) {}); !r) {
            state.SkipWithError(r.error().text.c_str());
            return;
        }
        accepted = 0;
        auto accept = [&](const std::string& d, const std::string& c, const std::string&) {
            auto key = camera::channelKey(d, c);
            benchmark::DoNotOptimize(key);
            ++accepted;
        };
        camera::PassLines lines(quietLogger());
        (void)camera::client::forEachDevice(body, [&](const camera::DeviceFormSipServer& dev) {
            camera::validateDevice(lines, dev, accept);
        });
    }
    state.counters["channels"] = static_cast<double>(accepted);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(CheckThenVisit)->Name("DeviceList/CheckThenVisit")->Unit(benchmark::kMillisecond);

void PlainParse(benchmark::State& state) {
    const auto& body = listBody();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(PlainParse)->Name("DeviceList/PlainParse")->Unit(benchmark::kMillisecond);

class CountingPublisher final : public sdk::conn::TopicPublisher {
public:
    sdk::Result<void> Send(std::string_view, std::string_view message) override {
        bytes += message.size();
        ++messages;
        return sdk::ok();
    }
    void Close() override {}
    std::atomic<std::size_t> messages{0}, bytes{0};
};

int brokerPort() {
    for (const char* name : {"GB_BENCH_MQTT_PORT", "GB_TEST_MQTT_PORT"})
        if (const char* v = std::getenv(name); v && *v) return std::atoi(v);
    return 0;
}

double heapMB() {
    malloc_trim(0);
    return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

double residentMB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0) : 0;
}

// A check round as the driver runs it: `models` passes started together, each over its own
// model's share of the cameras, all publishing through one connector. `records`: -1 leaves the
// state records as the driver keeps them; 2 alternates kept and not kept round by round.
void checkRound(benchmark::State& state, int models, int cameras = kCameras, int records = -1) {
    sdk::app::Parts parts;
    // Every camera logs one info line: written, as in production, but to /dev/null.
    static std::FILE* devnull = std::fopen("/dev/null", "w");
    parts.Logger = std::make_shared<sdk::Logger>(devnull, sdk::Level::Info);
    parts.sendMethod = "mqtt";
    parts.projectID = "bench";
    CountingPublisher* counter = nullptr;
    if (int port = brokerPort()) {
        auto m = sdk::conn::NewMqtt("127.0.0.1", port, "bench", "bench");
        if (!m) {
            state.SkipWithError(m.error().text.c_str());
            return;
        }
        parts.mqtt = std::move(*m);
        state.SetLabel("mosquitto");
    } else {
        auto c = std::make_unique<CountingPublisher>();
        counter = c.get();
        parts.mqtt = std::move(c);
        state.SetLabel("counting publisher");
    }
    sdk::app app(std::move(parts));

    camera::DriverState cameraState;
    std::unordered_map<std::string, camera::CameraHandle> table;
    std::vector<camera::CheckIdMap> checkIdMaps(static_cast<std::size_t>(models));
    camera::Tag tag;
    tag.ID = "state";
    tag.Name = "在线状态";
    auto tags = std::make_shared<const std::vector<camera::Tag>>(std::vector<camera::Tag>{tag});
    auto site = std::make_shared<const camera::CameraSite>();
    for (int i = 0; i < cameras; ++i) {
        auto d = std::make_shared<camera::Camera>();
        d->Id = "cam" + std::to_string(i);
        d->SipID = mediasim::deviceId(i / kChannels);
        d->ChannelID = mediasim::channelId(i / kChannels, i % kChannels, kChannels);
        d->Site = site;
        d->Tags = tags;
        auto key = d->SipID + ":" + d->ChannelID;
        cameraState.channelStateFromMediaServer.store(key, "ON");
        checkIdMaps[static_cast<std::size_t>(i % models)][d->Id] = key;
        table[d->Id] = std::move(d);
    }
    cameraState.setMediaServerReady(true);
    // The check takes each camera's handle from the table, as the driver's lookup does.
    const camera::CheckContext ctx{app,
                                   cameraState,
                                   [&table](const std::string& id) -> camera::CameraHandle {
                                       auto it = table.find(id);
                                       if (it == table.end()) return nullptr;
                                       return it->second;
                                   },
                                   {}};

    // Online cameras are written in every period: every round publishes 10,000 points.
    // Metrics off (0) or on (1), or alternating round by round (2: a load that comes and goes on
    // the machine weighs on both sides alike; "on/off" is the ratio of their times).
    const auto mode = records < 0 ? state.range(0) : 0;
    using Clock = std::chrono::steady_clock;
    Clock::duration inOn{}, inOff{}, inKept{}, inNotKept{};
    long passesOn = 0, passesOff = 0, passesKept = 0, passesNotKept = 0;
    auto runRound = [&] {
        if (models == 1) {
            camera::checkPeriodic(ctx, "bench", checkIdMaps[0]);
        } else {
            std::vector<std::jthread> passes;
            for (int m = 0; m < models; ++m)
                passes.emplace_back([&, m] {
                    camera::checkPeriodic(ctx, "bench-" + std::to_string(m),
                                          checkIdMaps[static_cast<std::size_t>(m)]);
                });
        }
    };
    if (records >= 0) {
        // What a first round leaves on the heap, in the caches only and with the records; a
        // state of its own each time, so that neither finds the other's entries.
        for (bool kept : {false, true}) {
            camera::DriverState fresh;
            for (const auto& [id, cam] : table)
                fresh.channelStateFromMediaServer.store(cam->SipID + ":" + cam->ChannelID, "ON");
            fresh.setMediaServerReady(true);
            fresh.setRecordsKept(kept);
            const double h0 = heapMB();
            const camera::CheckContext c{app, fresh, ctx.lookup, {}};
            std::vector<std::jthread> passes;
            for (int m = 0; m < models; ++m)
                passes.emplace_back([&, m] {
                    camera::checkPeriodic(c, "bench-" + std::to_string(m),
                                          checkIdMaps[static_cast<std::size_t>(m)]);
                });
            passes.clear();
            state.counters[kept ? "heap MB, records" : "heap MB, records off"] = heapMB() - h0;
        }
        runRound();  // the records exist before the timed rounds, as in a running driver
    }
    for (auto _ : state) {
        bool on = mode == 1 || (mode == 2 && (passesOn + passesOff) % 2 == 1);
        if (on)
            sdk::health::enableMetrics();
        else
            sdk::health::disableMetrics();
        const bool kept = records != 2 || (passesKept + passesNotKept) % 2 == 1;
        cameraState.setRecordsKept(kept);
        auto t0 = Clock::now();
        if (records >= 0) {
            runRound();
            (kept ? inKept : inNotKept) += Clock::now() - t0;
            ++(kept ? passesKept : passesNotKept);
            continue;
        }
        if (models == 1) {
            camera::checkPeriodic(ctx, "bench", checkIdMaps[0]);
        } else {
            std::vector<std::jthread> passes;
            for (int m = 0; m < models; ++m)
                passes.emplace_back([&, m] {
                    camera::checkPeriodic(ctx, "bench-" + std::to_string(m),
                                          checkIdMaps[static_cast<std::size_t>(m)]);
                });
        }
        (on ? inOn : inOff) += Clock::now() - t0;
        ++(on ? passesOn : passesOff);
    }
    sdk::health::disableMetrics();
    if (passesOn && passesOff)
        state.counters["on/off"] = (std::chrono::duration<double>(inOn).count() / passesOn) /
                                   (std::chrono::duration<double>(inOff).count() / passesOff);
    if (passesKept && passesNotKept)
        state.counters["kept/not"] =
            (std::chrono::duration<double>(inKept).count() / passesKept) /
            (std::chrono::duration<double>(inNotKept).count() / passesNotKept);
    if (records >= 0) {
        // A full /cameras read, alone and beside a round (which it must not hold up).
        cameraState.setRecordsKept(true);
        std::vector<camera::CameraHandle> handles;
        for (const auto& kv : table) handles.push_back(kv.second);
        auto t0 = Clock::now();
        const auto body = camera::camerasJson(cameraState, handles, {});
        state.counters["read ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.counters["read MB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
        Clock::duration readTook{}, roundTook{};
        {
            std::jthread reader([&] {
                auto r0 = Clock::now();
                benchmark::DoNotOptimize(camera::camerasJson(cameraState, handles, {}));
                readTook = Clock::now() - r0;
            });
            auto c0 = Clock::now();
            runRound();
            roundTook = Clock::now() - c0;
        }
        state.counters["round ms, beside a read"] =
            std::chrono::duration<double, std::milli>(roundTook).count();
        state.counters["read ms, beside a round"] =
            std::chrono::duration<double, std::milli>(readTook).count();
        state.counters["RSS MB"] = residentMB();
        // Off, a record still has its room: its size is what the records cost beside the caches.
        state.counters["record bytes"] = sizeof(camera::NodeRecord);
        state.counters["records"] = static_cast<double>(cameraState.nodeRecordCount());
    }

    state.counters["points/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * cameras, benchmark::Counter::kIsRate);
    if (counter && records < 0 &&
        counter->messages != static_cast<std::size_t>(state.iterations()) * cameras)
        state.SkipWithError("not every camera published a point");
    if (app.mqtt) app.mqtt->Close();
}
void RecordsRound(benchmark::State& state) { checkRound(state, 10, 100000, 2); }
void PeriodicCheck(benchmark::State& state) { checkRound(state, 1); }
void PeriodicRound(benchmark::State& state) { checkRound(state, 10); }
BENCHMARK(PeriodicCheck)
    ->Name("PeriodicCheck/Cameras10k")
    ->Unit(benchmark::kMillisecond)
    ->ArgName("metrics")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime();
BENCHMARK(PeriodicRound)
    ->Name("PeriodicCheck/Round10x1000")
    ->Unit(benchmark::kMillisecond)
    ->ArgName("metrics")
    ->Arg(0)
    ->UseRealTime();

}  // namespace

BENCHMARK(RecordsRound)
    ->Name("Records/Round10x10000")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

BENCHMARK_MAIN();
