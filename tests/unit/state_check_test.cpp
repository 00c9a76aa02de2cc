// The per-model state checks: what each sequence of channel statuses reports as "state" points
// and deviceState node updates, the log lines and their levels, and the waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <shared_mutex>
#include <thread>

#include "sdk/health/metrics.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/state.hpp"
#include "support/fake_app.hpp"

namespace {

using sdk::Level;

struct Cam {
    Cam(std::string i, std::string k, bool tag = true, std::optional<std::string> ds = std::nullopt,
        bool table = true, std::vector<std::string> others = {"other"})
        : id(std::move(i)),
          channelKey(std::move(k)),
          stateTag(tag),
          deviceState(std::move(ds)),
          inTable(table),
          otherTags(std::move(others)) {}
    std::string id;
    std::string channelKey;
    bool stateTag = true;
    std::optional<std::string> deviceState;  // the node's stored custom.deviceState
    bool inTable = true;                     // present in CameraMap
    std::vector<std::string> otherTags;      // ids of the tags before "state"
};

// Tag ids a match by case, prefix, substring or trimmed text would take for "state".
const std::vector<std::string> kLikeState = {"State",        "STATE",  "states", "stat",
                                             "camera_state", " state", "state ", ""};

struct Step {
    enum Kind { Once, Periodic, Reload } kind;
    std::map<std::string, std::string> statuses;  // the media server's channels (others unlisted)
    std::vector<std::pair<std::string, std::int64_t>> points;  // node -> value written
    std::vector<std::pair<std::string, std::string>> updates;  // node -> deviceState sent
    std::size_t offlineSkips = 0;  // "资产不在线,不更新数据点" lines
    bool pointsFail = false;       // every WritePoints of the step fails
    bool updatesFail = false;      // every UpdateNode of the step fails
};

// The steps of a case share one state object, so what a step reports depends on the caches that
// the earlier steps left. The name becomes part of the test name and may hold only letters, digits
// and underscores.
struct CheckCase {
    std::string name;
    std::vector<Cam> cams;
    std::vector<Step> steps;
};

Step once(std::map<std::string, std::string> st,
          std::vector<std::pair<std::string, std::int64_t>> pts,
          std::vector<std::pair<std::string, std::string>> ups = {}) {
    return {Step::Once, std::move(st), std::move(pts), std::move(ups), 0, false, false};
}
Step periodic(std::map<std::string, std::string> st,
              std::vector<std::pair<std::string, std::int64_t>> pts,
              std::vector<std::pair<std::string, std::string>> ups = {}, std::size_t skips = 0) {
    return {Step::Periodic, std::move(st), std::move(pts), std::move(ups), skips, false, false};
}
Step reload() { return {Step::Reload, {}, {}, {}, 0, false, false}; }
// The step with its points and/or node updates failing (they are still attempted and listed).
Step failing(Step s, bool points, bool updates) {
    s.pointsFail = points;
    s.updatesFail = updates;
    return s;
}

const std::string K1 = "34020000001180000001:34020000001310000001";
const std::string K2 = "34020000001180000001:34020000001310000002";
const std::string K3 = "34020000001180000002:34020000001310000003";
const std::string K4 = "34020000001180000002:34020000001310000004";

std::vector<CheckCase> checkCases() {
    return {
        {"OnlineIsExactlyUpperCaseON",
         {{"a", K1}, {"b", K2}},
         {once({{K1, "ON"}, {K2, "on"}}, {{"a", 1}, {"b", 0}}),
          periodic({{K1, "ON"}, {K2, "on"}}, {{"a", 1}, {"b", 0}}),
          periodic({{K1, "ON"}, {K2, "on"}}, {{"a", 1}}, {}, 1)}},
        {"OfflineForThreePeriodsAfterOnline",
         {{"a", K1, true, "1"}},
         {once({{K1, "ON"}}, {{"a", 1}}), periodic({{K1, "ON"}}, {{"a", 1}}),
          periodic({{K1, "OFF"}}, {{"a", 0}}, {{"a", "0"}}), periodic({{K1, "OFF"}}, {}, {}, 1),
          periodic({}, {}, {}, 1)}},  // no longer listed: "OFF" again, nothing new
        {"NoStateTagReportsNothing",
         {{"a", K1, false, "1"}},
         {once({{K1, "OFF"}}, {}), periodic({{K1, "ON"}}, {}), periodic({{K1, "OFF"}}, {})}},
        {"AbsentDeviceStateIsNotCorrectedByTheInitialPass",
         {{"a", K1, true, std::nullopt}},
         {once({{K1, "OFF"}}, {{"a", 0}}), periodic({{K1, "OFF"}}, {{"a", 0}}),
          periodic({{K1, "ON"}}, {{"a", 1}}, {{"a", "1"}})}},
        {"PresentDeviceStateIsCorrectedWhenItDiffers",
         {{"a", K1, true, "1"}, {"b", K2, true, "0"}, {"c", K3, true, ""}, {"d", K4, true, "1"}},
         {once({{K1, "OFF"}, {K2, "OFF"}, {K3, "OFF"}, {K4, "ON"}},
               {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 1}}, {{"a", "0"}, {"c", "0"}})}},
        {"StatusChangeBetweenTwoOfflineTextsUpdatesTheNodeOnly",
         {{"a", K1}},
         {once({{K1, "OFF"}}, {{"a", 0}}), periodic({{K1, "OFF"}}, {{"a", 0}}),
          periodic({{K1, ""}}, {}, {{"a", "0"}}, 1),
          periodic({{K1, "ON"}}, {{"a", 1}}, {{"a", "1"}})}},
        {"FirstPeriodicCheckAfterReloadWritesEveryCamera",
         {{"a", K1}, {"b", K2}},
         {once({{K1, "ON"}, {K2, "OFF"}}, {{"a", 1}, {"b", 0}}),
          periodic({{K1, "ON"}, {K2, "OFF"}}, {{"a", 1}, {"b", 0}}),
          periodic({{K1, "ON"}, {K2, "OFF"}}, {{"a", 1}}, {}, 1), reload(),
          // No previous text after the caches were emptied: points, but no node update.
          periodic({{K1, "OFF"}, {K2, "ON"}}, {{"a", 0}, {"b", 1}}),
          once({{K1, "OFF"}, {K2, "ON"}}, {{"a", 0}, {"b", 1}})}},
        {"InitialPassRunsOncePerLoad",
         {{"a", K1, true, "0"}},
         {once({{K1, "ON"}}, {{"a", 1}}, {{"a", "1"}}), once({{K1, "ON"}}, {}), reload(),
          once({{K1, "ON"}}, {{"a", 1}}, {{"a", "1"}})}},
        {"CameraMissingFromTheTableIsNotReported",
         {{"x", K1, true, "1", false}, {"a", K2}},
         {once({{K1, "OFF"}, {K2, "ON"}}, {{"a", 1}}),
          periodic({{K1, "ON"}, {K2, "ON"}}, {{"a", 1}})}},
        // A report that fails is attempted again at every check until one arrives; one that
        // arrived is not repeated.
        {"FailedOfflineReportsAreRetriedUntilTheyArrive",
         {{"a", K1, true, "1"}},
         {once({{K1, "ON"}}, {{"a", 1}}), periodic({{K1, "ON"}}, {{"a", 1}}),
          failing(periodic({{K1, "OFF"}}, {{"a", 0}}, {{"a", "0"}}), true, true),
          failing(periodic({{K1, "OFF"}}, {{"a", 0}}, {{"a", "0"}}), true, true),
          periodic({{K1, "OFF"}}, {{"a", 0}}, {{"a", "0"}}), periodic({{K1, "OFF"}}, {}, {}, 1)}},
        {"OnlyTheReportThatFailedIsRetried",
         {{"a", K1}, {"b", K2}},
         {once({{K1, "ON"}, {K2, "ON"}}, {{"a", 1}, {"b", 1}}),
          periodic({{K1, "ON"}, {K2, "ON"}}, {{"a", 1}, {"b", 1}}),
          failing(periodic({}, {{"a", 0}, {"b", 0}}, {{"a", "0"}, {"b", "0"}}), true, false),
          periodic({}, {{"a", 0}, {"b", 0}}), periodic({}, {}, {}, 2),
          failing(periodic({{K1, "ON"}}, {{"a", 1}}, {{"a", "1"}}, 1), false, true),
          periodic({{K1, "ON"}}, {{"a", 1}}, {{"a", "1"}}, 1),
          periodic({{K1, "ON"}}, {{"a", 1}}, {}, 1)}},
        {"FailedCorrectionOfTheInitialPassIsRetriedByThePeriodicCheck",
         {{"a", K1, true, "1"}},
         {failing(once({{K1, "OFF"}}, {{"a", 0}}, {{"a", "0"}}), true, true),
          periodic({{K1, "OFF"}}, {{"a", 0}}, {{"a", "0"}}), periodic({{K1, "OFF"}}, {}, {}, 1)}},
        // The camera came back before the failed offline report was retried: the retry sends
        // the state of now.
        {"RetrySendsTheCurrentState",
         {{"a", K1, true, "1"}},
         {once({{K1, "ON"}}, {{"a", 1}}),
          failing(periodic({{K1, "OFF"}}, {{"a", 0}}, {{"a", "0"}}), false, true),
          periodic({{K1, "ON"}}, {{"a", 1}}, {{"a", "1"}}), periodic({{K1, "ON"}}, {{"a", 1}})}},
        {"ReloadDropsPendingReports",
         {{"a", K1, true, "1"}},
         {once({{K1, "ON"}}, {{"a", 1}}), periodic({{K1, "ON"}}, {{"a", 1}}),
          failing(periodic({{K1, "OFF"}}, {{"a", 0}}, {{"a", "0"}}), true, true), reload(),
          // The new load's configuration says what the platform holds: the initial pass
          // corrects it from there.
          once({{K1, "OFF"}}, {{"a", 0}}, {{"a", "0"}}), periodic({{K1, "OFF"}}, {{"a", 0}}),
          periodic({{K1, "OFF"}}, {}, {}, 1)}},
        // Only a tag of exactly the id "state" is reported, once per pass: b has none.
        {"OnlyTheTagOfIdExactlyStateIsReported",
         {{"a", K1, true, "1", true, kLikeState}, {"b", K2, false, "1", true, kLikeState}},
         {once({{K1, "OFF"}, {K2, "OFF"}}, {{"a", 0}}, {{"a", "0"}}),
          periodic({{K1, "ON"}, {K2, "ON"}}, {{"a", 1}}, {{"a", "1"}})}},
        {"EmptyChannelKeyIsOffline",
         {{"a", ":"}},
         {once({{K1, "ON"}}, {{"a", 0}}), periodic({{K1, "ON"}}, {{"a", 0}})}},
    };
}

