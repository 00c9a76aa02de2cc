// The channel-state refresh: id validation, the cache after initial and periodic passes (with the
// stale-key sweep), the ready flag and the log lines, pass by pass against the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/api/http.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/state.hpp"
#include "support/fake_app.hpp"
#include "tools/media_server_sim/sim.hpp"

namespace {

using gbtest::LogLine;
using mediasim::Failure;
using sdk::Level;

// The ids with a plain number are 20 digits long, the one length the refresh accepts. D19 and C19
// are one digit short and D21 one digit long, so they hit the length check from both sides.
const std::string D1 = "34020000001180000001";
const std::string D2 = "34020000001180000002";
const std::string D3 = "34020000001180000003";
const std::string D19 = "3402000000118000001";
const std::string D21 = "340200000011800000011";
const std::string C1 = "34020000001310000001";
const std::string C2 = "34020000001310000002";
const std::string C3 = "34020000001310000003";
const std::string C19 = "3402000000131000001";

// Builds JSON by plain joining with no escaping, so an id or status that holds a quote or
// backslash would break the served text.
std::string ch(const std::string& id, const std::string& status) {
    return R"({"DeviceID":")" + id + R"(","Status":")" + status + R"("})";
}
// An empty chs gives "Channels":[], not a missing member. Cases that need a device without
// Channels, or with extra fields, spell out the JSON by hand, as for D2 in
// InvalidIdsAreLoggedAndSkipped.
std::string dev(const std::string& id, const std::vector<std::string>& chs) {
    std::string s = R"({"ID":")" + id + R"(","Channels":[)";
    for (std::size_t i = 0; i < chs.size(); ++i) s += (i ? "," : "") + chs[i];
    return s + "]}";
}
std::string list(const std::vector<std::string>& devs) {
    std::string s = "[";
    for (std::size_t i = 0; i < devs.size(); ++i) s += (i ? "," : "") + devs[i];
    return s + "]";
}
// Same form as the cache's own keys: device id, colon, channel id. The expected caches and the
// expected log lines both go through it.
std::string key(const std::string& d, const std::string& c) { return d + ":" + c; }

// One call of refreshPass with what it is served and what must hold after it. The table fills it
// by position, so a field added or moved here shifts every entry below.
struct Pass {
    bool initial;
    std::string body;  // served list; ignored when failure is set
    // With mode None the body is served. With another mode this reply takes its place, which is
    // also how text that is not JSON gets served: Status 200 with a broken body.
    Failure failure;
    std::map<std::string, std::string> cache;  // afterwards
    // Checked twice: against the return value of refreshPass and against mediaServerReady().
    bool ready;                                // afterwards
    // The pass's log lines in order (the fetch's debug line of the whole body left out);
    // a message ending in '*' matches by prefix.
    std::vector<LogLine> logs;
};

// Passes run in order on one state, so each starts from the cache the one before it left; before
// only seeds the first.
struct RefreshCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> before;  // cache before the first pass
    std::vector<Pass> passes;
};

// Written once by each periodic pass that succeeds. An initial pass writes a debug line per cached
// channel instead, so counting this line counts periodic passes.
const std::string kOk = "从媒体服务器获取设备状态成功";
// The error text follows directly. In the 502 case the body " bad gateway " is expected as "bad
// gateway", with the outer blanks trimmed.
const std::string kFailed = "从媒体服务器获取设备状态失败:";

std::vector<LogLine> times(std::size_t n, const LogLine& line) {
    return std::vector<LogLine>(n, line);
}
template <class... V>
std::vector<LogLine> concat(std::vector<LogLine> first, const V&... rest) {
    (first.insert(first.end(), rest.begin(), rest.end()), ...);
    return first;
}
std::vector<std::string> chs(std::size_t n, const std::string& one) {
    return std::vector<std::string>(n, one);
}

