// The REST client core over real HTTP against platform-sim: headers, token renewal, outcomes,
// DriverConfig, time limits, redirects and concurrent use of one token pair.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/api/client.hpp"
#include "sdk/logger/logger.hpp"
#include "support/platform_sim.hpp"
#include "tools/media_server_sim/sim.hpp"

namespace {

using gbtest::field;
using gbtest::hasHeader;
using gbtest::header;
using sdk::Value;

constexpr const char* kSecret = "s3cr/et+&";

class RestClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new gbtest::PlatformSim(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        sim_->reset();
        since_ = sim_->lastSeq();
        sdk::processLogger().setSink([this](std::string_view l) {
            std::lock_guard lock(logMu_);
            log_.emplace_back(l);
        });
    }
    void TearDown() override { sdk::processLogger().setSink(nullptr); }

    std::unique_ptr<sdk::api::Client> client(sdk::api::ClientOptions o = {}) {
        if (!o.now) o.now = [this] { return now_.load(); };
        return sdk::api::NewClient("http", "127.0.0.1", sim_->port(), "proj-1", "ak-1", kSecret,
                                   std::move(o));
    }
    sdk::api::Url url(const std::string& path, const std::string& query = "") {
        return sdk::api::Url{"http", "127.0.0.1:" + std::to_string(sim_->port()), path, query, ""};
    }
    // Requests recorded since the test began, token requests apart.
    std::vector<Value> sent(bool tokens = false, double since = -1) {
        std::vector<Value> out;
        for (auto& r : sim_->requests(since < 0 ? since_ : since))
            if ((field(r, "path") == "/core/auth/token") == tokens) out.push_back(r);
        return out;
    }
    std::vector<std::string> logLines() {
        std::lock_guard lock(logMu_);
        return log_;
    }
    void fixedToken(double expiresAt, const std::string& token = "fixed") {
        sim_->addOverride({{"path", "core/auth/token"},
                           {"body", Value::Object{{"token", token}, {"expiresAt", expiresAt}}}});
    }

    static gbtest::PlatformSim* sim_;
    double since_ = 0;
    std::atomic<std::int64_t> now_{1000};
    std::mutex logMu_;
    std::vector<std::string> log_;
};

gbtest::PlatformSim* RestClient::sim_ = nullptr;

TEST_F(RestClient, HeadersOfEachGenericOperation) {
    auto c = client();
    struct Case {
        const char* method;
        std::function<sdk::Result<void>()> call;
        bool requestType;
        bool body;
    };
    const Value data = Value::Object{{"a", "<&>"}, {"B", 1.5}};
    const Case cases[] = {
        {"GET", [&] { return c->Get(url("g"), nullptr); }, false, false},
        {"DELETE", [&] { return c->Delete(url("d"), nullptr); }, false, false},
        {"POST", [&] { return c->Post(url("p"), data, nullptr); }, true, true},
        {"PUT", [&] { return c->Put(url("u"), data, nullptr); }, false, true},
        {"PATCH", [&] { return c->Patch(url("a"), data, nullptr); }, false, true},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.method);
        double before = sim_->lastSeq();
        ASSERT_TRUE(cs.call()) << cs.method;
        auto reqs = sent(false, before);
        ASSERT_EQ(reqs.size(), 1u);
        const auto& r = reqs[0];
        EXPECT_EQ(field(r, "method"), cs.method);
        EXPECT_EQ(header(r, "content-type"), "application/json");
        EXPECT_EQ(header(r, "accept"), "application/json");
        EXPECT_TRUE(header(r, "authorization").starts_with("sim-token-"));
        EXPECT_EQ(header(r, "x-request-project"), "proj-1");
        EXPECT_EQ(hasHeader(r, "request-type"), cs.requestType);
        if (cs.requestType) {
            EXPECT_EQ(header(r, "request-type"), "service");
        }
        EXPECT_EQ(field(r, "body"), cs.body ? R"({"B":1.5,"a":"\u003c\u0026\u003e"})" : "");
    }
    auto tokens = sent(true);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(field(tokens[0], "query"), "appkey=ak-1&appsecret=s3cr%2Fet%2B%26");
    EXPECT_EQ(header(tokens[0], "x-request-project"), "proj-1");
    EXPECT_EQ(header(tokens[0], "content-type"), "application/json");
    EXPECT_FALSE(hasHeader(tokens[0], "authorization"));
    EXPECT_FALSE(hasHeader(tokens[0], "request-type"));
}