// The checks over a state object, a FakeApp and a camera table of the fixture's own.
class Checks : public ::testing::Test {
protected:
    // With the flag down the initial pass would wait and a periodic check would skip its run, so
    // the tests start with it up and lower it where they need that.
    void SetUp() override { state.setMediaServerReady(true); }

    static camera::Tag stateTag() {
        camera::Tag t;
        t.ID = "state";
        t.Name = "在线状态";
        t.Range = sdk::Value(sdk::Value::Object{{"active", sdk::Value("fixed")}});
        return t;
    }

    void load(const std::vector<Cam>& cams) {
        std::unique_lock lk(tableMu);
        for (const auto& c : cams) {
            checkIdMap[c.id] = c.channelKey;
            if (!c.inTable) continue;
            auto d = std::make_shared<camera::Camera>();
            d->Id = c.id;
            std::vector<camera::Tag> tags;
            for (const auto& id : c.otherTags) {
                camera::Tag other = stateTag();  // all but its id like the state tag
                other.ID = id;
                tags.push_back(other);
            }
            if (c.stateTag) tags.push_back(stateTag());
            d->Tags = std::make_shared<const std::vector<camera::Tag>>(std::move(tags));
            d->DeviceState = c.deviceState;
            d->Site = site;
            table[c.id] = std::move(d);
        }
    }