std::vector<RefreshCase> refreshCases() {
    const std::string longId(1000, '7'), longStatus(300, 'S');
    const std::string cut = longId.substr(0, 64) + " ...[cut, 1000 bytes in all]";
    auto withGood = [](std::vector<std::string> v) {
        v.push_back(ch(C1, "ON"));
        return v;
    };
    return {
        // An id or status of any length makes a line of a bounded length.
        {"LongIdsAndStatusesAreCutInTheLines",
         {},
         {{true,
           list({dev(longId, {ch(C1, "ON")}), dev(D1, {ch(longId, "ON"), ch(C1, longStatus)})}),
           {},
           {{key(D1, C1), longStatus}},
           true,
           {{Level::Error, "sip设备[" + cut + "]的ID长度错误"},
            {Level::Error, "通道[" + cut + "]的ID长度错误"},
            {Level::Debug, "缓存通道[" + key(D1, C1) + "] 状态:" + longStatus.substr(0, 64) +
                               " ...[cut, 300 bytes in all]"},
            {Level::Warning, "媒体服务器[*"}}}}},
        // Each kind of line is written for the first ten items of a pass, then counted once;
        // the next pass counts afresh.
        {"RepeatedLinesAreCountedAfterTheFirstTen",
         {},
         {{false,
           [&] {
               std::vector<std::string> devs(12, dev(D1, {}));
               devs.push_back(dev(D2, withGood(chs(25, ch(C19, "ON")))));
               return list(devs);
           }(),
           {},
           {{key(D2, C1), "ON"}},
           true,
           concat(times(10, {Level::Warning, "sip设备[" + D1 + "]的通道数为0"}),
                  times(10, {Level::Error, "通道[" + C19 + "]的ID长度错误"}),
                  std::vector<LogLine>{{Level::Warning, "另有2个sip设备的通道数为0"},
                                       {Level::Error, "另有15个通道的ID长度错误"},
                                       {Level::Info, kOk}})},
          {false,
           list({dev(D2, withGood(chs(10, ch(C19, "ON"))))}),
           {},
           {{key(D2, C1), "ON"}},
           true,
           concat(times(10, {Level::Error, "通道[" + C19 + "]的ID长度错误"}),
                  std::vector<LogLine>{{Level::Info, kOk}})}}},
        {"InitialPassCachesEveryStatusUnchangedWithDebugLines",
         {},
         {{true,
           list({dev(D1, {ch(C1, "ON"), ch(C2, "OFF"), ch(C3, "")})}),
           {},
           {{key(D1, C1), "ON"}, {key(D1, C2), "OFF"}, {key(D1, C3), ""}},
           true,
           {{Level::Debug, "缓存通道[" + key(D1, C1) + "] 状态:ON"},
            {Level::Debug, "缓存通道[" + key(D1, C2) + "] 状态:OFF"},
            {Level::Debug, "缓存通道[" + key(D1, C3) + "] 状态:"}}}}},
        {"InvalidIdsAreLoggedAndSkipped",
         {},
         {{true,
           list({dev("", {ch(C1, "ON")}), dev(D19, {ch(C1, "ON")}), dev(D21, {ch(C1, "ON")}),
                 dev(D1, {}), R"({"ID":")" + D2 + R"("})",
                 dev(D3, {ch("", "ON"), ch(C19, "ON"), ch(C1, "ON")})}),
           {},
           {{key(D3, C1), "ON"}},
           true,
           {{Level::Error, "sip设备[]的ID为空"},
            {Level::Error, "sip设备[" + D19 + "]的ID长度错误"},
            {Level::Error, "sip设备[" + D21 + "]的ID长度错误"},
            {Level::Warning, "sip设备[" + D1 + "]的通道数为0"},
            {Level::Warning, "sip设备[" + D2 + "]的通道数为0"},
            {Level::Error, "通道[]的ID为空"},
            {Level::Error, "通道[" + C19 + "]的ID长度错误"},
            {Level::Debug, "缓存通道[" + key(D3, C1) + "] 状态:ON"}}}}},
        {"InitialPassRemovesNothing",
         {{key(D2, C2), "ON"}},
         {{true,
           list({dev(D1, {})}),
           {},
           {{key(D2, C2), "ON"}},
           true,
           {{Level::Warning, "sip设备[" + D1 + "]的通道数为0"}}}}},
        {"PeriodicPassSweepsUnlistedKeysAndAddsNewOnes",
         {},
         {{true,
           list({dev(D1, {ch(C1, "ON"), ch(C2, "ON")})}),
           {},
           {{key(D1, C1), "ON"}, {key(D1, C2), "ON"}},
           true,
           {{Level::Debug, "缓存通道[" + key(D1, C1) + "] 状态:ON"},
            {Level::Debug, "缓存通道[" + key(D1, C2) + "] 状态:ON"}}},
          {false,
           list({dev(D1, {ch(C1, "OFF")})}),
           {},
           {{key(D1, C1), "OFF"}},
           true,
           {{Level::Info, kOk}}},
          {false,
           list({dev(D1, {ch(C1, "OFF"), ch(C3, "ON")}), dev(D2, {ch(C19, "ON")})}),
           {},
           {{key(D1, C1), "OFF"}, {key(D1, C3), "ON"}},
           true,
           {{Level::Error, "通道[" + C19 + "]的ID长度错误"}, {Level::Info, kOk}}}}},
        {"DuplicateChannelKeyLaterWins",
         {},
         {{false,
           list({dev(D1, {ch(C1, "ON")}), dev(D1, {ch(C1, "OFF")})}),
           {},
           {{key(D1, C1), "OFF"}},
           true,
           {{Level::Info, kOk}}}}},
        {"FailedFetchClearsReadyAndEmptiesCacheUntilTheServerIsBack",
         {},
         {{true,
           list({dev(D1, {ch(C1, "ON")})}),
           {},
           {{key(D1, C1), "ON"}},
           true,
           {{Level::Debug, "缓存通道[" + key(D1, C1) + "] 状态:ON"}}},
          {false,
           "",
           failWith(Failure::Mode::Status, 502, " bad gateway "),
           {},
           false,
           {{Level::Error, kFailed + "bad gateway"}}},
          {false,
           list({dev(D1, {ch(C1, "OFF")})}),
           {},
           {{key(D1, C1), "OFF"}},
           true,
           {{Level::Info, kOk}}}}},
        {"ServerDownAtStart",
         {},
         {{true,
           "",
           failWith(Failure::Mode::Status, 500, "down"),
           {},
           false,
           {{Level::Error, kFailed + "down"}}}}},
        // The device that fails and those after it are no devices: nothing is logged for them.
        {"UndecodableAnswerKeepsWhatWasDecodedBeforeTheFault",
         {{key(D1, C2), "ON"}},
         {{false,
           "[" + dev(D1, {ch(C1, "ON")}) + R"(,{"ID":")" + D2 +
               R"(","RegisterTime":"2022-09-29 10:00:00"},)" + dev(D3, {ch(C3, "ON")}) + "," +
               dev(D1, {ch(C2, "ON")}) + "]",
           {},
           {{key(D1, C1), "ON"}},
           false,
           {{Level::Error, kFailed + "*"}}}}},
        {"ChannelIntegersAreSigned64Bit",
         {},
         {{false,
           list({R"({"ID":")" + D1 + R"(","Channels":[{"DeviceID":")" + C1 +
                 R"(","Status":"ON","Parental":2147483648,"SafetyWay":-2147483649,)"
                 R"("RegisterWay":9007199254740992,"Secrecy":-1}]})"}),
           {},
           {{key(D1, C1), "ON"}},
           true,
           {{Level::Info, kOk}}}}},
        // Well-formed devices before the fault of a text that is not JSON count for nothing.
        {"AnswerThatIsNotJsonCountsNoDevice",
         {{key(D1, C2), "ON"}},
         {{false,
           "",
           failWith(Failure::Mode::Status, 200,
                    "[" + dev(D1, {ch(C1, "ON")}) + R"(,{"ID":")" + D2 + R"(",)"),
           {},
           false,
           {{Level::Error, kFailed + "*"}}},
          {true,
           "",
           failWith(Failure::Mode::Status, 200, "[" + dev(D1, {ch(C1, "ON")}) + "] x"),
           {},
           false,
           {{Level::Error, kFailed + "*"}}}}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefreshCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for each case, so simulator, cache and ready flag are never
// carried from one case to another, only from pass to pass within a case.
class Refresh : public ::testing::TestWithParam<RefreshCase> {
protected:
    void SetUp() override {
        sdk::api::httpInit();
        mediasim::Options o;
        // Port 0 lets the system pick a free port, so tests can run side by side. The real number
        // is known only after start, which is why address is built last.
        o.port = 0;
        auto s = mediasim::Server::start(o);
        ASSERT_TRUE(s) << s.error().text;
        sim = std::move(*s);
        address = "127.0.0.1:" + std::to_string(sim->port());
    }
    void TearDown() override { sim->stop(); }

    // Copying into an ordered map makes the comparison independent of the order in which entries()
    // returns the pairs.
    std::map<std::string, std::string> cache() const {
        auto e = state.channelStateFromMediaServer.entries();
        return {e.begin(), e.end()};
    }

    std::unique_ptr<mediasim::Server> sim;
    std::string address;
    camera::DriverState state;
};

std::string show(const std::vector<LogLine>& lines) {
    std::string s;
    for (const auto& l : lines) s += std::string(sdk::levelName(l.level)) + " " + l.msg + "\n";
    return s;
}

TEST_P(Refresh, PassesGiveCacheFlagAndLogLines) {
    for (const auto& [k, v] : GetParam().before) state.channelStateFromMediaServer.store(k, v);
    int n = 0;
    for (const auto& p : GetParam().passes) {
        SCOPED_TRACE("pass " + std::to_string(++n));
        // A new app for each pass keeps its log apart, so p.logs lists only the lines of that
        // pass.
        gbtest::FakeApp app;
        if (p.failure.mode == Failure::Mode::None) {
            ASSERT_TRUE(sim->setList(p.body));
        }
        // Set on each pass, also with mode None: that is what ends the failure of the pass before
        // and lets the next one reach the list again.
        sim->setFailure(p.failure);
        ::testing::internal::CaptureStdout();  // a decoding error is printed there
        bool fetched = camera::refreshPass(app, state, address, p.initial);
        ::testing::internal::GetCapturedStdout();

        // The flag is compared after each pass, because a failure must clear it and a later good
        // pass must set it again.
        EXPECT_EQ(fetched, p.ready);
        EXPECT_EQ(state.mediaServerReady(), p.ready);
        EXPECT_EQ(cache(), p.cache);

        std::vector<LogLine> got;
        // Drops the debug line that holds the whole fetched body, known by its leading "[" or by
        // being "null". The debug lines for cached channels start with other text and stay in.
        for (auto& l : app.logs.lines())
            if (!(l.level == Level::Debug && (l.msg.starts_with("[") || l.msg == "null")))
                got.push_back(l);
        // Starting from equal sizes keeps p.logs[i] in range, and the loop stops at the first line
        // that differs.
        bool same = got.size() == p.logs.size();
        for (std::size_t i = 0; same && i < got.size(); ++i) {
            const auto& want = p.logs[i];
            // A trailing "*" is cut off before the prefix test, so kFailed + "*" accepts any error
            // text after the colon. This serves decoding errors, whose wording is not pinned here.
            same = got[i].level == want.level &&
                   (want.msg.ends_with("*")
                        ? got[i].msg.starts_with(want.msg.substr(0, want.msg.size() - 1))
                        : got[i].msg == want.msg);
        }
        EXPECT_TRUE(same) << "got:\n" << show(got) << "want:\n" << show(p.logs);
    }
}

// GoogleTest accepts only ASCII letters, digits and underscores in these names and needs them
// unique, so a new case's name has to follow that.
INSTANTIATE_TEST_SUITE_P(Lists, Refresh, ::testing::ValuesIn(refreshCases()),
                         [](const auto& info) { return info.param.name; });

class RefreshStatuses : public Refresh {};

// A status other than "ON", "OFF" or none is warned about once per text and server, whichever
// way the pass went (initial, the quiet periodic one, the periodic one that logs a bad id).
TEST_F(RefreshStatuses, UnusualTextsAreWarnedOncePerTextAndServer) {
    gbtest::FakeApp app;
    const std::string good =
        list({dev(D1, {ch(C1, "ONLINE"), ch(C2, "On"), ch(C3, "ON")}), dev(D2, {ch(C1, "OFF")}),
              dev(D3, {ch(C1, ""), ch(C2, "ONLINE")})});
    const std::string withBadId =
        list({dev(D1, {ch(C1, "ONLINE"), ch(C19, "OK")}), dev(D2, {ch(C1, "On")})});
    for (auto [initial, body] : {std::pair{true, good}, std::pair{false, good},
                                 std::pair{false, withBadId}, std::pair{false, good}}) {
        ASSERT_TRUE(sim->setList(body));
        ASSERT_TRUE(camera::refreshPass(app, state, address, initial));
    }
    auto warning = [&](const std::string& server, const std::string& text) {
        return "媒体服务器[" + server + "]列出通道状态\"" + text +
               "\":只有设置state.onlineStatuses列出的状态算在线(默认只有ON)";
    };
    std::vector<std::string> warned;
    for (const auto& l : app.logs.lines())
        if (l.level == Level::Warning) warned.push_back(l.msg);
    // "OK" came with a bad channel id only: never stored, never warned.
    EXPECT_EQ(warned,
              (std::vector<std::string>{warning(address, "ONLINE"), warning(address, "On")}));

    // Another server is another source: its first "ONLINE" is warned again, naming it.
    camera::MediaServerState other;
    const std::string otherAddress = "localhost:" + std::to_string(sim->port());
    app.logs.clear();
    ASSERT_TRUE(camera::refreshPass(app, other, otherAddress, true, otherAddress));
    EXPECT_EQ(app.logs.count(Level::Warning, warning(otherAddress, "ONLINE")), 1u);
    EXPECT_EQ(app.logs.count(Level::Warning, warning(otherAddress, "On")), 1u);
}

// The warning is about texts that count offline: one the operator listed in state.onlineStatuses
// is not warned about, and "ON" is once it is no longer listed.
TEST_F(RefreshStatuses, TextsListedOnlineAreNotWarnedAbout) {
    ASSERT_TRUE(sim->setList(
        list({dev(D1, {ch(C1, "ONLINE"), ch(C2, "On"), ch(C3, "ON")}), dev(D2, {ch(C1, "OFF")})})));
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{}, {"ONLINE", "On"}},
        {{"ON", "ONLINE"}, {"On"}},
        {{"ONLINE", "On"}, {"ON"}},
        {{"ON", "ONLINE", "On"}, {}},
    };
    for (const auto& [listed, warnedTexts] : cases) {
        SCOPED_TRACE(::testing::PrintToString(listed));
        gbtest::FakeApp app;
        camera::DriverState own(address, listed);
        ASSERT_TRUE(camera::refreshPass(app, own, address, true));
        std::vector<std::string> warned, want;
        for (const auto& l : app.logs.lines())
            if (l.level == Level::Warning) warned.push_back(l.msg);
        for (const auto& t : warnedTexts)
            want.push_back("媒体服务器[" + address + "]列出通道状态\"" + t +
                           "\":只有设置state.onlineStatuses列出的状态算在线(默认只有ON)");
        EXPECT_EQ(warned, want);
    }
}