TEST_F(RestClient, BodyRule) {
    auto c = client();
    struct Case {
        const char* name;
        Value data;
        std::string body;
    };
    const Case cases[] = {
        {"absent", Value(), ""},
        {"text unchanged", Value("abc <raw>"), "abc <raw>"},
        {"record in order", Value(Value::Record{{{"z", 1}, {"a", Value::Array{true, nullptr}}}}),
         R"({"z":1,"a":[true,null]})"},
        {"list", Value(Value::Array{"x", 2.5}), R"(["x",2.5])"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        double before = sim_->lastSeq();
        ASSERT_TRUE(c->Post(url("b"), cs.data, nullptr));
        auto reqs = sim_->requests(before);
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(field(reqs.back(), "body"), cs.body);
        EXPECT_EQ(header(reqs.back(), "content-type"), "application/json");
    }
}

// Renewal: due when now > expiresAt - 5.
TEST_F(RestClient, TokenRenewalBoundary) {
    const std::int64_t exp = 5000;
    fixedToken(double(exp));
    auto c = client();
    now_ = 0;
    ASSERT_TRUE(c->Get(url("x"), nullptr));  // a new client fetches first
    ASSERT_EQ(sent(true).size(), 1u);
    EXPECT_EQ(header(sent().back(), "authorization"), "fixed");

    struct Step {
        std::int64_t now;
        std::size_t tokensAfter;
    };
    const Step steps[] = {{exp - 5, 1}, {exp - 6, 1}, {exp - 4, 2}, {exp - 5, 2}, {exp + 100, 3}};
    for (const auto& s : steps) {
        SCOPED_TRACE("now = expiresAt " + std::to_string(s.now - exp));
        now_ = s.now;
        ASSERT_TRUE(c->Get(url("x"), nullptr));
        EXPECT_EQ(sent(true).size(), s.tokensAfter);
    }
    // The first request of a new client goes out after its token request.
    auto all = sim_->requests(since_);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(field(all[0], "path"), "/core/auth/token");
    EXPECT_EQ(field(all[1], "path"), "/x");
}

TEST_F(RestClient, TokenReplyWithoutJsonLeavesNoToken) {
    sim_->addOverride({{"path", "core/auth/token"},
                       {"body", R"({"token":"t","expiresAt":99999})"},
                       {"contentType", "text/plain"}});
    auto c = client();
    ASSERT_TRUE(c->Get(url("x"), nullptr));
    ASSERT_TRUE(c->Get(url("y"), nullptr));
    EXPECT_EQ(sent(true).size(), 2u);  // still no token: every request fetches
    for (const auto& r : sent()) {
        EXPECT_TRUE(hasHeader(r, "authorization"));
        EXPECT_EQ(header(r, "authorization"), "");
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(RestClient, TokenFetchFailuresAreLoggedAndTheRequestStillGoes) {
    struct Case {
        const char* name;
        Value::Object override_;
        std::string logged;  // expected part of the one log line
        std::string level;
    };
    const Case cases[] = {
        {"status 500",
         {{"path", "core/auth/token"},
          {"status", 500.0},
          {"body", "  boom " + std::string(kSecret) + "\n"}},
         "msg=\"token查询错误,状态:500,信息:boom ******\"",
         "level=warning"},
        // The secret across the cut: masked first, so that none of it is left at the cut.
        {"status 500 long body",
         {{"path", "core/auth/token"},
          {"status", 500.0},
          {"body", std::string(508, 'x') + kSecret + std::string(100, 'y')}},
         "信息:" + std::string(508, 'x') + "**** ...[cut, 614 bytes in all]\"",
         "level=warning"},
        {"undecodable JSON",
         {{"path", "core/auth/token"}, {"body", R"({"token":5})"}},
         "token查询错误:",
         "level=error"},
        {"time-out",
         {{"path", "core/auth/token"}, {"delayMs", 3000.0}},
         "token查询错误:Get \\\"http://127.0.0.1:",
         "level=error"},
    };
    // Each failure is met by a new client (no token yet) and by one whose stored token has
    // fallen due: a failed renewal keeps the stored token, so the request still carries it,
    // and its time, so the next request tries again.
    for (const auto& cs : cases)
        for (const bool stored : {false, true}) {
            SCOPED_TRACE(std::string(cs.name) + (stored ? ", stored token due" : ", no token"));
            sim_->reset();
            sdk::api::ClientOptions o;
            o.tokenTimeout = std::chrono::milliseconds(300);
            auto c = client(o);
            if (stored) {
                fixedToken(5000, "old");
                now_ = 0;
                ASSERT_TRUE(c->Get(url("before-failure"), nullptr));
                ASSERT_EQ(header(sent().back(), "authorization"), "old");
                sim_->reset();
                now_ = 5000;  // due
            }
            {
                std::lock_guard lock(logMu_);
                log_.clear();
            }
            double before = sim_->lastSeq();
            sim_->addOverride(cs.override_);
            const std::string token = stored ? "old" : "";
            ASSERT_TRUE(c->Get(url("after-failure"), nullptr));
            auto reqs = sim_->requests(before);
            ASSERT_FALSE(reqs.empty());
            EXPECT_EQ(field(reqs.back(), "path"), "/after-failure");
            EXPECT_EQ(header(reqs.back(), "authorization"), token);
            EXPECT_EQ(sent(true, before).size(), 1u);
            auto lines = logLines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(cs.logged), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(cs.level), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].find("s3cr"), std::string::npos) << lines[0];
            if (std::string(cs.name) == "time-out") {
                EXPECT_NE(lines[0].find("appsecret=******"), std::string::npos) << lines[0];
            }
            ASSERT_TRUE(c->Get(url("again"), nullptr));
            EXPECT_EQ(sent(true, before).size(), 2u);
            EXPECT_EQ(header(sent(false, before).back(), "authorization"), token);
        }
}

TEST_F(RestClient, Outcomes) {
    struct Case {
        const char* name;
        int status;
        std::string body, contentType;
        bool ok;
        std::string error;  // when not ok
        Value result;       // result afterwards (starts as "untouched")
    };
    const Value untouched = "untouched";
    const Case cases[] = {
        {"200 JSON", 200, R"({"a":1})", "application/json", true, "", Value::Object{{"a", 1.0}}},
        {"201 JSON with charset", 201, "[1]", "application/json; charset=utf-8", true, "",
         Value::Array{1.0}},
        {"200 text/json", 200, "true", "TEXT/JSON", true, "", true},
        {"200 +json", 200, R"("s")", "application/problem+json", true, "", "s"},
        {"200 json-seq", 200, "2", "application/json-seq", true, "", 2.0},
        {"200 text/plain", 200, R"({"a":1})", "text/plain", true, "", untouched},
        {"200 no content type", 200, R"({"a":1})", "", true, "", untouched},
        {"200 empty JSON body", 200, "", "application/json", false, "*", untouched},
        {"200 blank JSON body", 200, " \r\n\t", "application/json", false, "*", untouched},
        {"204 leaves result", 204, "", "application/json", true, "", untouched},
        {"205 JSON fills and fails", 205, R"( {"b":2} )", "application/json", false, R"({"b":2})",
         Value::Object{{"b", 2.0}}},
        {"500 empty", 500, "", "application/json", false, "", untouched},
        {"500 JSON not decoded", 500, " {\"e\":1}\n", "application/json", false, R"({"e":1})",
         untouched},
        {"401", 401, "  unauthorised\n", "text/plain", false, "unauthorised", untouched},
        {"404", 404, "not found", "text/plain", false, "not found", untouched},
        {"200 bad JSON", 200, "{", "application/json", false, "*", untouched},
        {"200 XML refused", 200, "<a/>", "application/xml", false, "*", untouched},
        {"500 long body cut", 500, std::string(600, 'e'), "text/plain", false,
         std::string(512, 'e') + " ...[cut, 600 bytes in all]", untouched},
    };
    auto c = client();
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        sim_->control("DELETE", "/_sim/override");
        sim_->addOverride({{"path", "o"},
                           {"status", double(cs.status)},
                           {"body", cs.body},
                           {"contentType", cs.contentType}});
        double before = sim_->lastSeq();
        Value result = untouched;
        auto r = c->Get(url("o"), &result);
        EXPECT_EQ(r.has_value(), cs.ok);
        if (!r && cs.error != "*") {
            EXPECT_EQ(r.error().text, cs.error);
        }
        if (!r && cs.error == "*") {
            EXPECT_FALSE(r.error().text.empty());
        }
        EXPECT_EQ(result, cs.result);
        EXPECT_EQ(sent(false, before).size(), 1u);  // never repeated
    }
}

