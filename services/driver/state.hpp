#pragma once
// The camera driver's state object (the channel statuses read from the media server, the
// per-node caches of the state checks, the readiness flag) and the refresh and check modules
// that work on it. The modules keep nothing of their own: each call gets the state, the runtime
// handle and the options it uses as arguments.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/media.hpp"
#include "models/model.hpp"
#include "sdk/driver/driver.hpp"
#include "sdk/logger/logger.hpp"

namespace camera {

/// A map from text keys to values with per-entry load, store and erase under one
/// reader/writer lock. Readers copy values out; no reference into the map ever escapes, so a
/// walk is a copy (`entries`, `keys`) taken under the shared lock. Thread-safe.
template <class V>
class ConcurrentMap {
public:
    /// Applies `change` to every entry under the lock; entries that then say empty() go.
    template <class F>
    void updateAll(F&& change) {
        std::unique_lock lk(mu_);
        for (auto it = m_.begin(); it != m_.end();) {
            change(it->first, it->second);
            it = isEmpty(it->second) ? m_.erase(it) : std::next(it);
        }
    }
    std::optional<V> load(std::string_view key) const {
        std::shared_lock lk(mu_);
        auto it = m_.find(key);
        if (it == m_.end()) return std::nullopt;
        return it->second;
    }
    bool contains(std::string_view key) const {
        std::shared_lock lk(mu_);
        return m_.find(key) != m_.end();
    }
    void store(std::string key, V value) {
        std::unique_lock lk(mu_);
        m_.insert_or_assign(std::move(key), std::move(value));
    }
    void erase(std::string_view key) {
        std::unique_lock lk(mu_);
        if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
    }
    /// load() of each key, under one lock: a walk over many keys in short slices takes the
    /// lock once a slice instead of once a key (writers wait at most one slice).
    template <class Keys>
    void loadEach(const Keys& keys, std::vector<std::optional<V>>& out) const {
        out.clear();
        out.reserve(std::size(keys));
        std::shared_lock lk(mu_);
        for (const auto& key : keys) {
            auto it = m_.find(std::string_view(key));
            out.push_back(it == m_.end() ? std::nullopt : std::optional<V>(it->second));
        }
    }
    /// Applies `change` to the entry of `key` (a default value when there is none) under the
    /// lock; an entry whose value then says empty() is removed.
    template <class F>
    void update(std::string_view key, F&& change) {
        std::unique_lock lk(mu_);
        auto it = m_.find(key);
        if (it == m_.end()) it = m_.emplace(std::string(key), V{}).first;
        change(it->second);
        if (isEmpty(it->second)) m_.erase(it);
    }
    void clear() {
        std::unique_lock lk(mu_);
        m_.clear();
    }
    std::size_t size() const {
        std::shared_lock lk(mu_);
        return m_.size();
    }
    /// A copy of every entry, in unspecified order.
    std::vector<std::pair<std::string, V>> entries() const {
        std::shared_lock lk(mu_);
        return {m_.begin(), m_.end()};
    }
    /// A copy of every key, in unspecified order.
    std::vector<std::string> keys() const {
        std::shared_lock lk(mu_);
        std::vector<std::string> out;
        out.reserve(m_.size());
        for (const auto& kv : m_) out.push_back(kv.first);
        return out;
    }

private:
    static bool isEmpty(const V& v) {
        if constexpr (requires { v.empty(); })
            return v.empty();
        else
            return false;
    }
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, V, Hash, std::equal_to<>> m_;
};

/// The channel statuses read from the media server, by channel key ("<device id>:<channel id>").
/// The refresh stores only keys of two 20-byte ids, and there are as many of them as cameras: those
/// are kept as their 40 id bytes, without the separator or a heap block of their own. Any other key
/// (a test's, or a configured camera's that can never match) is kept as text. The interface is
/// ConcurrentMap<std::string>'s. Thread-safe.
class ChannelStateMap {
    static constexpr std::size_t kIdBytes = 20;
    using Compact = std::array<char, 2 * kIdBytes>;

public:
    std::optional<std::string> load(std::string_view key) const;
    bool contains(std::string_view key) const;
    void store(std::string_view key, std::string status);
    void erase(std::string_view key);
    void clear();
    std::size_t size() const;
    /// A copy of every entry, in unspecified order.
    std::vector<std::pair<std::string, std::string>> entries() const;
    /// A copy of every key, in unspecified order.
    std::vector<std::string> keys() const;
    /// Makes this map hold exactly the entries of `fresh`, for every reader at once (a reader
    /// sees the old entries or the new ones, never a mix). Leaves `fresh` empty.
    void replaceWith(ChannelStateMap&& fresh);