TEST_F(RefreshStatuses, RememberedTextsAreBounded) {
    gbtest::FakeApp app;
    std::vector<std::string> chs;
    for (int i = 0; i < 40; ++i)
        chs.push_back(ch("340200000013100000" + std::to_string(10 + i), "S" + std::to_string(i)));
    ASSERT_TRUE(sim->setList(list({dev(D1, chs)})));
    for (bool initial : {true, false})
        ASSERT_TRUE(camera::refreshPass(app, state, address, initial));
    std::size_t warnings = 0;
    for (const auto& l : app.logs.lines()) warnings += l.level == Level::Warning;
    EXPECT_EQ(warnings, camera::MediaServerState::kRememberedStatuses);
    EXPECT_EQ(state.channelStateFromMediaServer.size(), 40u);  // the statuses themselves are kept
}

// One signal per outage: after the third failed read in a row, and at the first good read
// after it (with the time since the first failed read); shorter runs of failures say nothing.
TEST(OutageWatch, SignalsAnOutageOfMoreThanTwoReadsOnceAndItsEnd) {
    using Kind = camera::OutageWatch::Signal::Kind;
    const std::vector<std::pair<std::string, std::string>> cases = {
        // reads ('+' good, '-' failed) -> signals after each ('.' none, 'D' down, 'R' recovered)
        {"-", "."},           {"--+", "..."},           {"---", "..D"},
        {"------", "..D..."}, {"---+", "..DR"},         {"---++", "..DR."},
        {"-+-+-+", "......"}, {"---+---+", "..DR..DR"}, {"--+---", ".....D"},
    };
    for (const auto& [reads, want] : cases) {
        camera::OutageWatch w;
        auto t = std::chrono::steady_clock::time_point{};
        std::string got;
        for (char r : reads) {
            t += std::chrono::seconds(60);
            auto s = w.read(r == '+', t);
            got += s.kind == Kind::Down ? 'D' : s.kind == Kind::Recovered ? 'R' : '.';
            if (s.kind == Kind::Recovered) {
                EXPECT_EQ(s.down, std::chrono::seconds(3 * 60));
            }
        }
        EXPECT_EQ(got, want) << reads;
    }
}

