// Black-box: the built gb28181-driver with 5,000 camera models under a limit of 1,000 tasks (a
// pids cgroup the test makes and removes, as systemd's TasksMax makes one). The checks of all
// models share a bounded pool, so the driver keeps running, reports every camera and holds a
// small number of threads; a thread per model would cross the limit and abort the process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/platform_sim.hpp"
#include "system/blackbox_driver.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kModels = 5000;
constexpr int kTasksMax = 1000;
// The pool (at most 32), the timer, the refresh, the connectors and the runtime's own: far
// below the models, whatever the machine.
constexpr int kThreadBound = 100;

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return static_cast<bool>(f);
}

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A child cgroup with pids.max set, in the unified hierarchy (cgroup v2) where it holds the
// pids controller, else in a v1 pids hierarchy; a process joins it through the wrapper. Both
// count every thread as a task. Removed again when destroyed (its processes must have ended).
class PidsCgroup {
public:
    explicit PidsCgroup(int limit) {
        const std::string name = "gb-scale-test-" + std::to_string(::getpid());
        for (const std::string& root :
             {std::string("/sys/fs/cgroup"), std::string("/sys/fs/cgroup/unified"),
              std::string("/sys/fs/cgroup/pids")}) {
            if (!usable(root)) continue;
            std::error_code ec;
            std::filesystem::create_directory(root + "/" + name, ec);
            if (ec) {
                why_ += root + ": " + ec.message() + "; ";
                continue;
            }
            path_ = root + "/" + name;
            if (!writeFile(path_ + "/pids.max", std::to_string(limit))) {
                why_ += path_ + "/pids.max not writable; ";
                remove();
                continue;
            }
            return;
        }
        if (why_.empty()) why_ = "no writable pids cgroup hierarchy (cgroup v2 or v1 pids)";
    }
    ~PidsCgroup() { remove(); }

    bool ok() const { return !path_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }

    /// Runs the program after it in the cgroup: sh moves itself in, then execs it.
    std::vector<std::string> wrapper() const {
        return {"/bin/sh", "-c", "echo $$ > " + path_ + "/cgroup.procs && exec \"$0\" \"$@\""};
    }
    std::string pidsPeak() const {
        auto s = readFile(path_ + "/pids.peak");
        return s.empty() ? "unknown" : s.substr(0, s.find('\n'));
    }

private:
    bool usable(const std::string& root) {
        std::error_code ec;
        if (!std::filesystem::exists(root + "/cgroup.procs", ec)) return false;
        if (root == "/sys/fs/cgroup/pids") return true;  // v1: the hierarchy is the controller
        // v2: pids must be offered and enabled for the children.
        if (readFile(root + "/cgroup.controllers").find("pids") == std::string::npos) {
            why_ += root + ": no pids controller; ";
            return false;
        }
        if (readFile(root + "/cgroup.subtree_control").find("pids") == std::string::npos &&
            !writeFile(root + "/cgroup.subtree_control", "+pids")) {
            why_ += root + ": cannot enable pids for children; ";
            return false;
        }
        return true;
    }
    void remove() {
        if (path_.empty()) return;
        // The last task leaves the cgroup a moment after its process is reaped.
        bb::waitUntil([&] { return ::rmdir(path_.c_str()) == 0 || errno == ENOENT; }, 5s);
        path_.clear();
    }

    std::string path_, why_;
};

std::string tail(const std::string& s) { return s.size() > 2000 ? s.substr(s.size() - 2000) : s; }

TEST(BlackboxScale, FiveThousandModelsUnderAThousandTasks) {
    if (!bb::mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a pids cgroup";
    PidsCgroup cgroup(kTasksMax);
    if (!cgroup.ok()) GTEST_SKIP() << "cgroups not writable: " << cgroup.why();
    bb::Port8081 port;
    if (!port.ok()) GTEST_SKIP() << port.why();

    const std::string tag = std::to_string(::getpid());
    std::vector<bb::Channel> channels;
    std::vector<bb::Model> models;
    for (int i = 0; i < kModels; ++i) {
        // 50 devices of 100 channels; every other camera online.
        bb::Channel ch{bb::gbId("3402000000132", i / 100 + 1), bb::gbId("3402000000131", i + 1),
                       i % 2 == 0 ? "ON" : "OFF"};
        channels.push_back(ch);
        models.emplace_back("m" + std::to_string(i), "模型" + std::to_string(i),
                            std::vector<bb::Camera>{{"scale-" + tag + "-" + std::to_string(i), ch,
                                                     i % 2 == 0 ? "1" : "0"}},
                            5);
    }
    bb::MediaSim media;
    ASSERT_TRUE(media.start(bb::deviceList(channels))) << media.error();
    gbtest::PlatformSim platform;
    ASSERT_TRUE(platform.ok()) << platform.error();
    ASSERT_TRUE(platform.controlRaw("POST", "/_sim/config", bb::configDocument(models)));
    bb::MqttSink points(bb::mqttPort(), "data/default/#");
    ASSERT_TRUE(points.ready());

    bb::Config cfg;
    cfg.port = platform.port();
    cfg.mqttPort = bb::mqttPort();
    cfg.logLevel = "info";
    bb::Driver driver(cfg.yaml(), {}, {}, cgroup.wrapper());

    // Every camera's initial state arrives, each as the media server lists it.
    const std::string prefix = "scale-" + tag + "-";
    std::set<std::string> reported;
    std::size_t wrong = 0, seen = 0;
    int maxThreads = 0;
    auto tally = [&] {
        auto msgs = points.messages();
        for (; seen < msgs.size(); ++seen) {
            auto p = bb::parseStatePoint(msgs[seen].body);
            if (!p || !p->node.starts_with(prefix)) continue;
            const int i = std::stoi(p->node.substr(prefix.size()));
            if (p->state != (i % 2 == 0 ? 1 : 0)) ++wrong;
            reported.insert(p->node);
        }
        maxThreads = std::max(maxThreads, driver.threads());
        return reported.size() == static_cast<std::size_t>(kModels) || !driver.running();
    };
    bb::waitUntil(tally, 180s, 200ms);
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(kModels))
        << "cameras reported; driver running: " << driver.running()
        << "; stderr: " << tail(driver.err());
    EXPECT_EQ(wrong, 0u);

    // Still there well past the moment a thread per model crossed the limit, and still small.
    ASSERT_TRUE(driver.running()) << driver.err();
    for (int i = 0; i < 10; ++i) {  // a few samples after the load
        maxThreads = std::max(maxThreads, driver.threads());
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(driver.running());
    EXPECT_GT(maxThreads, 0);
    EXPECT_LE(maxThreads, kThreadBound)
        << "threads of the driver at most; cgroup peak " << cgroup.pidsPeak();
    EXPECT_EQ(bb::countOf(driver.err(), "terminate called"), 0u);
    RecordProperty("max_threads", maxThreads);
}

}  // namespace
