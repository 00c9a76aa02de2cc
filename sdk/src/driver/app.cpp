// The runtime record's lifecycle: construction (NewApp), Start and the stop sequence.
#include "driver/app.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "conn/mqtt/mqtt.hpp"
#include "conn/rabbit/amqp.hpp"
#include "conn/websocket/websocket.hpp"
#include "driver/control.hpp"
#include "health/internal.hpp"
#include "sdk/api/client.hpp"
#include "sdk/api/http.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/text.hpp"
#include "sdk/config/config.hpp"
#include "sdk/driver/standby.hpp"

namespace sdk {

namespace {

/// Signal names as the platform's other drivers print them.
std::string_view signalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        default:
            return "signal";
    }
}

/// A random (version 4) UUID, canonical lower-case form.
std::string newServiceId() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof b) {
        std::random_device rd;
        for (auto& c : b) c = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr std::size_t kGroups[] = {4, 2, 2, 2, 6};  // bytes: 8-4-4-4-12 digits
    std::string s;
    s.reserve(36);
    std::size_t at = 0;
    for (std::size_t n : kGroups) {
        if (at > 0) s += '-';
        s += hexLower(std::span<const std::uint8_t>(b + at, n));
        at += n;
    }
    return s;
}

}  // namespace

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

/// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it creates later;
/// Start collects them with sigwait. A signal the process inherited as ignored would be
/// discarded even while blocked, so the default disposition is restored (it never runs: the
/// signals stay blocked everywhere).
void blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

SendRoute routeFor(std::string_view sendMethod) {
    return sendMethod == "rabbit" ? SendRoute::Amqp : SendRoute::Mqtt;
}

app::app(Parts parts) : AppParts(std::move(parts)), route(routeFor(sendMethod)) {
    if (!Logger) Logger = NewLogger("info");
    if (projectID.empty()) projectID = "default";
    if (serviceId.empty()) serviceId = newServiceId();
    if (!api) api = api::NewClient("http", host, port, projectID, "", "");
    health::declareTransports(route == SendRoute::Amqp ? "amqp" : "mqtt");
}

app::~app() = default;

api::Client& app::ApiClient() { return *api; }

sdk::Logger& app::GetLogger() { return *Logger; }

void app::setWs(std::shared_ptr<conn::Conn> c) {
    std::lock_guard lock(wsMu_);
    ws_ = std::move(c);
}

std::shared_ptr<conn::Conn> app::currentWs() {
    std::lock_guard lock(wsMu_);
    return ws_;
}

void app::stop() {
    stopped = true;
    setStopStep("关闭websocket");
    if (auto ws = currentWs()) ws->Close();
    setStopStep("关闭mqtt连接");
    if (mqtt) mqtt->Close();
    setStopStep("关闭rabbit连接");
    if (route == SendRoute::Amqp && rabbit) rabbit->Close();
}

// Runs beside the stop sequence until the process exits: the signals stay blocked in every
// thread, so a second one is collected here, as is the end of the stop's time.
void app::watchStop() {
    sigset_t set = stopSignals();
    const auto deadline = std::chrono::steady_clock::now() + stopLimit;
    for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            auto ms = stopLimit.count();
            std::string limit =
                ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
            processLogger().Fatal(
                fmt("停止超时(%s),仍在等待%s", limit, std::string(stopStep_.load())));
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig > 0)
            processLogger().Fatal(
                fmt("停止中再次收到信号 %s,立即退出", std::string(signalName(sig))));
        // EAGAIN: the time is up (checked above); EINTR: wait again.
    }
}

void app::Start(Driver& driver, std::vector<Handler*> handlers) {
    stopped = false;
    // Normally NewApp has done this before any thread existed; a record built directly (tests)
    // relies on this one.
    blockStopSignals();
    sigset_t set = stopSignals();

    for (Handler* h : handlers) h->Start();

    ControlTasks tasks(*this, driver);
    health::started(*Logger);

    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // The stop's time runs from here: any step after this may wait on a reader that has
    // stalled (the service manager, whatever reads the logs).
    setStopStep("通知systemd停止");
    std::thread([this] { watchStop(); }).detach();
    health::stopping();

    // The tasks first: no request or start-up runs the driver once it is being stopped.
    setStopStep("控制任务停止");
    tasks.quiesce();
    setStopStep("驱动停止");
    if (auto r = driver.Stop(*this); !r) Logger->Warn("驱动停止, " + r.error().text);
    stop();
    // The channel is closed now, so a task blocked reading it has ended or is ending.
    setStopStep("控制任务结束");
    tasks.join();
    setStopStep("Handler停止");
    for (Handler* h : handlers) h->Stop();
    setStopStep("释放选举租约");
    standby::resign();
    Logger->Debug("关闭服务, " + std::string(signalName(sig)));
    exitProcess(0);
}