TEST_F(RestClient, RedirectsStopAfterTen) {
    sim_->addOverride({{"path", "loop"},
                       {"status", 302.0},
                       {"contentType", "text/plain"},
                       {"headers", Value::Object{{"Location", "/loop"}}}});
    sim_->addOverride({{"path", "moved"},
                       {"status", 307.0},
                       {"headers", Value::Object{{"Location", "/target"}}}});
    sim_->addOverride({{"path", "target"}, {"body", R"({"here":true})"}});
    auto c = client();
    Value result;
    ASSERT_TRUE(c->Get(url("moved"), &result));
    EXPECT_EQ(result, Value(Value::Object{{"here", true}}));
    double before = sim_->lastSeq();
    auto r = c->Get(url("loop"), nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.ends_with("stopped after 10 redirects")) << r.error().text;
    EXPECT_EQ(sim_->requests(before).size(), 11u);
}

// A destination holding an object is a map: it takes only a JSON object (UpdateNode decodes
// the platform's reply into an empty object); one holding a list takes only a list.
TEST_F(RestClient, TypedDestinationsTakeOnlyTheirKind) {
    struct Case {
        const char* body;
        Value start;
        const char* error;  // nullptr: decodes
        Value result;       // afterwards
    };
    const Value::Object map;
    const Value::Array list;
    const Case cases[] = {
        {"[]", map, "json: cannot unmarshal array into value of type object", map},
        {R"("ok")", map, "json: cannot unmarshal string into value of type object", map},
        {"1", map, "json: cannot unmarshal number into value of type object", map},
        {"true", map, "json: cannot unmarshal bool into value of type object", map},
        {R"({"a":1,"b":[2]})", map, nullptr, Value::Object{{"a", 1.0}, {"b", Value::Array{2.0}}}},
        {"null", Value::Object{{"old", 1.0}}, nullptr, map},
        {R"({"a":1})", list, "json: cannot unmarshal object into value of type array", list},
        {"[1]", list, nullptr, Value::Array{1.0}},
        {"[]", Value(), nullptr, list},
        {R"("ok")", Value("any"), nullptr, "ok"},
    };
    auto c = client();
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.body);
        sim_->control("DELETE", "/_sim/override");
        sim_->addOverride({{"method", "PATCH"}, {"path", "core/node/n1"}, {"body", cs.body}});
        Value result = cs.start;
        auto r = c->UpdateNodeById("n1", Value::Object{{"custom.deviceState", "1"}}, &result);
        if (cs.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, cs.error);
        } else {
            EXPECT_TRUE(r) << r.error().text;
            EXPECT_EQ(result, cs.result);
        }
    }
}

