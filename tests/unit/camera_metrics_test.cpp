// The camera driver's metrics: registered with the runtime's, the device-list reads with the age
// of the last good one, the PTZ operations, and the families exactly as the alert rules and the
// operator's guide name them.
#include "services/driver/camera_metrics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.hpp"
#include "services/driver/ptz.hpp"

namespace {

using namespace std::chrono_literals;
namespace health = sdk::health;

// Finds a sample line by plain text search. The series must be followed by a space and stand at
// the start of a line, so a HELP line or a longer name that merely ends in it is passed over.
// Labels have to be given exactly as the text prints them. An absent series gives nullopt, which
// stays distinct from a value of 0.
std::optional<double> seriesValue(const std::string& text, const std::string& series) {
    std::size_t at = 0;
    while ((at = text.find(series + " ", at)) != std::string::npos) {
        // stod stops at the first character that is not part of the number, so the newline and the
        // lines after it do no harm.
        if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
        at += series.size();
    }
    return std::nullopt;
}

// An absent series reads as 0 here, so an expected 0 also holds when the series does not exist.
// Use seriesValue where existence itself matters.
double cameraValueOr0(const std::string& series) {
    return seriesValue(health::metricsText(), series).value_or(0);
}

class CameraMetricsTest : public ::testing::Test {
protected:
    // Runs before each test, so registration has to bear being repeated in one process. The tests
    // keep their exact counts apart by using label values of their own.
    void SetUp() override {
        camera::registerCameraMetrics();
        health::enableMetrics();
    }
    void TearDown() override { health::disableMetrics(); }
};

// Names, types and help texts: what the alert rules and the guide rely on.
TEST_F(CameraMetricsTest, FamiliesAsDocumented) {
    // A family shows once it has a series.
    camera::reportCameraCounts("doc-model", {});
    camera::deviceListRead("127.0.0.3:8081", true, 60s);
    // Recording false still makes a series, so the family appears without any server being down.
    camera::recordMediaServerDown("127.0.0.3:8081", false);
    (void)camera::timedPtz("docAction", [] { return sdk::Result<void>(sdk::ok()); });
    std::set<std::string> got;
    std::istringstream in(health::metricsText());
    // Keeps the HELP and TYPE lines whose family name begins with the prefix; the space before it
    // ties the match to the start of a name. The set makes the order of the families irrelevant.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("# ") && line.find(" gb28181_") != std::string::npos) got.insert(line);
    const std::set<std::string> want = {
        "# HELP gb28181_cameras Configured cameras per model by state at the model's last check: "
        "online, offline, or unknown (the media server does not list the channel).",
        "# TYPE gb28181_cameras gauge",
        "# HELP gb28181_media_server_down 1 while the media server has failed more than two "
        "device-list reads in a row (its cameras' states are held), by server.",
        "# TYPE gb28181_media_server_down gauge",
        "# HELP gb28181_device_list_reads_total Reads of the media servers' device lists, by "
        "server and outcome (ok, failed).",
        "# TYPE gb28181_device_list_reads_total counter",
        "# HELP gb28181_device_list_last_success_age_seconds Seconds since the media server's "
        "device list was last read successfully (since the process started when it never was), "
        "by server.",
        "# TYPE gb28181_device_list_last_success_age_seconds gauge",
        "# HELP gb28181_device_list_last_success_timestamp_seconds Unix time of the last "
        "successful device-list read (0: none yet), by server.",
        "# TYPE gb28181_device_list_last_success_timestamp_seconds gauge",
        "# HELP gb28181_ptz_commands_total PTZ and preset operations sent to the media server, by "
        "action and outcome.",
        "# TYPE gb28181_ptz_commands_total counter",
        "# HELP gb28181_ptz_command_duration_seconds Time to send one PTZ or preset operation "
        "(with its stop, for a jog move).",
        "# TYPE gb28181_ptz_command_duration_seconds histogram",
    };
    // Checked one way only: a documented line that is missing or reworded fails, an additional
    // family does not.
    for (const auto& w : want) EXPECT_TRUE(got.contains(w)) << w;
}

TEST_F(CameraMetricsTest, DeviceListReadsAndAgeOfTheLastGoodOneByServer) {
    // Before any read: one series without a server, its age counted from the start.
    EXPECT_EQ(cameraValueOr0("gb28181_device_list_last_success_timestamp_seconds"), 0);
    EXPECT_GE(cameraValueOr0("gb28181_device_list_last_success_age_seconds"), 0);

    // The counts below are exact, so these addresses must not be read by another test of this
    // file.
    const std::string a = "127.0.0.1:8081", b = "127.0.0.2:8081";
    camera::deviceListRead(a, false, 60s);
    // The match is literal, so the labels stand in the order of the printed text, outcome before
    // server.
    EXPECT_EQ(
        cameraValueOr0(R"(gb28181_device_list_reads_total{outcome="failed",server=")" + a + "\"}"),
        1);
    EXPECT_EQ(
        cameraValueOr0(R"(gb28181_device_list_reads_total{outcome="ok",server=")" + a + "\"}"), 0);
    EXPECT_EQ(cameraValueOr0(R"(gb28181_device_list_last_success_timestamp_seconds{server=")" + a +
                             "\"}"),
              0);
    camera::deviceListRead(b, true, 60s);
    EXPECT_EQ(
        cameraValueOr0(R"(gb28181_device_list_reads_total{outcome="ok",server=")" + b + "\"}"), 1);
    // The bound is in the range of present Unix time in seconds, so an uptime or a leftover 0
    // would fail.
    EXPECT_GT(cameraValueOr0(R"(gb28181_device_list_last_success_timestamp_seconds{server=")" + b +
                             "\"}"),
              1.7e9);
    double age =
        cameraValueOr0(R"(gb28181_device_list_last_success_age_seconds{server=")" + b + "\"}");
    // The good read happened a moment ago, so the age has to lie between 0 and a minute.
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 60);
    // The server without a good read keeps showing its age since the start.
    EXPECT_EQ(cameraValueOr0(R"(gb28181_device_list_last_success_timestamp_seconds{server=")" + a +
                             "\"}"),
              0);
    // The newline in front and the space behind single out the series without labels: a labelled
    // one continues with a brace, and a HELP line has a space before the name.
    EXPECT_EQ(health::metricsText().find("\ngb28181_device_list_last_success_age_seconds "),
              std::string::npos)
        << "the series without a server stays once servers are read";

    // Gives server a a series in one more family, so that forgetting it is checked across the down
    // gauge as well as the read metrics.
    camera::recordMediaServerDown(a, true);
    EXPECT_EQ(cameraValueOr0(R"(gb28181_media_server_down{server=")" + a + "\"}"), 1);
    camera::forgetDeviceListServer(a);
    auto text = health::metricsText();
    EXPECT_EQ(text.find("server=\"" + a + "\""), std::string::npos) << text;
    // Forgetting one server must leave the series of the others in place.
    EXPECT_NE(text.find("server=\"" + b + "\""), std::string::npos) << text;
}

