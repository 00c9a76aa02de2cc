/*
 * Stands in for the runtime in tests: calls are recorded under mu_ and answered with success or
 * with a failure text set beforehand. Recording also raises generation_ and signals cv_, which is
 * what lets waitUntil sleep between checks. Text written through the logger takes another path:
 * the capture's sink parses each line back into level and message, and the result is kept in logs
 * under that object's own lock. Readers get copies, so a test can inspect them while other threads
 * go on recording.
 */
#include "support/fake_app.hpp"

#include <cstdio>
#include <cstdlib>

namespace gbtest {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Code points are split into six-bit groups from the low end, with the lead byte giving the
// length. U+00E9 takes the two-byte branch: 0xC0 | 3 is C3, and 0x80 | 0x29 is A9.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reverses the logger's Go-style quoting.
std::optional<std::string> unquote(std::string_view q) {
    // The size check comes first because a lone quote would pass as both front and back.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        char c = q[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the character after the backslash; a backslash at the very end has none and
        // makes the text unreadable.
        if (++i >= q.size()) return std::nullopt;
        switch (q[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x':
            case 'u':
            case 'U': {
                std::size_t n = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : 8;
                bool byte = q[i] == 'x';
                unsigned v = 0;
                for (std::size_t k = 1; k <= n; ++k) {
                    if (i + k >= q.size()) return std::nullopt;
                    int d = hexDigit(q[i + k]);
                    if (d < 0) return std::nullopt;
                    v = v * 16 + static_cast<unsigned>(d);
                }
                // Leaves i on the last digit; the loop's own ++i then moves past the escape.
                i += n;
                if (byte)
                    out += static_cast<char>(v);
                else
                    appendUtf8(out, v);
                break;
            }
            default:
                // An escape outside this list rejects the whole text instead of being passed
                // through altered.
                return std::nullopt;
        }
    }
    return out;
}

// Reads one key=value pair at s, advancing s past it and the following blank.
std::optional<std::pair<std::string_view, std::string>> readPair(std::string_view& s) {
    auto eq = s.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // The key stays a view into the caller's line, while the value is a string of its own because
    // unquoting changes it.
    std::string_view key = s.substr(0, eq);
    s.remove_prefix(eq + 1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
        // Looks for the closing quote, jumping two places at a backslash so that an escaped quote
        // does not end the value. In "a\"b" the index goes 1, 2, 4, 5 and stops at the real end.
        std::size_t i = 1;
        while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
        // Also catches a jump that went beyond the end after a final backslash.
        if (i >= s.size()) return std::nullopt;
        auto v = unquote(s.substr(0, i + 1));
        if (!v) return std::nullopt;
        value = std::move(*v);
        s.remove_prefix(i + 1);
    } else {
        auto sp = s.find(' ');
        value = std::string(s.substr(0, sp));
        // substr accepts npos as "to the end", but remove_prefix needs a real length, hence the
        // separate case for the last pair.
        s.remove_prefix(sp == std::string_view::npos ? s.size() : sp);
    }
    if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return std::pair{key, std::move(value)};
}

}  // namespace

// Pairs may come in any order and unknown keys are skipped, but they must still be well formed:
// one unreadable pair rejects the line. If level or msg is repeated, the later one counts.
std::optional<LogLine> parseLogLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::optional<sdk::Level> level;
    std::optional<std::string> msg;
    while (!line.empty()) {
        auto kv = readPair(line);
        if (!kv) return std::nullopt;
        if (kv->first == "level") level = sdk::parseLevel(kv->second);
        if (kv->first == "msg") msg = std::move(kv->second);
    }
    // A line needs both parts to count as a log line.
    if (!level || !msg) return std::nullopt;
    return LogLine{*level, std::move(*msg)};
}

// ---------------------------------------------------------------------------------------------

sdk::Logger::Sink LogCapture::sink() {
    // The sink holds a bare pointer to this capture, which must therefore stay in place and
    // outlive any logger still using the sink.
    return [this](std::string_view line) { add(line); };
}