    /// A device list's accepted channels gathered compactly (41 bytes a channel while the list's
    /// body is still held), for replaceWith. Holds up to 256 distinct status texts.
    class Batch {
    public:
        /// Adds the status of the channel `device`:`channel`, both 20 bytes; a later entry of
        /// the same key wins. False, adding nothing, for ids of another length or a status
        /// beyond the 256 distinct texts a batch holds.
        bool add(std::string_view device, std::string_view channel, std::string_view status);
        void reserve(std::size_t n) { entries_.reserve(n); }
        std::size_t size() const { return entries_.size(); }
        /// The distinct status texts added so far.
        const std::vector<std::string>& statuses() const { return statuses_; }

    private:
        friend class ChannelStateMap;
        std::vector<std::pair<Compact, std::uint8_t>> entries_;
        std::vector<std::string> statuses_;
    };

    /// Stores every entry of `batch` (in order, so a later one of a key wins) and then removes
    /// every key the batch lacks, under one lock: a reader sees the old entries or the new
    /// ones, never a mix.
    void replaceWith(Batch&& batch);
    /// Room for `n` entries in the compact part without rehashing.
    void reserve(std::size_t n);

private:
    struct CompactHash {
        std::size_t operator()(const Compact& k) const {
            return std::hash<std::string_view>{}(std::string_view(k.data(), k.size()));
        }
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    static std::optional<Compact> compact(std::string_view key);
    static std::string text(const Compact& k);

    mutable std::shared_mutex mu_;
    std::unordered_map<Compact, std::string, CompactHash> compact_;
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> other_;
};

/// Why a camera has the state it has. The names (reasonName) are stable: operators filter on
/// them.
enum class Reason : std::uint8_t {
    NotChecked,        // no check has decided its state yet
    ListedOnline,      // its channel is listed with a status counted online
    ListedOther,       // listed with another status (the text is kept)
    NotListed,         // its server does not list the channel
    ServerUnreadable,  // its server cannot be read: the state is held
    ConfigError,       // its sipId/sipChannel cannot name a channel (not two 20-character ids)
};
std::string_view reasonName(Reason r);

/// One change of a camera's state or reason, as its check found it.
struct StateChange {
    std::uint32_t at = 0;  // Unix seconds
    Reason reason = Reason::NotChecked;
    std::int8_t state = -1;  // 1 online, 0 offline, -1 none
};

/// What the checks remember of one node: the status text the last check used and the online
/// value of the last periodic check (either may be missing), which of the node's two reports
/// failed at its last attempt and waits for the next check, and the node's state record (the
/// state its checks decided, why, since when, when last seen online, and its last changes).
/// The caches go with a reload; the record stays while the node is configured.
struct NodeRecord {
    static constexpr std::size_t kHistory = 8;

    std::string status;  // the caches' text; also the record's while `reason` is a listed one
    std::int64_t value = 0;
    std::int64_t since = 0;       // Unix seconds of the last change of state or reason
    std::int64_t lastOnline = 0;  // Unix seconds of the last check that found it online; 0 never
    std::array<StateChange, kHistory> history{};  // a ring, `changes` of them used
    bool hasStatus = false;
    bool hasValue = false;
    bool pointPending = false;
    bool nodePending = false;
    Reason reason = Reason::NotChecked;
    std::int8_t state = -1;    // decided by the last check: 1, 0, or -1 none yet
    std::uint8_t changes = 0;  // used entries of history, up to kHistory
    std::uint8_t next = 0;     // the entry the next change takes