TEST(OnlineStatuses, TheSettingIsACommaSeparatedListOfExactTexts) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, V>> cases = {
        {"", {"ON"}},           {" , ,", {"ON"}},
        {"ON", {"ON"}},         {"ON,ONLINE, On ,OK", {"ON", "ONLINE", "On", "OK"}},
        {"ONLINE", {"ONLINE"}},  // the list replaces the default: "ON" is then offline
        {"on,on", {"on"}},
    };
    for (const auto& [setting, want] : cases)
        EXPECT_EQ(camera::parseOnlineStatuses(setting), want) << "setting \"" << setting << '"';
}

// "ON" alone wherever no status is given: the setting, the driver's options and the state.
TEST(OnlineStatuses, OneDefaultForSettingOptionsAndState) {
    using V = std::vector<std::string>;
    const V on{"ON"};
    EXPECT_EQ(camera::onlineStatusesOrDefault({}), on);
    EXPECT_EQ(camera::onlineStatusesOrDefault({"OK"}), V{"OK"});
    EXPECT_EQ(camera::parseOnlineStatuses(""), on);
    EXPECT_EQ(camera::CameraDriverOptions{}.onlineStatuses, on);
    EXPECT_EQ(camera::DriverState().onlineStatuses(), on);
    EXPECT_EQ(camera::DriverState("127.0.0.1:8081", {"OK"}).onlineStatuses(), V{"OK"});
}

