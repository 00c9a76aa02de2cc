// Peak memory of decoding large inputs: control-channel requests (16 MiB, the message cap),
// media-server device lists (100,000 channels, and lists whose bulk is in members the state
// check does not use) and 100,000-camera configuration documents.
//
//   bench_decode_memory [filter]
//
// Each case runs in a child process of its own: the input is built, then the resident peak is
// reset (/proc/self/clear_refs) and the decoding runs; the line shows the input's size, the
// peak above the resident size before the decoding, and that peak over the input's size.
// A case whose name does not contain the filter is left out.
//
// What remains is the JSON parser's own: it keeps the text of a token for its error message,
// and between two scalars that is every bracket and comma read (a run of [[],[],...] costs about
// its length once more, per reading), and a string is held whole while it is read (about twice
// its length as it grows). A Value the driver does use (a command's "command") is a tree of
// some 30 times the bytes of [[],...] or [0,...]: built once.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conn/publisher.hpp"
#include "driver/app.hpp"
#include "driver/control.hpp"
#include "sdk/api/client.hpp"
#include "sdk/logger/logger.hpp"
#include "services/client/media_client.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/run.hpp"
#include "tools/media_server_sim/sim.hpp"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kControlSize = 16 * kMiB;  // the control channel's message cap
constexpr std::size_t kListSize = 64 * kMiB;

// "[x,x,...]" of about `size` bytes.
std::string repeated(std::string_view item, std::size_t size) {
    std::string s = "[";
    s.reserve(size + item.size() + 2);
    while (s.size() + item.size() + 1 < size) {
        if (s.size() > 1) s.push_back(',');
        s.append(item);
    }
    s.push_back(']');
    return s;
}

// A JSON string of about `size` bytes.
std::string bigString(std::size_t size) { return "\"" + std::string(size, 'x') + "\""; }

long statusKiB(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1;
}

// A driver that accepts every request and keeps nothing.
class NullDriver final : public sdk::Driver {
public:
    sdk::Answer BatchRun(sdk::App&, const sdk::BatchCommand&) override { return sdk::Value(); }
    sdk::Answer Debug(sdk::App&, std::string_view) override { return sdk::Value(); }
    sdk::Result<void> Reload(sdk::App&, std::string_view) override { return sdk::ok(); }
    sdk::Answer Run(sdk::App&, const sdk::Command&) override { return sdk::Value(); }
    sdk::Result<std::string> Schema(sdk::App&) override { return std::string("{}"); }
    sdk::Result<void> Start(sdk::App&, std::string_view) override { return sdk::ok(); }
    sdk::Result<void> Stop(sdk::App&) override { return sdk::ok(); }
    sdk::Answer WriteTag(sdk::App&, const sdk::Command&) override { return sdk::Value(); }
};

// The start of a reply, for the case's line.
std::string firstLine(const std::string& text) {
    return text.substr(0, std::min<std::size_t>(text.find('\n'), 100));
}

struct Case {
    std::string name;
    std::function<std::string()> input;
    std::function<std::string(const std::string&)> run;  // the outcome, for the line
};

std::string control(const std::string& message) {
    sdk::app::Parts p;
    p.Logger = std::make_shared<sdk::Logger>([](std::string_view) {}, sdk::Level::Error);
    p.projectID = "default";
    sdk::app a(std::move(p));
    NullDriver driver;
    sdk::ControlFlags flags;
    sdk::ControlHooks hooks;
    return firstLine(sdk::handleMessage(a, driver, flags, hooks, message).text);
}