    bool empty() const {
        return !hasStatus && !hasValue && !pointPending && !nodePending && state < 0;
    }
    /// The changes kept, oldest first.
    std::vector<StateChange> recentChanges() const;
};

/// The two ways a camera's state reaches the platform.
enum class Report { Point, Node };

/// One media server as the driver sees it: the channel statuses last read from it and whether
/// it could be read. Each server named by the loaded models has its own; a camera's state comes
/// only from its model's server. Every member may be used from any thread.
///
/// The refresh is the only writer of the statuses and of the readiness flag.
class MediaServerState {
public:
    /// `becameReady`, when given, is called each time the flag goes up from down.
    explicit MediaServerState(std::function<void()> becameReady = {})
        : becameReady_(std::move(becameReady)) {}

    /// Channel key ("<sip device id>:<channel id>") -> channel status as the server gave it.
    ChannelStateMap channels;

    /// True while the latest fetch of the server's device list succeeded.
    bool ready() const { return ready_.load(); }

    /// Sets the readiness flag and wakes every waitReady. A drop counts one more outage, before
    /// the flag falls: a check that saw the flag up and then a key the failed read removed finds
    /// the drop when it looks again.
    void setReady(bool ready);

    /// Unix seconds since which the server cannot be read: the first failed read after a good
    /// one (or after none). 0 while it is read well, and before its first read.
    std::int64_t downSince() const { return downSince_.load(); }

    /// How many times the flag has been dropped. A walk that started with outages() == n and
    /// still sees the flag up with outages() == n has read statuses of one good list only.
    std::uint64_t outages() const { return outages_.load(); }

    /// Waits at most `limit` for the flag to be up; a stop request ends the wait early.
    /// Returns the flag.
    bool waitReady(std::stop_token stop, std::chrono::milliseconds limit) const;

    /// Whether the server lists `status` for the first time (and it is remembered now). At most
    /// kRememberedStatuses texts are remembered; beyond them every text counts as seen, so a
    /// server that invents texts cannot grow the driver's memory or flood its log.
    bool firstSight(std::string_view status);
    static constexpr std::size_t kRememberedStatuses = 16;

private:
    std::mutex seenMu_;
    std::vector<std::string> seen_;  // seenMu_
    const std::function<void()> becameReady_;
    std::atomic<bool> ready_{false};
    std::atomic<std::uint64_t> outages_{0};
    std::atomic<std::int64_t> downSince_{0};
    mutable std::mutex mu_;  // pairs with cv_ so that no wake-up falls between test and wait
    mutable std::condition_variable_any cv_;
};

/// A media server's address as the driver keys it: surrounding white space removed, the host
/// in lower case and "localhost" as 127.0.0.1, so that one server named two ways is read once.
std::string mediaServerKey(std::string_view address);

/// Whether a listed channel status is one of `online`, compared exactly ("on" is not "ON").
inline bool countsOnline(std::span<const std::string> online, std::string_view status) {
    return std::ranges::find(online, status) != online.end();
}

/// Everything the camera driver knows about the cameras' states: the media servers the loaded
/// models name (the default one, for models that name none, among them), the per-node caches of
/// the state checks. One per driver; every member may be used from any thread.
///
/// The refresh is the only writer of the servers' statuses and readiness; the checks fill the
/// node caches; a load sets the servers and Reload empties the caches.
class DriverState {
    // One record per node holds both node caches, so that a node's id is stored once; each
    // cache is a view on its half of the records with a ConcurrentMap's load, contains, store
    // and erase (clearNodeCaches empties both at once).
    template <class V, std::optional<V> (*Get)(const NodeRecord&), void (*Set)(NodeRecord&, V),
              void (*Drop)(NodeRecord&)>
    class NodeCacheView {
    public:
        explicit NodeCacheView(ConcurrentMap<NodeRecord>& records) : records_(records) {}
        std::optional<V> load(std::string_view key) const {
            auto r = records_.load(key);
            return r ? Get(*r) : std::nullopt;
        }
        bool contains(std::string_view key) const { return load(key).has_value(); }
        void store(std::string_view key, V value) {
            records_.update(key, [&](NodeRecord& r) { Set(r, std::move(value)); });
        }
        void erase(std::string_view key) { records_.update(key, Drop); }

