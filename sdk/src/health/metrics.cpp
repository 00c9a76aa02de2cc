// The metric families, built once on enableMetrics and never freed (recording threads may hold
// them while another thread turns the metrics off).
#include "sdk/health/metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace sdk::health {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

constexpr std::array<std::string_view, 7> kActions = {"start",    "reload", "run",   "batchRun",
                                                      "writeTag", "debug",  "schema"};

std::string knownAction(std::string_view action) {
    for (auto a : kActions)
        if (a == action) return std::string(a);
    return "unknown";
}

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The time of the last good device-list read of each media server (0: none yet), by server.
struct LastReads {
    mutable std::mutex mu;
    std::map<std::string, double, std::less<>> byServer;
};

// The election's role: -1 without an election (no series), 0 standby, 1 leader. Kept apart from
// the families: the role is known before the metrics are turned on.
std::atomic<int> electionRole{-1};

// Values read when scraped: process CPU and memory (from /proc/self) and the age of the last
// good device-list read of each server.
class ScrapeTimeValues final : public prometheus::Collectable {
public:
    explicit ScrapeTimeValues(const LastReads& lastReads, double started)
        : lastReads_(lastReads), started_(started) {}

    std::vector<prometheus::MetricFamily> Collect() const override {
        std::vector<prometheus::MetricFamily> out;
        auto gauge = [&](std::string name, std::string help, double v) {
            prometheus::MetricFamily f{
                std::move(name), std::move(help), prometheus::MetricType::Gauge, {}};
            prometheus::ClientMetric m;
            m.gauge.value = v;
            f.metric.push_back(m);
            out.push_back(std::move(f));
        };
        {
            // One series per server read; before any read, one without a server, so that "no
            // good read for long" holds from the start.
            prometheus::MetricFamily age{"gb28181_device_list_last_success_age_seconds",
                                         "Seconds since the media server's device list was last "
                                         "read successfully (since the process started when it "
                                         "never was), by server.",
                                         prometheus::MetricType::Gauge,
                                         {}};
            prometheus::MetricFamily at{
                "gb28181_device_list_last_success_timestamp_seconds",
                "Unix time of the last successful device-list read (0: none yet), by server.",
                prometheus::MetricType::Gauge,
                {}};
            auto add = [&](const std::string* server, double last) {
                prometheus::ClientMetric m;
                if (server) m.label.push_back({"server", *server});
                m.gauge.value = nowSeconds() - (last > 0 ? last : started_);
                age.metric.push_back(m);
                m.gauge.value = last;
                at.metric.push_back(std::move(m));
            };
            std::lock_guard lk(lastReads_.mu);
            if (lastReads_.byServer.empty()) add(nullptr, 0);
            for (const auto& [server, last] : lastReads_.byServer) add(&server, last);
            out.push_back(std::move(age));
            out.push_back(std::move(at));
        }

        ProcStat st = readProcStat();
        if (st.valid) {
            prometheus::MetricFamily cpu{"process_cpu_seconds_total",
                                         "User and system CPU time spent, in seconds.",
                                         prometheus::MetricType::Counter,
                                         {}};
            prometheus::ClientMetric m;
            m.counter.value = st.cpuSeconds;
            cpu.metric.push_back(m);
            out.push_back(std::move(cpu));
            gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                  st.residentBytes);
            gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", st.virtualBytes);
        }
        if (int role = electionRole.load(); role >= 0) {
            prometheus::MetricFamily f{"gb28181_election_leader",
                                       "With an etcd election configured: 1 while this process "
                                       "leads and acts, 0 while it stands by.",
                                       prometheus::MetricType::Gauge,
                                       {}};
            prometheus::ClientMetric m;
            m.gauge.value = role;
            f.metric.push_back(m);
            out.push_back(std::move(f));
        }
        gauge("process_start_time_seconds", "Start time of the process since the Unix epoch.",
              started_);
        gauge("process_open_fds", "Number of open file descriptors.", openFds());
        return out;
    }

private:
    struct ProcStat {
        bool valid = false;
        double cpuSeconds = 0, residentBytes = 0, virtualBytes = 0;
    };

    static ProcStat readProcStat() {
        ProcStat s;
        std::ifstream in("/proc/self/stat");
        std::string line;
        if (!std::getline(in, line)) return s;
        // The command name (field 2) may hold blanks and parentheses: fields follow the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) return s;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> f;
        for (std::string w; rest >> w;) f.push_back(w);
        // f[0] is field 3 (state): utime 14, stime 15, vsize 23, rss 24.
        if (f.size() < 22) return s;
        try {
            double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
            s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
            s.virtualBytes = std::stod(f[20]);
            s.residentBytes = std::stod(f[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE));
            s.valid = true;
        } catch (...) {
        }
        return s;
    }

    static double openFds() {
        std::error_code ec;
        double n = 0;
        for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    }

    const LastReads& lastReads_;
    double started_;
};

