#pragma once
// Two machines, one active driver: leader election on etcd (its v3 JSON gateway).
//
// With etcd endpoints configured, the process campaigns before it builds the runtime: it writes
// the election key, bound to a lease of its own, only if the key is absent (a transaction), so a
// standby takes over only once etcd has expired or revoked the old leader's lease. Until then it
// does nothing a peer can see: no brokers, no control channel, no configuration, no media
// servers. The leader renews its lease on a thread of its own; once it cannot confirm the lease
// for the lease time less a margin, the lease may already be gone and another process may lead,
// so it ends at once with status 1. A clean stop revokes the lease and the standby leads at once,
// as does a start-up that fails once leading (the runtime cannot be built: a broker unreachable).
//
// Without endpoints nothing of this runs.
//
// Threads: Elector's calls belong to one thread (the process's lifecycle); the renewal runs on
// the elector's own thread, joined when it resigns or is destroyed.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/base/error.hpp"

namespace sdk::standby {

struct Settings {
    std::vector<std::string> endpoints;  // base URLs: "http://10.0.0.5:2379"
    std::string key;                     // the election key
    std::chrono::seconds lease{10};
    std::string holder;  // written under the key: who leads, for the operator
};

/// The least lease time: the margin and the renewals need room within it.
inline constexpr std::chrono::seconds kMinLease{2};

/// Settings from the configuration's texts: endpoints separated by commas or blanks (each
/// http:// or https://, a trailing "/" dropped), the key (empty: "/gb28181-driver/<project>/
/// <driver id>/leader"), the lease in seconds. No endpoints: no election (nullopt).
Result<std::optional<Settings>> makeSettings(std::string_view endpoints, std::string key,
                                             std::int64_t leaseSeconds, std::string_view project,
                                             std::string_view driverId);

/// makeSettings from etcd.endpoints, etcd.electionKey, etcd.leaseSeconds, project and driver.id.
Result<std::optional<Settings>> settingsFromConfig();

/// How long the leader may go without a confirmed renewal: the lease less a margin of a fifth
/// of it (at least 1 s), counted from when the last confirmed request was sent (etcd cannot
/// have started the lease's time before that).
std::chrono::milliseconds confirmWindow(std::chrono::seconds lease);

/// The renewal period: a quarter of the lease, so three renewals may fail before the window
/// closes.
std::chrono::milliseconds renewPeriod(std::chrono::seconds lease);

class Elector {
public:
    /// `note` receives the campaign's changes of state (one line each, not every poll).
    Elector(Settings settings, std::function<void(const std::string&)> note);
    ~Elector();
    Elector(const Elector&) = delete;
    Elector& operator=(const Elector&) = delete;

    /// Campaigns until this process holds the key (true) or `wait` (called between tries with
    /// the poll period) answers that the process is to stop (false).
    bool campaign(const std::function<bool(std::chrono::milliseconds)>& wait);

    /// Once leading: renews on the elector's thread. `lost` is called from that thread, once,
    /// when the lease can no longer be confirmed (the window passed, or etcd says it is gone).
    void keepLeading(std::function<void(const std::string& why)> lost);

    /// Stops renewing and revokes the lease (one bounded request); the key goes with it.
    void resign();

    /// The poll period of a standby.
    static constexpr std::chrono::milliseconds kPoll{500};

private:
    struct Etcd;
    Result<bool> tryOnce();
    void renewLoop(std::stop_token stop, std::function<void(const std::string&)> lost);

    Settings settings_;
    std::function<void(const std::string&)> note_;
    std::unique_ptr<Etcd> etcd_;
    std::string leaseId_;  // while leading
    std::chrono::steady_clock::time_point confirmedAt_;
    std::jthread renewer_;
};

/// The process's campaign (main, before the runtime is built): blocks the stop signals, stands
/// by (health::standingBy) and campaigns; returns once leading, with the renewal running and a
/// lost lease ending the process with status 1. A stop signal while standing by ends the
/// process with status 0.
void awaitLeadership(const Settings& settings);

/// The stop sequence's last step, and a failed start-up's: revokes the process's lease if it
/// leads (else nothing).
void resign();

}  // namespace sdk::standby
