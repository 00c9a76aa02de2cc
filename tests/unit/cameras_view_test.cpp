// The cameras' state records as /cameras answers them: the members of each camera, the filters,
// a held state while its server cannot be read, a pending report, the errors; and the
// listener's routes beside /metrics.
#include "services/driver/cameras_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "health/internal.hpp"
#include "sdk/api/http.hpp"
#include "sdk/health/health.hpp"
#include "sdk/health/routes.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/state.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kServerA = "127.0.0.1:8081";
const std::string kServerB = "10.0.0.2:8081";
// Twenty characters, the length an id needs; the shorter one given to camera c is what makes it a
// configuration error.
const std::string D1 = "34020000001180000001";

// The fixed part has 19 characters, so i must be a single digit to give an id of 20.
std::string channel(int i) { return "3402000000131000000" + std::to_string(i); }

// Four cameras of two models on two servers, checked once.
class CamerasView : public ::testing::Test {
protected:
    // The order matters: servers first, then cameras, then the channel lists with the ready mark,
    // and last the checks, which judge the cameras by those lists.
    void SetUp() override {
        // Must succeed before state.server() is dereferenced below.
        ASSERT_TRUE(state.setServers({kServerA, kServerB}));
        // One site is shared by all cameras of the same server and model; its last field is the
        // model the answers show.
        auto siteA = std::make_shared<const camera::CameraSite>(
            camera::CameraSite{"", kServerA, kServerA, "dome"});
        auto siteB = std::make_shared<const camera::CameraSite>(
            camera::CameraSite{"", kServerB, kServerB, "gun"});
        add("a", siteA, D1, channel(1));
        add("b", siteA, D1, channel(2));
        add("c", siteA, "3402", channel(3));  // no 20-character id
        add("d", siteB, D1, channel(4));
        auto& a = *state.server(kServerA);
        // The key is the device id and the channel id joined by a colon, the form check() builds
        // for its map.
        a.channels.store(D1 + ":" + channel(1), "ON");
        // A text close to ON but not equal to it, so that b is listed and yet not online.
        a.channels.store(D1 + ":" + channel(2), "ONLINE");
        a.setReady(true);
        auto& b = *state.server(kServerB);
        b.channels.store(D1 + ":" + channel(4), "ON");
        b.setReady(true);
        check("dome", kServerA, {"a", "b", "c"});
        check("gun", kServerB, {"d"});
    }

    // Puts a camera into the table only. It has no recorded state until check() is run for it.
    void add(const std::string& id, std::shared_ptr<const camera::CameraSite> site,
             const std::string& sip, const std::string& ch) {
        auto c = std::make_shared<camera::Camera>();
        c->Id = id;
        c->SipID = sip;
        c->ChannelID = ch;
        c->Site = std::move(site);
        camera::Tag tag;
        tag.ID = "state";
        c->Tags = std::make_shared<const std::vector<camera::Tag>>(std::vector{tag});
        table[id] = std::move(c);
    }

    // Runs one periodic check for cameras of one model on one server, as the tests need it after
    // changing a list or the write result.
    void check(const std::string& model, const std::string& server,
               const std::vector<std::string>& ids) {
        camera::CheckIdMap map;
        // Each id must have been added before: indexing the map with an unknown one would insert
        // an empty handle and then dereference it.
        for (const auto& id : ids) map[id] = table[id]->SipID + ":" + table[id]->ChannelID;
        camera::CheckContext ctx{app,
                                 state,
                                 [this](const std::string& id) -> camera::CameraHandle {
                                     auto it = table.find(id);
                                     // An unknown id is answered with a null handle, not by
                                     // inserting an entry.
                                     return it == table.end() ? nullptr : it->second;
                                 },
                                 {}};
        ctx.server = state.server(server);
        camera::checkPeriodic(ctx, model, map);
    }

    // Calls the answering function directly, without a listener. It gets two views of the table,
    // one camera by id and all of them; the query is passed without its question mark.
    sdk::health::HttpAnswer get(std::string_view path, std::string_view query = "") {
        return camera::answerCameras(
            state, path, query,
            [this](const std::string& id) -> camera::CameraHandle {
                auto it = table.find(id);
                return it == table.end() ? nullptr : it->second;
            },
            [this] {
                std::vector<camera::CameraHandle> out;
                // The map is sorted by id, so the cameras are handed over as a, b, c, d.
                for (const auto& kv : table) out.push_back(kv.second);
                return out;
            });
    }

