// PTZ latency: from a "run" request written on the control channel to the control request
// arriving at media-server-sim, on loopback. The bench plays the platform's driver service (a
// WebSocket endpoint), runs the real control-channel task and camera driver in-process, and
// watches the simulator's per-request line on its standard output (printed when the request
// arrives, before it is answered). A continuous move is used, so no 500 ms stop wait is involved.
//
// Counters: p50_us, p90_us, p99_us over every request of the run (manual time = the mean).
// Needs the media-server-sim program built beside this one (cmake --build ... --target
// media-server-sim).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/app.hpp"
#include "driver/control.hpp"
#include "sdk/api/client.hpp"
#include "sdk/api/http.hpp"
#include "sdk/base/json.hpp"
#include "sdk/logger/logger.hpp"
#include "services/driver/camera_driver.hpp"

// Times one command at a time through a chain built once per process. main sets up a single Rig
// and publishes it through a global pointer, and the benchmark function writes a frame to the
// socket that the control-channel thread is connected to. The clock stops when the resulting line
// comes back through the child's output pipe, so both timestamps are taken on the benchmark's own
// thread. Setup has a fixed order, because the simulator's address and ids go into the driver's
// configuration and the acceptor's port into the app. tearDown has to run before the Rig is
// destroyed, on failure as well.
extern char** environ;

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Tries two layouts relative to the executable's directory: for build/bench/ptz_latency the first
// candidate normalizes to build/tools/media_server_sim/media-server-sim, while the second suits a
// binary one level higher. An empty result means neither exists.
std::string simPath(const char* argv0) {
    auto here = std::filesystem::absolute(argv0).parent_path();
    for (auto p : {here / "../tools/media_server_sim/media-server-sim",
                   here / "tools/media_server_sim/media-server-sim"})
        if (std::filesystem::exists(p)) return p.lexically_normal().string();
    return {};
}

// media-server-sim as a child process; its standard output read line by line.
class Sim {
public:
    bool start(const std::string& path) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> args{path, "--port", "0", "--devices", "1", "--channels", "1"};
        // These pointers refer into the strings of args, so args must stay unchanged until the
        // spawn has returned.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's copy of the write end closed, read reports end of file once the child
        // exits; otherwise a dead child would only show up as a timeout.
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            // The pid is unspecified after a failed spawn, so it is reset to keep the destructor
            // from signalling it.
            pid_ = -1;
            return false;
        }
        auto first = line(std::chrono::seconds(10));
        const std::string prefix = "listening 127.0.0.1:";
        if (!first.starts_with(prefix)) return false;
        host = "127.0.0.1:" + first.substr(prefix.size());
        return true;
    }
    ~Sim() {
        // The guard matters because kill with -1 would signal every process this user may signal.
        // waitpid then reaps the child.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // The next line, or "" after the limit.
    std::string line(std::chrono::milliseconds limit) {
        // One deadline covers the whole call, so output arriving in pieces does not extend the
        // limit.
        auto deadline = Clock::now() + limit;
        for (;;) {
            // Buffered text is searched before waiting, since one read may bring several lines;
            // the rest stays in buf_ for the next call.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return {};
            char b[4096];
            auto n = read(out_, b, sizeof b);
            // End of file and read errors also give "", so callers can't tell them from a timeout,
            // and an unfinished line remains in buf_.
            if (n <= 0) return {};
            buf_.append(b, std::size_t(n));
        }
    }
    std::string host;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

// Everything one run needs: the simulator, the driver, the runtime's control-channel task and
// the bench's end of the channel.
struct Rig {
    Sim sim;
    // Both hooks are stubs, so no camera checks run beside the measured requests.
    camera::CameraDriver driver{[] {
        camera::CameraDriverHooks h;
        h.periodic = [](camera::CameraDriver&, const std::string&, const camera::CheckIdMap&,
                        std::stop_token) {};
        h.once = [](camera::CameraDriver&, const std::string&, const camera::CheckIdMap&,
                    std::stop_token) { return true; };
        return h;
    }()};
    net::io_context ioc;
    // Port 0 lets the system choose. The acceptor listens from construction, so a connection made
    // before accept is called waits in the queue.
    tcp::acceptor acceptor{ioc, {net::ip::make_address("127.0.0.1"), 0}};
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    std::unique_ptr<sdk::app> app;
    sdk::ControlFlags flags;
    // Destroying a joinable thread terminates the process, which is why tearDown joins it.
    std::thread task;
    std::string error;

    bool setUp(const std::string& simBinary) {
        sdk::api::httpInit();
        if (!sim.start(simBinary)) return fail("media-server-sim did not start");
        sdk::api::HttpRequest req;
        req.url = "http://" + sim.host + "/gb28181/api/list?json=1";
        auto list = sdk::api::httpDo(req);
        if (!list) return fail("device list: " + list.error().text);
        auto v = sdk::json::parse(list->body);
        if (!v || !v->isArray() || v->asArray().empty()) return fail("device list: " + list->body);
        const auto& dev = v->asArray()[0];
        const std::string sipId = dev.find("ID")->asString();
        const std::string channel =
            dev.find("Channels")->asArray().at(0).find("DeviceID")->asString();
        // The id "cam" must match the nodeId in the benchmark's request; sipId and sipChannel come
        // from the simulator's own list.
        const std::string config =
            R"([{"name":"bench","device":{"settings":{"sipHost":")" + sim.host +
            R"("}},"devices":[{"id":"cam","device":{"settings":)" + R"({"sipId":")" + sipId +
            R"(","sipChannel":")" + channel + R"("}}}]}])";
        if (!driver.handleModels(config)) return fail("configuration not loaded");

        sdk::app::Parts parts;
        parts.Logger = std::make_shared<sdk::Logger>([](std::string_view) {}, sdk::Level::Info);
        parts.sendMethod = "mqtt";
        parts.driverId = "bench";
        parts.driverName = "bench";
        parts.host = "127.0.0.1";
        parts.port = acceptor.local_endpoint().port();
        app = std::make_unique<sdk::app>(std::move(parts));
        auto hooks = sdk::ControlHooks::real();
        // Waits that the control channel makes through this hook return at once.
        hooks.sleep = [](std::chrono::seconds) {};
        task = std::thread([this, hooks] { sdk::runControlChannel(*app, driver, flags, hooks); });

        tcp::socket s(ioc);
        // Blocks until the task started above connects; ws->accept then completes the WebSocket
        // handshake.
        acceptor.accept(s);
        ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(s));
        ws->accept();
        ws->text(true);
        return true;
    }

    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }

    void tearDown() {
        // Set before the socket is closed, so the task can already see the stop request when its
        // connection breaks. The join comes last, because it waits for the task to return.
        if (app) app->stopped.store(true);
        if (ws) {
            boost::system::error_code ec;
            ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
            ws->next_layer().close(ec);
        }
        acceptor.close();
        if (task.joinable()) task.join();
    }
};

