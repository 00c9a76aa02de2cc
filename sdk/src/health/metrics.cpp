// The metric families: the runtime's, built on first use, and those drivers register; never
// freed (recording threads may hold them while another thread turns the metrics off).
#include "sdk/health/metrics.hpp"

#include <prometheus/check_names.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace sdk::health {

// A family a driver registered, with what its registration said.
struct FamilyEntry {
    enum class Kind { Counter, Gauge, Histogram };
    Kind kind;
    std::string name, help;
    std::vector<std::string> labels;
    prometheus::Histogram::BucketBoundaries buckets;
    // registerFamily sets only the pointer that matches kind; the others stay null. The registry
    // owns the family, so nothing is freed through these.
    prometheus::Family<prometheus::Counter>* counters = nullptr;
    prometheus::Family<prometheus::Gauge>* gauges = nullptr;
    prometheus::Family<prometheus::Histogram>* histograms = nullptr;

    // One value per label name, or none (the series without labels).
    std::optional<prometheus::Labels> labelsOf(LabelValues values) const {
        prometheus::Labels out;
        // An empty list is accepted even when the family has label names, and selects the series
        // without labels.
        if (values.size() == 0) return out;
        // Values pair with names by position, so the counts must agree: one value for a family
        // with two labels gives nullopt, and the caller drops the sample.
        if (values.size() != labels.size()) return std::nullopt;
        auto v = values.begin();
        for (const auto& name : labels) out.emplace(name, std::string(*v++));
        return out;
    }
};

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

constexpr std::array<std::string_view, 7> kActions = {"start",    "reload", "run",   "batchRun",
                                                      "writeTag", "debug",  "schema"};

// Folds an action outside the list into "unknown", so that requests with arbitrary action names
// cannot add series without limit.
std::string knownAction(std::string_view action) {
    for (auto a : kActions)
        if (a == action) return std::string(a);
    return "unknown";
}

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The election's role: -1 without an election (no series), 0 standby, 1 leader. Kept apart from
// the families: the role is known before the metrics are turned on.
std::atomic<int> electionRole{-1};

// Values read when scraped: process CPU, memory and files (from /proc/self).
class ScrapeTimeValues final : public prometheus::Collectable {
public:
    explicit ScrapeTimeValues(double started) : started_(started) {}

    // Builds the families afresh on each scrape. Those whose source cannot be read are left out
    // and not reported as 0.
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
        // The role is loaded once, so the test and the reported value agree even if the role
        // changes during the scrape.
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

    // Returns with valid still false if the file cannot be read, is too short or holds a number
    // that does not parse. The caller then omits the CPU and memory families.
    static ProcStat readProcStat() {
        ProcStat s;
        std::ifstream in("/proc/self/stat");
        std::string line;
        if (!std::getline(in, line)) return s;
        // The command name (field 2) may hold blanks and parentheses: fields follow the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) return s;
        // Skips the parenthesis and the blank after it, so the first word read is the state.
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> f;
        // Field n of the file lands in f[n - 3]: utime (14) is f[11] and rss (24) is f[21], which
        // is why at least 22 words are required.
        for (std::string w; rest >> w;) f.push_back(w);
        // f[0] is field 3 (state): utime 14, stime 15, vsize 23, rss 24.
        if (f.size() < 22) return s;
        try {
            double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
            // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks
            // make 3 s.
            s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
            s.virtualBytes = std::stod(f[20]);
            // rss counts pages, not bytes: 1000 pages of 4096 bytes are 4096000 bytes.
            s.residentBytes = std::stod(f[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE));
            // Set last, so a conversion that throws leaves the whole result invalid and not half
            // filled.
            s.valid = true;
        } catch (...) {
        }
        return s;
    }

    // Counts the entries of the directory, which include the descriptor that the iteration itself
    // holds open. If the directory cannot be opened the result is 0.
    static double openFds() {
        std::error_code ec;
        double n = 0;
        for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    }