void LogCapture::add(std::string_view raw) {
    // Parsing needs no shared state, so it is done before the lock is taken.
    auto parsed = parseLogLine(raw);
    {
        std::lock_guard lock(mu_);
        // A line the parser cannot read is kept whole, at panic level, so that it shows up.
        lines_.push_back(parsed ? std::move(*parsed)
                                : LogLine{sdk::Level::Panic, std::string(raw)});
    }
    // Signalled after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::messages(sdk::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.level == level) out.push_back(l.msg);
    return out;
}

std::size_t LogCapture::count(sdk::Level level, std::string_view msg) const {
    // Level and text must both match exactly; a message that merely contains msg is not counted.
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_)
        if (l.level == level && l.msg == msg) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

bool LogCapture::waitFor(const std::function<bool(const std::vector<LogLine>&)>& pred,
                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    // The predicate is evaluated under mu_, so it may look only at the vector it is given; calling
    // lines() or count() from it would lock mu_ a second time.
    return cv_.wait_for(lock, limit, [&] { return pred(lines_); });
}

ProcessLogCapture::ProcessLogCapture() { sdk::processLogger().setSink(logs.sink()); }

// Sets a null sink, not the one in place before, so captures of the process logger should not be
// nested.
ProcessLogCapture::~ProcessLogCapture() { sdk::processLogger().setSink(nullptr); }

// ---------------------------------------------------------------------------------------------

FakeApp::FakeApp()
    : logger_(std::make_shared<sdk::Logger>(
          [this, sink = logs.sink()](std::string_view line) {
              // The line has to be stored before recorded() signals. The other way round, a waiter
              // could wake, find nothing and sleep on with no further signal.
              sink(line);
              recorded();  // waitUntil may be waiting for a log line
          },
          sdk::Level::Trace)) {}

FakeApp::~FakeApp() = default;

// Takes mu_ itself, which is why the recording methods close their locked block before calling it.
// Changing the counter under the lock keeps a waiter from missing it between its check and its
// sleep.
void FakeApp::recorded() {
    {
        std::lock_guard lock(mu_);
        ++generation_;
    }
    cv_.notify_all();
}

sdk::api::Client& FakeApp::ApiClient() {
    std::lock_guard lock(mu_);
    if (!api_) {
        std::fputs("FakeApp::ApiClient: no client set (setApiClient)\n", stderr);
        // A reference cannot express "none", so a test that forgot setApiClient stops here with a
        // message.
        std::abort();
    }
    return *api_;
}

sdk::Logger& FakeApp::GetLogger() { return *logger_; }

// Node logs go to nodeLogs_ with the value kept as given; they do not pass through the logger, so
// they do not show up in logs.
void FakeApp::LogDebug(std::string_view nodeId, const sdk::Value& message) {
    {
        std::lock_guard lock(mu_);
        nodeLogs_.push_back({sdk::Level::Debug, std::string(nodeId), message});
    }
    recorded();
}

void FakeApp::LogError(std::string_view nodeId, const sdk::Value& message) {
    {
        std::lock_guard lock(mu_);
        nodeLogs_.push_back({sdk::Level::Error, std::string(nodeId), message});
    }
    recorded();
}

void FakeApp::LogInfo(std::string_view nodeId, const sdk::Value& message) {
    {
        std::lock_guard lock(mu_);
        nodeLogs_.push_back({sdk::Level::Info, std::string(nodeId), message});
    }
    recorded();
}

void FakeApp::LogWarn(std::string_view nodeId, const sdk::Value& message) {
    {
        std::lock_guard lock(mu_);
        nodeLogs_.push_back({sdk::Level::Warning, std::string(nodeId), message});
    }
    recorded();
}

sdk::Result<void> FakeApp::RunLog(const sdk::Log& log) {
    std::optional<std::string> fail;
    {
        std::lock_guard lock(mu_);
        runLogs_.push_back(log);
        // The failure text is copied in the same locked block as the record, since a test may
        // change it from another thread. The other methods that can fail follow this pattern.
        fail = failRunLog_;
    }
    recorded();
    if (fail) return sdk::fail(*fail);
    return sdk::ok();
}

