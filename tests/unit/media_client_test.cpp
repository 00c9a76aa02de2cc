// The media-server client against the simulator over real HTTP on loopback.
#include "services/client/media_client.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sdk/api/http.hpp"
#include "support/fake_app.hpp"
#include "tools/media_server_sim/sim.hpp"

namespace {

using camera::DeviceFormSipServer;
using camera::client::GetDeviceListV4;
using camera::client::SendControl;
using mediasim::Failure;

// Drives GetDeviceListV4 and SendControl against a simulator started afresh for each test. A test
// scripts the reply with setFailure, setList or setStatus, makes the call, then checks the result,
// the error text and, where they matter, standard output, app's log and what the simulator
// recorded. A refusal by status becomes the trimmed body, kept whole up to 512 bytes; a control
// request's 404 becomes kNotFound instead. The parameterized suites hold these rules as tables of
// named rows, and the last one repeats the oversized replies in a child process short of memory.
constexpr std::string_view kNotFound = "未找到设备,请检查设备是否已连接到平台";

// A refusal's body of 600 bytes whose character at the cut (byte 512) is two bytes long: the
// error keeps the 511 bytes before it.
const std::string kLongBody = std::string(511, 'a') + "é" + std::string(87, 'b');
// The size reported is that of the whole body, 511 + 2 + 87 = 600, not of the part kept. A cut at
// exactly 512 bytes would leave half a character and so invalid UTF-8.
const std::string kLongBodyCut = std::string(511, 'a') + " ...[cut, 600 bytes in all]";

// googletest builds a new fixture for each test and each table row, so a failure set or a line
// logged in one cannot leak into the next.
class MediaClient : public ::testing::Test {
protected:
    void SetUp() override {
        sdk::api::httpInit();
        mediasim::Options o;
        // Port 0 has the system pick a free port, read back through port() below, so test
        // processes running side by side do not collide.
        o.port = 0;
        // The tests rely on these sizes: two devices in a normal list, two channels in each, with
        // indices 0 and 1.
        o.devices = 2;
        o.channels = 2;
        auto s = mediasim::Server::start(o);
        ASSERT_TRUE(s) << s.error().text;
        sim = std::move(*s);
        host = "127.0.0.1:" + std::to_string(sim->port());
    }
    void TearDown() override {
        // sim is still null when start failed: the ASSERT then ends SetUp and skips the test body,
        // but TearDown runs all the same.
        if (sim) sim->stop();
    }

    std::unique_ptr<mediasim::Server> sim;
    std::string host;
    gbtest::FakeApp app;
};

TEST_F(MediaClient, DeviceListIsDecodedAndLoggedWhole) {
    // With one channel OFF and its neighbour ON, a decoder that mixed up the two channels would be
    // noticed.
    ASSERT_TRUE(sim->setStatus("", mediasim::channelId(1, 0, 2), "OFF"));
    std::vector<DeviceFormSipServer> list;
    auto r = GetDeviceListV4(app, host, list);
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, mediasim::deviceId(0));
    ASSERT_EQ(list[1].Channels.size(), 2u);
    EXPECT_EQ(list[1].Channels[0].DeviceID, mediasim::channelId(1, 0, 2));
    EXPECT_EQ(list[1].Channels[0].Status, "OFF");
    EXPECT_EQ(list[1].Channels[1].Status, "ON");
    // The whole body, once, at debug level: it is the list itself.
    auto debug = app.logs.messages(sdk::Level::Debug);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].front(), '[');
    // The second device's second channel is the last one decoded; together with the opening
    // bracket it shows that the logged text was not cut short.
    EXPECT_NE(debug[0].find(mediasim::channelId(1, 1, 2)), std::string::npos);
}

TEST_F(MediaClient, EmptyHostSendsNothing) {
    std::vector<DeviceFormSipServer> list;
    auto r = GetDeviceListV4(app, "", list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "地址为空");
    // The server's own count is needed here, since an error alone would not tell a call that
    // stopped early from one that was sent and failed.
    EXPECT_EQ(sim->listRequests(), 0);
}

