// The channel-state refresh: reads each media server's device list at once and then one period
// after each of its reads, and keeps the channel statuses in that server's state. The Refresher
// itself is the driver's (camera_driver.cpp).
#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>

#include "sdk/base/text.hpp"
#include "sdk/health/health.hpp"
#include "services/client/media_client.hpp"
#include "services/driver/camera_metrics.hpp"
#include "services/driver/state.hpp"

namespace camera {
namespace {

constexpr std::size_t kIdLength = 20;  // GB28181 ids are 20-digit codes

// A pass decodes the whole device list (and the first one follows the decode of the driver
// configuration); glibc keeps the freed heap, which held the process's RSS near twice its live
// data with 10,000 cameras (load run). Hand it back to the system after each pass: one pass at
// a time (the readers of several servers would walk the same arenas at once for nothing), and
// not under a sanitizer, whose own allocator leaves glibc's arenas unset (malloc_trim from
// several readers crashed there).
void releaseFreedHeap() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    static std::mutex trimMu;
    std::lock_guard lk(trimMu);
    malloc_trim(0);
#endif
}

// malloc_trim leaves alone the free top of a thread's own arena, which glibc gives back only
// when it outgrows the trim threshold; and glibc raises that threshold to twice the largest
// block it has unmapped (a device-list body is megabytes). A pass's body and records (about
// 10 MB with 10,000 channels) then stayed resident after it (load run: 32 -> 41 MB). Fixed
// thresholds (glibc's defaults; process-wide) keep big blocks mapped apart and free tops
// returned.
void keepHeapReturnable() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

// Whether validateDevice accepts every channel of the device and logs nothing about it.
bool acceptedSilently(const DeviceFormSipServer& dev) {
    if (dev.ID.size() != kIdLength || dev.Channels.empty()) return false;
    for (const auto& ch : dev.Channels)
        if (ch.DeviceID.size() != kIdLength) return false;
    return true;
}

// The first listing by a server of a status that counts offline, other than "OFF" (or none): some
// recorders say "ONLINE", "On" or "OK", which the default rule counts offline while the camera
// streams. A status the operator listed in state.onlineStatuses counts online and is no surprise.
void warnUnusualStatuses(sdk::Logger& log, MediaServerState& server, std::string_view address,
                         const std::vector<std::string>& statuses,
                         std::span<const std::string> countedOnline) {
    for (const auto& status : statuses) {
        if (status.empty() || status == "OFF" || countsOnline(countedOnline, status) ||
            !server.firstSight(status))
            continue;
        log.Warnf(
            "媒体服务器[%s]列出通道状态\"%s\":只有设置state.onlineStatuses列出的状态算在线"
            "(默认只有ON)",
            std::string(address), sdk::cutText(status, sdk::kIdTextLimit));
    }
}

// The distinct statuses of a pass, for warnUnusualStatuses; a few are plenty.
void noteStatus(std::vector<std::string>& seen, const std::string& status) {
    if (seen.size() < MediaServerState::kRememberedStatuses &&
        std::ranges::find(seen, status) == seen.end())
        seen.push_back(status);
}

}  // namespace

Refresher::Refresher(sdk::App& dg, DriverState& state, RefreshOptions options,
                     std::function<std::size_t(const std::string&)> camerasOf)
    : dg_(dg), state_(state), options_(std::move(options)), camerasOf_(std::move(camerasOf)) {
    keepHeapReturnable();
    serversChanged();
}

Refresher::~Refresher() {
    std::vector<std::jthread> readers;
    {
        std::lock_guard lk(mu_);
        readers.swap(readers_);
    }
    for (auto& r : readers) r.request_stop();
    readers.clear();  // joins: a read in progress ends within its time limit
}