    double started_;
};

// Holds everything that is served and the locks around it. Members are initialised in the order
// they are declared, and many initialisers use earlier ones: the registry must stay ahead of the
// families registered in it, and ownNames after the members it collects from.
struct Families {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    prometheus::Family<prometheus::Counter>& counter(const char* name, const char* help) {
        return BuildCounter().Name(name).Help(help).Register(*registry);
    }
    // The clock is read once, as this object is built, so every scrape reports the same start
    // time.
    std::shared_ptr<ScrapeTimeValues> scrapeTime = std::make_shared<ScrapeTimeValues>(nowSeconds());

    // publishCounter indexes this array and the one below by the numeric value of Flow, so the
    // entries must stay in the order of its enumerators.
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

    // The counters of the usual transports, resolved when the runtime declares the ones it
    // uses or on first use (a transport the process never uses stays absent); afterwards a
    // publication costs one load and one atomic add.
    static constexpr std::array<std::string_view, 3> kTransports = {"mqtt", "amqp", "rest"};
    // Indexed by flow, then by position in kTransports. A null slot means that the counter has not
    // been resolved yet.
    std::array<std::array<std::atomic<prometheus::Counter*>, 3>, 3> sentBy{}, failedBy{};
    // Taken only to fill an empty slot; a filled one is read without it.
    std::mutex slotMu;

    // Present from the start (at 0), so that an alert on its increase sees the first closure.
    prometheus::Counter& amqpChannelsClosed =
        counter("gb28181_amqp_channels_closed_total",
                "AMQP channels closed by the broker (for instance, publishing to an exchange that "
                "does not exist); without publisher confirms the messages published on such a "
                "channel are lost.")
            .Add({});

    // Add({}) creates the one series without labels at once, so the gauge reads 0 before the first
    // connection.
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
    // Every action and outcome at 0 from the start.
    prometheus::Family<prometheus::Counter>& controlRequests = [this]() -> auto& {
        auto& f =
            BuildCounter()
                .Name("gb28181_control_requests_total")
                .Help("Control requests served, by action and outcome (ok: code 200, failed).")
                .Register(*registry);
        // Seven actions with two outcomes make 14 series; the two for "unknown" below bring them
        // to 16.
        for (auto action : kActions)
            for (const char* outcome : {"ok", "failed"})
                f.Add({{"action", std::string(action)}, {"outcome", outcome}});
        for (const char* outcome : {"ok", "failed"})
            f.Add({{"action", "unknown"}, {"outcome", outcome}});
        return f;
    }
    ();

    // What drivers register, served after the runtime's own; the names the runtime serves
    // itself are not theirs to take.
    std::shared_ptr<prometheus::Registry> drivers = std::make_shared<prometheus::Registry>();
    std::mutex driversMu;
    // Held by pointer because the family handles keep the address of their entry, which must not
    // move when the vector grows.
    std::vector<std::unique_ptr<FamilyEntry>> entries;  // guarded by driversMu
    std::set<std::string, std::less<>> ownNames = [this] {
        std::set<std::string, std::less<>> names;
        for (const auto& f : registry->Collect()) names.insert(f.name);
        for (const auto& f : scrapeTime->Collect()) names.insert(f.name);
        // Added by hand: while no role is recorded, the collection above does not contain this
        // family, and a driver could otherwise take its name.
        names.insert("gb28181_election_leader");
        return names;
    }();
    std::mutex hooksMu;
    std::vector<std::function<void()>> hooks;  // guarded by hooksMu