    // Clearing and refilling are separate steps, so a walk in progress could see a half-filled
    // list. The tests call this before a check starts or while the ready flag is down.
    void setStatuses(const std::map<std::string, std::string>& st) {
        state.channelStateFromMediaServer.clear();
        for (const auto& [k, v] : st) state.channelStateFromMediaServer.store(k, v);
    }

    // The hook runs before the lock is taken and on the thread of the check, which lets a test
    // make something happen between two cameras of a walk. An unknown id gives a null handle.
    camera::CameraHandle lookup(const std::string& id) {
        if (onLookup) onLookup(id);
        std::shared_lock lk(tableMu);
        auto it = table.find(id);
        if (it == table.end()) return nullptr;
        return it->second;
    }

    // The context works on the fixture's own app and state, and its lookup captures this, so a
    // check on another thread has to end before the fixture does. readyWaitStep is read here; set
    // it before the check starts.
    camera::CheckContext ctx(std::stop_token stop = {}) {
        return {app, state, [this](const std::string& id) { return lookup(id); }, std::move(stop),
                readyWaitStep};
    }
    // The default token belongs to no stop source, so such a pass cannot be stopped from outside.
    void once(std::stop_token stop = {}) {
        camera::checkOnce(ctx(std::move(stop)), model, checkIdMap);
    }
    void periodic(std::stop_token stop = {}) {
        camera::checkPeriodic(ctx(std::move(stop)), model, checkIdMap);
    }

    gbtest::FakeApp app;
    camera::DriverState state;
    const std::shared_ptr<const camera::CameraSite> site = std::make_shared<camera::CameraSite>(
        camera::CameraSite{"", "127.0.0.1:8081", "127.0.0.1:8081", "球机"});
    std::shared_mutex tableMu;
    std::map<std::string, camera::CameraHandle> table;  // guarded by tableMu
    std::function<void(const std::string&)>
        onLookup;  // runs before each lookup, on the check's thread
    std::chrono::milliseconds readyWaitStep{3000};
    camera::CheckIdMap checkIdMap;
    const std::string model = "球机";
};

// GoogleTest finds this by argument type and prints the case name where it would otherwise dump
// the bytes of the parameter.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckSequences : public Checks, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckSequences, ReportWhatChanged) {
    load(GetParam().cams);
    int n = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        app.clearRecords();
        app.logs.clear();
        if (step.kind == Step::Reload) {
            state.clearNodeCaches();
            continue;
        }
        setStatuses(step.statuses);
        app.failWritePoints(step.pointsFail ? std::optional<std::string>("broker down")
                                            : std::nullopt);
        app.failUpdateNode(step.updatesFail ? std::optional<std::string>("platform 500")
                                            : std::nullopt);
        if (step.kind == Step::Once)
            once();
        else
            periodic();

        std::vector<std::pair<std::string, std::int64_t>> points;
        for (const auto& p : app.points()) {
            ASSERT_EQ(p.Fields.size(), 1u);
            ASSERT_EQ(p.Fields[0].Value.kind(), sdk::Value::Kind::Int);
            points.emplace_back(p.ID, p.Fields[0].Value.asInt());
        }
        std::vector<std::pair<std::string, std::string>> updates;
        for (const auto& u : app.nodeUpdates()) {
            ASSERT_EQ(u.custom.size(), 1u);
            ASSERT_TRUE(u.custom.contains("deviceState"));
            updates.emplace_back(u.nodeId, u.custom.at("deviceState").asString());
        }
        std::ranges::sort(points);
        std::ranges::sort(updates);
        EXPECT_EQ(points, step.points);
        EXPECT_EQ(updates, step.updates);
        EXPECT_EQ(app.logs.count(Level::Debug, "资产不在线,不更新数据点"), step.offlineSkips);
    }
}

// The generator uses the case name in place of a running number, so a failure names its rule.
INSTANTIATE_TEST_SUITE_P(Sequences, CheckSequences, ::testing::ValuesIn(checkCases()),
                         [](const auto& info) { return info.param.name; });