void Refresher::syncLocked() {
    auto now = std::chrono::steady_clock::now();
    std::map<std::string, Slot> next;
    for (auto& [key, server] : state_.servers()) {
        auto it = slots_.find(key);
        if (it != slots_.end() && it->second.server == server)
            next.emplace(key, std::move(it->second));
        else {
            declareDeviceListServer(key);
            next.emplace(key, Slot{std::move(server), now, false, false, {}});
        }
    }
    // A slot dropped while a reader is on it goes with its server; the reader finds it gone
    // and forgets the server's metrics. The others' go now.
    for (const auto& [key, slot] : slots_)
        if (!slot.busy && !next.contains(key)) forgetDeviceListServer(key);
    slots_.swap(next);
}

void Refresher::serversChanged() {
    std::lock_guard lk(mu_);
    syncLocked();
    ++generation_;
    const std::size_t want = std::min(slots_.size(), std::max<std::size_t>(options_.readers, 1));
    while (readers_.size() < want) {
        try {
            readers_.emplace_back([this](std::stop_token stop) { work(std::move(stop)); });
        } catch (const std::system_error& e) {
            // Fewer readers only means that slow servers can delay each other.
            if (readers_.empty())
                sdk::processLogger().Errorf("媒体服务器读取线程无法启动:%s", e.what());
            break;
        }
    }
    cv_.notify_all();
}

void Refresher::work(std::stop_token stop) {
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
        // The server due first among those no reader is on.
        auto pick = slots_.end();
        for (auto it = slots_.begin(); it != slots_.end(); ++it)
            if (!it->second.busy && (pick == slots_.end() || it->second.due < pick->second.due))
                pick = it;
        const std::uint64_t seen = generation_;
        auto changed = [&] { return generation_ != seen; };
        if (pick == slots_.end()) {
            cv_.wait(lk, stop, changed);
            continue;
        }
        if (const auto due = pick->second.due; due > std::chrono::steady_clock::now()) {
            // A copy: the slot may go while this reader waits.
            cv_.wait_until(lk, stop, due, changed);
            continue;
        }
        const std::string key = pick->first;
        auto server = pick->second.server;
        const bool initial = !pick->second.read;
        pick->second.busy = true;
        // Lines name the server unless the default one is the only one read, as it always was.
        const std::string label =
            slots_.size() == 1 && key == state_.defaultServerKey() ? std::string() : key;
        lk.unlock();
        const bool ok = refreshPass(dg_, *server, key, initial, label, state_.onlineStatuses());
        deviceListRead(key, ok, options_.period);
        releaseFreedHeap();
        lk.lock();
        OutageWatch::Signal signal;
        if (auto it = slots_.find(key); it != slots_.end() && it->second.server == server) {
            it->second.busy = false;
            it->second.read = true;
            it->second.due = std::chrono::steady_clock::now() + options_.period;
            signal = it->second.watch.read(ok, std::chrono::steady_clock::now());
            recordMediaServerDown(key, it->second.watch.down());
        } else {
            forgetDeviceListServer(key);
        }
        ++generation_;
        cv_.notify_all();
        if (signal.kind != OutageWatch::Signal::None) {
            lk.unlock();
            signalOutage(key, signal);
            lk.lock();
        }
    }
}

void Refresher::signalOutage(const std::string& key, const OutageWatch::Signal& signal) {
    sdk::Logger& log = dg_.GetLogger();
    const bool down = signal.kind == OutageWatch::Signal::Down;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(signal.down).count();
    const auto held = static_cast<std::int64_t>(camerasOf_ ? camerasOf_(key) : 0);
    if (down)
        log.Warnf("媒体服务器[%s]已连续%d次读取失败,其摄像头保持原状态,直到再次读取成功", key,
                  OutageWatch::kFailedReads);
    else
        log.Warnf("媒体服务器[%s]恢复读取,中断%d秒,期间保持了%d个摄像头的状态", key,
                  static_cast<long long>(seconds), static_cast<long long>(held));
    if (options_.outageEventsId.empty()) return;
    sdk::Event e;
    e.ID = options_.outageEventsId;
    e.EventID = down ? "mediaServerDown" : "mediaServerRecovered";
    e.UnixTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    sdk::Value::Object data{{"server", sdk::Value(key)},
                            {"failedReads", sdk::Value(std::int64_t{OutageWatch::kFailedReads})},
                            {"cameras", sdk::Value(held)}};
    if (!down) data.emplace("downSeconds", sdk::Value(static_cast<std::int64_t>(seconds)));
    e.Data = sdk::Value(std::move(data));
    if (auto r = dg_.WriteEvent(e); !r) log.Errorf("WriteEvent失败,err:%s", r.error().text);
}

