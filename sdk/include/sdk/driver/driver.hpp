#pragma once
// The contract between the runtime and a driver.
//
// A driver implements Driver; the runtime calls it with an App through which the driver
// publishes and reaches the platform. The runtime does not serialise calls into the driver:
// Start may run on the start-up task while the control-channel task handles a request, and Stop
// runs on the main thread, so a driver's operations must be safe to enter concurrently.
// Every App operation may be called from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.hpp"
#include "sdk/base/value.hpp"
#include "sdk/driver/command.hpp"
#include "sdk/driver/event.hpp"
#include "sdk/driver/tag.hpp"

namespace sdk {

class Logger;
namespace api {
class Client;
}

class App;

/// A driver's answer to a request: a dynamic value (Null means none) or an error.
using Answer = Result<Value>;

class Driver {
public:
    virtual ~Driver() = default;
    virtual Answer BatchRun(App& app, const BatchCommand& cmd) = 0;
    virtual Answer Debug(App& app, std::string_view data) = 0;
    /// `config` is the platform's configuration document, byte for byte.
    virtual Result<void> Reload(App& app, std::string_view config) = 0;
    virtual Answer Run(App& app, const Command& cmd) = 0;
    virtual Result<std::string> Schema(App& app) = 0;
    virtual Result<void> Start(App& app, std::string_view config) = 0;
    virtual Result<void> Stop(App& app) = 0;
    virtual Answer WriteTag(App& app, const Command& cmd) = 0;
};

/// An optional start-up hook: started before the control channel dials, stopped after the
/// broker connections are closed, in the order given.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

class App {
public:
    virtual ~App() = default;
    virtual api::Client& ApiClient() = 0;
    virtual Logger& GetLogger() = 0;
    virtual void LogDebug(std::string_view nodeId, const Value& message) = 0;
    virtual void LogError(std::string_view nodeId, const Value& message) = 0;
    virtual void LogInfo(std::string_view nodeId, const Value& message) = 0;
    virtual void LogWarn(std::string_view nodeId, const Value& message) = 0;
    virtual Result<void> RunLog(const Log& log) = 0;
    /// Runs the process until SIGINT or SIGTERM, then ends it with status 0. Never returns.
    [[noreturn]] virtual void Start(Driver& driver, std::vector<Handler*> handlers = {}) = 0;
    virtual Result<void> UpdateNode(std::string_view nodeId,
                                    const std::map<std::string, Value>& custom) = 0;
    virtual Result<void> WriteEvent(const Event& event) = 0;
    virtual Result<void> WritePoints(const Point& point) = 0;
};

}  // namespace sdk