    // The ids of a /cameras answer, in order.
    std::vector<std::string> ids(std::string_view query) {
        auto a = get("/cameras", query);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(a.status, 200) << a.body;
        std::vector<std::string> out;
        for (const auto& c : json::parse(a.body)) out.push_back(c["id"]);
        return out;
    }

    gbtest::FakeApp app;
    camera::DriverState state;
    std::map<std::string, camera::CameraHandle> table;
};

TEST_F(CamerasView, EveryCameraWithItsStateAndReason) {
    auto a = get("/cameras");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    auto all = json::parse(a.body);
    // Checked first, since the loop below indexes the answer by position.
    ASSERT_EQ(all.size(), 4u);
    struct Want {
        std::string id, model, server, reason;
        // Held as JSON so that a row can ask for a number, a text or null with the same
        // comparison.
        json state, status;
    };
    // Camera b shows that ONLINE is not taken for ON: it is listed, but counts as offline with
    // state 0. Camera c is refused for its short device id and so has no status.
    const std::vector<Want> wants = {
        {"a", "dome", kServerA, "listed_online", 1, "ON"},
        {"b", "dome", kServerA, "listed_other", 0, "ONLINE"},
        {"c", "dome", kServerA, "config_error", 0, nullptr},
        {"d", "gun", kServerB, "listed_online", 1, "ON"},
    };
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const auto& w = wants[i];
        const auto& c = all[i];
        SCOPED_TRACE(w.id);
        EXPECT_EQ(c["id"], w.id);
        EXPECT_EQ(c["model"], w.model);
        EXPECT_EQ(c["server"], w.server);
        EXPECT_EQ(c["reason"], w.reason);
        EXPECT_EQ(c["state"], w.state);
        // A missing status and a null one are treated alike. The contains() test is needed because
        // c is const, and indexing a const object requires the member to exist.
        EXPECT_EQ(c.contains("status") ? c["status"] : json(nullptr), w.status);
        EXPECT_TRUE(c["since"].is_string());
        // Only a and d have ever been seen online; for b and c the member is there but is not a
        // text.
        EXPECT_EQ(c["lastOnline"].is_string(), w.state == 1);
        EXPECT_EQ(c["reportPending"], false);
        EXPECT_FALSE(c.contains("heldSince"));
        EXPECT_FALSE(c.contains("changes"));  // those come with one camera
    }
    // The channel is shown as configured, even with the device id that was refused.
    EXPECT_EQ(all[2]["channel"], "3402:" + channel(3));
}

TEST_F(CamerasView, FiltersNarrowTheList) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, V>> cases = {
        {"", {"a", "b", "c", "d"}},
        {"model=dome", {"a", "b", "c"}},
        {"model=gun&state=online", {"d"}},
        {"state=offline", {"b", "c"}},
        {"state=none", {}},
        {"reason=config_error", {"c"}},
        {"server=" + kServerB, {"d"}},
        {"server=127.0.0.1%3A8081&state=online", {"a"}},
        {"model=nothing", {}},
    };
    for (const auto& [query, want] : cases) EXPECT_EQ(ids(query), want) << query;
    // States and reasons are fixed sets, so an unknown one is an error and not an empty list.
    for (const char* bad : {"state=up", "reason=gone"}) EXPECT_EQ(get("/cameras", bad).status, 400);
}

TEST_F(CamerasView, ACameraOfAServerThatCannotBeReadIsHeld) {
    // Taken before the server goes down, as the lower bound for downSince.
    const auto before = std::time(nullptr);
    // No check runs after this: the held state has to follow from the server's mark when the
    // answer is made.
    state.server(kServerB)->setReady(false);
    auto d = json::parse(get("/cameras/d").body);
    EXPECT_EQ(d["state"], 1);  // held: no false offline
    EXPECT_EQ(d["reason"], "server_unreadable");
    EXPECT_EQ(d["status"], "ON");
    ASSERT_TRUE(d["heldSince"].is_string());
    // The filter works on the reason as shown, not on the one the last check recorded.
    EXPECT_EQ(ids("reason=server_unreadable"), std::vector<std::string>{"d"});
    EXPECT_GE(state.server(kServerB)->downSince(), before);
    state.server(kServerB)->setReady(true);
    // Readable again, the camera shows its recorded reason at once, again without a check.
    EXPECT_EQ(json::parse(get("/cameras/d").body)["reason"], "listed_online");
}