// Rows that set list leave failure as {}, so the simulator serves that list normally. In the
// table, printed is set for bodies that do not decode (none, bad JSON, a bad time stamp) and not
// for refusals by status.
struct ListCase {
    std::string name;
    std::string list;  // served body via setList, or empty to use `failure`
    Failure failure;
    bool ok;
    std::string error;     // exact error text when not ok; "*" any
    bool printed = false;  // the error also appears on standard output
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing row would be shown as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// MediaClient already derives from testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DeviceListAnswers : public MediaClient, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DeviceListAnswers, GiveTheListOrTheDocumentedError) {
    const auto& c = GetParam();
    if (!c.list.empty()) {
        ASSERT_TRUE(sim->setList(c.list));
    }
    sim->setFailure(c.failure);
    std::vector<DeviceFormSipServer> list;
    ::testing::internal::CaptureStdout();
    auto r = GetDeviceListV4(app, host, list);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "ok" : r.error().text);
    if (c.ok) {
        // Holds because the ok rows serve "[]" or "null". A row with devices in its list would
        // need a different check.
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(out, "");
        return;
    }
    if (c.error == "*") {
        EXPECT_FALSE(r.error().text.empty());
    } else {
        EXPECT_EQ(r.error().text, c.error);
    }
    // The expected output is built from the returned error, so even the "*" rows must print
    // exactly that text and one newline.
    EXPECT_EQ(out, c.printed ? r.error().text + "\n" : "");
    // A failed fetch logs nothing itself: the caller does.
    EXPECT_TRUE(app.logs.lines().empty());
}

// Trimming comes before the length check: a blank, 512 x and a blank make 514 bytes, yet the 512
// left are kept whole. A 205 fails although it is in the 2xx range, and a 503 without a body gives
// an error whose text is empty.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceListAnswers,
    ::testing::Values(
        ListCase{"EmptyList", "[]", {}, true, ""}, ListCase{"NullList", "null", {}, true, ""},
        ListCase{"EmptyBody", "", failWith(Failure::Mode::Empty), false, "*", true},
        ListCase{"Undecodable", "", failWith(Failure::Mode::BadJson), false, "*", true},
        ListCase{"TimeNotRfc3339",
                 R"([{"ID":"a","RegisterTime":"2022-09-29 10:00:00"}])",
                 {},
                 false,
                 "*",
                 true},
        ListCase{"Status500TrimmedBody", "",
                 failWith(Failure::Mode::Status, 500, "  media server busy \n"), false,
                 "media server busy"},
        ListCase{"Status503EmptyBody", "", failWith(Failure::Mode::Status, 503, ""), false, ""},
        ListCase{"NotFoundIsJustItsBody", "", failWith(Failure::Mode::NotFound), false,
                 "404 page not found"},
        ListCase{"Status205IsNotSuccess", "", failWith(Failure::Mode::Status, 205, " x "), false,
                 "x"},
        ListCase{"BodyOfTheTextLimitIsWhole", "",
                 failWith(Failure::Mode::Status, 500, " " + std::string(512, 'x') + " "), false,
                 std::string(512, 'x')},
        ListCase{"LongerBodyIsCut", "", failWith(Failure::Mode::Status, 500, kLongBody), false,
                 kLongBodyCut}),
    [](const auto& info) { return info.param.name; });

TEST_F(MediaClient, UnreachableServerGivesTheHttpError) {
    // Using the port just given up makes a refused connection likely, where a fixed number might
    // belong to another program. TearDown calls stop again after this test, so stop has to bear a
    // second call.
    int port = sim->port();
    sim->stop();
    std::vector<DeviceFormSipServer> list;
    auto r = GetDeviceListV4(app, "127.0.0.1:" + std::to_string(port), list);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
    auto c = SendControl("127.0.0.1:" + std::to_string(port), "d", "c", "A5");
    ASSERT_FALSE(c);
    EXPECT_FALSE(c.error().text.empty());
}

// Every request to a media server, of either kind and scheme, ends at 10 s: a longer limit
// holds a check's worker (and a Stop waiting for it) that much longer, a shorter one gives up
// on a busy server's long list.
TEST(MediaRequest, EndsAtTenSeconds) {
    // The requests are only inspected, not sent, so nothing has to listen on port 1. One list URL
    // over http and one control URL over https cover both kinds and both schemes.
    for (const std::string url : {"http://127.0.0.1:1/gb28181/api/list?json=1",
                                  "https://127.0.0.1:1/gb28181/api/control?id=d"}) {
        auto req = camera::client::mediaRequest(url);
        EXPECT_EQ(req.timeout, std::chrono::seconds(10)) << url;
        EXPECT_EQ(req.url, url);
        EXPECT_EQ(req.method, "GET") << url;
    }
}

// Takes about ten seconds of real time, as the limit itself must run out. EndsAtTenSeconds checks
// the value set on the request; this one checks that it is enforced.
TEST_F(MediaClient, SilentServerFailsTheCallAfterItsTimeLimit) {
    Failure f;
    f.mode = Failure::Mode::Slow;
    f.seconds = 11;  // just past the client's 10 s limit: a longer one would take the answer
    sim->setFailure(f);
    std::vector<DeviceFormSipServer> list;
    auto r = GetDeviceListV4(app, host, list);
    ASSERT_FALSE(r);
    EXPECT_TRUE(list.empty());
}