Rig* rig = nullptr;

void BM_RunToMediaServer(benchmark::State& state) {
    if (!rig) {
        state.SkipWithError("no rig");
        return;
    }
    const std::string request =
        R"({"requestId":"r","action":"run","data":{"nodeId":"cam","serialNo":"1",)"
        R"("command":{"name":"右","ops":[{"action":"cameraRight","continue":true,"value":4}]}}})";
    std::vector<double> samples;
    boost::beast::flat_buffer reply;
    for (auto _ : state) {
        auto t0 = Clock::now();
        rig->ws->write(net::buffer(request));
        auto line = rig->sim.line(std::chrono::seconds(15));
        auto t1 = Clock::now();
        // Requiring the exact command keeps a timeout or an unrelated line from being counted as a
        // sample.
        if (line.find("ptzcmd=a50f01016464007e") == std::string::npos) {
            state.SkipWithError(("unexpected simulator line: " + line).c_str());
            return;
        }
        // One request at a time, as the platform's driver service does.
        reply.clear();
        // This wait falls after t1, so the reply's travel time is not part of the sample.
        rig->ws->read(reply);
        double s = std::chrono::duration<double>(t1 - t0).count();
        samples.push_back(s);
        state.SetIterationTime(s);
    }
    std::sort(samples.begin(), samples.end());
    auto pct = [&](double p) {
        // Takes an existing sample without interpolating: with 100 samples, p50 is index 49 (49.5
        // cut down) and p99 index 98. The factor turns seconds into microseconds.
        return samples.empty() ? 0.0 : samples[std::size_t(p * double(samples.size() - 1))] * 1e6;
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p90_us"] = pct(0.90);
    state.counters["p99_us"] = pct(0.99);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string simBinary = simPath(argv[0]);
    if (simBinary.empty()) {
        std::fprintf(stderr, "ptz_latency: media-server-sim not found beside %s\n", argv[0]);
        return 1;
    }
    Rig r;
    if (!r.setUp(simBinary)) {
        std::fprintf(stderr, "ptz_latency: %s\n", r.error.c_str());
        r.tearDown();
        return 1;
    }
    // The benchmark library may call the function several times while choosing an iteration count;
    // all calls share this rig, but each collects its own samples.
    rig = &r;
    benchmark::RegisterBenchmark("BM_RunToMediaServer", BM_RunToMediaServer)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Cleared before teardown so the pointer never refers to a dismantled rig.
    rig = nullptr;
    r.tearDown();
    return 0;
}