    private:
        ConcurrentMap<NodeRecord>& records_;
    };
    static std::optional<std::string> getStatus(const NodeRecord& r) {
        return r.hasStatus ? std::optional(r.status) : std::nullopt;
    }
    static void setStatus(NodeRecord& r, std::string s) {
        r.status = std::move(s);
        r.hasStatus = true;
    }
    static void dropStatus(NodeRecord& r) {
        r.status.clear();
        r.hasStatus = false;
    }
    static std::optional<std::int64_t> getValue(const NodeRecord& r) {
        return r.hasValue ? std::optional(r.value) : std::nullopt;
    }
    static void setValue(NodeRecord& r, std::int64_t v) {
        r.value = v;
        r.hasValue = true;
    }
    static void dropValue(NodeRecord& r) { r.hasValue = false; }

    ConcurrentMap<NodeRecord> nodeRecords_;
    std::atomic<bool> recordsKept_{true};
    std::atomic<bool> nodeLogs_{false};
    // Before the public members: channelStateFromMediaServer refers into the default server.
    const std::string defaultKey_;
    const std::shared_ptr<MediaServerState> default_;

    // The statuses counted online (the setting state.onlineStatuses; "ON" alone by default).
    const std::vector<std::string> onlineStatuses_;

public:
    /// `defaultServer`: where models that name no media server have their cameras' states read.
    /// `onlineStatuses`: the channel statuses that count as online, compared exactly (none
    /// given: "ON" alone).
    explicit DriverState(std::string defaultServer = "127.0.0.1:8081",
                         std::vector<std::string> onlineStatuses = {});

    /// Whether a listed channel status counts as online: exactly one of the statuses given at
    /// construction ("on" is not "ON").
    bool countsOnline(std::string_view status) const {
        return camera::countsOnline(onlineStatuses_, status);
    }
    const std::vector<std::string>& onlineStatuses() const { return onlineStatuses_; }

    /// The default server's statuses (the server of models that name none).
    ChannelStateMap& channelStateFromMediaServer;
    /// Names of the models whose initial pass has completed (values unused).
    ConcurrentMap<bool> initChannelStateCheck;
    /// Node id -> status text that the last check (initial or periodic) used.
    NodeCacheView<std::string, getStatus, setStatus, dropStatus> nodeStateCache{nodeRecords_};
    /// Node id -> online value (0/1) of the last periodic check.
    NodeCacheView<std::int64_t, getValue, setValue, dropValue> nodeStateValueCache{nodeRecords_};

    /// Number of nodes either cache or a state record knows.
    std::size_t nodeRecordCount() const { return nodeRecords_.size(); }

    /// What a check found for one camera: the status text it used, its state and why.
    struct Finding {
        const std::string& status;
        std::int64_t value;
        Reason reason;
    };
    /// Stores the check's status text (nodeStateCache) and, while records are kept, the node's
    /// record: a changed state or reason is a change (since = `now`, one history entry).
    /// Returns whether it changed a state or reason decided before (the first decision is no
    /// change).
    bool recordCheck(std::string_view node, const Finding& found, std::int64_t now);
    /// The node's record and caches, copied (none: never checked since it was configured).
    std::optional<NodeRecord> record(std::string_view node) const {
        return nodeRecords_.load(node);
    }
    /// record() of each node, under one lock (a slice of a long walk).
    void records(const std::vector<std::string_view>& nodes,
                 std::vector<std::optional<NodeRecord>>& out) const {
        nodeRecords_.loadEach(nodes, out);
    }
    /// Drops the records of nodes for which `keep` says false (a reload removed them).
    void retainRecords(const std::function<bool(const std::string& node)>& keep);
    /// Records are kept by default; off, a check stores the caches only (the benchmark's
    /// yardstick for their cost).
    void setRecordsKept(bool kept) { recordsKept_.store(kept, std::memory_order_relaxed); }
    /// Whether each change also goes to the platform as a node log line (state.nodeLogs; off
    /// by default).
    bool nodeLogs() const { return nodeLogs_.load(std::memory_order_relaxed); }
    void setNodeLogs(bool on) { nodeLogs_.store(on, std::memory_order_relaxed); }

