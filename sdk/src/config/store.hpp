#pragma once
// Replacing the process-wide configuration store, for tests and their fixtures.

#include "sdk/config/config.hpp"

namespace sdk::config {

/// Replaces the process-wide store (tests). Main thread only, before other threads start.
void setStore(Store s);

}  // namespace sdk::config