// The statuses counted online: "ON" alone by default, exactly the listed texts when set.
TEST(OnlineStatusSetting, ListedTextsCountOnlineComparedExactly) {
    struct Case {
        std::vector<std::string> setting;  // empty: the default
        std::string status;
        std::int64_t value;
    };
    const std::vector<Case> cases = {
        {{}, "ON", 1},
        {{}, "ONLINE", 0},
        {{}, "on", 0},
        {{}, "OFF", 0},
        {{"ON", "ONLINE"}, "ONLINE", 1},
        {{"ON", "ONLINE"}, "ON", 1},
        {{"ON", "ONLINE"}, "on", 0},
        {{"ON", "ONLINE"}, "OFFLINE", 0},
        {{"ON", "on"}, "on", 1},
        {{"ONLINE"}, "ON", 0},
        {{"OK"}, "OK ", 0},
    };
    const std::string key = "34020000001180000001:34020000001310000001";
    for (const auto& c : cases) {
        SCOPED_TRACE("status \"" + c.status + "\", " + std::to_string(c.setting.size()) +
                     " listed");
        gbtest::FakeApp app;
        camera::DriverState state("127.0.0.1:8081", c.setting);
        state.channelStateFromMediaServer.store(key, c.status);
        state.setMediaServerReady(true);
        auto cam = std::make_shared<camera::Camera>();
        cam->Id = "a";
        camera::Tag tag;
        tag.ID = "state";
        cam->Tags = std::make_shared<const std::vector<camera::Tag>>(std::vector{tag});
        camera::CheckContext ctx{app, state, [&](const std::string&) { return cam; }, {}};
        const camera::CheckIdMap ids{{"a", key}};
        camera::checkPeriodic(ctx, "m", ids);
        ASSERT_EQ(app.points().size(), 1u);
        EXPECT_EQ(app.points()[0].Fields[0].Value, sdk::Value(c.value));
    }
}

// The record of each camera: the state its check decided, why, since when, when last seen
// online, whether a report waits; a change of state or reason is one history entry.
TEST_F(Checks, RecordsSayWhyAndKeepTheirLastChanges) {
    using camera::Reason;
    load({{"a", K1},
          {"b", K2},
          {"c", "3402:3402"},
          {"d", K3},
          {"x", K4, true, std::nullopt, false}});
    EXPECT_FALSE(state.record("a"));  // not yet checked
    const auto before = std::time(nullptr);
    setStatuses({{K1, "ON"}, {K2, "ONLINE"}, {K4, "ON"}});
    once();
    struct Want {
        std::string node;
        std::int8_t state;
        Reason reason;
        std::string status;
    };
    auto expect = [&](const std::vector<Want>& wants) {
        for (const auto& w : wants) {
            SCOPED_TRACE(w.node);
            auto r = state.record(w.node);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->state, w.state);
            EXPECT_EQ(camera::reasonName(r->reason), camera::reasonName(w.reason));
            if (w.reason == Reason::ListedOnline || w.reason == Reason::ListedOther) {
                EXPECT_EQ(r->status, w.status);
            }
            EXPECT_GE(r->since, before);
            EXPECT_EQ(r->history[(r->next + camera::NodeRecord::kHistory - 1) %
                                 camera::NodeRecord::kHistory]
                          .reason,
                      w.reason);
        }
    };
    expect({{"a", 1, Reason::ListedOnline, "ON"},
            {"b", 0, Reason::ListedOther, "ONLINE"},
            {"c", 0, Reason::ConfigError, ""},
            {"d", 0, Reason::NotListed, ""},
            {"x", 1, Reason::ListedOnline, "ON"}});  // decided, though not in the table
    EXPECT_GE(state.record("a")->lastOnline, before);
    EXPECT_EQ(state.record("b")->lastOnline, 0);

    // The same findings again: no change, nothing more in the history.
    periodic();
    EXPECT_EQ(state.record("a")->changes, 1);
    // Another reason, the same state (not listed any more): a change.
    setStatuses({{K1, "OFF"}});
    app.failWritePoints("broker down");
    periodic();
    expect({{"a", 0, Reason::ListedOther, "OFF"}, {"b", 0, Reason::NotListed, ""}});
    EXPECT_EQ(state.record("b")->changes, 2);
    EXPECT_TRUE(state.record("a")->pointPending);  // waits for the retry
    app.failWritePoints(std::nullopt);
    periodic();
    EXPECT_FALSE(state.record("a")->pointPending);     // the retry arrived
    EXPECT_GE(state.record("a")->lastOnline, before);  // last seen at the first checks

    // A reload keeps the records of the cameras still configured and their history.
    state.clearNodeCaches();
    state.retainRecords([](const std::string& node) { return node != "d"; });
    EXPECT_FALSE(state.record("d"));
    EXPECT_EQ(state.record("a")->changes, 2);
    EXPECT_FALSE(state.nodeStateCache.load("a"));

    // The history keeps the last kHistory changes, oldest first.
    for (int i = 0; i < 11; ++i) {
        setStatuses({{K1, i % 2 == 0 ? "ON" : "OFF"}});
        periodic();
    }
    auto changes = state.record("a")->recentChanges();
    ASSERT_EQ(changes.size(), camera::NodeRecord::kHistory);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // The last flip (i = 10) set "ON": the newest entry is online, and they alternate.
        const bool online = (changes.size() - 1 - i) % 2 == 0;
        EXPECT_EQ(changes[i].state, online ? 1 : 0) << i;
        EXPECT_EQ(changes[i].reason, online ? Reason::ListedOnline : Reason::ListedOther) << i;
        if (i) {
            EXPECT_GE(changes[i].at, changes[i - 1].at);
        }
    }
}

