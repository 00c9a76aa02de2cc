#include "sdk/logger/logger.hpp"

#include <cstdlib>
#include <ctime>

#include "sdk/base/time.hpp"

namespace sdk {

std::optional<Level> parseLevel(std::string_view name) {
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

namespace {

// Code points outside ASCII that Go's strconv.IsPrint rejects: controls, format characters,
// separators other than the ASCII space, private use and noncharacters. (Unassigned code points
// are kept as they are.)
bool printable(char32_t r) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range nonPrint[] = {
        {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
        {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},
        {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},
        {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
    };
    if ((r & 0xFFFE) == 0xFFFE) return false;
    for (const auto& range : nonPrint)
        if (r >= range.lo && r <= range.hi) return false;
    return true;
}

// Decodes one UTF-8 sequence at s[i] strictly (no overlongs, surrogates or values past
// U+10FFFF); returns its length, or 0 for an invalid byte.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        r = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        r = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        r = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char cc = b(k);
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return 0;
        r = (r << 6) | (cc & 0x3F);
    }
    return n;
}

// Go's %q: double quotes, backslash escapes, printable non-ASCII kept as it is.
std::string quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += "\\x";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            continue;
        }
        char32_t r = 0;
        std::size_t n = decodeRune(s, i, r);
        if (n == 0) {  // a stray byte
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            continue;
        }
        if (printable(r)) {
            out.append(s.substr(i, n));
        } else {
            out += r < 0x10000 ? "\\u" : "\\U";
            for (int shift = r < 0x10000 ? 12 : 28; shift >= 0; shift -= 4)
                out += hex[(r >> shift) & 0xF];
        }
        i += n - 1;
    }
    out += '"';
    return out;
}

}  // namespace

std::string quoteValue(std::string_view s) {
    for (char c : s) {
        bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' ||
                    c == '+';
        if (!bare) return quote(s);
    }
    return std::string(s);
}

std::string joinOperands(std::initializer_list<FmtArg> operands) {
    std::string out;
    bool first = true;
    for (const auto& op : operands) {
        if (!first) out += ' ';
        first = false;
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
    sink_ = std::move(sink);
}

void Logger::log(Level level, std::string_view msg) {
    if (!enabled(level)) return;
    std::string line = formatLine(nowRfc3339Local(), level, msg);
    std::lock_guard lock(mu_);
    if (sink_) {
        sink_(line);
    } else if (out_) {
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }
}

void Logger::Fatal(std::string_view msg) {
    log(Level::Fatal, msg);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

std::shared_ptr<Logger> NewLogger(std::string_view level) {
    return std::make_shared<Logger>(stdout, parseLevel(level).value_or(Level::Error));
}

Logger& processLogger() {
    // Never destroyed: threads may still log while the process ends.
    static Logger* logger = new Logger(stderr, Level::Info);
    return *logger;
}

namespace {
std::mutex plainMu;
Logger::Sink plainSink;
}  // namespace

void setPlainSink(Logger::Sink sink) {
    std::lock_guard lock(plainMu);
    plainSink = std::move(sink);
}

void plainPrintln(std::initializer_list<std::string_view> operands) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(buf, n);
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