// Integer fields of the replies take the literal's exact value: a token that "never expires"
// (the largest signed 64-bit expiry) is kept and used, and a nanosecond time is not rounded.
TEST_F(RestClient, IntegerFieldsOfRepliesAreExact) {
    sim_->addOverride({{"path", "core/auth/token"},
                       {"body", R"({"token":"forever","expiresAt":9223372036854775807})"}});
    sim_->addOverride(
        {{"path", "core/data/latest"},
         {"body",
          R"([{"tagId":"t","uid":"u","time":1700000000123456789,"value":9007199254740993}])"}});
    now_ = 4'000'000'000;
    auto c = client();
    ASSERT_TRUE(c->Get(url("a"), nullptr));
    auto latest = c->GetLatest(Value::Object{});
    ASSERT_TRUE(latest) << latest.error().text;
    ASSERT_EQ(latest->size(), 1u);
    EXPECT_EQ((*latest)[0].Time, 1700000000123456789);
    EXPECT_EQ((*latest)[0].Value, Value(9007199254740992.0));  // no declared type: a double
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) EXPECT_EQ(header(r, "authorization"), "forever");
    EXPECT_EQ(sent(true).size(), 1u);
    EXPECT_TRUE(logLines().empty());
}

// The path goes out exactly as written: dot segments and empty segments are not squashed.
TEST_F(RestClient, PathIsSentAsWritten) {
    auto c = client();
    for (const char* path : {"a/../b", "a/./b", "a//b", "../up", "a/b/.."}) {
        SCOPED_TRACE(path);
        double before = sim_->lastSeq();
        ASSERT_TRUE(c->Get(url(path), nullptr));
        auto reqs = sent(false, before);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(field(reqs[0], "path"), "/" + std::string(path));
    }
}

