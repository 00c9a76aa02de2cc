#pragma once
// The driver's Prometheus metrics. Off until enableMetrics(); while off every recording call
// returns after one atomic load, so the hooks cost nothing noticeable in the hot paths.
//
// Names follow Prometheus's conventions: the gb28181_ prefix, units in the names, _total for
// counters, labels of small fixed sets only (no camera id). The process_* families follow the
// usual client-library meaning. Serving them over HTTP is health.hpp's business.
//
// Threads: every operation may be called from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Collectable;
}

namespace sdk::health {

/// What was published.
enum class Flow { Points, Events, NodeUpdates };

/// Turns the metrics on (idempotent) and returns what an exposer serves.
std::shared_ptr<prometheus::Collectable> enableMetrics();

/// Turns them off again; later recording calls do nothing (tests and benchmarks). The election
/// gauge goes too.
void disableMetrics();

bool metricsEnabled();

/// Every family in the Prometheus text format ("" while off).
std::string metricsText();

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
/// One control request served: its action ("run", ...; others count as "unknown") and whether
/// the answer was a success (code 200).
void recordControlRequest(std::string_view action, bool ok);

/// One read of a media server's device list (`server`: its address).
void recordDeviceListRead(std::string_view server, bool ok);
/// Whether the server has not been read for more than two reads in a row (after each read).
void recordMediaServerDown(std::string_view server, bool down);
/// The server is no longer read: its series go.
void forgetDeviceListServer(std::string_view server);

/// A model's cameras after a state check: online, offline (listed, not "ON") and unknown to the
/// media server (their channel not listed at all).
void recordCameras(std::string_view model, long online, long offline, long unknown);

/// One PTZ or preset operation sent to the media server, with how long it took.
void recordPtz(std::string_view action, bool ok, std::chrono::duration<double> took);

}  // namespace sdk::health
