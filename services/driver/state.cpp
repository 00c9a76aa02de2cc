#include "services/driver/state.hpp"

namespace camera {

// Allocated once and never destroyed: the refresh and check tasks may still be running while
// the process ends.
ConcurrentMap<std::string>& channelStateFromMediaServer = *new ConcurrentMap<std::string>();
ConcurrentMap<bool>& initChannelStateCheck = *new ConcurrentMap<bool>();
ConcurrentMap<std::string>& nodeStateCache = *new ConcurrentMap<std::string>();
ConcurrentMap<std::int64_t>& nodeStateValueCache = *new ConcurrentMap<std::int64_t>();
std::atomic<bool> mediaServerReady{false};

}  // namespace camera