// Redirects of requests with a body: 301, 302 and 303 go on as GET without a body; 307 and 308
// repeat the method and the body. The token goes only to the origin it was meant for.
TEST_F(RestClient, RedirectsFollowTheHttpMethodRules) {
    auto c = client();
    const Value data = Value::Object{{"x", 1.0}};
    const std::string port = std::to_string(sim_->port());
    for (const char* verb : {"POST", "PUT", "PATCH", "DELETE"}) {
        for (int code : {301, 302, 303, 307, 308}) {
            for (bool otherOrigin : {false, true}) {
                SCOPED_TRACE(std::string(verb) + " " + std::to_string(code) +
                             (otherOrigin ? " to another origin" : ""));
                sim_->control("DELETE", "/_sim/override");
                std::string target =
                    otherOrigin ? "http://localhost:" + port + "/target?q=1" : "/target?q=1";
                sim_->addOverride({{"path", "from"},
                                   {"status", double(code)},
                                   {"contentType", "text/plain"},
                                   {"body", "moved"},
                                   {"headers", Value::Object{{"Location", target}}}});
                sim_->addOverride({{"path", "target"}, {"body", R"({"at":"target"})"}});
                double before = sim_->lastSeq();
                Value result;
                sdk::Result<void> r;
                std::string v = verb;
                if (v == "POST")
                    r = c->Post(url("from"), data, &result);
                else if (v == "PUT")
                    r = c->Put(url("from"), data, &result);
                else if (v == "PATCH")
                    r = c->Patch(url("from"), data, &result);
                else
                    r = c->Delete(url("from"), &result);
                ASSERT_TRUE(r) << r.error().text;
                EXPECT_EQ(result, Value(Value::Object{{"at", "target"}}));
                auto reqs = sent(false, before);
                ASSERT_EQ(reqs.size(), 2u);
                EXPECT_EQ(field(reqs[0], "method"), v);
                const auto& last = reqs[1];
                EXPECT_EQ(field(last, "path"), "/target");
                EXPECT_EQ(field(last, "query"), "q=1");
                bool repeat = code == 307 || code == 308;
                EXPECT_EQ(field(last, "method"), repeat ? v : "GET");
                bool body = repeat && v != "DELETE";
                EXPECT_EQ(field(last, "body"), body ? R"({"x":1})" : "");
                if (body) {
                    EXPECT_EQ(header(last, "content-length"), "7");
                }
                EXPECT_EQ(hasHeader(last, "authorization"), !otherOrigin);
                EXPECT_EQ(header(last, "x-request-project"), "proj-1");
            }
        }
    }
}