TEST_F(MediaClient, ControlRequestCarriesSortedFormEncodedQueryAndJsonHeaders) {
    auto dev = mediasim::deviceId(0), ch = mediasim::channelId(0, 1, 2);
    ASSERT_TRUE(SendControl(host, dev, ch, "A50F0100000000B5"));
    // Unknown device: the media server says 404, the request was made all the same.
    auto r = SendControl(host, "d1", "c 1&x", "A50F0100000000B5");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kNotFound);

    auto got = sim->controls();
    ASSERT_EQ(got.size(), 2u);
    // The keys stand in alphabetical order (channel, id, ptzcmd), unlike the arguments, which are
    // device, channel, command.
    EXPECT_EQ(got[0].target,
              "/gb28181/api/control?channel=" + ch + "&id=" + dev + "&ptzcmd=A50F0100000000B5");
    // The blank becomes + and the ampersand %26. Left raw, the ampersand would end the channel at
    // "c 1" and start another member named x.
    EXPECT_EQ(got[1].target, "/gb28181/api/control?channel=c+1%26x&id=d1&ptzcmd=A50F0100000000B5");
    EXPECT_EQ(got[1].channel, "c 1&x");
    EXPECT_EQ(got[0].contentType, "application/json");
    EXPECT_EQ(got[0].accept, "application/json");
}

struct ControlCase {
    std::string name;
    Failure failure;
    bool ok;
    std::string error;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlAnswers : public MediaClient, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlAnswers, MapStatusToError) {
    sim->setFailure(GetParam().failure);
    // Both IDs exist in the simulator, so the NotFound row's 404 comes from setFailure and not
    // from an unknown device.
    auto r = SendControl(host, mediasim::deviceId(0), mediasim::channelId(0, 0, 2), "A50F01");
    if (GetParam().ok) {
        EXPECT_TRUE(r) << r.error().text;
    } else {
        // Success must be read from the result and not from the text: the 502 row is an error with
        // an empty text.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, GetParam().error);
    }
}