// The camera driver behind the handler: one model of one camera, PTZ texts counted instead of
// sent, no threads started.
std::string cameraControl(const std::string& message) {
    static constexpr std::string_view kConfig =
        R"([{"id":"m1","name":"cams","device":{"settings":{"sipHost":"127.0.0.1:1"}},)"
        R"("devices":[{"id":"cam1","device":{"settings":{"sipId":"34020000001320000001",)"
        R"("sipChannel":"34020000001320000002"}}}]}])";
    class Driver final : public sdk::Driver {
    public:
        explicit Driver(camera::CameraDriverOptions o) : camera(std::move(o), quiet()) {}
        camera::CameraDriver camera;
        sdk::Answer BatchRun(sdk::App& a, const sdk::BatchCommand& c) override {
            return camera.BatchRun(a, c);
        }
        sdk::Answer Debug(sdk::App&, std::string_view) override { return sdk::Value(); }
        sdk::Result<void> Reload(sdk::App&, std::string_view) override { return sdk::ok(); }
        sdk::Answer Run(sdk::App& a, const sdk::Command& c) override { return camera.Run(a, c); }
        sdk::Result<std::string> Schema(sdk::App&) override { return std::string("{}"); }
        sdk::Result<void> Start(sdk::App&, std::string_view) override { return sdk::ok(); }
        sdk::Result<void> Stop(sdk::App&) override { return sdk::ok(); }
        sdk::Answer WriteTag(sdk::App&, const sdk::Command&) override { return sdk::Value(); }

    private:
        static camera::CameraDriverHooks quiet() {
            camera::CameraDriverHooks h;
            h.once = [](camera::CameraDriver&, const std::string&, const camera::CheckIdMap&,
                        std::stop_token) { return true; };
            return h;
        }
    };
    camera::CameraDriverOptions options;
    options.run.send = [](std::string_view, std::string_view, std::string_view,
                          std::string_view) -> sdk::Result<void> { return sdk::ok(); };
    options.run.sleep = [](std::chrono::milliseconds) {};
    options.run.printLine = [](std::string_view) {};
    sdk::processLogger().setSink([](std::string_view) {});
    Driver driver(std::move(options));
    if (!driver.camera.handleModels(kConfig)) return "the configuration does not decode";

    sdk::app::Parts p;
    p.Logger = std::make_shared<sdk::Logger>([](std::string_view) {}, sdk::Level::Error);
    p.projectID = "default";
    sdk::app a(std::move(p));
    sdk::ControlFlags flags;
    sdk::ControlHooks hooks;
    return firstLine(sdk::handleMessage(a, driver, flags, hooks, message).text);
}

// A platform configuration document of `models` models of `perModel` cameras each, with the
// members a platform sends (tags, commands, settings, names, the stored state).
std::string configDocument(int models, int perModel) {
    std::string doc = "[";
    char id[32];
    for (int m = 0; m < models; ++m) {
        if (m) doc += ",";
        doc += R"({"id":"model-)" + std::to_string(m) + R"(","name":"球机 DS-2DE4425 )" +
               std::to_string(m) +
               R"(","project":"p","device":{"tags":[{"id":"state","name":"在线状态"}],)"
               R"("commands":[{"id":"up","name":"上","ops":[{"action":"cameraUp","continue":)"
               R"(false,"param":"speed","value":5}],"params":{}},{"id":"preset","name":"预置位",)"
               R"("ops":[{"action":"cameraPreset","param":"preset","value":1}],"params":{}}],)"
               R"("settings":{"host":"127.0.0.1","sipHost":"127.0.0.1:8081","interval":1}},)"
               R"("devices":[)";
        for (int c = 0; c < perModel; ++c) {
            const int n = m * perModel + c;
            if (c) doc += ",";
            std::snprintf(id, sizeof id, "%020d", 34020000 + n);
            doc += R"({"id":"cam-)" + std::to_string(n) + R"(","uid":"CAM-)" + std::to_string(n) +
                   R"(","name":"摄像头 )" + std::to_string(n) +
                   R"(","device":{"tags":[{"id":"state","name":"在线状态"}],"commands":[],)"
                   R"("settings":{"sipId":")" +
                   id + R"(","sipChannel":")" + id + R"("}},"custom":{"deviceState":"1"}})";
        }
        doc += "]}";
    }
    return doc + "]";
}

// The camera driver taking a configuration document in (decoding it and keeping its cameras),
// without starting its checks.
std::string loadConfiguration(const std::string& doc) {
    camera::CameraDriverHooks h;
    h.once = [](camera::CameraDriver&, const std::string&, const camera::CheckIdMap&,
                std::stop_token) { return true; };
    sdk::processLogger().setSink([](std::string_view) {});
    camera::CameraDriver driver(camera::CameraDriverOptions{}, h);
    const std::size_t before = mallinfo2().uordblks;
    if (auto r = driver.handleModels(doc); !r) return r.error().text.substr(0, 100);
    // What the driver keeps of it, beside the peak of taking it in.
    char kept[64];
    std::snprintf(kept, sizeof kept, "loaded, %.1f MiB kept",
                  static_cast<double>(mallinfo2().uordblks - before) / (1 << 20));
    return kept;
}