void FakeApp::Start(sdk::Driver&, std::vector<sdk::Handler*>) {
    std::fputs("FakeApp::Start is not for tests\n", stderr);
    // The fake has no life cycle to run, so reaching this call ends the test process.
    std::abort();
}

sdk::Result<void> FakeApp::UpdateNode(std::string_view nodeId,
                                      const std::map<std::string, sdk::Value>& custom) {
    std::optional<std::string> fail;
    {
        std::lock_guard lock(mu_);
        // Each call adds an entry of its own; successive updates of one node are not merged.
        updates_.push_back({std::string(nodeId), custom});
        fail = failUpdate_;
    }
    recorded();
    if (fail) return sdk::fail(*fail);
    return sdk::ok();
}

sdk::Result<void> FakeApp::WriteEvent(const sdk::Event& event) {
    std::optional<std::string> fail;
    {
        std::lock_guard lock(mu_);
        events_.push_back(event);
        fail = failEvent_;
    }
    recorded();
    if (fail) return sdk::fail(*fail);
    return sdk::ok();
}

// The point is recorded even when the call is set to fail, so two failed attempts leave two
// entries in points().
sdk::Result<void> FakeApp::WritePoints(const sdk::Point& point) {
    std::optional<std::string> fail;
    {
        std::lock_guard lock(mu_);
        points_.push_back(point);
        fail = failPoints_;
    }
    recorded();
    if (fail) return sdk::fail(*fail);
    return sdk::ok();
}

void FakeApp::setApiClient(sdk::api::Client* client) {
    std::lock_guard lock(mu_);
    // The client is borrowed: the test keeps it alive while it is in use. Null brings back the
    // abort in ApiClient().
    api_ = client;
}

void FakeApp::failWritePoints(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    // Stays in force for every later WritePoints until it is replaced, or cleared with nullopt.
    failPoints_ = std::move(text);
}

void FakeApp::failUpdateNode(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failUpdate_ = std::move(text);
}

void FakeApp::failRunLog(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failRunLog_ = std::move(text);
}

void FakeApp::failWriteEvent(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failEvent_ = std::move(text);
}

std::vector<sdk::Point> FakeApp::points() const {
    std::lock_guard lock(mu_);
    return points_;
}

std::vector<FakeApp::NodeUpdate> FakeApp::nodeUpdates() const {
    std::lock_guard lock(mu_);
    return updates_;
}

std::vector<sdk::Log> FakeApp::runLogs() const {
    std::lock_guard lock(mu_);
    return runLogs_;
}

std::vector<sdk::Event> FakeApp::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<FakeApp::NodeLog> FakeApp::nodeLogs() const {
    std::lock_guard lock(mu_);
    return nodeLogs_;
}

void FakeApp::clearRecords() {
    // Empties the records only. Failure texts, the API client and the captured logger lines stay,
    // and generation_ is not raised, so no waiter wakes.
    std::lock_guard lock(mu_);
    points_.clear();
    updates_.clear();
    runLogs_.clear();
    events_.clear();
    nodeLogs_.clear();
}

bool FakeApp::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
    // One deadline for the whole wait, so a stream of unrelated records cannot prolong it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    while (true) {
        // Read before pred runs, so that a record arriving during the check is noticed. With seen
        // at 5 and a false pred, a record that makes it 6 meanwhile lets the wait below return at
        // once and pred is tried again.
        std::uint64_t seen = generation_;
        // pred runs unlocked because it usually calls points(), events() and the like, which take
        // mu_.
        lock.unlock();
        if (pred()) return true;
        lock.lock();
        if (!cv_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
            lock.unlock();
            // One last look at the deadline, for a condition that became true without anything
            // being recorded here.
            return pred();
        }
    }
}

}  // namespace gbtest