    // The hooks, the registries' families and the scrape-time values, as one collectable.
    class Everything final : public prometheus::Collectable {
    public:
        explicit Everything(Families& f) : f_(f) {}
        std::vector<prometheus::MetricFamily> Collect() const override {
            // The hooks run before the registries are read, so the values they set appear in the
            // same scrape. While the metrics are off they are skipped, since setting a gauge would
            // have no effect.
            if (metricsEnabled()) {
                // Held while the hooks run: a hook must not call onCollect, which takes the same
                // mutex.
                std::lock_guard lk(f_.hooksMu);
                for (const auto& hook : f_.hooks) hook();
            }
            auto out = f_.registry->Collect();
            for (auto& m : f_.drivers->Collect()) out.push_back(std::move(m));
            for (auto& m : f_.scrapeTime->Collect()) out.push_back(std::move(m));
            return out;
        }

    private:
        Families& f_;
    };
    // The exposer keeps only a weak pointer to what it serves, so this member is what keeps the
    // collectable alive. Its reference back to Families stays valid because families() never
    // destroys the object.
    std::shared_ptr<Everything> everything = std::make_shared<Everything>(*this);

    // Finds the counter for one flow, transport and outcome, creating it at 0 if needed. For a
    // transport in kTransports the family is searched only until the slot is filled.
    prometheus::Counter& publishCounter(Flow flow, std::string_view transport, bool ok) {
        auto f = static_cast<std::size_t>(flow);
        auto& family = ok ? *sent[f] : *failed[f];
        for (std::size_t t = 0; t < kTransports.size(); ++t) {
            if (kTransports[t] != transport) continue;
            auto& slot = ok ? sentBy[f][t] : failedBy[f][t];
            // The acquire pairs with the release store below, so a thread that sees the pointer
            // also sees the finished counter.
            if (auto* c = slot.load(std::memory_order_acquire)) return *c;
            std::lock_guard lock(slotMu);
            // Two threads may both have found the slot empty. Add returns the existing counter for
            // labels it already knows, so the second stores the same pointer again.
            auto* c = &family.Add({{"transport", std::string(transport)}});
            slot.store(c, std::memory_order_release);
            return *c;
        }
        // A transport outside the list is counted too, but goes through the family's own lookup on
        // every publication.
        return family.Add({{"transport", std::string(transport)}});
    }

    // Registering the same definition again returns the first entry, so several parts of a driver
    // may ask for one family. The lock covers both the search and the insertion, so two threads
    // cannot both add one name.
    Result<FamilyEntry*> registerFamily(FamilyEntry want) {
        std::lock_guard lk(driversMu);
        for (const auto& e : entries) {
            if (e->name != want.name) continue;
            // The whole definition must match. The same name with, say, one more label is refused,
            // since both users would otherwise write to one family with different ideas of its
            // series.
            if (e->kind == want.kind && e->help == want.help && e->labels == want.labels &&
                e->buckets == want.buckets)
                return e.get();
            return fail("metric " + want.name + " is registered with another kind, help text, " +
                        "labels or buckets");
        }
        // The drivers' registry is separate from the runtime's and would not notice a name used in
        // both, hence the look into ownNames.
        if (!prometheus::CheckMetricName(want.name) || ownNames.contains(want.name))
            return fail("metric name " + want.name + " is not valid or not free");
        for (const auto& l : want.labels)
            if (!prometheus::CheckLabelName(l) ||
                std::count(want.labels.begin(), want.labels.end(), l) != 1)
                return fail("metric " + want.name + ": label name " + l +
                            " is not valid or repeated");
        // Boundaries must rise strictly: {1, 5, 5} is sorted but is refused for the repeated 5. An
        // empty list passes, as it must for counters and gauges.
        if (!std::is_sorted(want.buckets.begin(), want.buckets.end()) ||
            std::adjacent_find(want.buckets.begin(), want.buckets.end()) != want.buckets.end())
            return fail("metric " + want.name + ": buckets not ascending");
        // An exception from the library becomes an error result, so a refused registration does
        // not unwind into the driver.
        try {
            switch (want.kind) {
                case FamilyEntry::Kind::Counter:
                    want.counters =
                        &BuildCounter().Name(want.name).Help(want.help).Register(*drivers);
                    break;
                case FamilyEntry::Kind::Gauge:
                    want.gauges = &BuildGauge().Name(want.name).Help(want.help).Register(*drivers);
                    break;
                case FamilyEntry::Kind::Histogram:
                    want.histograms =
                        &BuildHistogram().Name(want.name).Help(want.help).Register(*drivers);
                    break;
            }
        } catch (const std::exception& ex) {
            return fail("metric " + want.name + ": " + ex.what());
        }
        // Reached only after the family exists, so a failed registration leaves no entry behind
        // and the name can be tried again.
        entries.push_back(std::make_unique<FamilyEntry>(std::move(want)));
        return entries.back().get();
    }
};