// A missing key loads as an empty result, a second store under a key replaces the first, and
// erasing an absent key changes nothing.
TEST(ConcurrentMap, LoadStoreEraseAndCopies) {
    camera::ConcurrentMap<std::string> m;
    EXPECT_FALSE(m.load("a"));
    m.store("a", "1");
    m.store("b", "2");
    m.store("a", "3");
    EXPECT_EQ(m.load("a"), "3");
    EXPECT_TRUE(m.contains("b"));
    m.erase("b");
    m.erase("missing");
    EXPECT_FALSE(m.contains("b"));
    EXPECT_EQ(m.entries(), (std::vector<std::pair<std::string, std::string>>{{"a", "3"}}));
    EXPECT_EQ(m.keys(), std::vector<std::string>{"a"});
    m.clear();
    EXPECT_EQ(m.size(), 0u);
}

// The channel cache keeps keys of two 20-byte ids apart from any other text; both kinds read
// back as the text that was stored, alone and side by side.
TEST(ChannelStateMap, CompactAndOtherKeysReadBackAsStored) {
    // A compact key is 41 bytes: 20 for the device, a colon, 20 for the channel. These locals hide
    // the JSON helpers of the same names inside this test.
    const std::string dev = "34020000001180000001", ch = "34020000001310000001";
    const std::string compact = dev + ":" + ch;
    const std::string keys[] = {
        compact,
        dev + ":" + ch.substr(1),  // 19-byte channel: no compact form
        dev + "-" + ch,            // 41 bytes but no separator where one belongs
        ":",                       // a camera without ids
        dev + ":" + ch + "0",      // 42 bytes
        ch + ":" + dev,            // the ids the other way round: another compact key
        "",
    };
    camera::ChannelStateMap m;
    std::map<std::string, std::string> want;
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        // Looked up just before its own store, so a key that was confused with one stored earlier
        // would already be found here.
        EXPECT_FALSE(m.load(keys[i])) << keys[i];
        m.store(keys[i], "S" + std::to_string(i));
        want[keys[i]] = "S" + std::to_string(i);
    }
    m.store(compact, "ON");  // replaces
    want[compact] = "ON";
    EXPECT_EQ(m.size(), want.size());
    for (const auto& [k, v] : want) {
        EXPECT_EQ(m.load(k), v) << k;
        EXPECT_TRUE(m.contains(k)) << k;
    }
    // Has the compact shape and is built from a known id, but was never stored: a match on the
    // device half alone must not count.
    EXPECT_FALSE(m.load(dev + ":" + dev));
    auto entries = m.entries();
    EXPECT_EQ((std::map<std::string, std::string>(entries.begin(), entries.end())), want);
    auto listed = m.keys();
    // Going through a set shows that the listed keys are distinct in the expected number, seven,
    // with both kinds included.
    EXPECT_EQ((std::set<std::string>(listed.begin(), listed.end())).size(), want.size());
    EXPECT_TRUE(std::ranges::find(listed, compact) != listed.end());

    m.erase(compact);
    m.erase(":");
    m.erase("missing");
    EXPECT_FALSE(m.contains(compact));
    EXPECT_FALSE(m.contains(":"));
    // One compact key and one text key are gone, while erasing "missing" took nothing: 7 - 2 = 5.
    EXPECT_EQ(m.size(), want.size() - 2);

    // A replacement takes exactly the new entries and leaves its source empty.
    camera::ChannelStateMap fresh;
    fresh.store(compact, "OFF");
    fresh.store("other", "");
    m.replaceWith(std::move(fresh));
    auto now = m.entries();
    EXPECT_EQ((std::map<std::string, std::string>(now.begin(), now.end())),
              (std::map<std::string, std::string>{{compact, "OFF"}, {"other", ""}}));
    // Reads the moved-from map on purpose, since replaceWith promises to leave it empty.
    EXPECT_EQ(fresh.size(), 0u);
    m.clear();
    EXPECT_EQ(m.size(), 0u);
}

