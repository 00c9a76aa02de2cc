#pragma once
// Helpers for the black-box tests of the built program gb28181-driver: the driver as a child
// process in a working folder of its own, media-server-sim on the fixed 127.0.0.1:8081 (the
// address the driver reads for models that name no sipHost), listeners for the published points on
// the real brokers, and log-line helpers. Header only; every wait is bounded and polls a condition.
//
//   bb::Port8081 port;                           // serialises the tests that need 8081
//   if (!port.ok()) GTEST_SKIP() << port.why();
//   bb::MediaSim media;                          // media-server-sim --port 8081 --list FILE
//   ASSERT_TRUE(media.start(bb::deviceList(...))) << media.error();
//   gbtest::PlatformSim platform;                // the platform (REST + driver service)
//   bb::Driver driver(cfg.yaml());               // build/gb28181-driver in a temporary folder
//   ASSERT_TRUE(driver.waitOut("通用摄像头驱动配置"));
//
// One object of each kind is used by one test thread (the sinks fill themselves on threads of
// their own and lock what they share).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/api/http.hpp"
#include "support/bus_readers.hpp"
#include "support/fake_app.hpp"
#include "support/subprocess.hpp"

namespace bb {

using namespace std::chrono_literals;
using json = nlohmann::json;

inline const std::string kDriverProgram = std::string(GB_BINARY_DIR) + "/gb28181-driver";
inline const std::string kMediaSimProgram =
    std::string(GB_SIMULATORS_DIR) + "/media_server_sim/media-server-sim";

using gbtest::amqpPort;
using gbtest::mqttPort;

using gbtest::waitUntil;

inline std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

/// The key=value log lines of a captured output, parsed; other lines are left out.
inline std::vector<gbtest::LogLine> logLines(const std::string& text) {
    std::vector<gbtest::LogLine> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (auto l = gbtest::parseLogLine(std::string_view(text).substr(at, nl - at))) {
            out.push_back(*l);
        }
        at = nl + 1;
    }
    return out;
}

inline std::size_t countLines(const std::string& text, sdk::Level level, const std::string& msg) {
    std::size_t n = 0;
    for (const auto& l : logLines(text))
        if (l.level == level && l.msg == msg) ++n;
    return n;
}

