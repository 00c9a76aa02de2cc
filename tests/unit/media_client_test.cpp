// The media-server client against the simulator over real HTTP on loopback.
#include "services/client/media_client.hpp"

#include <gtest/gtest.h>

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

// SendControl must give this text for a 404 whatever the server's own body says. GetDeviceListV4
// does not use it: its 404 error is just the body, "404 page not found".
constexpr std::string_view kNotFound = "未找到设备,请检查设备是否已连接到平台";

// googletest builds a new fixture object for each test, so every test gets its own simulator and
// log capture. A failure set in one test, or a request recorded there, cannot reach the next.
class MediaClient : public ::testing::Test {
protected:
    void SetUp() override {
        sdk::api::httpInit();
        mediasim::Options o;
        // Port 0 lets the system choose a free port, so the address can only be built after the
        // start, from sim->port().
        o.port = 0;
        o.devices = 2;
        o.channels = 2;
        auto s = mediasim::Server::start(o);
        // A fatal failure here skips the test body, so the tests may use sim and host without
        // checking them.
        ASSERT_TRUE(s) << s.error().text;
        sim = std::move(*s);
        host = "127.0.0.1:" + std::to_string(sim->port());
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, and sim is null then. The unreachable-server test
        // has already called stop itself, so a second stop must do no harm.
        if (sim) sim->stop();
    }

    std::unique_ptr<mediasim::Server> sim;
    std::string host;
    gbtest::FakeApp app;
};

TEST_F(MediaClient, DeviceListIsDecodedAndLoggedWhole) {
    // Only the first channel of the second device is turned off. Its neighbour must still read
    // "ON" below, which shows that the status is decoded for each channel and not taken from a
    // default.
    ASSERT_TRUE(sim->setStatus("", mediasim::channelId(1, 0, 2), "OFF"));
    std::vector<DeviceFormSipServer> list;
    auto r = GetDeviceListV4(app, host, list);
    ASSERT_TRUE(r) << r.error().text;
    // Sizes are asserted, not just expected, because the lines after them index into the vectors.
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
    // This is the last channel of the last device, so finding its id shows that the logged text
    // was not cut short.
    EXPECT_NE(debug[0].find(mediasim::channelId(1, 1, 2)), std::string::npos);
}

TEST_F(MediaClient, EmptyHostSendsNothing) {
    std::vector<DeviceFormSipServer> list;
    auto r = GetDeviceListV4(app, "", list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "地址为空");
    // The simulator's own count proves that the empty address was refused before any request went
    // out.
    EXPECT_EQ(sim->listRequests(), 0);
}

// One answer of the server and the outcome the client must report for it. A default Failure,
// written {} in the table, leaves the simulator answering normally.
struct ListCase {
    std::string name;
    std::string list;  // served body via setList, or empty to use `failure`
    Failure failure;
    bool ok;
    std::string error;     // exact error text when not ok; "*" any
    bool printed = false;  // the error also appears on standard output
};

// googletest finds this overload through the namespace of ListCase and prints the case name in
// place of the raw bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class DeviceListAnswers : public MediaClient, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DeviceListAnswers, GiveTheListOrTheDocumentedError) {
    const auto& c = GetParam();
    // With an empty text the simulator keeps its two generated devices and the failure alone
    // shapes the answer. The list is therefore never served in the rows that set a failure.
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
        // Both accepted bodies, "[]" and "null", mean zero devices, and a success prints nothing.
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(out, "");
        return;
    }
    if (c.error == "*") {
        EXPECT_FALSE(r.error().text.empty());
    } else {
        EXPECT_EQ(r.error().text, c.error);
    }
    // The printed rows are those whose body cannot be decoded. Errors that come from the status
    // code leave standard output empty. The printed form is the error text and one newline.
    EXPECT_EQ(out, c.printed ? r.error().text + "\n" : "");
    // A failed fetch logs nothing itself: the caller does.
    EXPECT_TRUE(app.logs.lines().empty());
}

// Error texts are the body with outer white space removed: "  media server busy \n" becomes "media
// server busy". A 503 without a body gives an error with an empty text, so a caller must test the
// result and not the text. Status 205 is an error too, although it lies in the 2xx range.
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
                 "x"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MediaClient, UnreachableServerGivesTheHttpError) {
    // The port is read while the simulator still runs. After the stop both client calls go to an
    // address where it no longer listens.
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

TEST_F(MediaClient, SilentServerFailsTheCallAfterItsTimeLimit) {
    Failure f;
    f.mode = Failure::Mode::Slow;
    f.seconds = 30;  // longer than the client's 10 s limit
    sim->setFailure(f);
    std::vector<DeviceFormSipServer> list;
    auto r = GetDeviceListV4(app, host, list);
    ASSERT_FALSE(r);
    EXPECT_TRUE(list.empty());
}

TEST_F(MediaClient, ControlRequestCarriesSortedFormEncodedQueryAndJsonHeaders) {
    // Device and channel both exist in the simulator, which the first call needs in order to
    // succeed.
    auto dev = mediasim::deviceId(0), ch = mediasim::channelId(0, 1, 2);
    ASSERT_TRUE(SendControl(host, dev, ch, "A50F0100000000B5"));
    // Unknown device: the media server says 404, the request was made all the same.
    auto r = SendControl(host, "d1", "c 1&x", "A50F0100000000B5");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kNotFound);

    auto got = sim->controls();
    ASSERT_EQ(got.size(), 2u);
    // The query keys stand in alphabetical order, channel, id, ptzcmd, although SendControl takes
    // the device before the channel.
    EXPECT_EQ(got[0].target,
              "/gb28181/api/control?channel=" + ch + "&id=" + dev + "&ptzcmd=A50F0100000000B5");
    // The blank turns into "+" and the "&" into "%26". Left as it is, the "&" would end the
    // channel value and start another parameter.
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

// The ids are known to the simulator, so the failure set here is the only thing that decides the
// result.
TEST_P(ControlAnswers, MapStatusToError) {
    sim->setFailure(GetParam().failure);
    auto r = SendControl(host, mediasim::deviceId(0), mediasim::channelId(0, 0, 2), "A50F01");
    if (GetParam().ok) {
        EXPECT_TRUE(r) << r.error().text;
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, GetParam().error);
    }
}

// Statuses 200 and 204 succeed, 404 gets the fixed text, and other statuses give their trimmed
// body, which may be empty. BadJson succeeds here but fails for the device list, since a control
// call looks only at the status.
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
        ControlCase{"BodyOfOkIsNotRead", failWith(Failure::Mode::BadJson), true, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