TEST_F(CamerasView, OneCameraWithItsChangesAndAPendingReport) {
    // a goes offline and its point fails: pending until a check gets it through.
    state.server(kServerA)->channels.store(D1 + ":" + channel(1), "OFF");
    app.failWritePoints("broker down");
    // The check records the new state although the write fails; only the report stays open.
    check("dome", kServerA, {"a"});
    auto a = json::parse(get("/cameras/a").body);
    EXPECT_EQ(a["reportPending"], true);
    // One change from SetUp and one from the check above, the oldest first.
    ASSERT_EQ(a["changes"].size(), 2u);
    EXPECT_EQ(a["changes"][0]["reason"], "listed_online");
    EXPECT_EQ(a["changes"][0]["state"], 1);
    EXPECT_EQ(a["changes"][1]["reason"], "listed_other");
    EXPECT_EQ(a["changes"][1]["state"], 0);
    // Clears the failure. The next check finds the same offline state, so what it gets through is
    // the report left pending.
    app.failWritePoints(std::nullopt);
    check("dome", kServerA, {"a"});
    EXPECT_EQ(json::parse(get("/cameras/a").body)["reportPending"], false);

    EXPECT_EQ(get("/cameras/nobody").status, 404);
    // There is nothing below a single camera's path, even when the camera exists.
    EXPECT_EQ(get("/cameras/a/b").status, 404);
    // A configured camera no check reached yet.
    add("e", table["a"]->Site, D1, channel(5));
    // The camera is in the table but has no record, so it is answered with nulls and an empty
    // change list, not with 404.
    auto e = json::parse(get("/cameras/e").body);
    EXPECT_EQ(e["reason"], "not_checked");
    EXPECT_EQ(e["state"], nullptr);
    EXPECT_EQ(e["since"], nullptr);
    EXPECT_EQ(e["changes"].size(), 0u);
}

TEST(ListenerRoutes, ServedBesideMetricsWhileRegistered) {
    std::string why;
    // Port 0 lets the system choose a free port; the returned address carries the real one, which
    // the requests need.
    auto at = sdk::health::listenMetrics("127.0.0.1:0", &why);
    ASSERT_TRUE(at) << why;
    // A failed request is reported and gives an empty response, so the checks that follow fail
    // without touching a missing result.
    auto fetch = [&](const std::string& target, const std::string& method = "GET") {
        sdk::api::HttpRequest req;
        req.method = method;
        req.url = "http://" + *at + target;
        req.timeout = 10s;
        auto r = sdk::api::httpDo(req);
        EXPECT_TRUE(r) << r.error().text;
        return r ? *r : sdk::api::HttpResponse{};
    };
    {
        // The route lives as long as this handle, hence the inner block.
        auto route =
            sdk::health::addRoute("/things", [](std::string_view path, std::string_view query) {
                // The value comes back decoded: %20 and + both become a blank, so a%20b+c reads as
                // "a b c". A missing name gives the dash.
                auto v = sdk::health::queryValue(query, "name");
                return sdk::health::HttpAnswer{200, "application/json",
                                               std::string(path) + "|" + (v ? *v : "-")};
            });
        auto r = fetch("/things?name=a%20b+c");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.body, "/things|a b c");
        // Paths below the prefix reach the same handler, with the full path passed on.
        EXPECT_EQ(fetch("/things/x").body, "/things/x|-");
        EXPECT_EQ(fetch("/thingsx").status, 404);  // not below the prefix
        EXPECT_EQ(fetch("/things", "POST").status, 405);
        EXPECT_EQ(fetch("/metrics").status, 200);  // prometheus-cpp's own, untouched
    }
    EXPECT_EQ(fetch("/things").status, 404);  // gone with its handle
    // Closes the listener and switches metrics off, so that nothing of this test stays active for
    // later ones.
    sdk::health::closeMetrics();
    sdk::health::disableMetrics();
}

}  // namespace
