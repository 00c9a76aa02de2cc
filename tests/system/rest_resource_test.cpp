// The resource operations over real HTTP against platform-sim: one table of every operation
// (method, path, query, body, "Request-Type"), the path-segment safety of ids, and the
// data-point replies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sdk/api/client.hpp"
#include "support/platform_sim.hpp"

namespace {

using gbtest::field;
using gbtest::hasHeader;
using gbtest::header;
using sdk::Value;
using C = sdk::api::Client;
using V = sdk::Value;

const Value kQuery = Value::Object{{"a", 1}};
const Value kData = Value::Object{{"k", "v"}};
const Value kList = Value::Array{Value::Object{{"k", "v"}}};

template <class T>
sdk::Result<void> status(const sdk::Result<T>& r) {
    if (r) return sdk::ok();
    return std::unexpected(r.error());
}

class RestResources : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new gbtest::PlatformSim(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        sim_->reset();
        client_ = sdk::api::NewClient("http", "127.0.0.1", sim_->port(), "proj", "ak", "sk");
    }
    // The one platform request (token requests apart) that `call` sent.
    Value sentBy(const std::function<void()>& call) {
        double before = sim_->lastSeq();
        call();
        std::vector<Value> out;
        for (auto& r : sim_->requests(before))
            if (field(r, "path") != "/core/auth/token") out.push_back(r);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? Value() : out.back();
    }

    static gbtest::PlatformSim* sim_;
    std::unique_ptr<sdk::api::Client> client_;
};

gbtest::PlatformSim* RestResources::sim_ = nullptr;