std::string deviceList(const std::string& body) {
    std::size_t channels = 0;
    auto r = camera::client::forEachDevice(
        body, [&](const camera::DeviceFormSipServer& dev) { channels += dev.Channels.size(); });
    if (!r) return r.error().text.substr(0, 100);
    return std::to_string(channels) + " channels";
}

// One device of one channel whose member `member` holds `value`.
std::string oneChannelWith(std::string_view member, const std::string& value) {
    return R"([{"ID":"34020000001320000001","Status":"ON","Channels":[{"DeviceID":)"
           R"("34020000001320000002","Status":"ON",")" +
           std::string(member) + "\":" + value + "}]}]";
}

std::vector<Case> cases() {
    auto request = [](std::string action, std::string dataHead, std::string bulk,
                      std::string dataTail) {
        return [=] {
            std::string head =
                R"({"requestId":"1","action":")" + action + R"(","data":)" + dataHead;
            std::string tail = dataTail + "}";
            return head + repeated(bulk, kControlSize - head.size() - tail.size()) + tail;
        };
    };
    return {
        {"control/run data=[[],...]", request("run", "", "[]", ""), control},
        {"control/run data=[0,...]", request("run", "", "0", ""), control},
        {"control/run data.command=[[],...]",
         request("run", R"({"nodeId":"n","command":)", "[]", "}"), control},
        {"control/run data.command=[0,...]",
         request("run", R"({"nodeId":"n","command":)", "0", "}"), control},
        {"control/batchRun data.nodeIds=[[],...]", request("batchRun", R"({"nodeIds":)", "[]", "}"),
         control},
        {"control/batchRun data.nodeIds=[0,...]", request("batchRun", R"({"nodeIds":)", "0", "}"),
         control},
        {"control/debug data=[[],...]", request("debug", "", "[]", ""), control},
        {"camera/run command=[[],...]", request("run", R"({"nodeId":"cam1","command":)", "[]", "}"),
         cameraControl},
        {"camera/run command.ops=[[],...]",
         request("run", R"({"nodeId":"cam1","command":{"ops":)", "[]", "}}"), cameraControl},
        {"camera/run command.form=[0,...]",
         request("run", R"({"nodeId":"cam1","command":{"name":"x","form":)", "0", "}}"),
         cameraControl},
        {"camera/batchRun command.params=[0,...]",
         request("batchRun", R"({"nodeIds":["cam1","cam1"],"command":{"ops":[],"params":)", "0",
                 "}}"),
         cameraControl},
        {"control/message [[],...]", [] { return repeated("[]", kControlSize); }, control},
        {"control/message [0,...]", [] { return repeated("0", kControlSize); }, control},

        {"list/10000x8 channels", [] { return mediasim::generateList(10000, 8); }, deviceList},
        {"list/12500x8 channels (100,000)", [] { return mediasim::generateList(12500, 8); },
         deviceList},
        {"config/100 models x 1000 cameras", [] { return configDocument(100, 1000); },
         loadConfiguration},
        {"config/10 models x 10000 cameras", [] { return configDocument(10, 10000); },
         loadConfiguration},
        {"list/unused Records=[[],...]",
         [] { return oneChannelWith("Records", repeated("[]", kListSize)); }, deviceList},
        {"list/unused Records=[0,...]",
         [] { return oneChannelWith("Records", repeated("0", kListSize)); }, deviceList},
        {"list/unused Name=64 MiB string",
         [] { return oneChannelWith("Name", bigString(kListSize)); }, deviceList},
        {"list/unknown member=[[],...]",
         [] { return oneChannelWith("Extra", repeated("[]", kListSize)); }, deviceList},
    };
}

void runCase(const Case& c) {
    std::string input = c.input();
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = statusKiB("VmRSS:");
    std::string outcome = c.run(input);
    const long peak = statusKiB("VmHWM:");
    const double inMiB = static_cast<double>(input.size()) / kMiB;
    const double overMiB = static_cast<double>(peak - before) / 1024;
    std::printf("%-40s input %7.1f MiB  peak +%8.1f MiB  (%5.1fx)  %s\n", c.name.c_str(), inMiB,
                overMiB, overMiB / inMiB, outcome.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string filter = argc > 1 ? argv[1] : "";
    for (const auto& c : cases()) {
        if (c.name.find(filter) == std::string::npos) continue;
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            runCase(c);
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::printf("%-40s failed\n", c.name.c_str());
    }
    return 0;
}