    /// Whether the node's last attempt at `report` failed. A check sends a pending report again
    /// even where it would otherwise suppress it as a repeat, so that one failed report does not
    /// leave the platform with an old state until the camera changes again.
    bool reportPending(std::string_view node, Report report) const {
        auto r = nodeRecords_.load(node);
        return r && (report == Report::Point ? r->pointPending : r->nodePending);
    }
    /// Records the outcome of an attempt at `report` for the node.
    void setReportPending(std::string_view node, Report report, bool pending) {
        nodeRecords_.update(node, [&](NodeRecord& r) {
            (report == Report::Point ? r.pointPending : r.nodePending) = pending;
        });
    }

    // ---- media servers ----

    /// The key of the default server (mediaServerKey of the address given at construction).
    const std::string& defaultServerKey() const { return defaultKey_; }
    /// The default server; always one of the servers while no load names others.
    MediaServerState& defaultServer() { return *default_; }
    const MediaServerState& defaultServer() const { return *default_; }

    /// Makes the servers read exactly those of `keys` (mediaServerKey forms; none: the default
    /// one). A server kept keeps its statuses and readiness; one no longer named is dropped with
    /// its statuses; a new one starts unread (not ready). Returns whether the set changed.
    bool setServers(std::vector<std::string> keys);
    /// The server of `key`; null when no load names it.
    std::shared_ptr<MediaServerState> server(std::string_view key) const;
    /// Every server read, by key, in key order.
    std::vector<std::pair<std::string, std::shared_ptr<MediaServerState>>> servers() const;

    /// How many times any server's readiness flag has gone up from down.
    std::uint64_t readyTransitions() const;
    /// Waits at most `limit` for readyTransitions() to pass `seen`; a stop request ends the
    /// wait early. Returns whether it did.
    bool waitReadyTransition(std::stop_token stop, std::uint64_t seen,
                             std::chrono::milliseconds limit) const;

    // The default server's readiness (see MediaServerState).
    bool mediaServerReady() const { return default_->ready(); }
    void setMediaServerReady(bool ready) { default_->setReady(ready); }
    std::uint64_t outages() const { return default_->outages(); }
    bool waitReady(std::stop_token stop, std::chrono::milliseconds limit) const {
        return default_->waitReady(stop, limit);
    }

    /// Empties initChannelStateCheck, nodeStateCache and nodeStateValueCache, pending reports
    /// included (Reload: the initial pass of the new load compares with the fresh configuration).
    /// The state records stay.
    void clearNodeCaches();

private:
    void becameReady();
    std::shared_ptr<MediaServerState> newServer();

    mutable std::mutex transitionsMu_;
    mutable std::condition_variable_any transitionsCv_;
    std::uint64_t transitions_ = 0;  // transitionsMu_
    mutable std::mutex serversMu_;
    std::map<std::string, std::shared_ptr<MediaServerState>, std::less<>> servers_;  // serversMu_
};

// ---- refresh (state_refresh.cpp) ----

/// Where and how often the refresh reads the media servers. Production uses the defaults; tests
/// point it at simulators with a short period.
struct RefreshOptions {
    std::string address = "127.0.0.1:8081";   // the server of models that name none
    std::chrono::milliseconds period{60000};  // from the end of one read of a server to its next
    /// At most this many servers are read at once: a black-holed server holds one reader for
    /// its read's 10 s limit while the others keep reading on time.
    std::size_t readers = 8;
    /// The driver's own id: with it, each outage signal and each recovery also goes to the
    /// platform as one driver event of that id (state.nodeLogs on); empty: none.
    std::string outageEventsId = {};
};

/// Validates the devices in list order, logging skipped ones on `log`, and calls `accept`
/// with the device id, channel id and status of every accepted channel.
using AcceptChannel = std::function<void(const std::string& device, const std::string& channel,
                                         const std::string& status)>;
void validateDeviceList(sdk::Logger& log, const std::vector<DeviceFormSipServer>& list,
                        const AcceptChannel& accept);

/// The lines one pass writes about single devices and channels. Every kind of line is written
/// for the first kFirst items; the rest are counted, and finish() (or the destructor) writes
/// each kind's count once: a list of a million bad ids is a dozen lines, not a million. Ids in
/// the lines are cut to sdk::kIdTextLimit bytes.
class PassLines {
public:
    enum Kind {
        DeviceIdEmpty,
        DeviceIdLength,
        NoChannels,
        ChannelIdEmpty,
        ChannelIdLength,
        kKinds
    };
    static constexpr std::size_t kFirst = 10;

