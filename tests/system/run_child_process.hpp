#pragma once
// Child programs for the command-execution system tests: a long-running server whose standard
// output is read line by line (media-server-sim), and one-shot runs of a tool with its output
// and exit status. Every wait is bounded. Not thread-safe: one test thread drives each object.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/error.hpp"

extern char** environ;

namespace gbtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    /// Starts `program` with `args`; its standard output (and standard error when
    /// `withStderr`) comes through a pipe.
    sdk::Result<void> start(const std::string& program, std::vector<std::string> args,
                            bool withStderr = false) {
        int fds[2];
        if (pipe(fds) != 0) return sdk::fail("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        if (withStderr) posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            return sdk::fail("cannot start " + program);
        }
        return sdk::ok();
    }

    /// The next line of output (without the line feed); fails at the end or after `limit`.
    sdk::Result<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            if (!fill(deadline)) return sdk::fail("no line");
        }
    }

    /// Everything the child writes until it closes its output.
    std::string rest(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        std::string all = std::move(buf_);
        buf_.clear();
        return all;
    }

    /// Keeps reading the output on a thread of its own, so the child never blocks on it.
    void drain() {
        drain_ = std::thread([fd = out_] {
            char b[4096];
            while (read(fd, b, sizeof b) > 0) {
            }
        });
    }

    /// Waits for the child to end; its exit status, or -1.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /// SIGTERM to the child (if still running), then the clean-up.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (drain_.joinable()) drain_.join();
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
        char b[4096];
        auto n = read(out_, b, sizeof b);
        if (n <= 0) return false;
        buf_.append(b, std::size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
    std::thread drain_;
};

/// media-server-sim on a free loopback port.
class MediaServerSim {
public:
    static std::string program() {
        return std::string(GB_SIMULATORS_DIR) + "/media_server_sim/media-server-sim";
    }

    sdk::Result<void> start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", "0"});
        if (auto r = child_.start(program(), args); !r) return r;
        auto first = child_.line();
        const std::string prefix = "listening 127.0.0.1:";
        if (!first || !first->starts_with(prefix))
            return sdk::fail("media-server-sim did not report its port");
        host_ = "127.0.0.1:" + first->substr(prefix.size());
        child_.drain();
        return sdk::ok();
    }
    void stop() { child_.stop(); }
    const std::string& host() const { return host_; }

private:
    ChildProcess child_;
    std::string host_;
};

/// One run of a program: exit status and its standard output and error, interleaved.
struct ToolRun {
    int status = -1;
    std::string output;
};

inline ToolRun runTool(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess p;
    ToolRun r;
    if (auto s = p.start(program, args, true); !s) {
        r.output = s.error().text;
        return r;
    }
    r.output = p.rest();
    r.status = p.wait();
    return r;
}

}  // namespace gbtest