TEST_F(RestResources, EveryOperation) {
    struct Row {
        const char* name;
        std::function<sdk::Result<void>(C&, V*)> call;
        std::string method, path, query, body;
        bool requestType;
        Value result = Value::Object{};  // the simulator answers {} by default
    };
    const Value untouched = "untouched";
    const Row rows[] = {
        {"FindEventQuery", [](C& c, V* r) { return c.FindEventQuery(kQuery, r); }, "GET",
         "/event/event", "query=%7B%22a%22%3A1%7D", R"()", false},
        {"FindEventById", [](C& c, V* r) { return c.FindEventById("x", r); }, "GET",
         "/event/event/x", "", R"()", false},
        {"SaveEvent", [](C& c, V* r) { return c.SaveEvent(kData, r); }, "POST", "/event/event", "",
         R"({"k":"v"})", true},
        {"DelEventById", [](C& c, V* r) { return c.DelEventById("x", r); }, "DELETE",
         "/event/event/x", "", R"()", false},
        {"UpdateEventById", [](C& c, V* r) { return c.UpdateEventById("x", kData, r); }, "PATCH",
         "/event/event/x", "", R"({"k":"v"})", false},
        {"ReplaceEventById", [](C& c, V* r) { return c.ReplaceEventById("x", kData, r); }, "PUT",
         "/event/event/x", "", R"({"k":"v"})", false},
        {"FindHandlerQuery", [](C& c, V* r) { return c.FindHandlerQuery(kQuery, r); }, "GET",
         "/event/eventHandler", "query=%7B%22a%22%3A1%7D", R"()", false},
        {"FindHandlerById", [](C& c, V* r) { return c.FindHandlerById("x", r); }, "GET",
         "/event/eventHandler/x", "", R"()", false},
        {"SaveHandler", [](C& c, V* r) { return c.SaveHandler(kData, r); }, "POST",
         "/event/eventHandler", "", R"({"k":"v"})", true},
        {"DelHandlerById", [](C& c, V* r) { return c.DelHandlerById("x", r); }, "DELETE",
         "/event/eventHandler/x", "", R"()", false},
        {"UpdateHandlerById", [](C& c, V* r) { return c.UpdateHandlerById("x", kData, r); },
         "PATCH", "/event/eventHandler/x", "", R"({"k":"v"})", false},
        {"ReplaceHandlerById", [](C& c, V* r) { return c.ReplaceHandlerById("x", kData, r); },
         "PUT", "/event/eventHandler/x", "", R"({"k":"v"})", false},
        {"FindModelQuery", [](C& c, V* r) { return c.FindModelQuery(kQuery, r); }, "GET",
         "/core/model", "query=%7B%22a%22%3A1%7D", R"()", false},
        {"FindModelById", [](C& c, V* r) { return c.FindModelById("x", r); }, "GET",
         "/core/model/x", "", R"()", false},
        {"SaveModel", [](C& c, V* r) { return c.SaveModel(kData, r); }, "POST", "/core/model", "",
         R"({"k":"v"})", true},
        {"DelModelById", [](C& c, V* r) { return c.DelModelById("x", r); }, "DELETE",
         "/core/model/x", "", R"()", false},
        {"UpdateModelById", [](C& c, V* r) { return c.UpdateModelById("x", kData, r); }, "PATCH",
         "/core/model/x", "", R"({"k":"v"})", false},
        {"ReplaceModelById", [](C& c, V* r) { return c.ReplaceModelById("x", kData, r); }, "PUT",
         "/core/model/x", "", R"({"k":"v"})", false},
        {"FindNodeQuery", [](C& c, V* r) { return c.FindNodeQuery(kQuery, r); }, "GET",
         "/core/node", "query=%7B%22a%22%3A1%7D", R"()", false},
        {"FindNodeById", [](C& c, V* r) { return c.FindNodeById("x", r); }, "GET",
         "/core/node/_id/x", "", R"()", false},
        {"SaveNode", [](C& c, V* r) { return c.SaveNode(kData, r); }, "POST", "/core/node", "",
         R"({"k":"v"})", true},
        {"DelNodeById", [](C& c, V* r) { return c.DelNodeById("x", r); }, "DELETE", "/core/node/x",
         "", R"()", false},
        {"UpdateNodeById", [](C& c, V* r) { return c.UpdateNodeById("x", kData, r); }, "PATCH",
         "/core/node/x", "", R"({"k":"v"})", false},
        {"ReplaceNodeById", [](C& c, V* r) { return c.ReplaceNodeById("x", kData, r); }, "PUT",
         "/core/node/x", "", R"({"k":"v"})", false},
        {"FindSettingQuery", [](C& c, V* r) { return c.FindSettingQuery(kQuery, r); }, "GET",
         "/core/setting", "query=%7B%22a%22%3A1%7D", R"()", false},
        {"FindSettingById", [](C& c, V* r) { return c.FindSettingById("x", r); }, "GET",
         "/core/setting/x", "", R"()", false},
        {"SaveSetting", [](C& c, V* r) { return c.SaveSetting(kData, r); }, "POST", "/core/setting",
         "", R"({"k":"v"})", true},
        {"DelSettingById", [](C& c, V* r) { return c.DelSettingById("x", r); }, "DELETE",
         "/core/setting/x", "", R"()", false},
        {"UpdateSettingById", [](C& c, V* r) { return c.UpdateSettingById("x", kData, r); },
         "PATCH", "/core/setting/x", "", R"({"k":"v"})", false},
        {"ReplaceSettingById", [](C& c, V* r) { return c.ReplaceSettingById("x", kData, r); },
         "PUT", "/core/setting/x", "", R"({"k":"v"})", false},
        {"FindTableQuery", [](C& c, V* r) { return c.FindTableQuery(kQuery, r); }, "GET",
         "/core/table", "query=%7B%22a%22%3A1%7D", R"()", false},
        {"FindTableById", [](C& c, V* r) { return c.FindTableById("x", r); }, "GET",
         "/core/table/x", "", R"()", false},
        {"SaveTable", [](C& c, V* r) { return c.SaveTable(kData, r); }, "POST", "/core/table", "",
         R"({"k":"v"})", true},
        {"DelTableById", [](C& c, V* r) { return c.DelTableById("x", r); }, "DELETE",
         "/core/table/x", "", R"()", false},
        {"UpdateTableById", [](C& c, V* r) { return c.UpdateTableById("x", kData, r); }, "PATCH",
         "/core/table/x", "", R"({"k":"v"})", false},
        {"ReplaceTableById", [](C& c, V* r) { return c.ReplaceTableById("x", kData, r); }, "PUT",
         "/core/table/x", "", R"({"k":"v"})", false},
        {"FindUserQuery", [](C& c, V* r) { return c.FindUserQuery(kQuery, r); }, "GET",
         "/core/user", "query=%7B%22a%22%3A1%7D", R"()", false},
        {"FindUserById", [](C& c, V* r) { return c.FindUserById("x", r); }, "GET", "/core/user/x",
         "", R"()", false},
        {"SaveUser", [](C& c, V* r) { return c.SaveUser(kData, r); }, "POST", "/core/user", "",
         R"({"k":"v"})", true},
        {"DelUserById", [](C& c, V* r) { return c.DelUserById("x", r); }, "DELETE", "/core/user/x",
         "", R"()", false},
        {"UpdateUserById", [](C& c, V* r) { return c.UpdateUserById("x", kData, r); }, "PATCH",
         "/core/user/x", "", R"({"k":"v"})", false},
        {"ReplaceUserById", [](C& c, V* r) { return c.ReplaceUserById("x", kData, r); }, "PUT",
         "/core/user/x", "", R"({"k":"v"})", false},
        {"FindWarnQuery", [](C& c, V* r) { return c.FindWarnQuery(false, kQuery, r); }, "GET",
         "/warning/warning", "archive=false&query=%7B%22a%22%3A1%7D", R"()", false},
        {"FindWarnById", [](C& c, V* r) { return c.FindWarnById("x", true, r); }, "GET",
         "/warning/warning/x", "archive=true", R"()", false},
        {"SaveWarn", [](C& c, V* r) { return c.SaveWarn(kData, false, r); }, "POST",
         "/warning/warning", "archive=false", R"({"k":"v"})", true},
        {"DelWarnById", [](C& c, V* r) { return c.DelWarnById("x", true, r); }, "DELETE",
         "/warning/warning/x", "archive=true", R"()", false},
        {"UpdateWarnById", [](C& c, V* r) { return c.UpdateWarnById("x", false, kData, r); },
         "PATCH", "/warning/warning/x", "archive=false", R"({"k":"v"})", false},
        {"ReplaceWarnById", [](C& c, V* r) { return c.ReplaceWarnById("x", true, kData, r); },
         "PUT", "/warning/warning/x", "archive=true", R"({"k":"v"})", false},
        {"FindExtQuery", [](C& c, V* r) { return c.FindExtQuery("t", kQuery, r); }, "GET",
         "/core/ext/t", "query=%7B%22a%22%3A1%7D", R"()", false},
        {"SaveExt", [](C& c, V* r) { return c.SaveExt("t", kData, r); }, "POST", "/core/ext/t", "",
         R"({"k":"v"})", true},
        {"SaveManyExt", [](C& c, V* r) { return c.SaveManyExt("t", kList, r); }, "POST",
         "/core/ext/t/many", "", R"([{"k":"v"}])", true},
        {"FindExtById", [](C& c, V* r) { return c.FindExtById("t", "7", r); }, "GET",
         "/core/ext/t/7", "", R"()", false},
        {"DelExtById", [](C& c, V* r) { return c.DelExtById("t", "7", r); }, "DELETE",
         "/core/ext/t/7", "", R"()", false},
        {"UpdateExtById", [](C& c, V* r) { return c.UpdateExtById("t", "7", kData, r); }, "PATCH",
         "/core/ext/t/7", "", R"({"k":"v"})", false},
        {"ReplaceExtById", [](C& c, V* r) { return c.ReplaceExtById("t", "7", kData, r); }, "PUT",
         "/core/ext/t/7", "", R"({"k":"v"})", false},
        {"ChangeCommand", [](C& c, V* r) { return c.ChangeCommand("c1", kData, r); }, "POST",
         "/driver/driver/c1/command", "", R"({"k":"v"})", true},
        {"GetLatest", [](C& c, V*) { return status(c.GetLatest(Value("abc"))); }, "GET",
         "/core/data/latest", "query=%22abc%22", "", false, untouched},
        {"PostLatest", [](C& c, V*) { return status(c.PostLatest(Value("abc"))); }, "POST",
         "/core/data/latest", "", "abc", true, untouched},
        {"GetQuery", [](C& c, V*) { return status(c.GetQuery(kQuery)); }, "GET", "/core/data/query",
         "query=%7B%22a%22%3A1%7D", "", false, untouched},
        {"PostQuery", [](C& c, V*) { return status(c.PostQuery(kQuery)); }, "POST",
         "/core/data/query", "", R"({"a":1})", true, untouched},
    };
    sim_->addOverride({{"path", "core/data/latest"}, {"body", "[]"}});
    sim_->addOverride({{"path", "core/data/query"}, {"body", "{}"}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Value result = untouched;
        sdk::Result<void> r;
        auto req = sentBy([&] { r = row.call(*client_, &result); });
        EXPECT_TRUE(r) << r.error().text;
        EXPECT_EQ(field(req, "method"), row.method);
        EXPECT_EQ(field(req, "path"), row.path);
        EXPECT_EQ(field(req, "query"), row.query);
        EXPECT_EQ(field(req, "body"), row.body);
        EXPECT_EQ(hasHeader(req, "request-type"), row.requestType);
        EXPECT_EQ(header(req, "x-request-project"), "proj");
        EXPECT_EQ(result, row.result);
    }
}

// An id or table name stays inside its own path segment, whatever it holds.
TEST_F(RestResources, IdsStayInTheirSegment) {
    struct Case {
        std::string id, path;
    };
    const Case cases[] = {
        {"x", "/core/node/x"},       {"a b", "/core/node/a%20b"},
        {"a/b", "/core/node/a%2Fb"}, {"../model/m1", "/core/node/..%2Fmodel%2Fm1"},
        {"..", "/core/node/%2E%2E"}, {".", "/core/node/%2E"},
        {"", "/core/node/"},         {"x?y#z", "/core/node/x%3Fy%23z"},
        {"%41", "/core/node/%2541"}, {"中", "/core/node/%E4%B8%AD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto req = sentBy([&] { (void)client_->UpdateNodeById(c.id, kData, nullptr); });
        EXPECT_EQ(field(req, "method"), "PATCH");
        EXPECT_EQ(field(req, "path"), c.path);
    }
    auto req = sentBy([&] { (void)client_->FindExtById("../node", "..", nullptr); });
    EXPECT_EQ(field(req, "path"), "/core/ext/..%2Fnode/%2E%2E");
    req = sentBy([&] { (void)client_->FindExtQuery("a b", Value("q r"), nullptr); });
    EXPECT_EQ(field(req, "path"), "/core/ext/a%20b");
    EXPECT_EQ(field(req, "query"), "query=%22q+r%22");
}

TEST_F(RestResources, NodeUpdateReachesThePlatform) {
    ASSERT_TRUE(
        client_->UpdateNodeById("cam 1", Value::Object{{"custom.deviceState", "0"}}, nullptr));
    auto state = sim_->control("GET", "/_sim/state");
    ASSERT_TRUE(state);
    auto nodes = state->find("nodes");
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(*nodes, Value(Value::Object{{"cam 1", Value::Object{{"custom.deviceState", "0"}}}}));
}

TEST_F(RestResources, DataPointReplies) {
    struct Case {
        const char* name;
        int status;
        std::string body, contentType;
        sdk::Result<std::vector<sdk::api::RealTimeData>> want;
    };
    using RT = sdk::api::RealTimeData;
    const Case cases[] = {
        {"list", 200,
         R"([{"tagId":"t","uid":"u","time":1700000000000,"value":3.5},{"TAGID":"t2","value":"x"}])",
         "application/json", std::vector<RT>{{"t", "u", 1700000000000, 3.5}, {"t2", "", 0, "x"}}},
        {"not JSON", 200, "[1]", "text/plain", std::vector<RT>{}},
        {"null", 200, "null", "application/json", std::vector<RT>{}},
        {"404", 404, " nope\n", "text/plain", sdk::fail("nope")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->control("DELETE", "/_sim/override");
        sim_->addOverride({{"path", "core/data/latest"},
                           {"status", double(c.status)},
                           {"body", c.body},
                           {"contentType", c.contentType}});
        for (bool post : {false, true}) {
            auto r = post ? client_->PostLatest(kQuery) : client_->GetLatest(kQuery);
            ASSERT_EQ(r.has_value(), c.want.has_value());
            if (r) {
                EXPECT_EQ(*r, *c.want);
            } else {
                EXPECT_EQ(r.error().text, c.want.error().text);
            }
        }
    }
    // A reply of the wrong shape is a decoding error.
    sim_->control("DELETE", "/_sim/override");
    sim_->addOverride({{"path", "core/data/latest"}, {"body", R"({"tagId":"t"})"}});
    EXPECT_FALSE(client_->GetLatest(kQuery));

    sim_->addOverride(
        {{"path", "core/data/query"},
         {"body",
          R"({"results":[{"series":[{"name":"m","columns":["time","v"],"values":[[1,2.5],[2,null]]}]}]})"}});
    auto q = client_->GetQuery(kQuery);
    ASSERT_TRUE(q) << q.error().text;
    sdk::api::QueryData want;
    want.Results.push_back({{{"m", {"time", "v"}, {{1.0, 2.5}, {2.0, Value()}}}}});
    EXPECT_EQ(*q, want);
}

}  // namespace
