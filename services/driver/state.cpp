/*
 * Keeps in memory what the driver knows of its cameras: channel statuses per media server, whether
 * each server can be read, and a record per node of what the checks decided. Raising a server's
 * flag through setReady wakes that server's waiters and then, through a callback, advances a
 * counter shared by the whole DriverState, so one thread can wait for whichever server comes back
 * first. Server handles are shared pointers, so a caller may go on using a server that setServers
 * has dropped. Each group of data has its own mutex, and the slower clean-up and the callbacks are
 * kept outside the locks where possible.
 */
#include "services/driver/state.hpp"

#include <algorithm>
#include <cstring>

#include "sdk/base/text.hpp"

namespace camera {

// Each call with false counts an outage, even if the flag is already down, while the callback runs
// just on a rise. The calls false, false, true give two outages, a downSince taken at the first of
// them and then reset to 0, and one callback.
void MediaServerState::setReady(bool ready) {
    bool rose = false;
    {
        std::lock_guard lk(mu_);
        if (!ready) outages_.fetch_add(1);
        if (ready) {
            // Zero doubles as the mark for not being down, which is why the branch below writes
            // the time just when it finds 0: later failures keep the time of the first.
            downSince_.store(0);
        } else if (downSince_.load() == 0) {
            using namespace std::chrono;
            downSince_.store(
                duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
        }
        // Has to be worked out before the store below, which overwrites the old value it compares
        // with.
        rose = ready && !ready_.load();
        ready_.store(ready);
    }
    cv_.notify_all();
    // Called after mu_ is released, because the callback takes another mutex and wakes other
    // threads.
    if (rose && becameReady_) becameReady_();
}

bool MediaServerState::waitReady(std::stop_token stop, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    // The result is the flag as it stands when the wait ends, so a timeout or stop request that
    // coincides with a rise still gives true.
    return cv_.wait_for(lk, stop, limit, [this] { return ready_.load(); });
}

std::string mediaServerKey(std::string_view address) {
    std::string key(sdk::trimBlanksAndLineEnds(address));
    // Host names are case-insensitive; the port and anything after it are kept as written.
    const auto colon = key.rfind(':');
    // A bracketed IPv6 address has colons of its own: in [FE80::A] the last colon is inside the
    // host and would leave the A in upper case. Without a colon or bracket the position is npos,
    // and the min below makes the loop cover the whole key.
    const auto hostEnd = key.starts_with('[') ? key.find(']') : colon;
    for (std::size_t i = 0; i < std::min(hostEnd, key.size()); ++i)
        key[i] = sdk::lowerAscii(key[i]);
    if (key == "localhost") return "127.0.0.1";
    if (key.starts_with("localhost:")) return "127.0.0.1" + key.substr(9);
    return key;
}

// The search and the append share one lock, so of two threads that meet the same new text just one
// gets true.
bool MediaServerState::firstSight(std::string_view status) {
    std::lock_guard lk(seenMu_);
    if (std::ranges::find(seen_, status) != seen_.end()) return false;
    if (seen_.size() >= kRememberedStatuses) return false;
    seen_.emplace_back(status);
    return true;
}

std::vector<std::string> onlineStatusesOrDefault(std::vector<std::string> listed) {
    if (listed.empty()) listed.emplace_back("ON");
    return listed;
}

const std::vector<std::string>& defaultOnlineStatuses() {
    static const std::vector<std::string> statuses = onlineStatusesOrDefault({});
    return statuses;
}

// Walks the setting as views and copies a text when it is kept, in order of first appearance. The
// setting "ON, OK,,ON" gives ON and OK.
std::vector<std::string> parseOnlineStatuses(std::string_view setting) {
    std::vector<std::string> out;
    while (!setting.empty()) {
        auto comma = setting.find(',');
        std::string_view item = sdk::trimBlanksAndLineEnds(setting.substr(0, comma));
        setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
        if (!item.empty() && std::ranges::find(out, item) == out.end()) out.emplace_back(item);
    }
    return onlineStatusesOrDefault(std::move(out));
}

// The members are set in the order the class declares them, so default_ exists before the
// reference to its channels is bound. newServer merely captures this here; its callback cannot run
// before a flag rises.
DriverState::DriverState(std::string defaultServer, std::vector<std::string> onlineStatuses)
    : defaultKey_(mediaServerKey(defaultServer)),
      default_(newServer()),
      onlineStatuses_(onlineStatusesOrDefault(std::move(onlineStatuses))),
      channelStateFromMediaServer(default_->channels) {
    servers_.emplace(defaultKey_, default_);
}

// Builds the new set beside the old one and swaps it in. The default server is taken from default_
// even when the current set lacks it, because channelStateFromMediaServer refers to that very
// object.
bool DriverState::setServers(std::vector<std::string> keys) {
    if (keys.empty()) keys.push_back(defaultKey_);
    // Declared before the lock, so after the swap the old map and the servers dropped with it are
    // released once the mutex is free.
    std::map<std::string, std::shared_ptr<MediaServerState>, std::less<>> next;
    std::lock_guard lk(serversMu_);
    for (auto& key : keys) {
        if (next.contains(key)) continue;
        std::shared_ptr<MediaServerState> server;
        if (key == defaultKey_)
            server = default_;
        else if (auto it = servers_.find(key); it != servers_.end())
            server = it->second;
        else
            server = newServer();
        next.emplace(std::move(key), std::move(server));
    }
    // Both maps are sorted by key, so a pairwise comparison is enough. The sizes are compared
    // first because std::equal would otherwise run past the end of a shorter second map.
    bool changed = next.size() != servers_.size() ||
                   !std::equal(next.begin(), next.end(), servers_.begin(),
                               [](const auto& a, const auto& b) { return a.first == b.first; });
    // The default server is kept for the driver's life; dropped, it forgets what it read, as
    // any dropped server does, and starts unread when named again.
    if (changed && !next.contains(defaultKey_)) {
        default_->channels.clear();
        default_->setReady(false);
    }
    servers_.swap(next);
    return changed;
}

std::shared_ptr<MediaServerState> DriverState::newServer() {
    // Servers never outlive the driver state's use: the refresh and the checks end first.
    return std::make_shared<MediaServerState>([this] { becameReady(); });
}

void DriverState::becameReady() {
    {
        std::lock_guard lk(transitionsMu_);
        ++transitions_;
    }
    transitionsCv_.notify_all();
}

std::uint64_t DriverState::readyTransitions() const {
    std::lock_guard lk(transitionsMu_);
    return transitions_;
}

// The caller reads readyTransitions() first, looks at its servers, then waits with that number. If
// it read 4 and the counter reached 5 in between, this returns true at once and no rise is missed.
bool DriverState::waitReadyTransition(std::stop_token stop, std::uint64_t seen,
                                      std::chrono::milliseconds limit) const {
    std::unique_lock lk(transitionsMu_);
    return transitionsCv_.wait_for(lk, stop, limit, [&] { return transitions_ != seen; });
}

std::shared_ptr<MediaServerState> DriverState::server(std::string_view key) const {
    std::lock_guard lk(serversMu_);
    auto it = servers_.find(key);
    return it == servers_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<MediaServerState>>> DriverState::servers()
    const {
    std::lock_guard lk(serversMu_);
    return {servers_.begin(), servers_.end()};
}

// A record with no decided state becomes empty by this and is removed by updateAll; one whose
// state is 0 or 1 stays.
void DriverState::clearNodeCaches() {
    initChannelStateCheck.clear();
    nodeRecords_.updateAll([](const std::string&, NodeRecord& r) {
        // The record's text stays with it while its reason is a listed one.
        r.hasStatus = false;
        r.hasValue = false;
        r.pointPending = false;
        r.nodePending = false;
    });
}

// A record reset to its defaults counts as empty, which makes updateAll erase it. The keep
// function runs under the map's exclusive lock and must not call back into the records.
void DriverState::retainRecords(const std::function<bool(const std::string& node)>& keep) {
    nodeRecords_.updateAll([&](const std::string& node, NodeRecord& r) {
        if (!keep(node)) r = NodeRecord{};
    });
}

// A first finding at 100 (value 0, NotListed) fills history[0] and returns false. A second at 160
// (value 1, ListedOnline) sets since to 160, fills history[1] and returns true. A new status text
// with the same state and reason is no change.
bool DriverState::recordCheck(std::string_view node, const Finding& found, std::int64_t now) {
    const bool kept = recordsKept_.load(std::memory_order_relaxed);
    bool changed = false;
    nodeRecords_.update(node, [&](NodeRecord& r) {
        if (!r.hasStatus || r.status != found.status) r.status = found.status;
        r.hasStatus = true;
        if (!kept) return;
        const auto state = static_cast<std::int8_t>(found.value);
        // Stands before the early return so that the time moves on while a camera simply stays
        // online.
        if (found.value == 1) r.lastOnline = now;
        if (r.state == state && r.reason == found.reason) return;
        // Must be read before the state is overwritten: -1 means nothing was decided before.
        changed = r.state >= 0;
        r.state = state;
        r.reason = found.reason;
        r.since = now;
        r.history[r.next] = StateChange{static_cast<std::uint32_t>(now), found.reason, state};
        r.next = static_cast<std::uint8_t>((r.next + 1) % NodeRecord::kHistory);
        if (r.changes < NodeRecord::kHistory) ++r.changes;
    });
    return changed;
}

// The oldest entry lies as many slots behind next as there are changes. With 8 changes and next at
// 3 it is slot 3; with 2 changes and next at 2 it is slot 0. Adding kHistory first keeps the
// difference from going below zero.
std::vector<StateChange> NodeRecord::recentChanges() const {
    std::vector<StateChange> out;
    out.reserve(changes);
    for (std::size_t i = 0; i < changes; ++i)
        out.push_back(history[(next + kHistory - changes + i) % kHistory]);
    return out;
}

std::string_view reasonName(Reason r) {
    switch (r) {
        case Reason::NotChecked:
            return "not_checked";
        case Reason::ListedOnline:
            return "listed_online";
        case Reason::ListedOther:
            return "listed_other";
        case Reason::NotListed:
            return "not_listed";
        case Reason::ServerUnreadable:
            return "server_unreadable";
        case Reason::ConfigError:
            return "config_error";
    }
    return "not_checked";
}

// Accepts a key of 41 bytes with the colon at index 20 and packs the 20 bytes on either side of
// it. The test depends on the key alone, so a given key belongs to the same one of the two maps in
// load, store and erase.
std::optional<ChannelStateMap::Compact> ChannelStateMap::compact(std::string_view key) {
    if (key.size() != 2 * kIdBytes + 1 || key[kIdBytes] != ':') return std::nullopt;
    Compact k;
    key.copy(k.data(), kIdBytes);
    key.substr(kIdBytes + 1).copy(k.data() + kIdBytes, kIdBytes);
    return k;
}

std::string ChannelStateMap::text(const Compact& k) {
    std::string key;
    key.reserve(2 * kIdBytes + 1);
    key.append(k.data(), kIdBytes).append(":").append(k.data() + kIdBytes, kIdBytes);
    return key;
}

std::optional<std::string> ChannelStateMap::load(std::string_view key) const {
    std::shared_lock lk(mu_);
    if (auto k = compact(key)) {
        if (auto it = compact_.find(*k); it != compact_.end()) return it->second;
        // No look into other_ is needed, since store does not put a key of this form there.
        return std::nullopt;
    }
    if (auto it = other_.find(key); it != other_.end()) return it->second;
    return std::nullopt;
}

bool ChannelStateMap::contains(std::string_view key) const {
    std::shared_lock lk(mu_);
    if (auto k = compact(key)) return compact_.contains(*k);
    return other_.find(key) != other_.end();
}

void ChannelStateMap::store(std::string_view key, std::string status) {
    auto k = compact(key);
    std::unique_lock lk(mu_);
    if (k)
        compact_.insert_or_assign(*k, std::move(status));
    else
        other_.insert_or_assign(std::string(key), std::move(status));
}

void ChannelStateMap::erase(std::string_view key) {
    std::unique_lock lk(mu_);
    if (auto k = compact(key)) {
        compact_.erase(*k);
    } else if (auto it = other_.find(key); it != other_.end()) {
        other_.erase(it);
    }
}

void ChannelStateMap::clear() {
    std::unique_lock lk(mu_);
    compact_.clear();
    other_.clear();
}

std::size_t ChannelStateMap::size() const {
    std::shared_lock lk(mu_);
    return compact_.size() + other_.size();
}

void ChannelStateMap::reserve(std::size_t n) {
    std::unique_lock lk(mu_);
    compact_.reserve(n);
}

std::vector<std::pair<std::string, std::string>> ChannelStateMap::entries() const {
    std::shared_lock lk(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(compact_.size() + other_.size());
    for (const auto& [k, v] : compact_) out.emplace_back(text(k), v);
    for (const auto& kv : other_) out.push_back(kv);
    return out;
}

std::vector<std::string> ChannelStateMap::keys() const {
    std::shared_lock lk(mu_);
    std::vector<std::string> out;
    out.reserve(compact_.size() + other_.size());
    for (const auto& kv : compact_) out.push_back(text(kv.first));
    for (const auto& kv : other_) out.push_back(kv.first);
    return out;
}

// The status is kept as a one-byte index into statuses_. A new text is refused once 256 are held,
// the last having index 255, while channels with a known text are still accepted.
bool ChannelStateMap::Batch::add(std::string_view device, std::string_view channel,
                                 std::string_view status) {
    if (device.size() != kIdBytes || channel.size() != kIdBytes) return false;
    auto known = std::ranges::find(statuses_, status);
    if (known == statuses_.end()) {
        if (statuses_.size() > 255) return false;
        statuses_.emplace_back(status);
        // The append may move the vector's storage, so the iterator from the search cannot be used
        // any longer.
        known = statuses_.end() - 1;
    }
    Compact k;
    device.copy(k.data(), kIdBytes);
    channel.copy(k.data() + kIdBytes, kIdBytes);
    entries_.emplace_back(k, static_cast<std::uint8_t>(known - statuses_.begin()));
    return true;
}

// For a key listed twice with different texts, the first entry is stored and the second then
// overwrites it. Equal texts are left untouched, which spares rewriting strings that did not
// change. An empty batch empties the map.
void ChannelStateMap::replaceWith(Batch&& batch) {
    auto entries = std::move(batch.entries_);
    auto statuses = std::move(batch.statuses_);
    batch = Batch();
    // The stores run in list order; the keys are sorted afterwards for the sweep's look-ups.
    auto less = [](const auto& a, const auto& b) {
        return std::memcmp(a.first.data(), b.first.data(), a.first.size()) < 0;
    };
    // Takes the old text keys out under the lock, so that they are freed after it is released.
    decltype(other_) oldOther;
    {
        std::unique_lock lk(mu_);
        for (const auto& [k, s] : entries) {
            auto it = compact_.find(k);
            if (it == compact_.end())
                compact_.emplace(k, statuses[s]);
            else if (it->second != statuses[s])
                it->second = statuses[s];
        }
        // Sorting may reorder entries with equal keys, so it has to come after the stores. The
        // comparison ignores the status index, and so the 0 in the probe below does not matter.
        std::ranges::sort(entries, less);
        std::erase_if(compact_, [&](const auto& kv) {
            return !std::ranges::binary_search(entries,
                                               std::pair<Compact, std::uint8_t>{kv.first, 0}, less);
        });
        oldOther.swap(other_);  // a batch holds compact keys only
    }
}

void ChannelStateMap::replaceWith(ChannelStateMap&& fresh) {
    // Locking the same mutex twice in the scoped_lock below would not be allowed.
    if (&fresh == this) return;
    decltype(compact_) oldCompact;
    decltype(other_) oldOther;
    {
        // Takes both mutexes without risk of deadlock, even if another thread replaces in the
        // opposite direction.
        std::scoped_lock lk(mu_, fresh.mu_);
        oldCompact.swap(compact_);
        oldOther.swap(other_);
        // This map's own tables were emptied by the swaps above, so fresh receives empty ones.
        compact_.swap(fresh.compact_);
        other_.swap(fresh.other_);
    }
    // The replaced entries are freed here, outside the lock.
}

}  // namespace camera
