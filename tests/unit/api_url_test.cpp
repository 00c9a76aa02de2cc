// URL writing, base addresses, the token renewal rule, and the refusals that happen before any
// I/O.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "api/client_rules.hpp"
#include "sdk/api/client.hpp"
#include "sdk/api/http.hpp"
#include "sdk/logger/logger.hpp"

namespace {

using sdk::api::encodePath;
using sdk::api::encodeQuery;
using sdk::api::encodeSegment;

// The two encoders differ in two points: a slash stays in a path but becomes %2F in a segment, and
// a segment that is exactly "." or ".." has its dots written as %2E. "core/model" thus gives
// core/model as a path and core%2Fmodel as a segment.
TEST(ApiUrl, PathAndSegmentEncoding) {
    struct Case {
        std::string in, path, segment;
    };
    // The escaping of dots looks at the whole segment: "..." and "../x" keep theirs. The last
    // input needs its length of 3, because a string built from the bare literal would end at the
    // zero byte and test just "a".
    const std::vector<Case> cases = {
        {"core/model", "core/model", "core%2Fmodel"},
        {"a b", "a%20b", "a%20b"},
        {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
        {"$&+,/:;=@", "$&+,/:;=@", "$&+,%2F:;=@"},
        {"?#%[]\"<>", "%3F%23%25%5B%5D%22%3C%3E", "%3F%23%25%5B%5D%22%3C%3E"},
        {"中", "%E4%B8%AD", "%E4%B8%AD"},
        {"", "", ""},
        {".", ".", "%2E"},
        {"..", "..", "%2E%2E"},
        {"...", "...", "..."},
        {"../x", "../x", "..%2Fx"},
        {std::string("a\0b", 3), "a%00b", "a%00b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encodePath(c.in), c.path);
        EXPECT_EQ(encodeSegment(c.in), c.segment);
    }
}

// Pairs are sorted by key before they are joined, so the order of the input does not show in the
// URL. A space becomes + here, not %20 as in a path, and therefore a literal plus must be written
// %2B.
TEST(ApiUrl, QueryEncoding) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"query", "{\"a\":1}"}}, "query=%7B%22a%22%3A1%7D"},
        {{{"query", "a b"}}, "query=a+b"},
        {{{"query", "\"abc\""}}, "query=%22abc%22"},
        {{{"query", "x"}, {"archive", "false"}}, "archive=false&query=x"},
        {{{"appsecret", "s"}, {"appkey", "k"}}, "appkey=k&appsecret=s"},
        {{{"b", "1"}, {"B", "2"}, {"a", "3"}}, "B=2&a=3&b=1"},  // byte order
        {{{"k y", "-_.~*'()!+/"}}, "k+y=-_.~%2A%27%28%29%21%2B%2F"},
        {{{"n", "中"}}, "n=%E4%B8%AD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(encodeQuery(c.params), c.want);
    }
}

