#pragma once
// Child processes for system tests: a program run with an exact environment, its standard
// output and error captured in files, waited for with a real-time limit (a safety net against
// hangs, not a timing assertion).
//
//   gbtest::Subprocess p(program, {"--project", "p1"}, {{"DRIVER.ID", "d1"}}, workDir);
//   ASSERT_TRUE(p.waitForOutput("probe: ready"));
//   p.signal(SIGTERM);
//   auto status = p.waitExit();           // exit status, or none (killed by a signal/hung)
//
// Also: free loopback ports and temporary directories. One Subprocess is used by one thread.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gbtest {

using Env = std::vector<std::pair<std::string, std::string>>;

class Subprocess {
public:
    /// Starts `program` with `args`; the environment is `env` plus PATH and HOME (unless `env`
    /// gives them), nothing else inherited that the configuration could pick up. The child gets
    /// a process group of its own. Empty `cwd`: the test's own. `stdoutFd` given: the child's
    /// standard output is that descriptor instead of the capture (out() stays empty).
    Subprocess(const std::string& program, const std::vector<std::string>& args, const Env& env,
               const std::string& cwd = "", int stdoutFd = -1);
    /// Kills the child (SIGKILL) if it still runs, and reaps it.
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool signal(int sig);
    /// Sends `sig` to the child's whole process group.
    bool signalGroup(int sig);

    /// The exit status once the child has exited normally; none when it was ended by a signal
    /// or is still running after `limit` (then `running()` tells which).
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool running();
    /// Signal that ended the child, if it was ended by one.
    std::optional<int> termSignal() const { return termSignal_; }

    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far

    /// Waits until `needle` appears on standard output (or error, `onStderr`).
    bool waitForOutput(const std::string& needle, bool onStderr = false,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> exitStatus_;
    std::optional<int> termSignal_;
    std::string outPath_, errPath_;
    bool reap(bool block);
};

/// A loopback TCP port that was free a moment ago.
int freePort();

/// A fresh directory under the system's temporary directory; removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    /// Writes `content` to path()/relative, creating directories on the way.
    void write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

/// Reads a whole file; empty if it cannot be read.
std::string readFile(const std::string& path);

/// Value of an environment variable as a port number; none when unset or not a number.
std::optional<int> envPort(const char* name);

/// The shared brokers' ports that scripts/test exports (0 when unset: the tests skip).
inline int mqttPort() { return envPort("GB_TEST_MQTT_PORT").value_or(0); }
inline int amqpPort() { return envPort("GB_TEST_AMQP_PORT").value_or(0); }
/// The MQTT listener of the shared RabbitMQ (its MQTT plugin).
inline int rabbitMqttPort() { return envPort("GB_TEST_RABBIT_MQTT_PORT").value_or(0); }

}  // namespace gbtest
