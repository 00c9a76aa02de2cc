// The fake peers' own helpers: the one query parser of both simulators, what the media-server
// simulator answers when a request carries bytes that are not UTF-8, and its record of the
// requests a client sent (tests/wire compares the driver's with it).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sdk/api/http.hpp"
#include "tools/media_server_sim/sim.hpp"
#include "tools/sim_common/text.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SimQuery, NamesAndValuesAreFormDecoded) {
    struct Case {
        std::string query;
        Pairs want;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"conn%49nfo=7b22&for%6Dat=json", {{"connInfo", "7b22"}, {"format", "json"}}},
        {"a+b=c+d&e%2Bf=g%2bh", {{"a b", "c d"}, {"e+f", "g+h"}}},
        {"flag&x=", {{"flag", ""}, {"x", ""}}},
        {"&&a=1&", {{"a", "1"}}},
        {"k=%zz%4&m=100%", {{"k", "%zz%4"}, {"m", "100%"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"id=a&id=b", {{"id", "a"}, {"id", "b"}}},
        {"n=%E6%91%84%E5%83%8F", {{"n", "摄像"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(simtext::parseQuery(c.query), c.want) << c.query;
}

TEST(SimQuery, ValueIsTheFirstOfItsNameOrEmpty) {
    EXPECT_EQ(simtext::queryValue("since=5&since=9", "since"), "5");
    EXPECT_EQ(simtext::queryValue("%73ince=12", "since"), "12");
    EXPECT_EQ(simtext::queryValue("since=", "since"), "");
    EXPECT_EQ(simtext::queryValue("other=1", "since"), "");
}

// A control request whose parameters decode to bytes that are not UTF-8 is recorded, and the
// record is still served as JSON (the bad bytes as U+FFFD) instead of ending the simulator.
TEST(MediaServerSim, ControlRecordWithBytesThatAreNotUtf8) {
    sdk::api::httpInit();
    mediasim::Options o;
    o.port = 0;
    o.devices = 1;
    o.channels = 1;
    auto sim = mediasim::Server::start(o);
    ASSERT_TRUE(sim) << sim.error().text;
    const std::string base = "http://127.0.0.1:" + std::to_string((*sim)->port());

    sdk::api::HttpRequest req;
    req.timeout = std::chrono::seconds(10);
    req.url =
        base + "/gb28181/api/control?channel=c%FF&id=" + mediasim::deviceId(0) + "&ptzcmd=%C3%28";
    auto control = sdk::api::httpDo(req);
    ASSERT_TRUE(control) << control.error().text;
    EXPECT_EQ(control->status, 200);

    req.url = base + "/_sim/controls";
    auto record = sdk::api::httpDo(req);
    ASSERT_TRUE(record) << record.error().text;
    ASSERT_EQ(record->status, 200) << record->body;
    auto list = nlohmann::json::parse(record->body, nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 1) << record->body;
    EXPECT_EQ(list[0]["channel"], "c\xEF\xBF\xBD");
    EXPECT_EQ(list[0]["ptzcmd"], "\xEF\xBF\xBD(");
    (*sim)->stop();
}

// The record keeps what the client sent as sent: the method, the target, every header in its
// order (a repeated name twice), and none of the simulator's own control requests.
TEST(MediaServerSim, RequestRecordKeepsWhatTheClientSent) {
    sdk::api::httpInit();
    mediasim::Options o;
    o.port = 0;
    o.devices = 1;
    o.channels = 1;
    auto sim = mediasim::Server::start(o);
    ASSERT_TRUE(sim) << sim.error().text;
    const std::string base = "http://127.0.0.1:" + std::to_string((*sim)->port());

    sdk::api::HttpRequest req;
    req.timeout = std::chrono::seconds(10);
    req.url = base + "/gb28181/api/list?json=1";
    req.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-A", "3"}};
    ASSERT_TRUE(sdk::api::httpDo(req));
    req.method = "POST";
    req.headers = {};
    req.hasBody = true;
    const std::string control = "/gb28181/api/control?channel=" + mediasim::channelId(0, 0, 1) +
                                "&id=" + mediasim::deviceId(0) + "&ptzcmd=A50F0100000000B5";
    req.url = base + control;
    ASSERT_TRUE(sdk::api::httpDo(req));
    req = {};
    req.url = base + "/_sim/requests";
    auto record = sdk::api::httpDo(req);
    ASSERT_TRUE(record) << record.error().text;
    ASSERT_EQ(record->status, 200) << record->body;

    auto list = nlohmann::json::parse(record->body, nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 2) << record->body;
    EXPECT_EQ(list[0]["method"], "GET");
    EXPECT_EQ(list[0]["target"], "/gb28181/api/list?json=1");
    Pairs mine;
    for (const auto& h : list[0]["headers"])
        if (h[0].get<std::string>().starts_with("X-")) mine.emplace_back(h[0], h[1]);
    EXPECT_EQ(mine, (Pairs{{"X-B", "2"}, {"X-A", "1"}, {"X-A", "3"}})) << record->body;
    EXPECT_EQ(list[1]["method"], "POST");
    EXPECT_EQ(list[1]["target"], control);
    (*sim)->stop();
}

}  // namespace
