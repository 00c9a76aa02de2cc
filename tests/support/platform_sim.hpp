#pragma once
// The platform simulator (tools/platform_sim, program platform-sim) as a child process of a
// test, with its control endpoints at hand.
//
//   gbtest::PlatformSim sim;                    // starts on a free loopback port
//   ASSERT_TRUE(sim.ok()) << sim.error();
//   sim.addOverride({{"path", "core/model"}, {"status", 500.0}, {"body", "boom"}});
//   auto reqs = sim.requests();                  // recorded platform requests, oldest first
//
// One PlatformSim is used by one thread at a time (the simulator itself serves any number).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/base/error.hpp"
#include "sdk/base/value.hpp"
#include "support/subprocess.hpp"

namespace gbtest {

class PlatformSim {
public:
    /// Starts build/tools/platform_sim/platform-sim --port 0 plus `args`.
    explicit PlatformSim(std::vector<std::string> args = {});
    ~PlatformSim();

    bool ok() const { return port_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    /// What the simulator printed (dials, connection information, ...).
    std::string output() const { return proc_ ? proc_->out() : std::string(); }

    /// Calls a control endpoint ("/_sim/..."); the reply body parsed as JSON (or as a string
    /// when it is not JSON). Fails on a transport error or a status other than 200.
    sdk::Result<sdk::Value> control(const std::string& method, const std::string& path,
                                    const sdk::Value& body = sdk::Value());

    /// The same, returning the reply body unchanged (byte-for-byte comparisons).
    sdk::Result<std::string> controlRaw(const std::string& method, const std::string& path,
                                        const std::string& body = "");

    /// Sends a request to the connected driver through POST /_sim/send (`request` holds
    /// "action", "data", optionally "requestId", "raw", "timeoutMs") and returns the driver's
    /// answer exactly as it arrived (line feed included).
    sdk::Result<std::string> send(const sdk::Value& request);

    /// Waits until a driver session is connected (true) or `limit` passes (false).
    bool waitForDriver(std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Number of dials seen so far (refused ones included).
    int dials();

    /// Recorded platform requests with a sequence number above `since`.
    std::vector<sdk::Value> requests(double since = 0);
    /// Sequence number of the newest recorded request (0 if none).
    double lastSeq();
    /// Adds an override (see POST /_sim/override).
    void addOverride(const sdk::Value::Object& rule);
    /// Clears requests, overrides, nodes and the refuse flag.
    void reset();

    /// Path of the simulator program.
    static std::string program();

private:
    std::unique_ptr<Subprocess> proc_;
    int port_ = 0;
    std::string error_;
};

/// Member of a recorded request: header value by lower-case name ("" when absent).
std::string header(const sdk::Value& request, const std::string& name);
/// True when the recorded request carries the header (even with an empty value).
bool hasHeader(const sdk::Value& request, const std::string& name);
/// Text member of a recorded request ("method", "path", "query", "body").
std::string field(const sdk::Value& request, const std::string& name);

}  // namespace gbtest