// state.nodeLogs: each change of a camera's state or reason (not its first decision) is one
// node log line, info online and warning offline, saying why; off, not one.
TEST_F(Checks, NodeLogLinesOnePerChangeOnlyWhenOn) {
    load({{"a", K1}});
    struct Step {
        std::map<std::string, std::string> statuses;
        std::vector<gbtest::FakeApp::NodeLog> want;  // with the setting on
    };
    const std::string site = "媒体服务器[127.0.0.1:8081]";
    const std::vector<Step> steps = {
        {{{K1, "ON"}}, {}},  // the first decision
        {{{K1, "ON"}}, {}},
        {{{K1, "OFF"}}, {{Level::Warning, "a", sdk::Value("设备离线:" + site + "通道状态OFF")}}},
        {{{K1, "OFF"}}, {}},
        {{}, {{Level::Warning, "a", sdk::Value("设备离线:" + site + "未列出通道" + K1)}}},
        {{{K1, "ON"}}, {{Level::Info, "a", sdk::Value("设备在线:" + site + "通道状态ON")}}},
    };
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        state.clearNodeCaches();
        state.retainRecords([](const std::string&) { return false; });
        state.setNodeLogs(on);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            app.clearRecords();
            setStatuses(steps[i].statuses);
            periodic();
            const auto logs = app.nodeLogs();
            ASSERT_EQ(logs.size(), on ? steps[i].want.size() : 0u);
            for (std::size_t k = 0; k < logs.size(); ++k) {
                EXPECT_EQ(logs[k].level, steps[i].want[k].level);
                EXPECT_EQ(logs[k].nodeId, steps[i].want[k].nodeId);
                EXPECT_EQ(logs[k].message.asString(), steps[i].want[k].message.asString());
            }
        }
    }
}

// A point carries the number 1, while the node update of the same change carries the text "1"; the
// two forms must not be mixed up.
TEST_F(Checks, PointCarriesTheMergedStateTagAndAnIntegerValue) {
    load({{"a", K1}});
    setStatuses({{K1, "ON"}});
    once();
    auto pts = app.points();
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0].ID, "a");
    EXPECT_EQ(pts[0].UnixTime, 0);
    EXPECT_FALSE(pts[0].FieldTypes.has_value());
    ASSERT_EQ(pts[0].Fields.size(), 1u);
    // Compares the whole converted tag, including the nested Range object, not just its ID.
    EXPECT_EQ(pts[0].Fields[0].Tag, sdk::toValue(stateTag()));
    EXPECT_EQ(pts[0].Fields[0].Value, sdk::Value(std::int64_t{1}));
}

// Camera x is configured but not in the table, and its channel is not listed, so one pass shows
// the lines for both a normal and a missing camera.
TEST_F(Checks, LogLinesAndLevels) {
    load({{"a", K1}, {"x", K2, true, std::nullopt, false}});
    setStatuses({{K1, "ON"}});
    once();
    auto lines = app.logs.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].level, Level::Info);
    // regex_match has to cover the entire line: minutes, seconds and milliseconds directly
    // followed by the text, with nothing after it.
    EXPECT_TRUE(std::regex_match(lines[0].msg,
                                 std::regex("[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}开始检查设备状态,"
                                            "模型名称:球机")))
        << lines[0].msg;
    // Despite its level this line reports no failure. It appears once per point that the initial
    // pass writes, so x, which gets no point, has none.
    EXPECT_EQ(lines[1], (gbtest::LogLine{Level::Error, "Once"}));
    EXPECT_EQ(lines[2], (gbtest::LogLine{Level::Info, "缓存通道状态:a:ON"}));
    EXPECT_EQ(lines[3], (gbtest::LogLine{Level::Error, "CameraMap里未找到设备:x"}));
    // The status text is cached even though the lookup of x failed, and an unlisted channel is
    // cached as "OFF".
    EXPECT_EQ(lines[4], (gbtest::LogLine{Level::Info, "缓存通道状态:x:OFF"}));

    app.logs.clear();
    // The model is already marked as done, so this pass logs a single line and walks no camera.
    once();
    EXPECT_EQ(app.logs.lines(),
              (std::vector<gbtest::LogLine>{{Level::Info, "模型[球机]设备在线状态初始化完成"}}));

    app.logs.clear();
    setStatuses({});
    periodic();
    periodic();
    // Only the second periodic check skips the point: the first one finds no earlier periodic
    // value for a and writes the 0. The other two lines appear in both checks.
    EXPECT_EQ(app.logs.count(Level::Debug, "资产不在线,不更新数据点"), 1u);
    EXPECT_EQ(app.logs.count(Level::Error, "CameraMap里未找到设备:x"), 2u);
    EXPECT_EQ(app.logs.count(Level::Info, "缓存通道状态:a:OFF"), 2u);
}

// The caches follow the status even when there is nothing to report, so a camera's history does
// not depend on its tags.
TEST_F(Checks, CachesAreUpdatedWithoutStateTagAndForMissingCameras) {
    load({{"a", K1, false}, {"x", K2, true, std::nullopt, false}});
    setStatuses({{K1, "ON"}, {K2, "OFF"}});
    periodic();
    EXPECT_EQ(state.nodeStateCache.load("a"), "ON");
    EXPECT_EQ(state.nodeStateValueCache.load("a"), 1);
    EXPECT_EQ(state.nodeStateCache.load("x"), "OFF");
    EXPECT_FALSE(state.nodeStateValueCache.load("x"));  // not in the table: value untouched
    once();
    // The pass counts as completed although it wrote nothing, so the model is not walked again
    // before the next reload.
    EXPECT_TRUE(state.initChannelStateCheck.contains(model));
    // Nothing was cleared in between, so this covers the periodic check and the initial pass
    // together.
    EXPECT_TRUE(app.points().empty());
    EXPECT_TRUE(app.nodeUpdates().empty());
}