// A list's batch replaces the cache: every entry stored (a later one of a key wins), every key
// the batch lacks removed, text keys included; ids of another length and a 257th distinct
// status are refused.
TEST(ChannelStateMap, BatchReplacesTheWholeCache) {
    // Ten digits, the kind, eight zeros and one digit make 20. The n % 10 keeps the last part to
    // one digit, so numbers ten apart would give the same id.
    auto id = [](char kind, int n) {
        std::string s = "3402000000" + std::string(1, kind) + "00000000";
        return s + std::to_string(n % 10);
    };
    const std::string d1 = id('1', 1), d2 = id('1', 2), c1 = id('3', 1), c2 = id('3', 2);
    ASSERT_EQ(d1.size(), 20u);
    camera::ChannelStateMap m;
    m.store(d1 + ":" + c1, "OFF");
    m.store(d2 + ":" + c2, "ON");  // not listed any more
    m.store("text key", "ON");

    camera::ChannelStateMap::Batch b;
    EXPECT_TRUE(b.add(d1, c1, "ON"));
    EXPECT_TRUE(b.add(d1, c2, "weird"));
    EXPECT_TRUE(b.add(d1, c2, ""));  // later wins
    // Refused for 21 bytes, and the next for 19. A refused add leaves no trace: the map compared
    // below holds just the two accepted keys.
    EXPECT_FALSE(b.add(d1 + "0", c1, "ON"));
    EXPECT_FALSE(b.add(d1, c1.substr(1), "ON"));
    m.replaceWith(std::move(b));
    auto e = m.entries();
    EXPECT_EQ((std::map<std::string, std::string>(e.begin(), e.end())),
              (std::map<std::string, std::string>{{d1 + ":" + c1, "ON"}, {d1 + ":" + c2, ""}}));
    EXPECT_EQ(b.size(), 0u);

    camera::ChannelStateMap::Batch many;
    // All 256 adds go to one key, so the batch ends with a single entry. The limit therefore
    // counts the distinct statuses a batch has seen, not those its entries still use.
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(many.add(d1, c1, "S" + std::to_string(i)));
    EXPECT_TRUE(many.add(d1, c1, "S7"));  // a known one still fits
    // The refused status must not touch the entry either, so the key still reads "S7" after the
    // replacement.
    EXPECT_FALSE(many.add(d1, c1, "S256"));
    m.replaceWith(std::move(many));
    EXPECT_EQ(m.load(d1 + ":" + c1), "S7");
    EXPECT_EQ(m.size(), 1u);
}

