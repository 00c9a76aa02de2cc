// The channel-state refresh: reads the media server's device list at once and then one period
// after each pass, and keeps the channel statuses in the driver state's
// channelStateFromMediaServer. The task itself is the driver's (camera_driver.cpp).
#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "sdk/health/health.hpp"
#include "services/client/media_client.hpp"
#include "services/driver/state.hpp"

namespace camera {
namespace {

constexpr std::size_t kIdLength = 20;  // GB28181 ids are 20-digit codes

// A pass decodes the whole device list (and the first one follows the decode of the driver
// configuration); glibc keeps the freed heap, which held the process's RSS near twice its live
// data with 10,000 cameras (load run). Hand it back to the system after each pass.
void releaseFreedHeap() { malloc_trim(0); }

// malloc_trim leaves alone the free top of a thread's own arena, which glibc gives back only
// when it outgrows the trim threshold; and glibc raises that threshold to twice the largest
// block it has unmapped (a device-list body is megabytes). A pass's body and records (about
// 10 MB with 10,000 channels) then stayed resident after it (load run: 32 -> 41 MB). Fixed
// thresholds (glibc's defaults; process-wide) keep big blocks mapped apart and free tops
// returned.
void keepHeapReturnable() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

// Whether validateDevice accepts every channel of the device and logs nothing about it.
bool acceptedSilently(const DeviceFormSipServer& dev) {
    if (dev.ID.size() != kIdLength || dev.Channels.empty()) return false;
    for (const auto& ch : dev.Channels)
        if (ch.DeviceID.size() != kIdLength) return false;
    return true;
}

}  // namespace

void refreshLoop(std::stop_token stop, sdk::App& dg, DriverState& state,
                 const RefreshOptions& opts) {
    keepHeapReturnable();
    sdk::health::deviceListRead(refreshPass(dg, state, opts.address, true), opts.period);
    releaseFreedHeap();
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        {
            // The one-shot wait starts when the previous pass has ended.
            std::unique_lock lk(mu);
            if (cv.wait_for(lk, stop, opts.period, [] { return false; })) break;
        }
        if (stop.stop_requested()) break;
        sdk::health::deviceListRead(refreshPass(dg, state, opts.address, false), opts.period);
        releaseFreedHeap();
    }
}

std::string channelKey(std::string_view device, std::string_view channel) {
    std::string key;
    key.reserve(device.size() + 1 + channel.size());
    key.append(device).append(":").append(channel);
    return key;
}

void validateDevice(sdk::Logger& log, const DeviceFormSipServer& dev, const AcceptChannel& accept) {
    if (dev.ID.empty()) {
        log.Errorf("sip设备[%s]的ID为空", dev.ID);
        return;
    }
    if (dev.ID.size() != kIdLength) {
        log.Errorf("sip设备[%s]的ID长度错误", dev.ID);
        return;
    }
    if (dev.Channels.empty()) {
        log.Warnf("sip设备[%s]的通道数为0", dev.ID);
        return;
    }
    for (const auto& ch : dev.Channels) {
        if (ch.DeviceID.empty()) {
            log.Errorf("通道[%s]的ID为空", ch.DeviceID);
            continue;
        }
        if (ch.DeviceID.size() != kIdLength) {
            log.Errorf("通道[%s]的ID长度错误", ch.DeviceID);
            continue;
        }
        accept(dev.ID, ch.DeviceID, ch.Status);
    }
}

void validateDeviceList(sdk::Logger& log, const std::vector<DeviceFormSipServer>& list,
                        const AcceptChannel& accept) {
    for (const auto& dev : list) validateDevice(log, dev, accept);
}

bool refreshPass(sdk::App& dg, DriverState& state, const std::string& address, bool initial) {
    sdk::Logger& log = dg.GetLogger();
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
        batch.reserve(state.channelStateFromMediaServer.size());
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
            state.channelStateFromMediaServer.replaceWith(std::move(batch));
            state.setMediaServerReady(true);
            log.Info("从媒体服务器获取设备状态成功");
            return true;
        }
    }
    if (!fetched) {
        log.Errorf("从媒体服务器获取设备状态失败:%s", fetched.error().text);
        state.setMediaServerReady(false);
    }
    auto validateAll = [&](const AcceptChannel& accept) {
        auto visit = [&](const DeviceFormSipServer& dev) { validateDevice(log, dev, accept); };
        // After a decoding fault only the devices decoded before it count: the one that failed
        // and those after it are no devices of the media server (empty ids).
        if (fetched)
            (void)client::forEachDevice(list, visit);
        else
            client::forEachDeviceBeforeFault(list, visit);
    };

    if (initial) {
        validateAll(
            [&](const std::string& device, const std::string& channel, const std::string& status) {
                log.Debugf("缓存通道[%s:%s] 状态:%s", device, channel, status);
                state.channelStateFromMediaServer.store(keyOf(device, channel), status);
            });
    } else {
        // The list goes into a map of its own; the cache then takes its entries at once, which
        // both stores every entry and drops every key the list no longer has.
        ChannelStateMap channelStateFromMediaServerTmp;
        validateAll(
            [&](const std::string& device, const std::string& channel, const std::string& status) {
                channelStateFromMediaServerTmp.store(keyOf(device, channel), status);
            });
        state.channelStateFromMediaServer.replaceWith(std::move(channelStateFromMediaServerTmp));
    }

    // Raised only once the cache holds this list, so a check never reads a half-filled cache
    // as "offline" right after the media server comes back.
    if (fetched) state.setMediaServerReady(true);
    if (fetched && !initial) log.Info("从媒体服务器获取设备状态成功");
    return fetched.has_value();
}

}  // namespace camera