namespace {
// The TLS settings of each link, one key each (the keys are spelled out: the guide's key table
// is checked against them).
TlsSettings mqttTls() {
    return {config::getBool("mqtt.tls.enabled"), config::getString("mqtt.tls.ca"),
            config::getString("mqtt.tls.cert"), config::getString("mqtt.tls.key"),
            config::getString("mqtt.tls.keyPassword")};
}
TlsSettings rabbitTls() {
    return {config::getBool("rabbit.tls.enabled"), config::getString("rabbit.tls.ca"),
            config::getString("rabbit.tls.cert"), config::getString("rabbit.tls.key"),
            config::getString("rabbit.tls.keyPassword")};
}

TlsSettings apiTls() {
    return {config::getBool("api.tls.enabled"), config::getString("api.tls.ca"),
            config::getString("api.tls.cert"), config::getString("api.tls.key"),
            config::getString("api.tls.keyPassword")};
}
}  // namespace

std::expected<std::unique_ptr<App>, StartFailure> NewApp() {
    // Before the first thread (the MQTT connector's libmosquitto loop, the tasks'): every thread
    // inherits the blocked set.
    blockStopSignals();

    std::string host = config::getString("host");
    int port = static_cast<int>(config::getInt("port"));
    std::string ak = config::getString("credentials.ak");
    std::string sk = config::getString("credentials.sk");
    std::string driverId = config::getString("driver.id");
    std::string driverName = config::getString("driver.name");
    std::string distributed = config::getString("driver.distributed");
    std::string sendMethod = config::getString("driver.sendMethod");
    std::string logLevel = config::getString("log.level");
    std::string project = config::getString("project");

    if (driverId.empty() || driverName.empty()) {
        StartFailure f;
        f.exitCode = 2;
        f.stderrText = "驱动id或name不能为空\n";
        return std::unexpected(std::move(f));
    }
    auto brokerFailure = [](std::string line) {
        StartFailure f;
        f.fatalLine = std::move(line);
        return std::unexpected(std::move(f));
    };

    api::httpInit();

    app::Parts p;
    p.Logger = NewLogger(logLevel);
    p.distributed = distributed;
    p.driverId = driverId;
    p.driverName = driverName;
    p.sendMethod = sendMethod;
    p.serviceId = newServiceId();
    p.projectID = project.empty() ? "default" : project;
    processLogger().Infof("项目ID: %s", p.projectID);

    auto m = conn::NewMqtt(
        config::getString("mqtt.host"), static_cast<int>(config::getInt("mqtt.port")),
        config::getString("mqtt.username"), config::getString("mqtt.password"), mqttTls());
    if (!m) return brokerFailure("连接mqtt错误, " + m.error().text);
    p.mqtt = std::move(*m);

    if (routeFor(sendMethod) == SendRoute::Amqp) {
        // The platform's AMQP broker takes the access key pair; rabbit.username and
        // rabbit.password only keep their defaults.
        conn::AmqpOptions options;
        options.confirms = config::getBool("rabbit.publisherConfirms");
        options.tls = rabbitTls();
        auto r =
            conn::NewAmqp(config::getString("rabbit.host"),
                          static_cast<int>(config::getInt("rabbit.port")), ak, sk, "/", options);
        if (!r) {
            auto f = brokerFailure("连接rabbit错误, " + r.error().text);
            f.error().opened = std::shared_ptr<conn::TopicPublisher>(std::move(p.mqtt));
            return f;
        }
        p.rabbit = std::move(*r);
    }

    p.host = host;
    p.port = port;
    api::ClientOptions apiOptions;
    apiOptions.tls = apiTls();
    p.api = api::NewClient(apiOptions.tls.enabled ? "https" : "http", host, port, p.projectID, ak,
                           sk, std::move(apiOptions));
    return std::make_unique<app>(std::move(p));
}

void exitStartup(const StartFailure& failure) {
    // A start-up that fails after the election has started nothing a peer can see: the lease
    // goes now, so the standby takes over at once instead of a lease later.
    standby::resign();
    // These texts are the command's answer (usage, version) and go out whole however slowly
    // they are read; they are only set before any other thread writes a stream.
    if (!failure.stderrText.empty()) {
        std::fputs(failure.stderrText.c_str(), stderr);
        std::fflush(stderr);
    }
    if (!failure.stdoutText.empty()) {
        std::fputs(failure.stdoutText.c_str(), stdout);
        std::fflush(stdout);
    }
    if (!failure.fatalLine.empty()) processLogger().Fatal(failure.fatalLine);
    exitProcess(failure.exitCode);
}

}  // namespace sdk
