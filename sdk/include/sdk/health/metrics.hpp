#pragma once
// The process's Prometheus metrics: the runtime's own (transports, control channel, process)
// and the families a driver registers for what it does. Off until enableMetrics(); while off
// every recording call returns after one atomic load, so the hooks cost nothing noticeable in
// the hot paths.
//
// Names follow Prometheus's conventions: a prefix of the driver's, units in the names, _total
// for counters, labels of small fixed sets only (no camera id). The process_* families follow
// the usual client-library meaning. Serving them over HTTP is health.hpp's business.
//
// Threads: every operation may be called from any thread.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.hpp"

namespace prometheus {
class Collectable;
}

namespace sdk::health {

/// What was published.
enum class Flow { Points, Events, NodeUpdates };

/// Turns the metrics on (idempotent) and returns what an exposer serves.
std::shared_ptr<prometheus::Collectable> enableMetrics();

/// Turns them off again; later recording calls do nothing (tests and benchmarks). The election
/// gauge goes too. Values recorded so far stay for the next enableMetrics().
void disableMetrics();

bool metricsEnabled();

/// Every family in the Prometheus text format ("" while off).
std::string metricsText();

// ---------------------------------------------------------------- the runtime's own

/// The transports the process publishes on, known when the runtime is built: the broker's
/// ("mqtt" or "amqp") for points and events, "rest" for node updates. Their sent and failed
/// counters exist at 0 from here on (on or off), so that a rate sees the first failure.
void declareTransports(std::string_view broker);

/// One publication attempt on a transport ("mqtt", "amqp", "rest") and whether it went out.
void recordPublish(Flow flow, std::string_view transport, bool ok);

/// The AMQP broker closed a channel of the connector (the reason goes to the log).
void recordAmqpChannelClosed();

/// With an etcd election configured: this process stands by (false) or leads (true). Without
/// one the gauge does not appear.
void recordElectionRole(bool leader);

/// The control channel came up (true) or went down (false).
void recordControlConnected(bool up);
/// A dial of the control channel failed; another follows on the redial schedule.
void recordControlDialFailed();
/// A dial of the control channel other than its task's first: one after a failed dial or a lost
/// connection.
void recordControlRedial();
/// One control request served: its action ("run", ...; others count as "unknown") and whether
/// the answer was a success (code 200).
void recordControlRequest(std::string_view action, bool ok);

// ---------------------------------------------------------------- a driver's families

/// The label values of one series, in the order of its family's label names. None at all: the
/// series without labels (for instance one that stands for "nothing known yet").
using LabelValues = std::initializer_list<std::string_view>;

struct FamilyEntry;  // the runtime's record of a registered family; lives as long as the process

/// A registered family of counters. A default-constructed one records nothing. Label values
/// that are not one per label name (or none) are ignored.
class CounterFamily {
public:
    CounterFamily() = default;
    /// Adds `by` (not negative) to the series, made at 0 first. Nothing while the metrics are
    /// off.
    void add(LabelValues values, double by = 1) const;
    /// Makes the series exist at 0, on or off, so that a rate or an increase sees its first
    /// count.
    void declare(LabelValues values) const;
    /// Removes the series (its label value is gone for good).
    void remove(LabelValues values) const;

private:
    friend Result<CounterFamily> addCounterFamily(std::string, std::string,
                                                  std::vector<std::string>);
    explicit CounterFamily(FamilyEntry* e) : entry_(e) {}
    FamilyEntry* entry_ = nullptr;
};

/// A registered family of gauges; as CounterFamily.
class GaugeFamily {
public:
    GaugeFamily() = default;
    /// Sets the series, made first when missing. Nothing while the metrics are off.
    void set(LabelValues values, double value) const;
    void remove(LabelValues values) const;

private:
    friend Result<GaugeFamily> addGaugeFamily(std::string, std::string, std::vector<std::string>);
    explicit GaugeFamily(FamilyEntry* e) : entry_(e) {}
    FamilyEntry* entry_ = nullptr;
};

/// A registered family of histograms, all with the buckets given at registration; as
/// CounterFamily.
class HistogramFamily {
public:
    HistogramFamily() = default;
    /// One observation in the series, made first when missing. Nothing while the metrics are
    /// off.
    void observe(LabelValues values, double value) const;
    void remove(LabelValues values) const;

private:
    friend Result<HistogramFamily> addHistogramFamily(std::string, std::string,
                                                      std::vector<std::string>,
                                                      std::vector<double>);
    explicit HistogramFamily(FamilyEntry* e) : entry_(e) {}
    FamilyEntry* entry_ = nullptr;
};

/// Registers a family by its name, help text and label names; it is served with the runtime's
/// own from then on, whether the metrics are on yet or not, and stays for the life of the
/// process. Registering a name again with the same kind, help text, label names (and buckets)
/// gives the same family; anything else, or a name or label name Prometheus does not accept,
/// fails.
Result<CounterFamily> addCounterFamily(std::string name, std::string help,
                                       std::vector<std::string> labels);
Result<GaugeFamily> addGaugeFamily(std::string name, std::string help,
                                   std::vector<std::string> labels);
/// `buckets`: the upper bounds, ascending (+Inf is added).
Result<HistogramFamily> addHistogramFamily(std::string name, std::string help,
                                           std::vector<std::string> labels,
                                           std::vector<double> buckets);

/// Runs `hook` at the start of every collection while the metrics are on (a scrape,
/// metricsText()), before the families are read: for gauges whose value is a function of the
/// time (an age). A hook must be quick and must not call metricsText(). Hooks stay for the life
/// of the process.
void onCollect(std::function<void()> hook);

}  // namespace sdk::health