// A proxy setting's user information never reaches an error text or a log line, however the
// setting is malformed.
TEST_F(RestClient, ProxyUserInformationIsNeverShown) {
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* n : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(n);
        saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
        ::unsetenv(n);
    }
    const char* proxies[] = {
        "http://puser:pw0s3cret@[::1",
        "http://puser:pw0s3cret@proxy.invalid:99999999",
        "http://puser:pw0s3cret@proxy.invalid:x",
        "http://puser:pw0s3cret@proxy.invalid:1",
        "http://puser:pw0/s3cret@proxy.invalid:1",
        "puser:pw0s3cret@proxy.invalid:1",
        "ftp://puser:pw0s3cret@proxy.invalid:1",
        "http://pu ser:pw0 s3cret@proxy invalid",
    };
    sdk::api::ClientOptions o;
    o.now = [] { return std::int64_t(0); };
    o.tokenTimeout = o.requestTimeout = std::chrono::seconds(5);
    auto c = sdk::api::NewClient("http", "gw.invalid", 8080, "p", "ak", "sk", o);
    std::vector<std::string> errors;
    for (const char* proxy : proxies) {
        ::setenv("HTTP_PROXY", proxy, 1);
        auto r = c->Get(sdk::api::Url{"http", c->Host(), "x", "", ""}, nullptr);
        errors.push_back(r ? std::string("(no error)") : r.error().text);
    }
    for (const auto& s : saved) {
        if (s.value)
            ::setenv(s.name.c_str(), s.value->c_str(), 1);
        else
            ::unsetenv(s.name.c_str());
    }
    auto lines = logLines();
    for (std::size_t i = 0; i < errors.size(); ++i) {
        SCOPED_TRACE(proxies[i]);
        EXPECT_NE(errors[i], "(no error)");
        for (const char* secret : {"s3cret", "puser", "pu ser"})
            EXPECT_EQ(errors[i].find(secret), std::string::npos) << errors[i];
    }
    EXPECT_FALSE(lines.empty());
    for (const auto& l : lines)
        for (const char* secret : {"s3cret", "puser", "pu ser"})
            EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

TEST_F(RestClient, DriverConfig) {
    struct Case {
        const char* name;
        std::string driverId, serviceId;
        int status;
        std::string body;
        std::string path;
        sdk::Result<std::string> want;
    };
    const Case cases[] = {
        {"empty document", "d1", "s1", 200, "[]", "/driver/driver/d1/s1/config", "[]"},
        {"raw bytes", "d1", "s1", 200, " [{\"a\":1}]\n", "/driver/driver/d1/s1/config",
         " [{\"a\":1}]\n"},
        {"empty body", "d 1", "s/1", 200, "", "/driver/driver/d%201/s%2F1/config", ""},
        {"404", "d1", "s1", 404, "not found\n", "/driver/driver/d1/s1/config",
         sdk::fail("请求状态:404,响应:not found")},
        {"500 empty", "d1", "s1", 500, "", "/driver/driver/d1/s1/config",
         sdk::fail("请求状态:500,响应:")},
        {"404 long body cut", "d1", "s1", 404, std::string(1000, 'n'),
         "/driver/driver/d1/s1/config",
         sdk::fail("请求状态:404,响应:" + std::string(512, 'n') + " ...[cut, 1000 bytes in all]")},
    };
    auto c = client();
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        sim_->control("DELETE", "/_sim/override");
        sim_->addOverride({{"path", cs.path},
                           {"status", double(cs.status)},
                           {"body", cs.body},
                           {"contentType", "text/plain"}});
        double before = sim_->lastSeq();
        auto r = c->DriverConfig("proj-arg", cs.driverId, cs.serviceId);
        EXPECT_EQ(r.has_value(), cs.want.has_value());
        if (r && cs.want) {
            EXPECT_EQ(*r, *cs.want);
        }
        if (!r && !cs.want) {
            EXPECT_EQ(r.error().text, cs.want.error().text);
        }
        auto reqs = sim_->requests(before);
        ASSERT_EQ(reqs.size(), 1u);  // no token request
        EXPECT_EQ(field(reqs[0], "method"), "GET");
        EXPECT_EQ(field(reqs[0], "path"), cs.path);
        EXPECT_FALSE(hasHeader(reqs[0], "authorization"));
        EXPECT_EQ(header(reqs[0], "x-request-project"), "proj-arg");
        EXPECT_EQ(header(reqs[0], "content-type"), "application/json");
    }
    // The simulator's own document when nothing overrides it.
    sim_->control("DELETE", "/_sim/override");
    sim_->control("POST", "/_sim/config", Value("[{\"id\":\"m1\"}]"));
    EXPECT_EQ(c->DriverConfig("p", "d", "s").value_or("?"), "[{\"id\":\"m1\"}]");
}

