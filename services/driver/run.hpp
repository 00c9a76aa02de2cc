#pragma once
// Command execution: the pieces of CameraDriver::Run that tests and the gb28181-ptz tool reuse.
//
// Run sends each op's control text to the camera's media server and, after a jog move, the stop
// text 500 ms later. The sender, the sleep and the standard-output line writer are hooks so tests
// can record requests on a fake clock; production keeps the defaults.
//
// Threads: the options are the driver's (given at construction, never changed); sendWithStop is
// reentrant; it blocks for the waits.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "sdk/base/error.hpp"

namespace camera {

/// One camera's control endpoint: the media server's host:port, the device and channel ids.
struct PtzTarget {
    std::string host;
    std::string sipId;
    std::string channel;
};

using ControlSender =
    std::function<sdk::Result<void>(std::string_view host, std::string_view sipId,
                                    std::string_view channel, std::string_view ptzCmd)>;

struct RunOptions {
    ControlSender send;                                    // default: client::SendControl
    std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
    std::function<void(std::string_view)> printLine;       // default: a line on standard output
    std::chrono::milliseconds stopDelay{500};              // from a jog's move to its stop
    std::chrono::milliseconds stopRetryGap{200};           // between tries of a failed stop
    int stopTries = 3;  // a failed automatic stop is tried twice more
};

/// The production options (the media-server client, real sleeps, standard output).
RunOptions defaultRunOptions();

/// Sends `text` to the target. If that fails, returns its error unchanged. When `stopAfter`:
/// waits stopDelay, then sends `stopText` (the move stop unless told otherwise), trying stopTries
/// times stopRetryGap apart; when every try fails, writes the last error text as a line and returns
/// it, because a camera left moving while the platform believes it stopped is the worse outcome.
sdk::Result<void> sendWithStop(const RunOptions& options, const PtzTarget& target,
                               std::string_view text, bool stopAfter,
                               std::string_view stopText = "A50F0100000000B5");

}  // namespace camera