// The two node caches share one record per node and still behave as two maps.
TEST(NodeCaches, TwoMapsOverOneRecordPerNode) {
    camera::DriverState state;
    state.nodeStateCache.store("a", "ON");
    EXPECT_EQ(state.nodeStateCache.load("a"), "ON");
    // The record for "a" exists by now, yet the half that was not stored must read as absent, not
    // as a default value.
    EXPECT_FALSE(state.nodeStateValueCache.load("a"));
    EXPECT_FALSE(state.nodeStateValueCache.contains("a"));
    // Zero is a real value here and must stay distinct from absent, as the empty status does
    // further down.
    state.nodeStateValueCache.store("a", 0);
    state.nodeStateValueCache.store("b", 1);
    EXPECT_EQ(state.nodeStateValueCache.load("a"), 0);
    EXPECT_EQ(state.nodeStateValueCache.load("b"), 1);
    EXPECT_FALSE(state.nodeStateCache.load("b"));
    state.nodeStateCache.store("b", "");  // an empty status is a status
    EXPECT_EQ(state.nodeStateCache.load("b"), "");
    // Four stores under two names, two in each cache, give two records.
    EXPECT_EQ(state.nodeRecordCount(), 2u);

    // Erasing in one cache leaves the other's value in place; the record goes only once both
    // halves are erased.
    state.nodeStateCache.erase("a");
    EXPECT_FALSE(state.nodeStateCache.contains("a"));
    EXPECT_EQ(state.nodeStateValueCache.load("a"), 0);
    state.nodeStateValueCache.erase("a");
    EXPECT_EQ(state.nodeRecordCount(), 1u);  // nothing left of "a"

    // clearNodeCaches covers this map as well as the two node caches.
    state.initChannelStateCheck.store("m", true);
    state.clearNodeCaches();
    EXPECT_FALSE(state.nodeStateCache.load("b"));
    EXPECT_FALSE(state.nodeStateValueCache.load("b"));
    EXPECT_FALSE(state.initChannelStateCheck.contains("m"));
    EXPECT_EQ(state.nodeRecordCount(), 0u);
}

