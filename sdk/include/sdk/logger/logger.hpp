#pragma once
// Leveled text loggers writing one key=value line per record:
//
//   time="2022-09-29T14:05:09+08:00" level=info msg="项目ID: default"
//
// A value is written bare when it holds only ASCII letters, digits and - . / @ ^ _ +, otherwise
// double-quoted with backslash escapes (printable non-ASCII kept). Writes of one logger are
// serialised, so lines never interleave. Every operation may be called from any thread.
// A logger never fails its caller: a write error is ignored. A line waits for a reader that has
// stalled; the ways out of the process (Fatal, exitProcess) never do.

#include <atomic>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/base/fmt.hpp"

namespace sdk {

/// Levels from most to least severe.
enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

/// Parses a level name without regard to case ("warn" and "warning" both mean Warning).
std::optional<Level> parseLevel(std::string_view name);

/// Lower-case name of a level ("warning" for Warning).
std::string_view levelName(Level level);

/// The text of each operand (%v) joined by one blank, as a Println message.
std::string joinOperands(std::initializer_list<FmtArg> operands);

class Logger {
public:
    /// Receives each finished line (newline included).
    using Sink = std::function<void(std::string_view line)>;

    Logger(std::FILE* out, Level level);
    Logger(Sink sink, Level level);

    Level level() const { return level_.load(std::memory_order_relaxed); }
    void setLevel(Level l) { level_.store(l, std::memory_order_relaxed); }
    bool enabled(Level l) const { return l <= level(); }

    /// Redirects the output (tests); pass nullptr to return to the stream given at construction.
    void setSink(Sink sink);

    void log(Level level, std::string_view msg);

    void Error(std::string_view msg) { log(Level::Error, msg); }
    void Warn(std::string_view msg) { log(Level::Warning, msg); }
    void Info(std::string_view msg) { log(Level::Info, msg); }
    void Debug(std::string_view msg) { log(Level::Debug, msg); }
    void Trace(std::string_view msg) { log(Level::Trace, msg); }

    template <class... A>
    void Errorf(std::string_view f, const A&... a) {
        if (enabled(Level::Error)) log(Level::Error, fmt(f, a...));
    }
    template <class... A>
    void Warnf(std::string_view f, const A&... a) {
        if (enabled(Level::Warning)) log(Level::Warning, fmt(f, a...));
    }
    template <class... A>
    void Infof(std::string_view f, const A&... a) {
        if (enabled(Level::Info)) log(Level::Info, fmt(f, a...));
    }
    template <class... A>
    void Debugf(std::string_view f, const A&... a) {
        if (enabled(Level::Debug)) log(Level::Debug, fmt(f, a...));
    }
    /// Info level, like the logger's Printf.
    template <class... A>
    void Printf(std::string_view f, const A&... a) {
        if (enabled(Level::Info)) log(Level::Info, fmt(f, a...));
    }

    /// Info level; the operands' texts joined by one blank.
    template <class... A>
    void Println(const A&... a) {
        if (enabled(Level::Info)) log(Level::Info, joinOperands({FmtArg(a)...}));
    }

    /// Logs at fatal level and ends the process with status 1 (exitProcess). The line goes
    /// straight to the stream's descriptor and waits at most a second for room: another thread
    /// may hold the stream or the logger, stuck in a write to a reader that has stalled.
    [[noreturn]] void Fatal(std::string_view msg);

private:
    std::FILE* out_ = nullptr;
    Sink sink_;
    std::atomic<Level> level_;
    std::mutex mu_;
};

/// Ends the process with `status` without running destructors under live threads. Standard
/// output and error are flushed first, each unless another thread keeps it for more than a
/// tenth of a second (stuck in a write); a flush that finds no room for a second is cut short
/// by the exit.
[[noreturn]] void exitProcess(int status);

/// `NewLogger`: a logger on standard output at the named level; an unknown name gives Error.
std::shared_ptr<Logger> NewLogger(std::string_view level);

/// The process logger: shared, standard error, info level.
Logger& processLogger();

/// The plain line logger: writes "2022/09/29 14:05:09 " and the operands separated by one blank
/// to standard error (or to the sink set for tests).
void plainPrintln(std::initializer_list<std::string_view> operands);
void setPlainSink(Logger::Sink sink);

}  // namespace sdk