inline bool hasLinePrefix(const std::string& text, sdk::Level level, const std::string& prefix) {
    for (const auto& l : logLines(text))
        if (l.level == level && l.msg.starts_with(prefix)) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// The driver's configuration file and process.

/// etc/config.yaml of one driver; empty members are left out of the file.
struct Config {
    std::string project;
    std::string logLevel = "debug";
    std::string host = "127.0.0.1";
    int port = 0;  // platform-sim
    std::string ak = "guest", sk = "guest";
    std::string id = "gb-blackbox", name = "国标摄像头";
    std::string distributed;
    std::string sendMethod;
    int mqttPort = 0;
    int rabbitPort = 0;
    std::string mqttHost = "127.0.0.1";

    std::string yaml() const {
        auto q = [](const std::string& s) { return json(s).dump(); };  // YAML accepts JSON text
        std::string y;
        if (!project.empty()) y += "project: " + q(project) + "\n";
        if (!logLevel.empty()) y += "log:\n  level: " + q(logLevel) + "\n";
        if (!host.empty()) y += "host: " + q(host) + "\n";
        if (port) y += "port: " + std::to_string(port) + "\n";
        y += "credentials:\n  ak: " + q(ak) + "\n  sk: " + q(sk) + "\n";
        y += "driver:\n";
        if (!id.empty()) y += "  id: " + q(id) + "\n";
        if (!name.empty()) y += "  name: " + q(name) + "\n";
        if (!distributed.empty()) y += "  distributed: " + q(distributed) + "\n";
        if (!sendMethod.empty()) y += "  sendMethod: " + q(sendMethod) + "\n";
        y += "mqtt:\n  host: " + mqttHost + "\n";
        if (mqttPort) y += "  port: " + std::to_string(mqttPort) + "\n";
        y += "rabbit:\n  host: 127.0.0.1\n";
        if (rabbitPort) y += "  port: " + std::to_string(rabbitPort) + "\n";
        return y;
    }
};

/// gb28181-driver run from a fresh working folder. `configYaml` none: no etc/config.* at all.
/// `wrapper`: a program and its arguments that run the driver (nsenter into a namespace).
/// `stdoutFd`: the driver's standard output goes there instead of to out().
class Driver {
public:
    explicit Driver(std::optional<std::string> configYaml, gbtest::Env env = {},
                    std::vector<std::string> args = {}, std::vector<std::string> wrapper = {},
                    int stdoutFd = -1) {
        if (configYaml) dir_.write("etc/config.yaml", *configYaml);
        // Under a sanitizer pass the product is built with it too: its options apply there.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.emplace_back(name, v);
        std::string program = kDriverProgram;
        if (!wrapper.empty()) {
            program = wrapper.front();
            wrapper.erase(wrapper.begin());
            wrapper.push_back(kDriverProgram);
            args.insert(args.begin(), wrapper.begin(), wrapper.end());
        }
        proc_ = std::make_unique<gbtest::Subprocess>(program, args, env, dir_.path(), stdoutFd);
    }

    gbtest::Subprocess& proc() { return *proc_; }
    const std::string& dir() const { return dir_.path(); }
    pid_t pid() const { return proc_->pid(); }
    std::string out() const { return proc_->out(); }
    std::string err() const { return proc_->err(); }
    bool running() { return proc_->running(); }

    /// Waits until `needle` occurs at least `times` times on standard output (standard error
    /// with `onErr`); false when the process ends first or `limit` passes.
    bool waitOut(const std::string& needle, std::size_t times = 1,
                 std::chrono::milliseconds limit = 20s, bool onErr = false) {
        auto seen = [&] { return countOf(onErr ? err() : out(), needle) >= times; };
        waitUntil([&] { return seen() || !running(); }, limit);
        return seen();
    }
    bool waitErr(const std::string& needle, std::size_t times = 1,
                 std::chrono::milliseconds limit = 20s) {
        return waitOut(needle, times, limit, true);
    }

    /// Whether a thread of the driver is inside the system call `number` (SYS_write, ...), on
    /// descriptor `fd` unless that is -1 (read from /proc/<pid>/task/<tid>/syscall).
    bool inSyscall(long number, int fd = -1) const {
        std::string path = "/proc/" + std::to_string(proc_->pid()) + "/task";
        DIR* d = ::opendir(path.c_str());
        if (!d) return false;
        bool found = false;
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // "<number> <first argument in hex> ...", or "running" / "-1 ..." outside a call.
            std::string call = gbtest::readFile(path + "/" + e->d_name + "/syscall");
            char* end = nullptr;
            long n = std::strtol(call.c_str(), &end, 10);
            if (end == call.c_str() || n != number) continue;
            if (fd < 0 || std::strtol(end, nullptr, 16) == fd) found = true;
        }
        ::closedir(d);
        return found;
    }

    /// Number of threads of the running driver (entries of /proc/<pid>/task), 0 if unknown.
    int threads() const {
        std::string path = "/proc/" + std::to_string(proc_->pid()) + "/task";
        DIR* d = ::opendir(path.c_str());
        if (!d) return 0;
        int n = 0;
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        return n;
    }

private:
    gbtest::TempDir dir_;
    std::unique_ptr<gbtest::Subprocess> proc_;
};

/// A pipe for a child's standard output that nobody reads: once fill() has topped it up, every
/// write to it waits, as with a log collector that has stalled.
class StalledPipe {
public:
    StalledPipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~StalledPipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;

    /// The end to give the child.
    int writeEnd() const { return fds_[1]; }