// A failed write is logged and not repeated: the caches take the new status anyway, and the next
// report comes from the next check.
TEST_F(Checks, FailuresAreLoggedAndTheCachesMoveOn) {
    load({{"a", K1, true, "1"}});
    app.failWritePoints("broker down");
    app.failUpdateNode("rest down");
    setStatuses({});
    once();
    EXPECT_TRUE(app.logs.contains(Level::Error, "WritePoints失败,err:broker down"));
    EXPECT_TRUE(app.logs.contains(Level::Error, "写资产属性失败,err:rest down"));
    EXPECT_EQ(state.nodeStateCache.load("a"), "OFF");
    setStatuses({{K1, "ON"}});
    periodic();
    EXPECT_EQ(state.nodeStateValueCache.load("a"), 1);
    // One call from each of the two checks. The fake records a call even when it makes it fail.
    EXPECT_EQ(app.points().size(), 2u);
    EXPECT_EQ(app.nodeUpdates().size(), 2u);
}

// Each tag that matches gets its own point, so a duplicated state tag doubles the points and the
// "Once" lines.
TEST_F(Checks, TwoStateTagsGiveTwoPoints) {
    load({{"a", K1}});
    {
        // The inner block releases this lock before once() runs. lookup() takes the same mutex,
        // and the pass would otherwise block on it forever.
        std::unique_lock lk(tableMu);
        // Changes a copy and swaps it into the table, so a handle given out earlier would keep the
        // old camera unchanged.
        auto cam = std::make_shared<camera::Camera>(*table["a"]);
        auto tags = cam->tags();
        tags.push_back(stateTag());
        cam->Tags = std::make_shared<const std::vector<camera::Tag>>(std::move(tags));
        table["a"] = std::move(cam);
    }
    setStatuses({{K1, "ON"}});
    once();
    EXPECT_EQ(app.points().size(), 2u);
    EXPECT_EQ(app.logs.count(Level::Error, "Once"), 2u);
}

// The cameras gauge of one model and state ("" when the series is absent).
std::string camerasGauge(std::string_view modelState) {
    // Finds the series by its exact label text and returns what stands between the blank after it
    // and the end of the line: a line ending in state="online"} 1 gives "1".
    std::string text = sdk::health::metricsText();
    std::string series =
        "gb28181_cameras{model=\"球机\",state=\"" + std::string(modelState) + "\"} ";
    auto at = text.find(series);
    if (at == std::string::npos) return "";
    at += series.size();
    return text.substr(at, text.find('\n', at) - at);
}

// The gauge uses three states where the points have two: an unlisted channel is written as offline
// in a point but counted as unknown here.
TEST_F(Checks, MetricsCountTheModelsCamerasAtEachCompletedCheck) {
    sdk::health::enableMetrics();
    load({{"a", K1}, {"b", K2}, {"c", K3}, {"x", K4, true, std::nullopt, false}});
    // "on" is offline by the checks' rule; K4 is not listed; "x" is missing from the table but
    // configured, so it counts too.
    setStatuses({{K1, "ON"}, {K2, "OFF"}, {K3, "on"}});
    once();
    // Of the four cameras a is online, b and c are offline, and x is unknown because K4 is not
    // listed.
    EXPECT_EQ(camerasGauge("online"), "1");
    EXPECT_EQ(camerasGauge("offline"), "2");
    EXPECT_EQ(camerasGauge("unknown"), "1");
    // A later check replaces the counts; a skipped one (media server unread) leaves them.
    setStatuses({{K1, "ON"}, {K2, "ON"}, {K3, "on"}, {K4, "OFF"}});
    periodic();
    // Now a and b are online, while c with "on" and x with "OFF" are offline, which leaves none
    // unknown.
    EXPECT_EQ(camerasGauge("online"), "2");
    EXPECT_EQ(camerasGauge("offline"), "2");
    EXPECT_EQ(camerasGauge("unknown"), "0");
    state.setMediaServerReady(false);
    periodic();
    EXPECT_EQ(camerasGauge("online"), "2");
    sdk::health::disableMetrics();
}

// The skipped run leaves one warning and nothing else: no start line, no point and no cache entry,
// so the next run starts from the same history.
TEST_F(Checks, PeriodicCheckSkipsTheRunWhileTheMediaServerIsUnread) {
    load({{"a", K1}});
    state.setMediaServerReady(false);
    periodic();
    EXPECT_EQ(
        app.logs.lines(),
        (std::vector<gbtest::LogLine>{{Level::Warning, "未从媒体服务器获取在线状态,等待重试..."}}));
    EXPECT_TRUE(app.points().empty());
    EXPECT_FALSE(state.nodeStateCache.load("a"));
}

TEST_F(Checks, InitialPassWaitsForTheMediaServer) {
    load({{"a", K1}});
    state.setMediaServerReady(false);
    readyWaitStep = std::chrono::milliseconds(5);
    const std::string waiting = "模型[球机]未从媒体服务器获取在线状态,等待重试...";
    std::thread t([&] { once(); });
    // Two warnings show that the pass keeps looking, not just once. The result is kept and checked
    // after the join, so a failed wait does not leave the test with a running thread.
    bool waited = app.waitUntil([&] { return app.logs.count(Level::Warning, waiting) >= 2; });
    EXPECT_TRUE(app.points().empty());
    // The statuses go in before the flag goes up, because the pass may wake at any moment and read
    // them.
    setStatuses({{K1, "ON"}});
    state.setMediaServerReady(true);
    bool reported = app.waitUntil([&] { return !app.points().empty(); });
    t.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(state.initChannelStateCheck.contains(model));
}