// Gates the recording of values, not the existence of the families: registering and declaring work
// while it is false.
std::atomic<bool> on{false};

// Built on first use (a driver registers its families before the metrics are turned on) and
// kept for the life of the process.
Families& families() {
    // Initialisation of a local static is thread-safe, so threads that race on the first use get
    // the same object.
    static Families* const f = new Families();
    return *f;
}

}  // namespace

// Can be called repeatedly: each call returns the same collectable, and the counters keep the
// values they had.
std::shared_ptr<prometheus::Collectable> enableMetrics() {
    auto& f = families();
    on.store(true);
    return f.everything;
}

// The families and their values stay, so counters resume where they stopped when the metrics are
// turned on again. The role is forgotten, and its gauge stays absent until a role is recorded
// anew.
void disableMetrics() {
    on.store(false);
    electionRole.store(-1);
}

bool metricsEnabled() { return on.load(std::memory_order_relaxed); }

// Produces the text from the same collection a scrape uses, so it runs the onCollect hooks as
// well. Empty while the metrics are off.
std::string metricsText() {
    if (!metricsEnabled()) return {};
    return prometheus::TextSerializer().Serialize(families().everything->Collect());
}

// Creates the counters at 0 so that they are visible before the first publication. For "mqtt" that
// is six series: sent and failed for points and for events under "mqtt", and the same pair for
// node updates, which are under "rest" whatever the broker. It does not need the metrics to be on.
void declareTransports(std::string_view broker) {
    auto& f = families();
    for (Flow flow : {Flow::Points, Flow::Events})
        for (bool ok : {true, false}) (void)f.publishCounter(flow, broker, ok);
    for (bool ok : {true, false}) (void)f.publishCounter(Flow::NodeUpdates, "rest", ok);
}

void recordPublish(Flow flow, std::string_view transport, bool ok) {
    if (!metricsEnabled()) return;
    families().publishCounter(flow, transport, ok).Increment();
}

void recordAmqpChannelClosed() {
    if (!metricsEnabled()) return;
    families().amqpChannelsClosed.Increment();
}

// Not gated by metricsEnabled(), unlike the other record functions: standingBy() calls it before
// the listener turns the metrics on, and the role would be lost.
void recordElectionRole(bool leader) { electionRole.store(leader ? 1 : 0); }

void recordControlConnected(bool up) {
    if (!metricsEnabled()) return;
    families().controlConnected.Set(up ? 1 : 0);
}

// Only clears the gauge. The next attempt is counted by recordControlRedial() when it is made.
void recordControlDialFailed() {
    if (!metricsEnabled()) return;
    families().controlConnected.Set(0);
}

// Counted as the dial is made, not when the failure or the loss before it is seen: a stop after
// a failed dial makes no redial.
void recordControlRedial() {
    if (!metricsEnabled()) return;
    families().controlRedials.Increment();
}

void recordControlRequest(std::string_view action, bool ok) {
    if (!metricsEnabled()) return;
    families()
        .controlRequests.Add({{"action", knownAction(action)}, {"outcome", ok ? "ok" : "failed"}})
        .Increment();
}

// ---------------------------------------------------------------- a driver's families