    /// Fills the room left in the pipe; true once a write found none. The writing end is
    /// opened afresh without blocking, so the child's end keeps blocking.
    bool fill() {
        int fd = ::open(("/proc/self/fd/" + std::to_string(fds_[1])).c_str(),
                        O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        // Whole pages first, then single bytes for what is left in the last one.
        const std::string filler(4096, '\n');
        bool full = false;
        for (std::size_t chunk : {filler.size(), std::size_t{1}}) {
            full = false;
            for (int i = 0; i < 4096 && !full; ++i)  // far more than any pipe holds
                if (::write(fd, filler.data(), chunk) < 0) full = errno == EAGAIN;
        }
        ::close(fd);
        return full;
    }

private:
    int fds_[2];
};

// ---------------------------------------------------------------------------------------------
// Port 8081 and media-server-sim on it.

/// Holds /tmp/gb28181-8081.lock (flock) for the life of the object, so that tests needing
/// 127.0.0.1:8081 run one at a time whatever the test runner does, then checks that the port
/// can be bound. A test that ctest runs in a network namespace of its own (support/private-net,
/// which sets GB_PRIVATE_NET=1) has a 127.0.0.1 nobody else uses and takes no lock.
class Port8081 {
public:
    Port8081() {
        const char* privateNet = std::getenv("GB_PRIVATE_NET");
        if (!privateNet || std::string_view(privateNet) != "1") {
            fd_ = ::open("/tmp/gb28181-8081.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
            if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
                why_ = "cannot lock /tmp/gb28181-8081.lock";
                return;
            }
        }
        // The port may linger a moment after a previous test's server ended.
        ok_ = waitUntil([] { return bindable(); }, 5s);
        if (!ok_)
            why_ =
                "127.0.0.1:8081 is taken by another program (the test's models name no "
                "sipHost, so the driver reads its media server there); stop it to run this test";
    }
    ~Port8081() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    Port8081(const Port8081&) = delete;
    Port8081& operator=(const Port8081&) = delete;
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    static bool bindable() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(8081);
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string why_;
};

/// A 20-digit GB28181 id: `prefix` (digits) padded with zeros, then `n`.
inline std::string gbId(const std::string& prefix, int n) {
    std::string tail = std::to_string(n);
    return prefix + std::string(20 - prefix.size() - tail.size(), '0') + tail;
}

struct Channel {
    std::string device, channel, status = "ON";
};

/// The media server's device list (JSON) holding these channels, grouped by device.
inline std::string deviceList(const std::vector<Channel>& channels) {
    json list = json::array();
    for (const auto& c : channels) {
        json* dev = nullptr;
        for (auto& d : list)
            if (d["ID"] == c.device) dev = &d;
        if (!dev) {
            list.push_back({{"ID", c.device},
                            {"Name", "NVR"},
                            {"Status", "ON"},
                            {"RegisterTime", "2022-09-29T10:00:00+08:00"},
                            {"Channels", json::array()}});
            dev = &list.back();
        }
        (*dev)["Channels"].push_back({{"DeviceID", c.channel},
                                      {"ParentID", c.device},
                                      {"Name", "cam"},
                                      {"Status", c.status}});
    }
    return list.dump();
}

/// media-server-sim on 127.0.0.1:8081 (hold a Port8081 first), or on another port for a driver
/// that reaches it through a relay, as a child process.
class MediaSim {
public:
    MediaSim() { sdk::api::httpInit(); }

    bool start(const std::string& listJson, int port = 8081) {
        port_ = port;
        dir_.write("list.json", listJson);
        proc_ = std::make_unique<gbtest::Subprocess>(
            kMediaSimProgram,
            std::vector<std::string>{"--port", std::to_string(port), "--list",
                                     dir_.path() + "/list.json"},
            gbtest::Env{});
        if (!proc_->waitForOutput("listening 127.0.0.1:" + std::to_string(port), false, 10s)) {
            error_ =
                "media-server-sim did not start on " + std::to_string(port) + ": " + proc_->err();
            return false;
        }
        return true;
    }
    /// SIGKILL: the media server disappears (connections refused from now on).
    void kill() {
        if (proc_) {
            proc_->signal(SIGKILL);
            proc_->waitExit(5s);
        }
    }
    const std::string& error() const { return error_; }
    std::string out() const { return proc_ ? proc_->out() : ""; }