struct Families {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    prometheus::Family<prometheus::Counter>& counter(const char* name, const char* help) {
        return BuildCounter().Name(name).Help(help).Register(*registry);
    }
    LastReads lastReads;
    std::shared_ptr<ScrapeTimeValues> scrapeTime =
        std::make_shared<ScrapeTimeValues>(lastReads, nowSeconds());

    prometheus::Family<prometheus::Gauge>& cameras =
        BuildGauge()
            .Name("gb28181_cameras")
            .Help(
                "Configured cameras per model by state at the model's last check: online, "
                "offline, or unknown (the media server does not list the channel).")
            .Register(*registry);
    prometheus::Family<prometheus::Gauge>& mediaServerDown =
        BuildGauge()
            .Name("gb28181_media_server_down")
            .Help(
                "1 while the media server has failed more than two device-list reads in a row "
                "(its cameras' states are held), by server.")
            .Register(*registry);
    prometheus::Family<prometheus::Counter>& deviceListReads =
        BuildCounter()
            .Name("gb28181_device_list_reads_total")
            .Help("Reads of the media servers' device lists, by server and outcome (ok, failed).")
            .Register(*registry);

    prometheus::Family<prometheus::Counter>* sent[3] = {
        &counter("gb28181_points_sent_total", "Data points published, by transport."),
        &counter("gb28181_events_sent_total", "Events published, by transport."),
        &counter("gb28181_node_updates_sent_total",
                 "Node attribute updates accepted by the platform, by transport.")};
    prometheus::Family<prometheus::Counter>* failed[3] = {
        &counter("gb28181_points_failed_total",
                 "Data points whose publication failed, by transport."),
        &counter("gb28181_events_failed_total", "Events whose publication failed, by transport."),
        &counter("gb28181_node_updates_failed_total",
                 "Node attribute updates that failed, by transport.")};

    // The counters of the usual transports, resolved on first use (a transport the process
    // never uses stays absent); afterwards a publication costs one load and one atomic add.
    static constexpr std::array<std::string_view, 3> kTransports = {"mqtt", "amqp", "rest"};
    std::array<std::array<std::atomic<prometheus::Counter*>, 3>, 3> sentBy{}, failedBy{};
    std::mutex slotMu;

    // Present from the start (at 0), so that an alert on its increase sees the first closure.
    prometheus::Counter& amqpChannelsClosed =
        counter("gb28181_amqp_channels_closed_total",
                "AMQP channels closed by the broker (for instance, publishing to an exchange that "
                "does not exist); without publisher confirms the messages published on such a "
                "channel are lost.")
            .Add({});

    prometheus::Gauge& controlConnected =
        BuildGauge()
            .Name("gb28181_control_channel_connected")
            .Help("1 while the control channel to the platform's driver service is open.")
            .Register(*registry)
            .Add({});
    prometheus::Counter& controlRedials =
        BuildCounter()
            .Name("gb28181_control_channel_redials_total")
            .Help("Dials of the control channel made after a failed dial or a lost connection.")
            .Register(*registry)
            .Add({});
    prometheus::Family<prometheus::Counter>& controlRequests =
        BuildCounter()
            .Name("gb28181_control_requests_total")
            .Help("Control requests served, by action and outcome (ok: code 200, failed).")
            .Register(*registry);

    prometheus::Family<prometheus::Counter>& ptzCommands =
        BuildCounter()
            .Name("gb28181_ptz_commands_total")
            .Help("PTZ and preset operations sent to the media server, by action and outcome.")
            .Register(*registry);
    prometheus::Family<prometheus::Histogram>& ptzSeconds =
        BuildHistogram()
            .Name("gb28181_ptz_command_duration_seconds")
            .Help("Time to send one PTZ or preset operation (with its stop, for a jog move).")
            .Register(*registry);

    // The registry's families and the scrape-time values, as one collectable to serve.
    class Everything final : public prometheus::Collectable {
    public:
        explicit Everything(const Families& f) : f_(f) {}
        std::vector<prometheus::MetricFamily> Collect() const override {
            auto out = f_.registry->Collect();
            for (auto& m : f_.scrapeTime->Collect()) out.push_back(std::move(m));
            return out;
        }

    private:
        const Families& f_;
    };
    std::shared_ptr<Everything> everything = std::make_shared<Everything>(*this);

    prometheus::Counter& publishCounter(Flow flow, std::string_view transport, bool ok) {
        auto f = static_cast<std::size_t>(flow);
        auto& family = ok ? *sent[f] : *failed[f];
        for (std::size_t t = 0; t < kTransports.size(); ++t) {
            if (kTransports[t] != transport) continue;
            auto& slot = ok ? sentBy[f][t] : failedBy[f][t];
            if (auto* c = slot.load(std::memory_order_acquire)) return *c;
            std::lock_guard lock(slotMu);
            auto* c = &family.Add({{"transport", std::string(transport)}});
            slot.store(c, std::memory_order_release);
            return *c;
        }
        return family.Add({{"transport", std::string(transport)}});
    }
};

