/*
 * Repeats a caller's check, sleeping between failures, on a clock that wall-time changes don't
 * move.
 */
#include "support/wait.hpp"

#include <thread>

namespace gbtest {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        // Tested after pred, so a zero limit still checks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace gbtest
