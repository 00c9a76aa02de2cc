#include "sdk/logger/logger.hpp"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "logger/format.hpp"
#include "sdk/base/text.hpp"
#include "sdk/base/time.hpp"

namespace sdk {

namespace {

using Clock = std::chrono::steady_clock;

// How long a way out of the process waits for room on a standard stream.
constexpr auto kExitWriteLimit = std::chrono::seconds(1);
// How long it waits for another thread to finish the write it is in on a standard stream: a
// healthy write takes microseconds, one that lasts longer waits for a reader that has stalled.
constexpr auto kExitLockWait = std::chrono::milliseconds(100);

// Ends the process with `status` at `deadline`, whatever the exiting thread is stuck in by then
// (a flush into a full pipe, or a write that another writer beat to the room poll saw).
void exitAt(Clock::time_point deadline, int status) {
    try {
        std::thread([deadline, status] {
            std::this_thread::sleep_until(deadline);
            std::_Exit(status);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the writes still wait for room only until their own deadline.
    }
}

// Takes a lock with `tryLock` unless another thread still holds it at `deadline`. A way out never
// gives it back: nothing else starts a write there before the exit.
template <class TryLock>
bool lockUntil(TryLock tryLock, Clock::time_point deadline) {
    while (!tryLock()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool lockUntil(std::FILE* f, Clock::time_point deadline) {
    return lockUntil([f] { return ::ftrylockfile(f) == 0; }, deadline);
}

// Writes `bytes` to `fd` as room appears, until `deadline`; gives up at an error.
void writeUntil(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(p.revents & POLLOUT))
            return;
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
}

// The fatal line goes past the stream's buffer to its descriptor, whether or not another thread
// holds the stream. When none does (soon), what the stream buffered goes first.
void writeFatalLine(std::FILE* f, std::string_view line, Clock::time_point deadline) {
    if (lockUntil(f, Clock::now() + kExitLockWait) && __fpending(f) > 0) ::fflush_unlocked(f);
    writeUntil(::fileno_unlocked(f), line, deadline);
}

}  // namespace

std::optional<Level> parseLevel(std::string_view name) {
    const std::string n = lowerAscii(name);
    if (n == "panic") return Level::Panic;
    if (n == "fatal") return Level::Fatal;
    if (n == "error") return Level::Error;
    if (n == "warn" || n == "warning") return Level::Warning;
    if (n == "info") return Level::Info;
    if (n == "debug") return Level::Debug;
    if (n == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Panic:
            return "panic";
        case Level::Fatal:
            return "fatal";
        case Level::Error:
            return "error";
        case Level::Warning:
            return "warning";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
        case Level::Trace:
            return "trace";
    }
    return "unknown";
}

// One character outside the bare set quotes the whole value: "a/b" stays as it is, "a b" is
// quoted. An empty value stays empty, without quotes.
std::string quoteValue(std::string_view s) {
    for (char c : s) {
        bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' ||
                    c == '+';
        if (!bare) return goQuote(s);
    }
    return std::string(s);
}

std::string joinOperands(std::initializer_list<FmtArg> operands) {
    std::string out;
    bool first = true;
    for (const auto& op : operands) {
        if (!first) out += ' ';
        first = false;
        // Each operand is formatted by itself, so a blank goes between any two, whatever their
        // types.
        out += vfmt("%v", {op});
    }
    return out;
}

std::string formatLine(std::string_view time, Level level, std::string_view msg) {
    std::string line = "time=";
    line += quoteValue(time);
    line += " level=";
    line += levelName(level);
    line += " msg=";
    line += quoteValue(msg);
    line += '\n';
    return line;
}

Logger::Logger(std::FILE* out, Level level) : out_(out), level_(level) {}

Logger::Logger(Sink sink, Level level) : sink_(std::move(sink)), level_(level) {}

void Logger::setSink(Sink sink) {
    std::lock_guard lock(mu_);
    // An empty sink sends later lines back to the stream, if the logger has one.
    sink_ = std::move(sink);
}

void Logger::log(Level level, std::string_view msg) {
    if (!enabled(level)) return;
    // The line is built before the lock is taken, so lines from different threads may be written
    // slightly out of time order.
    std::string line = formatLine(nowRfc3339Local(), level, msg);
    std::lock_guard lock(mu_);
    if (sink_) {
        sink_(line);
    } else if (out_) {
        std::fwrite(line.data(), 1, line.size(), out_);
        // Flushed per line, so that output is not lost in a buffer if the process dies.
        std::fflush(out_);
    }
}

void Logger::Fatal(std::string_view msg) {
    const auto deadline = Clock::now() + kExitWriteLimit;
    exitAt(deadline + kExitWriteLimit, 1);
    if (enabled(Level::Fatal)) {
        std::string line = formatLine(nowRfc3339Local(), Level::Fatal, msg);
        bool held = lockUntil([this] { return mu_.try_lock(); }, deadline);
        if (held && sink_) {
            sink_(line);
        } else if (out_) {
            writeFatalLine(out_, line, deadline);
        }
    }
    exitProcess(1);
}

void exitProcess(int status) {
    const auto lockBy = Clock::now() + kExitLockWait;
    bool guarded = false;
    for (std::FILE* f : {stdout, stderr}) {
        // A stream another thread keeps is left alone: that thread may be stuck in a write to a
        // stalled reader.
        if (!lockUntil(f, lockBy) || __fpending(f) == 0) continue;
        if (!guarded) exitAt(Clock::now() + kExitWriteLimit, status);
        guarded = true;
        ::fflush_unlocked(f);
    }
    // Other threads are still running: no destructors, no atexit handlers.
    std::_Exit(status);
}

std::shared_ptr<Logger> NewLogger(std::string_view level) {
    // An unknown level name falls back to errors and worse.
    return std::make_shared<Logger>(stdout, parseLevel(level).value_or(Level::Error));
}

Logger& processLogger() {
    // Never destroyed: threads may still log while the process ends.
    static Logger* logger = new Logger(stderr, Level::Info);
    return *logger;
}

namespace {
// Guards plainSink and is held while the sink runs, so a sink must not call plainPrintln or
// setPlainSink.
std::mutex plainMu;
Logger::Sink plainSink;
}  // namespace

void setPlainSink(Logger::Sink sink) {
    std::lock_guard lock(plainMu);
    plainSink = std::move(sink);
}

void plainPrintln(std::initializer_list<std::string_view> operands) {
    std::string line = nowLocal("%Y/%m/%d %H:%M:%S ");
    bool first = true;
    for (auto op : operands) {
        if (!first) line += ' ';
        first = false;
        line += op;
    }
    line += '\n';
    std::lock_guard lock(plainMu);
    if (plainSink) {
        plainSink(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace sdk