    explicit PassLines(sdk::Logger& log) : log_(log) {}
    PassLines(const PassLines&) = delete;
    PassLines& operator=(const PassLines&) = delete;
    ~PassLines() { finish(); }

    void write(Kind kind, std::string_view id);
    void finish();

private:
    sdk::Logger& log_;
    std::size_t seen_[kKinds] = {};
};

/// validateDeviceList for one device, its lines counted in `lines`.
void validateDevice(PassLines& lines, const DeviceFormSipServer& dev, const AcceptChannel& accept);

/// The channel key: device id, ":" and channel id.
std::string channelKey(std::string_view device, std::string_view channel);

/// The statuses counted online: `listed`, or "ON" alone when it lists none (the default of the
/// setting state.onlineStatuses).
std::vector<std::string> onlineStatusesOrDefault(std::vector<std::string> listed);

/// onlineStatusesOrDefault({}), made once.
const std::vector<std::string>& defaultOnlineStatuses();

/// The statuses counted online as the setting state.onlineStatuses gives them: a comma-separated
/// list, blanks around each text removed, empty texts skipped; nothing left: "ON" alone.
std::vector<std::string> parseOnlineStatuses(std::string_view setting);

/// One refresh pass of the server at `address` (fetch, validate, store into `server`; the
/// periodic pass also sweeps stale keys). Returns whether the fetch succeeded. The first time
/// the server lists a status that counts offline other than "OFF" (one not in `countedOnline`),
/// one warning names it. `label`, when not empty, names the server in the pass's
/// lines about the read ("从媒体服务器[label]..."); a driver that reads only its default server
/// logs them without it.
bool refreshPass(sdk::App& dg, MediaServerState& server, const std::string& address, bool initial,
                 std::string_view label = {},
                 std::span<const std::string> countedOnline = defaultOnlineStatuses());
/// refreshPass on the state's default server, with the state's online statuses.
bool refreshPass(sdk::App& dg, DriverState& state, const std::string& address, bool initial);

/// Tells when a media server has not been read for more than two reads in a row (one signal,
/// not one per camera), and when it is read again after that, with how long it was unreadable.
class OutageWatch {
public:
    static constexpr int kFailedReads = 3;
    struct Signal {
        enum Kind { None, Down, Recovered } kind = None;
        std::chrono::steady_clock::duration down{};  // Recovered: since the first failed read
    };
    Signal read(bool ok, std::chrono::steady_clock::time_point now) {
        if (ok) {
            const bool was = signalled_;
            failed_ = 0;
            signalled_ = false;
            return was ? Signal{Signal::Recovered, now - firstFailure_} : Signal{};
        }
        if (failed_++ == 0) firstFailure_ = now;
        if (failed_ == kFailedReads) {
            signalled_ = true;
            return {Signal::Down, now - firstFailure_};
        }
        return {};
    }
    bool down() const { return signalled_; }

private:
    int failed_ = 0;  // failed reads in a row
    bool signalled_ = false;
    std::chrono::steady_clock::time_point firstFailure_{};
};

/// Reads every media server of a driver state on its own schedule: a server named for the first
/// time at once (an initial pass), then one period after the end of each of its reads. A few
/// reader threads of its own share the servers; a server is never read twice at a time, and
/// one that does not answer delays no other while a reader is free. Thread-safe.
class Refresher {
public:
    /// `camerasOf`: how many configured cameras take their state from a server (by key); it
    /// is said when the server is read again after an outage.
    Refresher(sdk::App& dg, DriverState& state, RefreshOptions options,
              std::function<std::size_t(const std::string& server)> camerasOf = {});
    /// Ends the reads (a read in progress within its time limit) and joins the readers.
    ~Refresher();
    Refresher(const Refresher&) = delete;
    Refresher& operator=(const Refresher&) = delete;