std::string channelKey(std::string_view device, std::string_view channel) {
    std::string key;
    key.reserve(device.size() + 1 + channel.size());
    key.append(device).append(":").append(channel);
    return key;
}

void PassLines::write(Kind kind, std::string_view id) {
    if (++seen_[kind] > kFirst) return;
    const std::string text = sdk::cutText(id, sdk::kIdTextLimit);
    switch (kind) {
        case DeviceIdEmpty:
            log_.Errorf("sip设备[%s]的ID为空", text);
            break;
        case DeviceIdLength:
            log_.Errorf("sip设备[%s]的ID长度错误", text);
            break;
        case NoChannels:
            log_.Warnf("sip设备[%s]的通道数为0", text);
            break;
        case ChannelIdEmpty:
            log_.Errorf("通道[%s]的ID为空", text);
            break;
        case ChannelIdLength:
            log_.Errorf("通道[%s]的ID长度错误", text);
            break;
        case kKinds:
            break;
    }
}

void PassLines::finish() {
    for (int k = 0; k < kKinds; ++k) {
        if (seen_[k] <= kFirst) continue;
        const auto rest = static_cast<long long>(seen_[k] - kFirst);
        seen_[k] = 0;
        switch (k) {
            case DeviceIdEmpty:
                log_.Errorf("另有%d个sip设备的ID为空", rest);
                break;
            case DeviceIdLength:
                log_.Errorf("另有%d个sip设备的ID长度错误", rest);
                break;
            case NoChannels:
                log_.Warnf("另有%d个sip设备的通道数为0", rest);
                break;
            case ChannelIdEmpty:
                log_.Errorf("另有%d个通道的ID为空", rest);
                break;
            case ChannelIdLength:
                log_.Errorf("另有%d个通道的ID长度错误", rest);
                break;
        }
    }
}

void validateDevice(PassLines& lines, const DeviceFormSipServer& dev, const AcceptChannel& accept) {
    if (dev.ID.empty()) {
        lines.write(PassLines::DeviceIdEmpty, dev.ID);
        return;
    }
    if (dev.ID.size() != kIdLength) {
        lines.write(PassLines::DeviceIdLength, dev.ID);
        return;
    }
    if (dev.Channels.empty()) {
        lines.write(PassLines::NoChannels, dev.ID);
        return;
    }
    for (const auto& ch : dev.Channels) {
        if (ch.DeviceID.empty()) {
            lines.write(PassLines::ChannelIdEmpty, ch.DeviceID);
            continue;
        }
        if (ch.DeviceID.size() != kIdLength) {
            lines.write(PassLines::ChannelIdLength, ch.DeviceID);
            continue;
        }
        accept(dev.ID, ch.DeviceID, ch.Status);
    }
}

void validateDeviceList(sdk::Logger& log, const std::vector<DeviceFormSipServer>& list,
                        const AcceptChannel& accept) {
    PassLines lines(log);
    for (const auto& dev : list) validateDevice(lines, dev, accept);
}

bool refreshPass(sdk::App& dg, DriverState& state, const std::string& address, bool initial) {
    return refreshPass(dg, state.defaultServer(), address, initial, {}, state.onlineStatuses());
}

