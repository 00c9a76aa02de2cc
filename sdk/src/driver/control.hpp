#pragma once
// The control channel: the control-channel task (dial, serve requests, redial), the request
// handler and the start-up task, owned by App::Start through ControlTasks.
//
// Threads: ControlTasks runs each task on a thread of its own and joins them; its methods are
// called from App::Start's thread. runControlChannel, serveRequests and handleMessage belong to
// the control-channel task; runStartupTask to the start-up task. The shared flags are atomic,
// the tasks' calls into the driver take turns under ControlFlags::driverCalls; the runtime's
// `ws` is swapped under app's own lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "driver/app.hpp"
#include "sdk/base/error.hpp"

namespace sdk {

namespace conn {
class Conn;
}

/// Shared by the two tasks; the flags only ever go from false to true.
struct ControlFlags {
    std::atomic<bool> wsConnected{false};
    std::atomic<bool> reloadFlag{false};
    /// The stop has begun: no task calls the driver any more, dials and configuration
    /// requests give up, waits end.
    std::atomic<bool> stopping{false};
    /// Held by a task for each call into the driver (a request's action, the start-up's
    /// Start); the stop takes it to wait for the call in progress.
    std::mutex driverCalls;
};

/// Time and dialling as the tasks see them; tests swap these to run the schedule instantly.
struct ControlHooks {
    /// A timed wait. Empty: ControlTasks' own, which the stop ends.
    std::function<void(std::chrono::seconds)> sleep;
    /// Opens the channel (DialWS by default).
    std::function<Result<std::shared_ptr<conn::Conn>>(const std::string& url)> dial;
    /// Fetches the driver configuration (by default DriverConfig of the runtime's REST client
    /// with its projectID, driverId and serviceId).
    std::function<Result<std::string>(app& a)> driverConfig;

    /// DialWS and the REST client, each giving up once `cancel` is set; sleep left empty.
    static ControlHooks real(const std::atomic<bool>* cancel = nullptr);
};

/// The control-channel task and the start-up task of one App::Start, each on a thread of its
/// own, owned: the stop sequence asks them to end and joins them.
class ControlTasks {
public:
    /// Starts both tasks with the real hooks.
    ControlTasks(app& a, Driver& driver);
    /// With other hooks (tests); an empty one is the real one, an empty sleep the tasks' own
    /// wait, which the stop ends.
    ControlTasks(app& a, Driver& driver, ControlHooks hooks);
    ~ControlTasks();
    ControlTasks(const ControlTasks&) = delete;
    ControlTasks& operator=(const ControlTasks&) = delete;

    /// The first step of the stop: no task calls the driver after this returns (a call in
    /// progress is waited for), a wait between dials or for the first connection ends, a dial
    /// or a configuration request in progress gives up.
    void quiesce();
    /// Quiesces, then waits for both tasks to end. A task blocked reading the channel ends when
    /// the channel is closed (app::stop), so this comes after that.
    void join();

    ControlFlags& flags() { return *flags_; }

private:
    void wait(std::chrono::seconds d);

    std::unique_ptr<ControlFlags> flags_;
    ControlHooks hooks_;
    std::mutex waitMu_;
    std::condition_variable waitCv_;
    std::thread channel_, startup_;
};

/// The connection information sent with each dial: compact JSON, members in key order.
std::string connInfoJson(const app& a);

/// "ws://host:port/driver/ws?connInfo=<hex of connInfoJson>&format=hex".
std::string controlUrl(const app& a);

/// The control-channel task: dials, serves, redials; returns once it finds the app's `stopped`
/// or the flags' `stopping` set (quietly: a dial or a read that failed because of the stop is
/// not logged).
void runControlChannel(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks);

/// The request handler: serves requests on `c` one at a time until a read or write fails or
/// the stop begins (a request read after that is not run).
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
/// driver unless the platform has taken over (reloadFlag) or the stop has begun.
void runStartupTask(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks);

}  // namespace sdk