// The flag stays down for the whole test, so only the marker can end the wait. It does not matter
// whether the marker is stored before or after the pass has started.
TEST_F(Checks, InitialPassEndsWhenAnotherPassCompletedTheModel) {
    load({{"a", K1}});
    state.setMediaServerReady(false);
    readyWaitStep = std::chrono::milliseconds(5);
    std::thread t([&] { once(); });
    state.initChannelStateCheck.store(model, true);
    t.join();
    EXPECT_TRUE(app.logs.contains(Level::Info, "模型[球机]设备在线状态初始化完成"));
    // The pass ends without walking the cameras, since the model counts as reported already.
    EXPECT_TRUE(app.points().empty());
}

TEST_F(Checks, ConcurrentChecksOfManyModelsWhileReloadEmptiesTheCaches) {
    // Several models checked at once while the caches are emptied: no lost camera, no crash.
    std::vector<camera::CheckIdMap> maps(4);
    std::vector<Cam> cams;
    for (int m = 0; m < 4; ++m)
        for (int i = 0; i < 50; ++i) {
            std::string id = "m" + std::to_string(m) + "n" + std::to_string(i);
            cams.push_back({id, K1});
        }
    load(cams);
    // The digit after the leading m selects the map, so m2n17 goes to maps[2]. This works for
    // single-digit model numbers only.
    for (const auto& [id, k] : checkIdMap) maps[id[1] - '0'][id] = k;
    setStatuses({{K1, "ON"}});
    std::vector<std::thread> ts;
    for (int m = 0; m < 4; ++m)
        ts.emplace_back([&, m] {
            // Each thread has its own model name and map, while the app, the state, the table and
            // its lock are shared between all of them.
            for (int r = 0; r < 5; ++r)
                camera::checkPeriodic(ctx(), "model" + std::to_string(m), maps[m]);
        });
    // Runs at the same time as the checks and in no fixed order with them, so entries vanish in
    // the middle of a walk.
    for (int r = 0; r < 20; ++r) state.clearNodeCaches();
    for (auto& t : ts) t.join();
    // 200 cameras times 5 rounds make 1000 points. Offline cameras would not do here: whether
    // their point is repeated depends on the cache, and so on the timing of the clears.
    EXPECT_EQ(app.points().size(), 4u * 50u * 5u);  // online: written every period
}

// The points and node updates of a FakeApp, as (node, value) pairs in call order.
std::vector<std::pair<std::string, std::int64_t>> pointsOf(const gbtest::FakeApp& app) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    // The order is kept as recorded, so the comparisons in the tests below also check that the
    // cameras are walked in the order of their ids.
    for (const auto& p : app.points()) out.emplace_back(p.ID, p.Fields.at(0).Value.asInt());
    return out;
}
std::vector<std::pair<std::string, std::string>> updatesOf(const gbtest::FakeApp& app) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& u : app.nodeUpdates())
        out.emplace_back(u.nodeId, u.custom.at("deviceState").asString());
    return out;
}

// A read of the media server fails while a check walks its cameras: the refresh drops the flag
// and empties the cache. The cameras walked before are reported as they were; the walk stops
// there, and no camera is reported offline from the emptied cache.
struct MidWalkCase {
    const char* name;
    // Selects the initial pass, which waits and starts over after the drop, or the periodic check,
    // which simply ends.
    bool initial;
    std::vector<std::pair<std::string, std::int64_t>> points;  // until the drop
    std::vector<std::pair<std::string, std::string>> updates;  // until the drop
};

// The case's name, not its bytes, in the test's name.
void PrintTo(const MidWalkCase& c, std::ostream* os) { *os << c.name; }

class MidWalk : public Checks, public ::testing::WithParamInterface<MidWalkCase> {};