// The status alone decides: 204 succeeds, and so does a reply whose JSON is broken, because the
// body of a success is not decoded.
INSTANTIATE_TEST_SUITE_P(
    Answers, ControlAnswers,
    ::testing::Values(
        ControlCase{"Ok", {}, true, ""},
        ControlCase{"NoContent", failWith(Failure::Mode::Status, 204, ""), true, ""},
        ControlCase{"NotFound", failWith(Failure::Mode::NotFound), false, std::string(kNotFound)},
        ControlCase{"ServerErrorTrimmed",
                    failWith(Failure::Mode::Status, 500, "   device offline   "), false,
                    "device offline"},
        ControlCase{"BadGatewayEmptyText", failWith(Failure::Mode::Status, 502, ""), false, ""},
        ControlCase{"LongBodyIsCut", failWith(Failure::Mode::Status, 500, kLongBody), false,
                    kLongBodyCut},
        ControlCase{"BodyOfOkIsNotRead", failWith(Failure::Mode::BadJson), true, ""}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Replies that never end or announce more than the client takes.

Failure endless() { return failWith(Failure::Mode::Endless); }
// The length is in bytes: 1 << 30 is the 1073741824 quoted in kAnnounced, and 200 << 20 is
// 209715200, which is under the limit.
Failure huge(std::int64_t length) {
    Failure f = failWith(Failure::Mode::Huge);
    f.length = length;
    return f;
}

// 256 * 1024 * 1024 = 268435456. If the client's limit or wording changes, this text, kAnnounced
// and the patterns of UnderAMemoryLimit must change with it.
const std::string kOverLimit = "reply body over the limit of 268435456 bytes (256 MiB)";
const std::string kAnnounced =
    "reply body of 1073741824 bytes announced, over the limit of 268435456 bytes (256 MiB)";

struct OversizedCase {
    std::string name;
    Failure failure;
    bool list;           // the device list, else a control request
    std::string reason;  // after "Get \"<url>\": "
};

void PrintTo(const OversizedCase& c, std::ostream* os) { *os << c.name; }

class OversizedReplies : public MediaClient, public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(OversizedReplies, FailAtTheLimitAndTheNextRequestWorks) {
    const auto& c = GetParam();
    sim->setFailure(c.failure);
    std::vector<DeviceFormSipServer> list;
    ::testing::internal::CaptureStdout();
    auto r = c.list ? GetDeviceListV4(app, host, list)
                    : SendControl(host, mediasim::deviceId(0), mediasim::channelId(0, 0, 2), "A5");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    // Spelled out by hand rather than taken from the client, so the path and the order of the
    // query are checked too.
    const std::string url =
        c.list ? "http://" + host + "/gb28181/api/list?json=1"
               : "http://" + host + "/gb28181/api/control?channel=" + mediasim::channelId(0, 0, 2) +
                     "&id=" + mediasim::deviceId(0) + "&ptzcmd=A5";
    EXPECT_EQ(r.error().text, "Get \"" + url + "\": " + c.reason);
    // Unlike a body that does not decode, an oversized one is not printed.
    EXPECT_EQ(out, "");
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(app.logs.lines().empty());

    // Clearing the failure on the same server shows that the broken-off transfer leaves nothing
    // behind to spoil the next request.
    sim->setFailure({});
    auto again = GetDeviceListV4(app, host, list);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(list.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OversizedReplies,
    ::testing::Values(OversizedCase{"EndlessList", endless(), true, kOverLimit},
                      OversizedCase{"AnnouncedHugeList", huge(1 << 30), true, kAnnounced},
                      OversizedCase{"EndlessControl", endless(), false, kOverLimit},
                      OversizedCase{"AnnouncedHugeControl", huge(1 << 30), false, kAnnounced}),
    [](const auto& info) { return info.param.name; });

// The same under a limit of the process's address space, in a child process (gtest's death
// test): with room for the limit's body the request ends at the limit; with less, the memory
// that cannot be had fails the request, not the process. Then the client works on. Not in
// sanitizer builds: their shadow memory does not fit under an address-space limit.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
struct MemoryCase {
    std::string name;
    Failure failure;
    // Shifted left by 20 to get bytes: 96 gives 100663296.
    std::size_t roomMiB;  // address space allowed beyond what the child holds
    std::string reason;   // a regular expression for the error's end
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class UnderAMemoryLimit : public MediaClient, public ::testing::WithParamInterface<MemoryCase> {};

// The figure in /proc is in kB, hence the factor: "VmSize: 2048 kB" gives 2097152. stoull skips
// the blanks after the colon and stops at the unit. Without such a line the result is 0, and the
// limit would be the room alone.
std::size_t addressSpaceBytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST_P(UnderAMemoryLimit, OversizedRepliesFailTheRequestNotTheProcess) {
    // This style starts the test program anew for the child, which then runs SetUp itself and has
    // a working simulator of its own. A plain fork copies just the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& c = GetParam();
    // Exit code 3 means the limit could not be set, 1 that a fetch went otherwise than expected, 0
    // success. _Exit skips destructors and TearDown, so stderr is flushed by hand before the
    // pattern is matched against it.
    EXPECT_EXIT(
        {
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = addressSpaceBytes() + (c.roomMiB << 20);
            if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
            sim->setFailure(c.failure);
            std::vector<DeviceFormSipServer> list;
            auto r = GetDeviceListV4(app, host, list);
            sim->setFailure({});
            auto after = GetDeviceListV4(app, host, list);
            std::fprintf(stderr, "first: %s\nthen: %s\n", r ? "ok" : r.error().text.c_str(),
                         after ? "ok" : after.error().text.c_str());
            std::fflush(stderr);
            std::_Exit(!r && after && list.size() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "first: Get \"[^\"]*\": " + c.reason + "\nthen: ok");
}

// 768 MiB is three times the limit, so the size check ends the request; 96 MiB runs out first. The
// 200 MiB reply passes the size check and fails after 0 bytes, before any of the body is stored,
// while an endless one fails at a point that varies, so its pattern takes any number.
INSTANTIATE_TEST_SUITE_P(
    Answers, UnderAMemoryLimit,
    ::testing::Values(MemoryCase{"EndlessWithRoomForTheLimit", endless(), 768,
                                 "reply body over the limit of 268435456 bytes \\(256 MiB\\)"},
                      MemoryCase{
                          "AnnouncedHugeWithRoomForTheLimit", huge(1 << 30), 768,
                          "reply body of 1073741824 bytes announced, over the limit of 268435456 "
                          "bytes \\(256 MiB\\)"},
                      MemoryCase{"EndlessWithLessRoom", endless(), 96,
                                 "reply body not stored after [0-9]+ bytes: std::bad_alloc"},
                      MemoryCase{"AnnouncedBelowTheLimitWithLessRoom", huge(200 << 20), 96,
                                 "reply body not stored after 0 bytes: std::bad_alloc"}),
    [](const auto& info) { return info.param.name; });
#endif

}  // namespace