    /// The state's set of servers changed: a new server is read at once, a dropped one no more.
    void serversChanged();

private:
    struct Slot {
        std::shared_ptr<MediaServerState> server;
        std::chrono::steady_clock::time_point due;
        bool read = false;  // its initial pass is done
        bool busy = false;  // a reader is on it
        OutageWatch watch;
    };
    void syncLocked();                                                             // mu_ held
    void signalOutage(const std::string& key, const OutageWatch::Signal& signal);  // mu_ free
    void work(std::stop_token stop);

    sdk::App& dg_;
    DriverState& state_;
    const RefreshOptions options_;
    const std::function<std::size_t(const std::string&)> camerasOf_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::map<std::string, Slot> slots_;  // by server key; mu_
    std::uint64_t generation_ = 0;       // bumped at every change a waiting reader must see; mu_
    std::vector<std::jthread> readers_;  // mu_; declared last: they end before the rest goes
};

// ---- checks (state_check.cpp) ----

/// What the cameras of one model have alike: the media server addresses from its settings.
struct CameraSite {
    std::string Host;     // the model's host
    std::string SipHost;  // the model's sipHost, or its default
    std::string Server;   // the key of the media server the cameras' states come from
    std::string Model;    // the model's name
};

/// One camera of the table, as loaded from its device and model. Immutable once in the table;
/// handles to it share it. Model-wide data is shared between the cameras of a model: the site
/// always, the merged tag list whenever the device has no tags of its own (the merge is then
/// the same for every such device).
struct Camera {
    std::string Id;                                // node id
    std::string SipID;                             // the device's sipId
    std::string ChannelID;                         // the device's sipChannel
    std::shared_ptr<const CameraSite> Site;        // never null in the table
    std::shared_ptr<const std::vector<Tag>> Tags;  // tagsMerge(model tags, device tags); never null
    std::optional<std::string> DeviceState;        // custom.deviceState; absent/null: none

    const std::vector<Tag>& tags() const { return *Tags; }
    const std::string& host() const { return Site->Host; }
    const std::string& sipHost() const { return Site->SipHost; }
};

/// A handle to a camera table entry (a copy of the entry that costs no copying).
using CameraHandle = std::shared_ptr<const Camera>;

/// The camera table entry for a node id; null when there is none.
using DeviceLookup = std::function<CameraHandle(const std::string& id)>;

/// What one check works with. `stop` ends a pass between two cameras (Stop, Reload, a replaced
/// load); `readyWaitStep` is how long the initial pass waits between two looks at the readiness
/// flag (3 s in production; each look that finds it down logs the waiting line).
struct CheckContext {
    sdk::App& dg;
    DriverState& state;
    DeviceLookup lookup;
    std::stop_token stop;
    std::chrono::milliseconds readyWaitStep{3000};
    /// The model's media server; null: the state's default one.
    std::shared_ptr<const MediaServerState> server = nullptr;

    const MediaServerState& mediaServer() const {
        return server ? *server : std::as_const(state).defaultServer();
    }
    /// The initial pass returns (false) instead of waiting when it finds the flag down, so that
    /// it holds no worker while the media server has not answered; its caller looks again.
    bool returnWhenNotReady = false;
};

/// "mm:ss.mmm" of the current local time followed by "开始检查设备状态,模型名称:" and the name.
std::string checkStartLine(std::string_view modelName);

/// The checks' bodies (the driver's entry points in camera_driver.hpp call these with its
/// runtime handle, state and camera table). A walk ends at once, reporting and caching nothing
/// more, when the readiness flag drops under it or a stop is requested; the initial pass then
/// waits for readiness again and starts over (or, stopped, ends without marking its model).
/// checkOnce returns true when it is over, false when it logged the waiting line and returned
/// to wait elsewhere (ctx.returnWhenNotReady): it is to be called again once the flag is up or
/// a readyWaitStep later.
bool checkOnce(const CheckContext& ctx, const std::string& modelName,
               const std::map<std::string, std::string>& checkIdMap);
void checkPeriodic(const CheckContext& ctx, const std::string& modelName,
                   const std::map<std::string, std::string>& checkIdMap);

}  // namespace camera