// Replies that never end or announce 1 GiB, on the platform or where it redirects: each request
// fails with the limit in its text (a token request logs it and the request goes on).
TEST_F(RestClient, OversizedRepliesFailAtTheLimitAlsoAfterARedirect) {
    mediasim::Options mo;
    mo.port = 0;
    auto media = mediasim::Server::start(mo);
    ASSERT_TRUE(media) << media.error().text;
    const std::string target =
        "http://127.0.0.1:" + std::to_string((*media)->port()) + "/gb28181/api/list?json=1";
    auto redirect = [&](const std::string& path) {
        sim_->addOverride(
            {{"path", path}, {"status", 302.0}, {"headers", Value::Object{{"Location", target}}}});
    };
    redirect("big");
    redirect("driver/driver/d1/s1/config");
    redirect("core/auth/token");

    mediasim::Failure huge = mediasim::failWith(mediasim::Failure::Mode::Huge);
    huge.length = std::int64_t(1) << 30;
    // The driver configuration has a limit of its own, 64 MiB: a document between the two is
    // refused too, before the driver decodes anything of it.
    mediasim::Failure past = huge;
    past.length = std::int64_t(65) << 20;
    const struct {
        const char* name;
        mediasim::Failure failure;
        std::string reason;        // of a plain request; empty: not asked
        std::string configReason;  // of the driver configuration
    } cases[] = {
        {"endless", mediasim::failWith(mediasim::Failure::Mode::Endless),
         "reply body over the limit of 268435456 bytes (256 MiB)",
         "reply body over the limit of 67108864 bytes (64 MiB)"},
        {"1 GiB announced", huge,
         "reply body of 1073741824 bytes announced, over the limit of 268435456 bytes (256 MiB)",
         "reply body of 1073741824 bytes announced, over the limit of 67108864 bytes (64 MiB)"},
        {"65 MiB announced: a configuration past its limit", past, "",
         "reply body of 68157440 bytes announced, over the limit of 67108864 bytes (64 MiB)"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        (*media)->setFailure(cs.failure);
        {
            std::lock_guard lock(logMu_);
            log_.clear();
        }
        const std::string error = "Get \"" + target + "\": " + cs.reason;
        auto c = client();
        if (!cs.reason.empty()) {
            auto got = c->Get(url("big"), nullptr);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, error);
            auto lines = logLines();
            ASSERT_EQ(lines.size(), 1u);
            // The log line quotes the message: its quotes come escaped.
            EXPECT_NE(lines[0].find("token查询错误:Get \\\"" + target + "\\\": " + cs.reason),
                      std::string::npos)
                << lines[0];
        }
        auto config = c->DriverConfig("p", "d1", "s1");
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().text, "Get \"" + target + "\": " + cs.configReason);
    }
    (*media)->stop();
}