std::mutex lifeMu;
std::atomic<Families*> current{nullptr};
Families* built = nullptr;  // guarded by lifeMu; kept for the life of the process

const prometheus::Histogram::BucketBoundaries& ptzBuckets() {
    static const prometheus::Histogram::BucketBoundaries b = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,   0.75, 1,     2.5,  5,   10};
    return b;
}

}  // namespace

std::shared_ptr<prometheus::Collectable> enableMetrics() {
    std::lock_guard lock(lifeMu);
    if (!built) built = new Families();
    current.store(built);
    return built->everything;
}

void disableMetrics() {
    current.store(nullptr);
    electionRole.store(-1);
}

bool metricsEnabled() { return current.load(std::memory_order_relaxed) != nullptr; }

std::string metricsText() {
    Families* f = current.load();
    if (!f) return {};
    return prometheus::TextSerializer().Serialize(f->everything->Collect());
}

void recordPublish(Flow flow, std::string_view transport, bool ok) {
    Families* f = current.load(std::memory_order_acquire);
    if (!f) return;
    f->publishCounter(flow, transport, ok).Increment();
}

void recordAmqpChannelClosed() {
    Families* f = current.load(std::memory_order_acquire);
    if (!f) return;
    f->amqpChannelsClosed.Increment();
}

void recordElectionRole(bool leader) { electionRole.store(leader ? 1 : 0); }

void recordControlConnected(bool up) {
    Families* f = current.load(std::memory_order_acquire);
    if (!f) return;
    f->controlConnected.Set(up ? 1 : 0);
    if (!up) f->controlRedials.Increment();
}

void recordControlDialFailed() {
    Families* f = current.load(std::memory_order_acquire);
    if (!f) return;
    f->controlConnected.Set(0);
    f->controlRedials.Increment();
}

void recordControlRequest(std::string_view action, bool ok) {
    Families* f = current.load(std::memory_order_acquire);
    if (!f) return;
    f->controlRequests.Add({{"action", knownAction(action)}, {"outcome", ok ? "ok" : "failed"}})
        .Increment();
}

void recordDeviceListRead(std::string_view server, bool ok) {
    Families* f = current.load(std::memory_order_acquire);
    if (!f) return;
    const std::string name(server);
    // Both outcomes exist from a server's first read on, so that a rate of failures is 0, not
    // absent, while it reads well.
    auto& okCount = f->deviceListReads.Add({{"outcome", "ok"}, {"server", name}});
    auto& failedCount = f->deviceListReads.Add({{"outcome", "failed"}, {"server", name}});
    std::lock_guard lk(f->lastReads.mu);
    auto it = f->lastReads.byServer.try_emplace(name, 0.0).first;
    if (ok) {
        okCount.Increment();
        it->second = nowSeconds();
    } else {
        failedCount.Increment();
    }
}

void recordMediaServerDown(std::string_view server, bool down) {
    Families* f = current.load(std::memory_order_acquire);
    if (!f) return;
    f->mediaServerDown.Add({{"server", std::string(server)}}).Set(down ? 1 : 0);
}

void forgetDeviceListServer(std::string_view server) {
    Families* f = current.load(std::memory_order_acquire);
    if (!f) return;
    const std::string name(server);
    std::lock_guard lk(f->lastReads.mu);
    if (f->mediaServerDown.Has({{"server", name}}))
        f->mediaServerDown.Remove(&f->mediaServerDown.Add({{"server", name}}));
    auto it = f->lastReads.byServer.find(name);
    if (it == f->lastReads.byServer.end()) return;
    f->lastReads.byServer.erase(it);
    for (const char* outcome : {"ok", "failed"})
        f->deviceListReads.Remove(
            &f->deviceListReads.Add({{"outcome", outcome}, {"server", name}}));
}

void recordCameras(std::string_view model, long online, long offline, long unknown) {
    Families* f = current.load(std::memory_order_acquire);
    if (!f) return;
    std::string m(model);
    f->cameras.Add({{"model", m}, {"state", "online"}}).Set(static_cast<double>(online));
    f->cameras.Add({{"model", m}, {"state", "offline"}}).Set(static_cast<double>(offline));
    f->cameras.Add({{"model", m}, {"state", "unknown"}}).Set(static_cast<double>(unknown));
}

void recordPtz(std::string_view action, bool ok, std::chrono::duration<double> took) {
    Families* f = current.load(std::memory_order_acquire);
    if (!f) return;
    std::string a(action);
    f->ptzCommands.Add({{"action", a}, {"outcome", ok ? "ok" : "failed"}}).Increment();
    f->ptzSeconds.Add({{"action", a}}, ptzBuckets()).Observe(took.count());
}

}  // namespace sdk::health
