#pragma once
// Test doubles for the control channel (header only, so tests that do not include it pay
// nothing): a scripted driver, a scripted connection, a scripted configuration source and a
// runtime record whose driver and process loggers are captured.
//
// All doubles are thread-safe: the control-channel and start-up tasks may call in while the
// test reads them.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "conn/websocket/websocket.hpp"
#include "driver/app.hpp"
#include "driver/control.hpp"
#include "sdk/api/client.hpp"
#include "support/fake_app.hpp"
#include "support/fake_publishers.hpp"

namespace gbtest {

/// A driver whose answers are set by the test and whose calls are recorded.
class ScriptedDriver final : public sdk::Driver {
public:
    struct Calls {
        std::vector<std::string> starts, reloads, debugs;
        std::vector<sdk::Command> runs, writeTags;
        std::vector<sdk::BatchCommand> batchRuns;
        int schemas = 0, stops = 0;
    };

    // Answers (set before the driver is used, or under no concurrent call).
    sdk::Answer runAnswer = sdk::Value();
    sdk::Answer batchRunAnswer = sdk::Value();
    sdk::Answer writeTagAnswer = sdk::Value();
    sdk::Answer debugAnswer = sdk::Value();
    sdk::Result<std::string> schemaAnswer = std::string("{}");
    sdk::Result<void> startAnswer = sdk::ok();
    sdk::Result<void> reloadAnswer = sdk::ok();
    sdk::Result<void> stopAnswer = sdk::ok();
    /// Called at the start of each Run, outside the driver's lock (a test holds a run there).
    std::function<void()> onRun;

    Calls calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

    sdk::Answer BatchRun(sdk::App&, const sdk::BatchCommand& cmd) override {
        std::lock_guard lock(mu_);
        calls_.batchRuns.push_back(cmd);
        return batchRunAnswer;
    }
    sdk::Answer Debug(sdk::App&, std::string_view data) override {
        std::lock_guard lock(mu_);
        calls_.debugs.emplace_back(data);
        return debugAnswer;
    }
    sdk::Result<void> Reload(sdk::App&, std::string_view config) override {
        std::lock_guard lock(mu_);
        calls_.reloads.emplace_back(config);
        return reloadAnswer;
    }
    sdk::Answer Run(sdk::App&, const sdk::Command& cmd) override {
        if (onRun) onRun();
        std::lock_guard lock(mu_);
        calls_.runs.push_back(cmd);
        return runAnswer;
    }
    sdk::Result<std::string> Schema(sdk::App&) override {
        std::lock_guard lock(mu_);
        ++calls_.schemas;
        return schemaAnswer;
    }
    sdk::Result<void> Start(sdk::App&, std::string_view config) override {
        std::lock_guard lock(mu_);
        calls_.starts.emplace_back(config);
        return startAnswer;
    }
    sdk::Result<void> Stop(sdk::App&) override {
        std::lock_guard lock(mu_);
        ++calls_.stops;
        return stopAnswer;
    }
    sdk::Answer WriteTag(sdk::App&, const sdk::Command& cmd) override {
        std::lock_guard lock(mu_);
        calls_.writeTags.push_back(cmd);
        return writeTagAnswer;
    }

private:
    mutable std::mutex mu_;
    Calls calls_;
};

/// The platform's configuration lookup, answering from a script (the last answer repeats).
class ScriptedConfig {
public:
    explicit ScriptedConfig(std::vector<sdk::Result<std::string>> answers = {std::string("[]")})
        : answers_(answers.begin(), answers.end()) {}

    sdk::Result<std::string> operator()(sdk::app& a) {
        std::lock_guard lock(mu_);
        lookups_.push_back({a.projectID, a.driverId, a.serviceId});
        auto r = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
        return r;
    }

    /// (projectId, driverId, serviceId) of every lookup.
    std::vector<std::vector<std::string>> lookups() const {
        std::lock_guard lock(mu_);
        return lookups_;
    }

private:
    mutable std::mutex mu_;
    std::deque<sdk::Result<std::string>> answers_;
    std::vector<std::vector<std::string>> lookups_;
};

/// A connection that hands out scripted messages; when they run out, reads fail with "EOF".
class ScriptedConn final : public sdk::conn::Conn {
public:
    explicit ScriptedConn(std::vector<std::string> messages, std::string url = "ws://fake/")
        : Conn(std::move(url)), inbox_(messages.begin(), messages.end()) {}

    /// From now on writes fail with `text`.
    void failWrites(std::string text) {
        std::lock_guard lock(mu_);
        writeError_ = std::move(text);
    }

    std::vector<std::string> written() const {
        std::lock_guard lock(mu_);
        return written_;
    }
    int shutdowns() const {
        std::lock_guard lock(mu_);
        return shutdowns_;
    }

    sdk::Result<std::string> ReadMessage() override {
        std::lock_guard lock(mu_);
        if (inbox_.empty()) return sdk::fail("EOF");
        auto m = std::move(inbox_.front());
        inbox_.pop_front();
        return m;
    }
    sdk::Result<void> WriteText(std::string_view text) override {
        std::lock_guard lock(mu_);
        if (!writeError_.empty()) return sdk::fail(writeError_);
        written_.emplace_back(text);
        return sdk::ok();
    }

protected:
    sdk::Result<void> shutdownSocket() override {
        std::lock_guard lock(mu_);
        ++shutdowns_;
        return sdk::ok();
    }

private:
    mutable std::mutex mu_;
    std::deque<std::string> inbox_;
    std::vector<std::string> written_;
    std::string writeError_;
    int shutdowns_ = 0;
};

/// A runtime record for the control channel: driver logger captured in `logs`, a recording
/// MQTT stand-in, the real REST client aimed at host:port.
struct ControlApp {
    LogCapture logs;
    std::unique_ptr<sdk::app> app;

    explicit ControlApp(std::string host = "127.0.0.1", int port = 80) {
        sdk::app::Parts p;
        p.Logger = std::make_shared<sdk::Logger>(logs.sink(), sdk::Level::Trace);
        p.driverId = "d1";
        p.driverName = "cam";
        p.serviceId = "s1";
        p.projectID = "default";
        p.host = std::move(host);
        p.port = port;
        p.mqtt = std::make_unique<FakeTopicPublisher>();
        app = std::make_unique<sdk::app>(std::move(p));
    }
};

}  // namespace gbtest