Result<CounterFamily> addCounterFamily(std::string name, std::string help,
                                       std::vector<std::string> labels) {
    // The braces fill kind, name, help, labels and buckets in the order FamilyEntry declares them,
    // so reordering those members would break the three add functions. The family pointers stay
    // null until registerFamily sets them.
    auto e = families().registerFamily(
        {FamilyEntry::Kind::Counter, std::move(name), std::move(help), std::move(labels), {}});
    if (!e) return std::unexpected(e.error());
    return CounterFamily(*e);
}

Result<GaugeFamily> addGaugeFamily(std::string name, std::string help,
                                   std::vector<std::string> labels) {
    auto e = families().registerFamily(
        {FamilyEntry::Kind::Gauge, std::move(name), std::move(help), std::move(labels), {}});
    if (!e) return std::unexpected(e.error());
    return GaugeFamily(*e);
}

Result<HistogramFamily> addHistogramFamily(std::string name, std::string help,
                                           std::vector<std::string> labels,
                                           std::vector<double> buckets) {
    auto e = families().registerFamily({FamilyEntry::Kind::Histogram, std::move(name),
                                        std::move(help), std::move(labels), std::move(buckets)});
    if (!e) return std::unexpected(e.error());
    return HistogramFamily(*e);
}

// Nothing removes a hook again, so whatever it captures must stay valid for as long as scrapes can
// happen. It runs on the thread that collects, which need not be the one that registered it.
void onCollect(std::function<void()> hook) {
    auto& f = families();
    std::lock_guard lk(f.hooksMu);
    f.hooks.push_back(std::move(hook));
}

namespace {
template <class T>
void removeSeries(prometheus::Family<T>* family, const prometheus::Labels& labels,
                  const auto&... args) {
    // Remove needs the address of the series, and Add is the way to get it. Without the Has test,
    // Add would first create a series that was never there.
    if (family->Has(labels)) family->Remove(&family->Add(labels, args...));
}
}  // namespace

// Does nothing on a handle without an entry, while the metrics are off, or when the number of
// values does not fit the labels; the caller is not told.
void CounterFamily::add(LabelValues values, double by) const {
    if (!entry_ || !metricsEnabled()) return;
    if (auto l = entry_->labelsOf(values)) entry_->counters->Add(*l).Increment(by);
}

// Creates the series at 0 without counting anything. It works before the metrics are turned on, so
// a driver can declare its series at startup.
void CounterFamily::declare(LabelValues values) const {
    if (!entry_) return;
    if (auto l = entry_->labelsOf(values)) entry_->counters->Add(*l);
}

void CounterFamily::remove(LabelValues values) const {
    if (!entry_) return;
    if (auto l = entry_->labelsOf(values)) removeSeries(entry_->counters, *l);
}

// A value set while the metrics are off is dropped and not kept for later: set it again after they
// are turned on, or from an onCollect hook.
void GaugeFamily::set(LabelValues values, double value) const {
    if (!entry_ || !metricsEnabled()) return;
    if (auto l = entry_->labelsOf(values)) entry_->gauges->Add(*l).Set(value);
}

void GaugeFamily::remove(LabelValues values) const {
    if (!entry_) return;
    if (auto l = entry_->labelsOf(values)) removeSeries(entry_->gauges, *l);
}

void HistogramFamily::observe(LabelValues values, double value) const {
    if (!entry_ || !metricsEnabled()) return;
    // Add uses the boundaries only when it creates the series. Taking them from the entry gives
    // all series of the family the same buckets.
    if (auto l = entry_->labelsOf(values))
        entry_->histograms->Add(*l, entry_->buckets).Observe(value);
}

void HistogramFamily::remove(LabelValues values) const {
    if (!entry_) return;
    // The buckets are passed on only because a histogram's Add requires them, even to look up a
    // series that exists.
    if (auto l = entry_->labelsOf(values)) removeSeries(entry_->histograms, *l, entry_->buckets);
}

}  // namespace sdk::health