TEST_F(CameraMetricsTest, PtzCommandsByActionAndOutcomeWithLatency) {
    auto ok = camera::timedPtz("up", [] { return sdk::Result<void>(sdk::ok()); });
    // The same action fails this time, so both outcomes and the shared histogram can be checked
    // under one action label.
    auto bad = camera::timedPtz("up", [] { return sdk::Result<void>(sdk::fail("超时")); });
    EXPECT_TRUE(ok);
    // Stops here on a success, since error() below needs a failed result.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "超时");
    EXPECT_EQ(cameraValueOr0(R"(gb28181_ptz_commands_total{action="up",outcome="ok"})"), 1);
    EXPECT_EQ(cameraValueOr0(R"(gb28181_ptz_commands_total{action="up",outcome="failed"})"), 1);
    // The histogram is kept per action without the outcome, so the good and the failed call add up
    // to 2.
    EXPECT_EQ(cameraValueOr0(R"(gb28181_ptz_command_duration_seconds_count{action="up"})"), 2);
    // Buckets are cumulative, so the +Inf one holds every observation and equals the count.
    EXPECT_EQ(
        cameraValueOr0(R"(gb28181_ptz_command_duration_seconds_bucket{action="up",le="+Inf"})"), 2);
}

// The counters a rate alert reads exist before their first count: the PTZ ones of every action
// (the extended controls with ptz.extended), a media server's reads once it is to be read.
TEST_F(CameraMetricsTest, CountersOfKnownLabelValuesExistFromTheStart) {
    // A second registration after the one in SetUp, now with the extended controls; it has to add
    // their series although the metrics are registered already.
    camera::registerCameraMetrics(true);
    auto text = health::metricsText();
    // Taken from the driver's own tables, so a new action or control is covered without a change
    // here.
    std::vector<std::string_view> names;
    for (const auto& a : camera::actions()) names.push_back(a.name);
    for (const auto& c : camera::controls()) names.push_back(c.name);
    // Without this an empty table would let the loop below pass with nothing checked.
    ASSERT_GT(names.size(), 15u);
    // Only the presence of each series is tested: an optional that holds 0 is still true, and
    // another test may have counted under the same action.
    for (auto name : names)
        for (std::string outcome : {"ok", "failed"})
            EXPECT_TRUE(seriesValue(text, "gb28181_ptz_commands_total{action=\"" +
                                              std::string(name) + "\",outcome=\"" + outcome +
                                              "\"}"))
                << name << " " << outcome;

    const std::string server = "127.0.0.4:8081";
    // No read follows. The optional is compared with 0 directly, so a missing series fails where
    // cameraValueOr0 would hide it.
    camera::declareDeviceListServer(server);
    for (std::string outcome : {"ok", "failed"})
        EXPECT_EQ(seriesValue(health::metricsText(), "gb28181_device_list_reads_total{outcome=\"" +
                                                         outcome + "\",server=\"" + server + "\"}"),
                  0)
            << outcome;
    camera::forgetDeviceListServer(server);
    EXPECT_EQ(health::metricsText().find(server), std::string::npos);
}

TEST_F(CameraMetricsTest, CameraCountsByModelAndState) {
    // Three different numbers in the order online, offline, unknown, so that swapped states would
    // show.
    camera::reportCameraCounts("m", {1, 2, 3});
    EXPECT_EQ(cameraValueOr0(R"(gb28181_cameras{model="m",state="online"})"), 1);
    EXPECT_EQ(cameraValueOr0(R"(gb28181_cameras{model="m",state="offline"})"), 2);
    EXPECT_EQ(cameraValueOr0(R"(gb28181_cameras{model="m",state="unknown"})"), 3);
}

// Uses no fixture, because SetUp would switch the metrics on before the calls.
TEST(CameraMetricsOff, RecordNothing) {
    health::disableMetrics();
    camera::reportCameraCounts("off-model", {1, 2, 3});
    camera::deviceListRead("127.0.0.9:8081", true, 60s);
    // With metrics off the operation's result must still come back to the caller.
    auto r = camera::timedPtz("offAction", [] { return sdk::Result<void>(sdk::ok()); });
    EXPECT_TRUE(r);
    // Switched on only after the calls, which shows that they were dropped and not kept for later.
    health::enableMetrics();
    auto text = health::metricsText();
    // Switched off again before the checks, so the state left behind does not depend on them.
    health::disableMetrics();
    for (const char* absent : {"off-model", "127.0.0.9", "offAction"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

}  // namespace
