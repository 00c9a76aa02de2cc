#include "services/driver/state.hpp"

namespace camera {

void DriverState::setMediaServerReady(bool ready) {
    {
        std::lock_guard lk(mu_);
        if (!ready) outages_.fetch_add(1);
        ready_.store(ready);
    }
    cv_.notify_all();
}

bool DriverState::waitReady(std::stop_token stop, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, stop, limit, [this] { return ready_.load(); });
}

void DriverState::clearNodeCaches() {
    initChannelStateCheck.clear();
    nodeStateCache.clear();
    nodeStateValueCache.clear();
}

}  // namespace camera