// The task itself: an initial pass at once, then periodic passes; launched once per driver and
// ended with it.
TEST(RefreshTask, InitialPassThenPeriodicPassesAndOnlyOneTask) {
    sdk::api::httpInit();
    mediasim::Options o;
    o.port = 0;
    o.devices = 1;
    o.channels = 2;
    auto s = mediasim::Server::start(o);
    ASSERT_TRUE(s) << s.error().text;
    auto& sim = *s;
    gbtest::FakeApp app;
    auto driver = std::make_unique<camera::CameraDriver>(camera::CameraDriverOptions{
        {"127.0.0.1:" + std::to_string(sim->port()), std::chrono::milliseconds(20)}});
    ASSERT_TRUE(driver->updateDeviceStateFromMediaServer(app));
    // Also returns true: a repeated call counts as success though it starts nothing.
    ASSERT_TRUE(driver->updateDeviceStateFromMediaServer(app));  // no second task
    // Three of these lines mean three good periodic passes after the initial one; the 20 ms period
    // keeps the wait short.
    ASSERT_TRUE(app.waitUntil([&] { return app.logs.count(Level::Info, kOk) >= 3; }));
    // Refers into the driver, so it must not be used after the reset below.
    const auto& state = driver->state();
    EXPECT_TRUE(state.mediaServerReady());
    EXPECT_EQ(state.channelStateFromMediaServer.size(), 2u);
    // Comes before the simulator stops, so no pass meets a dead server, and before the log is
    // counted, so no line is still being added.
    driver.reset();  // ends and joins the task
    sim->stop();

    // One initial pass: one debug line per channel, however many passes followed.
    auto key0 = key(mediasim::deviceId(0), mediasim::channelId(0, 0, 2));
    // Exactly one also shows that the second call started no task, since that task would have made
    // its own initial pass and logged the channel again.
    EXPECT_EQ(app.logs.count(Level::Debug, "缓存通道[" + key0 + "] 状态:ON"), 1u);
    // The defaults are pinned here because the test itself runs with another address and period.
    EXPECT_EQ(camera::RefreshOptions{}.address, "127.0.0.1:8081");
    EXPECT_EQ(camera::RefreshOptions{}.period, std::chrono::seconds(60));
}

// A server's next read starts no sooner than a period after its last one ended. The test looks
// at the server's count of list requests again and again: request k arrived after the last look
// that did not count it began, and request k + 1 before the first look that counted it ended,
// so those two looks are at least a period apart (passes back to back are not).
TEST(RefreshTask, PassesOfAServerAreAPeriodApart) {
    sdk::api::httpInit();
    mediasim::Options o;
    o.port = 0;
    o.devices = 1;
    o.channels = 1;
    auto s = mediasim::Server::start(o);
    ASSERT_TRUE(s) << s.error().text;
    auto& sim = *s;
    gbtest::FakeApp app;
    constexpr std::chrono::milliseconds kPeriod{150};
    auto driver = std::make_unique<camera::CameraDriver>(
        camera::CameraDriverOptions{{"127.0.0.1:" + std::to_string(sim->port()), kPeriod}});
    using Clock = std::chrono::steady_clock;
    constexpr std::int64_t kPasses = 4;
    // [k]: the start of the last look that counted fewer than k requests, the end of the first
    // that counted k or more. The first look is the start of the task.
    std::vector<Clock::time_point> before(kPasses + 1), after(kPasses + 1);
    std::int64_t seen = 0;
    Clock::time_point lastLook = Clock::now();
    ASSERT_TRUE(driver->updateDeviceStateFromMediaServer(app));
    const auto limit = Clock::now() + gbtest::kWaitLimit;
    while (seen < kPasses && Clock::now() < limit) {
        const auto start = Clock::now();
        const std::int64_t n = std::min(sim->listRequests(), kPasses);
        const auto end = Clock::now();
        for (; seen < n; ++seen) {
            before[seen + 1] = lastLook;
            after[seen + 1] = end;
        }
        lastLook = start;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    driver.reset();
    sim->stop();
    ASSERT_EQ(seen, kPasses);
    for (std::int64_t k = 1; k < kPasses; ++k)
        EXPECT_GE(after[k + 1] - before[k], kPeriod) << "requests " << k << " and " << k + 1;
}

}  // namespace