TEST_P(MidWalk, ReadinessDroppingStopsTheWalk) {
    const auto& c = GetParam();
    // Five online cameras whose stored state says offline, and a previous check that saw them
    // online: each report is visible as a point and, for the initial pass, a node update.
    load({{"a", K1, true, "0"},
          {"b", K2, true, "0"},
          {"c", K3, true, "0"},
          {"d", K4, true, "0"},
          {"e", K1, true, "0"}});
    setStatuses({{K1, "ON"}, {K2, "ON"}, {K3, "ON"}, {K4, "ON"}});
    // With a remembered value of 1, a walk that went on over the emptied statuses would turn d and
    // e into "OFF" and 0, and the checks below would see it.
    for (const auto& id : {"a", "b", "c", "d", "e"}) {
        state.nodeStateCache.store(id, "ON");
        state.nodeStateValueCache.store(id, 1);
    }
    // The failed read happens while "c" is looked up, after its status was read.
    bool failed = false;  // used on the walk's thread only
    onLookup = [this, &failed](const std::string& id) {
        // Acts only once, because the restarted initial pass looks up "c" again and would
        // otherwise be interrupted a second time.
        if (id != "c" || failed) return;
        failed = true;
        // Same order as in a failed refresh: the flag goes down first, then the statuses
        // disappear. The status of "c" has been read by then, so "c" is still reported as online.
        state.setMediaServerReady(false);
        state.channelStateFromMediaServer.clear();
    };
    readyWaitStep = std::chrono::milliseconds(5);
    std::thread walk([&] { c.initial ? once() : periodic(); });
    // The periodic check does not wait for the media server, so its thread ends without help. The
    // initial pass is still running and is joined further down.
    if (!c.initial) walk.join();
    if (c.initial) {
        // The initial pass waits for the media server again instead of marking its model.
        const std::string waiting = "模型[球机]未从媒体服务器获取在线状态,等待重试...";
        // Once this line is logged the walk has stopped and the pass is waiting, so the records
        // read next no longer change.
        ASSERT_TRUE(app.waitUntil([&] { return app.logs.count(Level::Warning, waiting) >= 1; }));
    }
    EXPECT_EQ(pointsOf(app), c.points);
    EXPECT_EQ(updatesOf(app), c.updates);
    EXPECT_FALSE(state.initChannelStateCheck.contains(model));
    // The walk did not reach these two, so their seeded entries have to be exactly as before.
    for (const auto& id : {"d", "e"}) {
        EXPECT_EQ(state.nodeStateCache.load(id), "ON") << id;
        EXPECT_EQ(state.nodeStateValueCache.load(id), 1) << id;
    }
    if (c.initial) {
        // The media server is back: the pass starts over and reports every camera online.
        app.clearRecords();
        // The records were emptied while the pass was still waiting, so the list compared below
        // holds the points of the new walk only.
        setStatuses({{K1, "ON"}, {K2, "ON"}, {K3, "ON"}, {K4, "ON"}});
        state.setMediaServerReady(true);
    }
    if (c.initial) {
        walk.join();
        // The new walk begins at the first camera again and does not resume at "d", so a, b and c
        // are reported a second time.
        EXPECT_EQ(pointsOf(app), (std::vector<std::pair<std::string, std::int64_t>>{
                                     {"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}}));
        EXPECT_TRUE(state.initChannelStateCheck.contains(model));
    }
}

// Both cases expect the same points. Only the initial pass compares with the stored "0" and sends
// updates; the periodic check compares with the cached text, which is "ON" already.
INSTANTIATE_TEST_SUITE_P(
    Checks, MidWalk,
    ::testing::Values(MidWalkCase{"InitialPass",
                                  true,
                                  {{"a", 1}, {"b", 1}, {"c", 1}},
                                  {{"a", "1"}, {"b", "1"}, {"c", "1"}}},
                      MidWalkCase{"PeriodicCheck", false, {{"a", 1}, {"b", 1}, {"c", 1}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A drop and a recovery both between two cameras of a walk: the flag is up again, but the
// statuses after it come from another list; the walk still stops.
TEST_F(Checks, AnOutageAndRecoveryBetweenTwoCamerasStillStopsTheWalk) {
    load({{"a", K1}, {"b", K2}, {"c", K3}});
    setStatuses({{K1, "ON"}, {K2, "ON"}, {K3, "ON"}});
    // By the time the walk goes on, the flag is up and the statuses are still there, so looking at
    // the flag alone would not reveal the outage. The point for a is written, as its status was
    // read before.
    onLookup = [this](const std::string& id) {
        if (id != "a") return;
        state.setMediaServerReady(false);
        state.setMediaServerReady(true);
    };
    periodic();
    EXPECT_EQ(pointsOf(app), (std::vector<std::pair<std::string, std::int64_t>>{{"a", 1}}));
    // The walk stopped before b and did not even cache its status.
    EXPECT_FALSE(state.nodeStateCache.load("b"));
}

// A stop request between two cameras ends either check there; the initial pass leaves its model
// unmarked, so the load that follows does its own.
TEST_F(Checks, StopRequestEndsTheWalkBetweenTwoCameras) {
    for (bool initial : {true, false}) {
        SCOPED_TRACE(initial ? "initial pass" : "periodic check");
        app.clearRecords();
        // Both rounds use the same fixture, so everything the first one left has to go; load()
        // only adds to checkIdMap.
        state.clearNodeCaches();
        checkIdMap.clear();
        load({{"a", K1}, {"b", K2}, {"c", K3}});
        setStatuses({{K1, "ON"}, {K2, "ON"}, {K3, "ON"}});
        std::stop_source stop;
        onLookup = [&](const std::string& id) {
            // The request comes in the middle of handling b, which is still finished and reported.
            // The stop takes effect before c.
            if (id == "b") stop.request_stop();
        };
        initial ? once(stop.get_token()) : periodic(stop.get_token());
        // The hook refers to the stop source of this round, which is gone after the loop body, so
        // it must not stay installed.
        onLookup = nullptr;
        EXPECT_EQ(pointsOf(app),
                  (std::vector<std::pair<std::string, std::int64_t>>{{"a", 1}, {"b", 1}}));
        EXPECT_FALSE(state.nodeStateCache.load("c"));
        EXPECT_FALSE(state.initChannelStateCheck.contains(model));
    }
}

// A waiting initial pass ends at once when its load is stopped, without a report.
TEST_F(Checks, StopRequestEndsAWaitingInitialPass) {
    load({{"a", K1}});
    state.setMediaServerReady(false);
    // With a step this long the test can finish only if the stop request itself wakes the waiting
    // pass.
    readyWaitStep = std::chrono::hours(1);
    std::stop_source stop;
    std::thread t([&] { once(stop.get_token()); });
    const std::string waiting = "模型[球机]未从媒体服务器获取在线状态,等待重试...";
    // Waits for the first warning, so that the request below reaches a pass that has already found
    // the flag down.
    ASSERT_TRUE(app.waitUntil([&] { return app.logs.count(Level::Warning, waiting) == 1; }));
    stop.request_stop();
    t.join();  // not an hour later
    EXPECT_TRUE(app.points().empty());
    EXPECT_FALSE(state.initChannelStateCheck.contains(model));
}

}  // namespace
