#pragma once
// Waiting for a condition with a deadline. The limit is a safety net against hangs, never a
// timing assertion: a wait that runs out reports false and the test says what it missed.

#include <chrono>
#include <functional>

namespace gbtest {

inline constexpr std::chrono::milliseconds kWaitLimit{20000};

/// Polls `pred` every `poll` until it holds (true) or `limit` passes (false). pred runs on the
/// calling thread.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit,
               std::chrono::milliseconds poll = std::chrono::milliseconds(10));

}  // namespace gbtest
