#pragma once
// The control channel: the control-channel task (dial, serve requests, redial), the request
// handler and the start-up task, launched by App::Start.
//
// Threads: launchControlTasks may be called from any thread; the tasks it starts run on threads
// of their own. runControlChannel, serveRequests and handleMessage belong to the control-channel
// task; runStartupTask to the start-up task. The shared flags are atomic; the runtime's `ws` is
// swapped under app's own lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/app.hpp"
#include "sdk/base/error.hpp"

namespace sdk {

namespace conn {
class Conn;
}

/// Shared by the two tasks; both flags only ever go from false to true.
struct ControlFlags {
    std::atomic<bool> wsConnected{false};
    std::atomic<bool> reloadFlag{false};
};

/// Time and dialling as the tasks see them; tests swap these to run the schedule instantly.
struct ControlHooks {
    /// A plain timed wait (the process exit ends it).
    std::function<void(std::chrono::seconds)> sleep;
    /// Opens the channel (DialWS by default).
    std::function<Result<std::shared_ptr<conn::Conn>>(const std::string& url)> dial;
    /// Fetches the driver configuration (by default DriverConfig of the runtime's REST client
    /// with its projectID, driverId and serviceId).
    std::function<Result<std::string>(app& a)> driverConfig;

    /// Real sleeps, DialWS and the REST client.
    static ControlHooks real();
};

/// Launches the control-channel task and then the start-up task on threads of their own
/// (detached: the process exit ends them).
void launchControlTasks(app& a, Driver& driver, std::shared_ptr<ControlFlags> flags);
void launchControlTasks(app& a, Driver& driver, std::shared_ptr<ControlFlags> flags,
                        ControlHooks hooks);

/// The connection information sent with each dial: compact JSON, members in key order.
std::string connInfoJson(const app& a);

/// "ws://host:port/driver/ws?connInfo=<hex of connInfoJson>&format=hex".
std::string controlUrl(const app& a);

/// The control-channel task: dials, serves, redials; returns once it finds `stopped` set before
/// a dial.
void runControlChannel(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks);

/// The request handler: serves requests on `c` one at a time until a read or write fails.
void serveRequests(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks,
                   conn::Conn& c);

/// What one message comes to.
struct Reply {
    enum class Kind {
        Respond,     // text: the response (compact JSON and a line feed) to write
        Skip,        // a JSON null: nothing to answer, read the next message
        ReadError,   // text: the reading/decoding error; the handler ends without answering
        WriteError,  // text: the response could not be encoded; the handler ends
    };
    Kind kind;
    std::string text;
};

/// Decodes one message and runs its action. Exposed so that tests drive the action table
/// without a socket.
Reply handleMessage(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks,
                    std::string_view message);

/// The start-up task: waits for the first connection, fetches the configuration and starts the
/// driver unless the platform has taken over (reloadFlag).
void runStartupTask(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks);

}  // namespace sdk