    /// GET of a control endpoint ("/_sim/..."); the body, or none.
    std::optional<std::string> get(const std::string& path) {
        sdk::api::HttpRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
        req.timeout = 10s;
        auto r = sdk::api::httpDo(req);
        if (!r || r->status != 200) return std::nullopt;
        return r->body;
    }
    bool setStatus(const Channel& c, const std::string& status) {
        return get("/_sim/status?device=" + c.device + "&channel=" + c.channel +
                   "&status=" + status)
            .has_value();
    }
    /// Control requests received so far (time, unixMs, id, channel, ptzcmd, target, ...).
    json controls() {
        auto body = get("/_sim/controls");
        if (!body) return json::array();
        auto j = json::parse(*body, nullptr, false);
        return j.is_array() ? j : json::array();
    }
    int listRequests() {
        auto body = get("/_sim/stats");
        if (!body) return -1;
        auto j = json::parse(*body, nullptr, false);
        return j.is_object() ? j.value("listRequests", -1) : -1;
    }

private:
    gbtest::TempDir dir_;
    std::unique_ptr<gbtest::Subprocess> proc_;
    std::string error_;
    int port_ = 8081;
};

// ---------------------------------------------------------------------------------------------
// The driver configuration document and requests.

struct Camera {
    std::string node;
    Channel channel;
    std::optional<std::string> deviceState = "1";  // custom.deviceState as stored
};

struct Model {
    Model(std::string id, std::string name, std::vector<Camera> cameras = {}, double interval = 1,
          std::string sipHost = "")
        : id(std::move(id)),
          name(std::move(name)),
          cameras(std::move(cameras)),
          interval(interval),
          sipHost(std::move(sipHost)) {}
    std::string id, name;
    std::vector<Camera> cameras;
    double interval;      // check period in minutes
    std::string sipHost;  // empty: the driver's default 127.0.0.1:8081
};

inline std::string configDocument(const std::vector<Model>& models) {
    json doc = json::array();
    for (const auto& m : models) {
        json settings = {{"interval", m.interval}};
        if (!m.sipHost.empty()) settings["sipHost"] = m.sipHost;
        json devices = json::array();
        for (const auto& c : m.cameras) {
            json d = {
                {"id", c.node},
                {"device",
                 {{"settings", {{"sipId", c.channel.device}, {"sipChannel", c.channel.channel}}}}}};
            if (c.deviceState) d["custom"] = {{"deviceState", *c.deviceState}};
            devices.push_back(std::move(d));
        }
        doc.push_back({{"id", m.id},
                       {"name", m.name},
                       {"device",
                        {{"tags", json::array({{{"id", "state"}, {"name", "在线状态"}}})},
                         {"settings", settings}}},
                       {"devices", std::move(devices)}});
    }
    return doc.dump();
}

/// The "data" of a "run" request: one jog up (continue false) whose speed 5 comes from the form.
inline json jogUp(const std::string& node) {
    return {
        {"nodeId", node},
        {"serialNo", "sn-1"},
        {"command",
         {{"name", "上"},
          {"form", json::array({{{"name", "speed"}, {"type", "number"}}})},
          {"ops", json::array({{{"action", "cameraUp"}, {"continue", false}, {"param", "speed"}}})},
          {"params", {{"speed", 5}}}}}};
}

// ---------------------------------------------------------------------------------------------
// Published points.

/// One message as it arrived: topic or routing key, and the body.
struct Message {
    std::string dest, body;
};

/// A point of the form the driver publishes for the camera state; none for anything else.
struct StatePoint {
    std::string node;
    int state = -1;
};
inline std::optional<StatePoint> parseStatePoint(const std::string& body) {
    static const std::regex form(
        R"re(\{"id":"([^"]*)","fields":\{"state":([01])\},"time":([0-9]{13}),"fieldTypes":null\})re");
    std::smatch m;
    if (!std::regex_match(body, m, form)) return std::nullopt;
    return StatePoint{m[1].str(), std::stoi(m[2].str())};
}

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool ready() const = 0;
    virtual std::vector<Message> messages() const = 0;
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                 std::chrono::milliseconds limit) const {
        return waitUntil([&] { return pred(messages()); }, limit);
    }
};

/// Subscribes to one MQTT topic filter on 127.0.0.1:port.
class MqttSink final : public Sink {
public:
    MqttSink(int port, const std::string& topic) : sub_(port, {topic}) {}
    bool ready() const override { return sub_.ready(); }
    std::vector<Message> messages() const override {
        std::vector<Message> out;
        for (auto& m : sub_.messages()) out.push_back({std::move(m.topic), std::move(m.payload)});
        return out;
    }

private:
    gbtest::MqttSubscriber sub_;
};

/// A server-named queue bound to `exchange` with `routingKey`, drained by a thread of its own.
/// `declare`: the topic exchange is declared first (durable), for a broker of the test's own.
class AmqpSink final : public Sink {
public:
    AmqpSink(int port, const std::string& exchange, const std::string& routingKey,
             bool declare = false)
        : amqp_(port) {
        if (declare && !amqp_.declareExchange(exchange, true)) return;
        queue_ = amqp_.boundQueue(exchange, routingKey);
        if (queue_.empty()) return;
        ok_ = true;
        thread_ = std::thread([this] { drain(); });
    }
    ~AmqpSink() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const override { return ok_; }
    std::vector<Message> messages() const override {
        std::lock_guard lk(mu_);
        return got_;
    }

private:
    // Ends when stopped or when the broker goes away.
    void drain() {
        while (!stop_ && amqp_.ok()) {
            auto d = amqp_.get(queue_, 100ms);
            if (!d) continue;
            std::lock_guard lk(mu_);
            got_.push_back({std::move(d->routingKey), std::move(d->body)});
        }
    }

    gbtest::AmqpClient amqp_;  // used by the drain thread only, once it runs
    std::string queue_;
    bool ok_ = false;
    mutable std::mutex mu_;
    std::vector<Message> got_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// The state points of `node` among the messages, in arrival order.
inline std::vector<int> statesOf(const std::vector<Message>& msgs, const std::string& node) {
    std::vector<int> out;
    for (const auto& m : msgs)
        if (auto p = parseStatePoint(m.body); p && p->node == node) out.push_back(p->state);
    return out;
}

/// A loopback listener that accepts every connection and never answers (nor closes).
class SilentServer {
public:
    explicit SilentServer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;  // listener shut down
                std::lock_guard lk(mu_);
                accepted_.push_back(c);
            }
        });
    }
    ~SilentServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        for (int c : accepted_) ::close(c);
    }
    int port() const { return port_; }
    std::size_t accepted() const {
        std::lock_guard lk(mu_);
        return accepted_.size();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<int> accepted_;
};

}  // namespace bb
