/*
 * Holds what the driver's threads share: whether the media server is ready, and the last known
 * status of each channel. Readiness is set under a mutex and announced through a condition
 * variable, on which waitReady blocks. Statuses sit in two maps behind one reader-writer lock:
 * keys made of two ids of the standard length are packed into fixed arrays, all others stay
 * strings. Since the key's shape alone picks the map, a key is never in both. A full refresh is
 * gathered outside the lock and then swapped or merged in by replaceWith.
 */
#include "services/driver/state.hpp"

#include <algorithm>
#include <cstring>

namespace camera {

void DriverState::setMediaServerReady(bool ready) {
    {
        std::lock_guard lk(mu_);
        // Counts calls, not changes: a second "not ready" in a row adds another outage.
        if (!ready) outages_.fetch_add(1);
        // The flag is atomic but still set under the mutex; otherwise a waiter could test it, miss
        // the notification and then sleep until its limit.
        ready_.store(ready);
    }
    cv_.notify_all();
}

bool DriverState::waitReady(std::stop_token stop, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    // Gives the flag's state at the end: true at once if already ready, false if the limit or a
    // stop request comes first.
    return cv_.wait_for(lk, stop, limit, [this] { return ready_.load(); });
}

void DriverState::clearNodeCaches() {
    initChannelStateCheck.clear();
    nodeRecords_.clear();
}

std::optional<ChannelStateMap::Compact> ChannelStateMap::compact(std::string_view key) {
    // The colon must stand exactly between the two ids; it is not stored, and text puts it back.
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

// Returns a copy, because a reference into the map could dangle once the lock is released.
std::optional<std::string> ChannelStateMap::load(std::string_view key) const {
    std::shared_lock lk(mu_);
    if (auto k = compact(key)) {
        if (auto it = compact_.find(*k); it != compact_.end()) return it->second;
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
    // The key is packed before the exclusive lock is taken, to keep readers out for less time.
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
    // Makes room for packed keys only; the string map grows as needed.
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

// Stores each distinct status once and gives the entries a one-byte index to it. On false nothing
// was added, and the caller has to store that channel another way.
bool ChannelStateMap::Batch::add(std::string_view device, std::string_view channel,
                                 std::string_view status) {
    if (device.size() != kIdBytes || channel.size() != kIdBytes) return false;
    auto known = std::ranges::find(statuses_, status);
    if (known == statuses_.end()) {
        // With 256 statuses the indexes 0 to 255 are used up; a 257th would wrap to 0 and name the
        // wrong status.
        if (statuses_.size() > 255) return false;
        statuses_.emplace_back(status);
        known = statuses_.end() - 1;
    }
    Compact k;
    device.copy(k.data(), kIdBytes);
    channel.copy(k.data() + kIdBytes, kIdBytes);
    entries_.emplace_back(k, static_cast<std::uint8_t>(known - statuses_.begin()));
    return true;
}

void ChannelStateMap::replaceWith(Batch&& batch) {
    auto entries = std::move(batch.entries_);
    auto statuses = std::move(batch.statuses_);
    // Leaves the caller's batch empty and ready for reuse.
    batch = Batch();
    // The stores run in list order; the keys are sorted afterwards for the sweep's look-ups.
    auto less = [](const auto& a, const auto& b) {
        return std::memcmp(a.first.data(), b.first.data(), a.first.size()) < 0;
    };
    decltype(other_) oldOther;
    {
        std::unique_lock lk(mu_);
        // A channel listed twice ends with its last status. Equal statuses are not rewritten, so
        // an unchanged channel costs no string copy.
        for (const auto& [k, s] : entries) {
            auto it = compact_.find(k);
            if (it == compact_.end())
                compact_.emplace(k, statuses[s]);
            else if (it->second != statuses[s])
                it->second = statuses[s];
        }
        // Must follow the loop above: this sort is not stable and ignores the status, so
        // duplicates could change places and the wrong one would win.
        std::ranges::sort(entries, less);
        // Drops the channels absent from the batch. The 0 in the probe is a filler, as less
        // compares keys only. Readers see neither the merge nor the sweep half done, since the
        // lock is held across both.
        std::erase_if(compact_, [&](const auto& kv) {
            return !std::ranges::binary_search(entries,
                                               std::pair<Compact, std::uint8_t>{kv.first, 0}, less);
        });
        oldOther.swap(other_);  // a batch holds compact keys only
    }
}

void ChannelStateMap::replaceWith(ChannelStateMap&& fresh) {
    // Without this test the same mutex would be locked twice below.
    if (&fresh == this) return;
    decltype(compact_) oldCompact;
    decltype(other_) oldOther;
    {
        // Takes both locks together without risk of deadlock, even if another thread replaces in
        // the opposite direction. Afterwards fresh is empty.
        std::scoped_lock lk(mu_, fresh.mu_);
        oldCompact.swap(compact_);
        oldOther.swap(other_);
        compact_.swap(fresh.compact_);
        other_.swap(fresh.other_);
    }
    // The replaced entries are freed here, outside the lock.
}

}  // namespace camera
