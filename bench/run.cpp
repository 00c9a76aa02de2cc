// Command execution at scale: the driver's BatchRun over many nodes with a large command, the
// media server replaced by a sender that only counts (no waits: the op is a stop).
//
//   BatchRun/<nodes>x<MiB>  one batch run of <nodes> node ids with a command of about <MiB> MiB
//                           (one cameraStop op and a padding member the driver never reads):
//                           the CPU time is the driver's work on the message, which must grow
//                           with the message (nodes plus command), not with their product
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/app.hpp"
#include "sdk/api/client.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "sdk/logger/logger.hpp"
#include "services/driver/camera_driver.hpp"

namespace {

struct Rig {
    std::unique_ptr<camera::CameraDriver> driver;
    std::unique_ptr<sdk::app> app;
    std::size_t sent = 0;
    std::vector<std::string> ids;

    explicit Rig(std::size_t nodes) {
        camera::CameraDriverOptions options;
        options.run.send = [this](std::string_view, std::string_view, std::string_view,
                                  std::string_view) -> sdk::Result<void> {
            ++sent;
            return sdk::ok();
        };
        options.run.sleep = [](std::chrono::milliseconds) {};
        options.run.printLine = [](std::string_view) {};
        options.maxBatchNodeIds = nodes;
        camera::CameraDriverHooks quiet;
        quiet.once = [](camera::CameraDriver&, const std::string&, const camera::CheckIdMap&,
                        std::stop_token) { return true; };
        driver = std::make_unique<camera::CameraDriver>(std::move(options), std::move(quiet));
        std::string models = R"([{"name":"m","device":{"settings":{"sipHost":"10.0.0.1:8081"}},)"
                             R"("devices":[)";
        for (std::size_t i = 0; i < nodes; ++i) {
            ids.push_back("cam" + std::to_string(i));
            models += sdk::fmt(R"(%s{"id":"%s","device":{"settings":{"sipId":"3402000000132%07d",)"
                               R"("sipChannel":"3402000000131%07d"}}})",
                               i ? "," : "", ids.back(), static_cast<long long>(i),
                               static_cast<long long>(i));
        }
        models += "]}]";
        sdk::processLogger().setLevel(sdk::Level::Panic);
        (void)driver->handleModels(models);
        sdk::app::Parts parts;
        parts.Logger = std::make_shared<sdk::Logger>(sdk::Logger::Sink([](std::string_view) {}),
                                                     sdk::Level::Info);
        parts.projectID = "bench";
        app = std::make_unique<sdk::app>(std::move(parts));
    }
};

void BatchRun(benchmark::State& state) {
    const auto nodes = static_cast<std::size_t>(state.range(0));
    const auto mib = static_cast<std::size_t>(state.range(1));
    Rig rig(nodes);
    auto command = sdk::json::parse(R"({"ops":[{"action":"cameraStop"}],"pad":")" +
                                    std::string(mib << 20, 'x') + R"("})");
    if (!command) {
        state.SkipWithError("command");
        return;
    }
    for (auto _ : state) {
        rig.sent = 0;
        auto r = rig.driver->BatchRun(*rig.app, sdk::BatchCommand{rig.ids, "sn", *command});
        if (!r) state.SkipWithError(r.error().text.c_str());
    }
    state.counters["sent"] = static_cast<double>(rig.sent);
}
BENCHMARK(BatchRun)
    ->Name("BatchRun")
    ->ArgNames({"nodes", "MiB"})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1000, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
