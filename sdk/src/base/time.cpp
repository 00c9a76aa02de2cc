/*
 * Converts between RFC 3339 text and a Time that holds UTC seconds, a nanosecond part and an
 * offset from UTC, and renders the current local time. parseRfc3339 subtracts the offset to reach
 * UTC but keeps it in the result; formatRfc3339 adds it back, so a parsed time prints in the zone
 * it was written in. The two functions for the current time take the zone from the system instead
 * and share one strftime helper.
 */
#include "sdk/base/time.hpp"

#include <cstdio>
#include <ctime>

#include "sdk/base/text.hpp"

namespace sdk {
namespace {

// Leaves out untouched on failure. A sign or blank is refused like any other non-digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

Result<Time> parseRfc3339(std::string_view s) {
    using namespace std::chrono;
    int Y, M, D, h, m, sec;
    auto bad = [&] {
        return fail("parsing time \"" + cutText(s, kQuotedInputLimit) + "\" as RFC 3339 failed");
    };
    // The size test comes before the direct indexing: 20 characters is the shortest valid form, as
    // in "2024-01-02T03:04:05Z".
    if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
        !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
        return bad();
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first fraction digit is worth 100000000 ns, so ".25" adds 200000000 and 50000000.
        // After nine digits the scale is 0: further digits are accepted but add nothing.
        std::int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return bad();
    }
    int offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return bad();
        // "-05:30" becomes -(18000 + 1800) = -19800.
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
    // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
    if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
    Time t;
    t.utc = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
    t.nanos = static_cast<std::int32_t>(nanos);
    t.offsetSeconds = offset;
    return t;
}

std::string formatRfc3339(const Time& t) {
    using namespace std::chrono;
    auto local = t.utc + seconds(t.offsetSeconds);
    // floor rounds down before 1970 as well, so secs stays within 0 to 86399: one second before
    // the epoch is 23:59:59 of the previous day.
    auto day = floor<days>(local);
    year_month_day ymd(day);
    long long secs = (local - day).count(), frac = t.nanos;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()),
                          unsigned(ymd.month()), unsigned(ymd.day()), secs / 3600, (secs / 60) % 60,
                          secs % 60);
    std::string out(buf, static_cast<std::size_t>(n));
    if (frac) {
        char f[16];
        std::snprintf(f, sizeof f, ".%09lld", frac);
        // 250000000 ns prints as ".250000000" and is trimmed to ".25"; frac is not 0, so trimming
        // stops before the point.
        std::string fs(f);
        while (fs.back() == '0') fs.pop_back();
        out += fs;
    }
    if (t.offsetSeconds == 0) {
        out += 'Z';
    } else {
        int o = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', o / 3600,
                      (o / 60) % 60);
        out += buf;
    }
    return out;
}

namespace {
std::tm localNowTm() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

std::string formatTm(const std::tm& tm, const char* format) {
    char buf[64];
    // strftime returns 0 when the text does not fit, which yields an empty string.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}
}  // namespace

std::string nowLocal(const char* strftimeFormat) { return formatTm(localNowTm(), strftimeFormat); }

std::string nowRfc3339Local() {
    std::tm tm = localNowTm();
    std::string out = formatTm(tm, "%Y-%m-%dT%H:%M:%S");
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        long a = off < 0 ? -off : off;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                      (a / 60) % 60);
        out += buf;
    }
    return out;
}

}  // namespace sdk
