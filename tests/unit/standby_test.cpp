// The election's settings, its times and its gauge.

#include "sdk/driver/standby.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "sdk/health/metrics.hpp"

namespace {

using namespace std::chrono_literals;
using sdk::standby::makeSettings;

// makeSettings has three outcomes, and each case picks one through urls: nullopt expects success
// without settings, an empty vector expects an error, and a filled vector expects settings with
// those endpoints.
TEST(StandbySettings, FromTheConfigurationTexts) {
    struct Case {
        const char* endpoints;
        std::string key;
        std::int64_t lease;
        // Expected: none for no election; else the endpoints and key, or the error's start.
        std::optional<std::vector<std::string>> urls;
        std::string keyOrError;
    };
    // Blanks and commas both separate endpoints, and a trailing slash is dropped. A list of
    // separators alone means no election. An empty key is built from the ids p1 and d1, a given
    // one is kept. A lease of 2 passes while 1 and 0 are refused.
    const std::vector<Case> cases = {
        {"", "", 10, std::nullopt, ""},
        {" , ", "", 10, std::nullopt, ""},
        {"http://10.0.0.5:2379", "", 10, std::vector<std::string>{"http://10.0.0.5:2379"},
         "/gb28181-driver/p1/d1/leader"},
        {"http://a:2379/, https://b:2379 http://c:2379", "/mine", 2,
         std::vector<std::string>{"http://a:2379", "https://b:2379", "http://c:2379"}, "/mine"},
        {"a:2379", "", 10, std::vector<std::string>{}, "etcd.endpoints: \"a:2379\" is not"},
        {"http://a:2379", "", 1, std::vector<std::string>{}, "etcd.leaseSeconds: 1 is below"},
        {"http://a:2379", "", 0, std::vector<std::string>{}, "etcd.leaseSeconds: 0 is below"},
    };
    for (const auto& c : cases) {
        auto s = makeSettings(c.endpoints, c.key, c.lease, "p1", "d1");
        // The outer result tells error from success, the inner one whether there is an election,
        // so both levels are tested separately.
        if (!c.urls) {
            ASSERT_TRUE(s) << c.endpoints;
            EXPECT_FALSE(*s) << c.endpoints;
            continue;
        }
        if (c.urls->empty()) {
            ASSERT_FALSE(s) << c.endpoints;
            EXPECT_TRUE(s.error().text.starts_with(c.keyOrError)) << s.error().text;
            continue;
        }
        ASSERT_TRUE(s && *s) << c.endpoints;
        EXPECT_EQ((*s)->endpoints, *c.urls);
        EXPECT_EQ((*s)->key, c.keyOrError);
        EXPECT_EQ((*s)->lease, std::chrono::seconds(c.lease));
        EXPECT_FALSE((*s)->holder.empty());
    }
}

// The window must end before the lease can (counted from the same request), with room for the
// renewals that may fail before it.
TEST(StandbySettings, RenewalsFitWellWithinTheWindow) {
    // For 10s the window is 8s, within the limit of 9s, so the period may be at most 4s. The 2s
    // lease is the tightest: its window may be at most 1s.
    for (auto lease : {2s, 3s, 10s, 60s}) {
        auto window = sdk::standby::confirmWindow(lease);
        auto period = sdk::standby::renewPeriod(lease);
        EXPECT_LE(window, lease - 1s) << lease.count();
        EXPECT_GE(window, 2 * period) << lease.count();
    }
    EXPECT_EQ(sdk::standby::confirmWindow(10s), 8s);
}

// The metrics are shared by the whole process, so the order matters: the gauge must be looked for
// before the first role is recorded. Recording false already makes it appear, with 0.
TEST(StandbyMetrics, TheElectionGaugeAppearsOnlyWithAnElection) {
    sdk::health::enableMetrics();
    EXPECT_EQ(sdk::health::metricsText().find("gb28181_election_leader"), std::string::npos);
    sdk::health::recordElectionRole(false);
    EXPECT_NE(sdk::health::metricsText().find("gb28181_election_leader 0"), std::string::npos);
    sdk::health::recordElectionRole(true);
    EXPECT_NE(sdk::health::metricsText().find("gb28181_election_leader 1"), std::string::npos);
    sdk::health::disableMetrics();
}

}  // namespace
