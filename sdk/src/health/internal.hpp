#pragma once
// The runtime's own uses of the health module beyond what a driver sees (sdk/health/health.hpp):
// its publication hook and the listener's close for tests.

#include <string_view>

#include "health/liveness.hpp"
#include "sdk/health/health.hpp"

namespace sdk::health {

/// Closes the metrics listener (tests).
void closeMetrics();

/// A publication attempt ended: counted by flow and transport, and progress for the watchdog.
inline void published(Flow flow, std::string_view transport, bool ok) {
    recordPublish(flow, transport, ok);
    progress();
}

}  // namespace sdk::health
