#pragma once
// Test doubles around the runtime: a recording sdk::App and log capture.
//
//   gbtest::FakeApp app;                    // driver logger captured at trace level
//   gbtest::ProcessLogCapture proc;         // process logger captured while `proc` lives
//   driver.Start(app, config);
//   EXPECT_TRUE(app.logs.contains(sdk::Level::Info, "reload"));
//   EXPECT_TRUE(proc.logs.waitFor([](auto& lines) { return lines.size() >= 2; }));
//   app.failWritePoints("broker down");     // later WritePoints calls fail with that text
//   auto pts = app.points();                // everything recorded so far, in call order
//
// Everything here is thread-safe: the code under test may call in from any thread while the
// test reads snapshots or waits. Waits take a real-time limit (a safety net against hangs, not
// a timing assertion) and report whether the condition came true.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/driver/driver.hpp"
#include "sdk/logger/logger.hpp"
#include "support/wait.hpp"

namespace gbtest {

/// One log record as the logger wrote it: level and message (unquoted).
struct LogLine {
    sdk::Level level;
    std::string msg;
    bool operator==(const LogLine&) const = default;
};

/// Parses a line written by sdk::Logger (time=... level=... msg=...) back into level and
/// message; none if the line does not have that form.
std::optional<LogLine> parseLogLine(std::string_view line);

/// Collects the lines of one or more loggers.
class LogCapture {
public:
    /// A sink for Logger(sink, level) or Logger::setSink that records into this capture.
    /// The capture must outlive every logger using the sink.
    sdk::Logger::Sink sink();

    std::vector<LogLine> lines() const;
    /// The messages at one level, in order.
    std::vector<std::string> messages(sdk::Level level) const;
    std::size_t count(sdk::Level level, std::string_view msg) const;
    bool contains(sdk::Level level, std::string_view msg) const { return count(level, msg) > 0; }
    void clear();

    /// Waits until pred(lines) holds.
    bool waitFor(const std::function<bool(const std::vector<LogLine>&)>& pred,
                 std::chrono::milliseconds limit = kWaitLimit) const;

private:
    void add(std::string_view raw);
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<LogLine> lines_;
};

/// Routes the shared process logger into `logs` for the life of the object (restores standard
/// error afterwards). Create one at a time.
class ProcessLogCapture {
public:
    ProcessLogCapture();
    ~ProcessLogCapture();
    ProcessLogCapture(const ProcessLogCapture&) = delete;
    ProcessLogCapture& operator=(const ProcessLogCapture&) = delete;
    LogCapture logs;
};

/// A recording App. The driver logger (GetLogger) writes into `logs` at trace level.
class FakeApp final : public sdk::App {
public:
    struct NodeUpdate {
        std::string nodeId;
        std::map<std::string, sdk::Value> custom;
    };
    /// A LogDebug/LogError/LogInfo/LogWarn call.
    struct NodeLog {
        sdk::Level level;
        std::string nodeId;
        sdk::Value message;
    };

    FakeApp();
    ~FakeApp() override;

    LogCapture logs;

    // --- what the code under test calls ---
    /// The client given to setApiClient; aborts the test program if there is none.
    sdk::api::Client& ApiClient() override;
    sdk::Logger& GetLogger() override;
    void LogDebug(std::string_view nodeId, const sdk::Value& message) override;
    void LogError(std::string_view nodeId, const sdk::Value& message) override;
    void LogInfo(std::string_view nodeId, const sdk::Value& message) override;
    void LogWarn(std::string_view nodeId, const sdk::Value& message) override;
    sdk::Result<void> RunLog(const sdk::Log& log) override;
    /// Not for tests: aborts.
    [[noreturn]] void Start(sdk::Driver& driver, std::vector<sdk::Handler*> handlers = {}) override;
    sdk::Result<void> UpdateNode(std::string_view nodeId,
                                 const std::map<std::string, sdk::Value>& custom) override;
    sdk::Result<void> WriteEvent(const sdk::Event& event) override;
    sdk::Result<void> WritePoints(const sdk::Point& point) override;

    // --- set-up ---
    void setApiClient(sdk::api::Client* client);  // not owned
    /// From now on the call records and then fails with `text` (none: succeeds again).
    void failWritePoints(std::optional<std::string> text);
    void failUpdateNode(std::optional<std::string> text);
    void failRunLog(std::optional<std::string> text);
    void failWriteEvent(std::optional<std::string> text);

    // --- snapshots, in call order ---
    std::vector<sdk::Point> points() const;
    std::vector<NodeUpdate> nodeUpdates() const;
    std::vector<sdk::Log> runLogs() const;
    std::vector<sdk::Event> events() const;
    std::vector<NodeLog> nodeLogs() const;
    void clearRecords();

    /// Waits until pred() holds, looking again after every recorded call and driver log line;
    /// pred runs under no lock of this object, so it may use the snapshots and `logs`.
    bool waitUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds limit = kWaitLimit) const;

private:
    void recorded();  // wakes waitUntil

    std::shared_ptr<sdk::Logger> logger_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::uint64_t generation_ = 0;
    sdk::api::Client* api_ = nullptr;
    std::optional<std::string> failPoints_, failUpdate_, failRunLog_, failEvent_;
    std::vector<sdk::Point> points_;
    std::vector<NodeUpdate> updates_;
    std::vector<sdk::Log> runLogs_;
    std::vector<sdk::Event> events_;
    std::vector<NodeLog> nodeLogs_;
};

}  // namespace gbtest