bool refreshPass(sdk::App& dg, MediaServerState& server, const std::string& address, bool initial,
                 std::string_view label, std::span<const std::string> countedOnline) {
    sdk::Logger& log = dg.GetLogger();
    const std::string from =
        label.empty() ? std::string("从媒体服务器") : "从媒体服务器[" + std::string(label) + "]";
    // One key buffer for the whole pass: a key is built for every channel of the list.
    std::string key;
    auto keyOf = [&key](std::string_view device, std::string_view channel) -> std::string_view {
        key.assign(device).append(":").append(channel);
        return key;
    };

    // The body, not the decoded list: the devices are decoded one at a time while validated
    // (the whole list of 10,000 channels as records was most of the pass's memory peak).
    std::string list;
    sdk::Result<void> fetched;
    if (initial) {
        fetched = client::fetchDeviceList(dg, address, list);
    } else {
        // The usual list decodes and has nothing to log about any device: the decoding that
        // checks the body then fills the new cache as well, and the pass is done with one
        // decoding instead of two. Anything else takes the general way below.
        bool quiet = true;
        ChannelStateMap::Batch batch;
        batch.reserve(server.channels.size());
        fetched = client::fetchDeviceList(dg, address, list, [&](const DeviceFormSipServer& dev) {
            if (!quiet) return;
            if (!acceptedSilently(dev)) {
                quiet = false;
                return;
            }
            for (const auto& ch : dev.Channels)
                if (!batch.add(dev.ID, ch.DeviceID, ch.Status)) quiet = false;
        });
        if (fetched && quiet) {
            // The body (tens of megabytes with 100,000 channels) goes before the cache changes,
            // so that the pass never holds it beside a second copy of the statuses.
            std::string().swap(list);
            const auto statuses = batch.statuses();
            server.channels.replaceWith(std::move(batch));
            warnUnusualStatuses(log, server, address, statuses, countedOnline);
            server.setReady(true);
            log.Info(from + "获取设备状态成功");
            return true;
        }
    }
    if (!fetched) {
        log.Error(from + "获取设备状态失败:" + fetched.error().text);
        server.setReady(false);
    }
    auto validateAll = [&](const AcceptChannel& accept) {
        PassLines lines(log);
        auto visit = [&](const DeviceFormSipServer& dev) { validateDevice(lines, dev, accept); };
        // After a decoding fault only the devices decoded before it count: the one that failed
        // and those after it are no devices of the media server (empty ids).
        if (fetched)
            (void)client::forEachDevice(list, visit);
        else
            client::forEachDeviceBeforeFault(list, visit);
    };

    std::vector<std::string> statuses;
    if (initial) {
        validateAll(
            [&](const std::string& device, const std::string& channel, const std::string& status) {
                if (log.enabled(sdk::Level::Debug))
                    log.Debugf("缓存通道[%s:%s] 状态:%s", device, channel,
                               sdk::cutText(status, sdk::kIdTextLimit));
                server.channels.store(keyOf(device, channel), status);
                noteStatus(statuses, status);
            });
    } else {
        // The list goes into a map of its own; the cache then takes its entries at once, which
        // both stores every entry and drops every key the list no longer has.
        ChannelStateMap channelStateFromMediaServerTmp;
        validateAll(
            [&](const std::string& device, const std::string& channel, const std::string& status) {
                channelStateFromMediaServerTmp.store(keyOf(device, channel), status);
                noteStatus(statuses, status);
            });
        server.channels.replaceWith(std::move(channelStateFromMediaServerTmp));
    }
    warnUnusualStatuses(log, server, address, statuses, countedOnline);

    // Raised only once the cache holds this list, so a check never reads a half-filled cache
    // as "offline" right after the media server comes back.
    if (fetched) server.setReady(true);
    if (fetched && !initial) log.Info(from + "获取设备状态成功");
    return fetched.has_value();
}

}  // namespace camera
