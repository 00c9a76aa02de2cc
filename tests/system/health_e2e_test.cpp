// The built driver seen from outside the way an operator sees it: started as systemd would (a
// notification socket and a watchdog interval in its environment) with metrics.listen set, and
// scraped by a real Prometheus server on loopback whose query returns the camera counts that the
// simulators imply.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "blackbox_driver.hpp"
#include "sdk/api/http.hpp"
#include "support/notify_socket.hpp"
#include "support/platform_sim.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The test is skipped when nothing executable sits at exactly this path; PATH is not searched.
constexpr const char* kPrometheus = "/usr/bin/prometheus";

// A transport failure and any status other than 200 both come back as nullopt, so the polling
// loops below can read either as "not there yet" and try again.
std::optional<std::string> httpGet(const std::string& url) {
    sdk::api::HttpRequest req;
    req.url = url;
    req.timeout = 5s;
    auto r = sdk::api::httpDo(req);
    if (!r || r->status != 200) return std::nullopt;
    return r->body;
}

// The result vector of an instant query, or an empty array.
json query(int port, const std::string& promql) {
    auto body = httpGet("http://127.0.0.1:" + std::to_string(port) +
                        "/api/v1/query?query=" + sdk::api::encodeSegment(promql));
    if (!body) return json::array();
    // With the exceptions flag false, bad JSON gives a discarded value instead of a throw. That
    // has to be tested before value(), which throws on anything that is not an object.
    auto j = json::parse(*body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return json::array();
    return j["data"]["result"];
}

// (model, state) -> value of gb28181_cameras as Prometheus returns it.
std::map<std::pair<std::string, std::string>, double> cameraCounts(int port) {
    std::map<std::pair<std::string, std::string>, double> out;
    // Prometheus sends each sample as a [timestamp, "value"] pair with the value as a string,
    // hence element 1 and stod. A missing label becomes an empty string in the key, which then
    // fails the comparison with the expected map.
    for (const auto& s : query(port, "gb28181_cameras"))
        out[{s["metric"].value("model", ""), s["metric"].value("state", "")}] =
            std::stod(s["value"][1].get<std::string>());
    return out;
}

TEST(HealthE2e, SystemdNotificationsAndMetricsScrapedByPrometheus) {
    if (!bb::mqttPort()) GTEST_SKIP() << "GB_TEST_MQTT_PORT not set (scripts/test starts brokers)";
    if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << "no " << kPrometheus;
    bb::Port8081 port;
    if (!port.ok()) GTEST_SKIP() << port.why();

    // Model 球机: one camera online, one offline, one the media server does not list;
    // model 枪机: one camera online.
    const std::string dev = bb::gbId("3402000000132", 7);
    bb::Channel on{dev, bb::gbId("3402000000131", 1), "ON"};
    bb::Channel off{dev, bb::gbId("3402000000131", 2), "OFF"};
    bb::Channel unlisted{dev, bb::gbId("3402000000131", 3), "ON"};
    bb::Channel on2{dev, bb::gbId("3402000000131", 4), "ON"};
    bb::MediaSim media;
    ASSERT_TRUE(media.start(bb::deviceList({on, off, on2}))) << media.error();

    gbtest::PlatformSim platform;
    ASSERT_TRUE(platform.ok()) << platform.error();
    ASSERT_TRUE(platform.controlRaw(
        "POST", "/_sim/config",
        bb::configDocument({{"m-dome", "球机", {{"h-1", on}, {"h-2", off}, {"h-3", unlisted}}},
                            {"m-box", "枪机", {{"h-4", on2}}}})));

    gbtest::NotifySocket sock;
    const int metricsPort = gbtest::freePort();
    bb::Config cfg;
    cfg.port = platform.port();
    cfg.mqttPort = bb::mqttPort();
    bb::Driver driver(cfg.yaml(), {{"NOTIFY_SOCKET", sock.path()},
                                   {"WATCHDOG_USEC", "1000000"},
                                   {"METRICS.LISTEN", "127.0.0.1:" + std::to_string(metricsPort)}});

    // Readiness first, then the pings.
    ASSERT_TRUE(sock.waitFor([](auto& got) { return !got.empty(); }, 20s)) << driver.err();
    EXPECT_EQ(sock.waitFor([](auto& got) { return got.front() == "READY=1"; }, 1s), true);
    ASSERT_TRUE(sock.pingsAfter(0, 2)) << driver.err();

    const std::string target = "127.0.0.1:" + std::to_string(metricsPort);
    ASSERT_TRUE(bb::waitUntil(
        [&] {
            auto m = httpGet("http://" + target + "/metrics");
            return m && m->find("gb28181_cameras{model=\"枪机\",state=\"online\"} 1") !=
                            std::string::npos;
        },
        60s))
        << driver.out() << driver.err();
    // The counters that rate alerts read are there at 0 before their first count.
    {
        auto m = httpGet("http://" + target + "/metrics").value_or("");
        for (const char* series : {
                 R"(gb28181_points_failed_total{transport="mqtt"} 0)",
                 R"(gb28181_events_sent_total{transport="mqtt"} 0)",
                 R"(gb28181_events_failed_total{transport="mqtt"} 0)",
                 R"(gb28181_node_updates_failed_total{transport="rest"} 0)",
                 R"(gb28181_control_requests_total{action="batchRun",outcome="failed"} 0)",
                 R"(gb28181_ptz_commands_total{action="cameraUp",outcome="failed"} 0)",
                 R"(gb28181_device_list_reads_total{outcome="failed",server="127.0.0.1:8081"} 0)",
             })
            EXPECT_NE(m.find(std::string("\n") + series + "\n"), std::string::npos)
                << series << "\n"
                << m;
        // A transport the driver does not use stays absent.
        EXPECT_EQ(m.find("transport=\"amqp\""), std::string::npos) << m;
    }

    gbtest::TempDir prom;
    const int promPort = gbtest::freePort();
    prom.write("prometheus.yml",
               "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "scrape_configs:\n  - job_name: gb28181-driver\n"
               "    static_configs:\n      - targets: ['" +
                   target + "']\n");
    gbtest::Subprocess server(kPrometheus,
                              {"--config.file=" + prom.path() + "/prometheus.yml",
                               "--storage.tsdb.path=" + prom.path() + "/data",
                               "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                              {}, prom.path());

    ASSERT_TRUE(bb::waitUntil(
        [&] {
            auto up = query(promPort, "up{job=\"gb28181-driver\"}");
            return up.size() == 1 && up[0]["value"][1] == "1";
        },
        60s))
        << "target never up\n"
        << server.err();

    std::map<std::pair<std::string, std::string>, double> want = {
        {{"球机", "online"}, 1}, {{"球机", "offline"}, 1}, {{"球机", "unknown"}, 1},
        {{"枪机", "online"}, 1}, {{"枪机", "offline"}, 0}, {{"枪机", "unknown"}, 0}};
    std::map<std::pair<std::string, std::string>, double> got;
    bb::waitUntil([&] { return (got = cameraCounts(promPort)) == want; }, 30s);
    EXPECT_EQ(got, want);

    auto reads = query(promPort, "gb28181_device_list_reads_total{outcome=\"ok\"} > 0");
    EXPECT_EQ(reads.size(), 1u);
    auto connected = query(promPort, "gb28181_control_channel_connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0]["value"][1], "1");
    EXPECT_EQ(query(promPort, "process_resident_memory_bytes > 0").size(), 1u);

    // The stop: STOPPING=1 is the last word, and the exit status stays 0.
    ASSERT_TRUE(driver.proc().signal(SIGTERM));
    auto status = driver.proc().waitExit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(sock.waitFor([](auto& got) { return got.back() == "STOPPING=1"; }, 5s));
}

}  // namespace
