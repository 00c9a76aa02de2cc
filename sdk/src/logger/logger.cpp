/*
 * Formats log messages as single lines and writes them out under a lock. A Logger drops messages
 * its level does not admit, builds the line with formatLine and passes it to its sink or, without
 * one, to its C stream. Beside it stands a plain printer with its own lock and sink, which has no
 * levels and falls back to stderr.
 */
#include "sdk/logger/logger.hpp"

#include <cstdlib>
#include <ctime>

#include "sdk/base/text.hpp"
#include "sdk/base/time.hpp"

namespace sdk {

std::optional<Level> parseLevel(std::string_view name) {
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    std::string n(name);
    for (auto& c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
    log(Level::Fatal, msg);
    // _Exit runs no destructors or exit handlers and need not flush, so the streams are flushed by
    // hand. The process ends even when the level filters the message out.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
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