TEST(ApiUrl, UrlWriting) {
    struct Case {
        sdk::api::Url url;
        std::string want;
    };
    // The fifth field, when set, replaces the path and is written as it stands: encoding
    // warning/warning/a%2Fb again would turn %2F into %252F. A path without a leading slash gets
    // one, "/abs" gets no second one, and an empty path is written as "/". An empty query adds no
    // question mark.
    const std::vector<Case> cases = {
        {{"http", "gw:80", "core/model", "", ""}, "http://gw:80/core/model"},
        {{"http", "gw:80", "core/model/a b", "query=x", ""},
         "http://gw:80/core/model/a%20b?query=x"},
        {{"https", "[::1]:8080", "/abs", "", ""}, "https://[::1]:8080/abs"},
        {{"http", "gw:80", "ignored", "archive=true", "warning/warning/a%2Fb"},
         "http://gw:80/warning/warning/a%2Fb?archive=true"},
        {{"http", "gw:80", "", "", ""}, "http://gw:80/"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.url.toString(), c.want);
}

TEST(ApiUrl, BaseAddress) {
    struct Case {
        std::string host;
        int port;
        std::string want;
    };
    // Any colon in the host brings the brackets, whether or not the host is an IPv6 address, so
    // "gw:81" with port 80 gives [gw:81]:80. Port 0 is written out like any other.
    const std::vector<Case> cases = {
        {"gw", 80, "gw:80"},
        {"::1", 8080, "[::1]:8080"},
        {"gw:81", 80, "[gw:81]:80"},
        {"10.0.0.1", 0, "10.0.0.1:0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sdk::api::baseAddress(c.host, c.port), c.want);
        auto client = sdk::api::NewClient("http", c.host, c.port, "p", "ak", "sk");
        EXPECT_EQ(client->Host(), c.want);
        EXPECT_EQ(client->AK(), "ak");
        EXPECT_EQ(client->SK(), "sk");
    }
}

// A body or query that cannot be sent is refused before any I/O: no token request either
// (which would log "token查询错误" against the closed port).
TEST(ApiClient, RefusalsSendNothing) {
    std::mutex mu;
    std::vector<std::string> lines;
    // The sink copies each view into a string, so the lines outlast the call that logged them.
    sdk::processLogger().setSink([&](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
    });
    auto c = sdk::api::NewClient("http", "127.0.0.1", 1, "p", "ak", "sk");
    sdk::api::Url url{"http", c->Host(), "x", "", ""};
    // JSON has no form for NaN, so the encoder fails on it, alone or inside an array. The bare
    // numbers and the bool below are refused with one fixed text instead.
    const sdk::Value nan = std::nan("");
    sdk::Value::Array badArray{nan};

    struct Case {
        const char* name;
        sdk::Result<void> r;
        const char* want;  // empty: any encoder error
    };
    // These two return a value on success, so their results are turned into Result<void> to fit
    // the table. A success would become ok and fail the check in the loop.
    auto latest = c->GetLatest(badArray);
    auto query = c->GetQuery(badArray);
    const Case cases[] = {
        {"Post number", c->Post(url, sdk::Value(5), nullptr), "unsupported 'Body' type/value"},
        {"Put bool", c->Put(url, sdk::Value(true), nullptr), "unsupported 'Body' type/value"},
        {"Patch double", c->Patch(url, sdk::Value(1.5), nullptr), "unsupported 'Body' type/value"},
        {"SaveModel uint", c->SaveModel(sdk::Value(7u), nullptr), "unsupported 'Body' type/value"},
        {"Post NaN inside", c->Post(url, badArray, nullptr), ""},
        {"FindModelQuery NaN", c->FindModelQuery(badArray, nullptr), ""},
        {"FindWarnQuery NaN", c->FindWarnQuery(true, nan, nullptr), ""},
        {"FindExtQuery NaN", c->FindExtQuery("t", nan, nullptr), ""},
        {"GetLatest NaN", latest ? sdk::ok() : sdk::Result<void>(std::unexpected(latest.error())),
         ""},
        {"GetQuery NaN", query ? sdk::ok() : sdk::Result<void>(std::unexpected(query.error())), ""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        ASSERT_FALSE(cs.r.has_value());
        // This tests the first character: an empty want stops at the terminating zero and accepts
        // any non-empty error text.
        if (*cs.want) {
            EXPECT_EQ(cs.r.error().text, cs.want);
        } else {
            EXPECT_FALSE(cs.r.error().text.empty());
        }
    }
    // The sink holds references to mu and lines, so it is removed before they go out of scope.
    sdk::processLogger().setSink(nullptr);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
}

// now > expiresAt - 5 as exact integers, also where expiresAt - 5 does not fit in 64 bits.
TEST(ApiClient, TokenDueAtTheIntegerLimits) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t now, expiresAt;
        bool due;
    };
    const Case cases[] = {
        {1000, 1005, false},     {1001, 1005, true},      {0, 0, true},
        {kMin, kMin, true},      {0, kMin, true},         {kMax, kMin + 4, true},
        {kMin, kMin + 4, true},  {kMin, kMin + 5, false}, {kMin + 1, kMin + 5, true},
        {kMax - 5, kMax, false}, {kMax - 4, kMax, true},  {kMax, kMax, true},
        {kMin, kMax, false},     {kMax, kMin + 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("now " + std::to_string(c.now) + ", expiresAt " + std::to_string(c.expiresAt));
        EXPECT_EQ(sdk::api::tokenDue(c.now, c.expiresAt), c.due);
    }
}

}  // namespace