// A peer that accepts connections (the kernel's backlog) and never answers.
TEST_F(RestClient, ServerThatNeverAnswersFailsAtTheLimit) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);

    sdk::api::ClientOptions o;
    o.now = [] { return std::int64_t(0); };
    o.tokenTimeout = std::chrono::milliseconds(200);
    o.requestTimeout = std::chrono::milliseconds(300);
    auto c = sdk::api::NewClient("http", "127.0.0.1", port, "p", "ak", kSecret, o);
    auto r = c->Get(sdk::api::Url{"http", c->Host(), "x", "", ""}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("Get \"http://127.0.0.1:" + std::to_string(port) + "/x\""),
              std::string::npos)
        << r.error().text;
    auto cfg = c->DriverConfig("p", "d", "s");
    EXPECT_FALSE(cfg);
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("token查询错误:"), std::string::npos);
    EXPECT_EQ(lines[0].find("s3cr"), std::string::npos) << lines[0];
    ::close(fd);
}

// Proxies come from the environment, the upper-case names included (libcurl alone ignores
// HTTP_PROXY), and NO_PROXY sends the request direct. The simulator plays the proxy here.
TEST_F(RestClient, ProxyFromTheEnvironment) {
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* n : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(n);
        saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
        ::unsetenv(n);
    }
    ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(sim_->port())).c_str(), 1);
    sdk::api::ClientOptions o;
    o.now = [] { return std::int64_t(0); };
    o.tokenTimeout = o.requestTimeout = std::chrono::seconds(5);
    auto c = sdk::api::NewClient("http", "gw.invalid", 8080, "p", "ak", "sk", o);
    auto viaProxy = c->Get(sdk::api::Url{"http", c->Host(), "x y", "", ""}, nullptr);
    ::setenv("NO_PROXY", "gw.invalid", 1);
    auto direct = c->Get(sdk::api::Url{"http", c->Host(), "x", "", ""}, nullptr);
    for (const auto& s : saved) {
        if (s.value)
            ::setenv(s.name.c_str(), s.value->c_str(), 1);
        else
            ::unsetenv(s.name.c_str());
    }
    EXPECT_TRUE(viaProxy) << viaProxy.error().text;
    EXPECT_FALSE(direct);  // gw.invalid does not resolve
    bool seen = false;
    for (const auto& r : sim_->requests(since_))
        if (field(r, "path") == "http://gw.invalid:8080/x%20y") seen = true;
    EXPECT_TRUE(seen);
}

// Many threads share one client while its token keeps falling due: every request carries a
// whole token (run under ThreadSanitizer with GB_SANITIZE=thread).
TEST_F(RestClient, ConcurrentRequestsShareTheTokenPair) {
    sim_->control("POST", "/_sim/token", Value::Object{{"ttl", 0.0}});
    std::atomic<std::int64_t> clock{0};
    sdk::api::ClientOptions o;
    // Real expiries are now+0: with this clock far ahead every request renews.
    o.now = [&] { return std::int64_t(4e9) + clock.fetch_add(1); };
    auto c = client(o);
    constexpr int kThreads = 6, kEach = 10;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    Value result;
                    auto r = (i % 2) ? c->Get(url("c/" + std::to_string(t)), &result)
                                     : c->UpdateNodeById("n" + std::to_string(t),
                                                         Value::Object{{"custom.i", double(i)}},
                                                         &result);
                    if (!r) ++failures;
                }
            });
    }
    sim_->control("POST", "/_sim/token", Value::Object{{"ttl", 3600.0}});
    EXPECT_EQ(failures.load(), 0);
    auto reqs = sent();
    EXPECT_EQ(reqs.size(), std::size_t(kThreads * kEach));
    for (const auto& r : reqs) EXPECT_TRUE(header(r, "authorization").starts_with("sim-token-"));
    EXPECT_EQ(sent(true).size(), std::size_t(kThreads * kEach));
}

}  // namespace
