// The elector against a real etcd (members on the test's loopback): only one of two campaigns
// holds the key; a resignation hands it over at once, a leader that stops renewing only once
// etcd has expired its lease; a leader that cannot reach etcd gives up before its lease can end;
// in a three-member cluster the loss of etcd's own leader changes nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "sdk/api/http.hpp"
#include "sdk/driver/standby.hpp"
#include "support/etcd_server.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sdk::standby::Elector;

constexpr auto kElectionLease = 3s;

sdk::standby::Settings electionSettings(const gbtest::EtcdServer& etcd, const std::string& holder) {
    auto s = sdk::standby::makeSettings(etcd.url(), "/election-test/" + std::to_string(::getpid()),
                                        kElectionLease.count(), "p", "d");
    EXPECT_TRUE(s && *s);
    auto out = **s;
    out.holder = holder;
    return out;
}

// A campaign that gives up after `limit`; true when it led.
bool campaignAtMost(Elector& e, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    return e.campaign([&](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        return Clock::now() < until;
    });
}

double sinceElection(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class Election : public ::testing::Test {
protected:
    void SetUp() override {
        sdk::api::httpInit();
        if (!etcd.ok()) GTEST_SKIP() << etcd.why();
    }
    gbtest::EtcdServer etcd;
    std::vector<std::string> notes;
    std::function<void(const std::string&)> note = [this](const std::string& l) {
        notes.push_back(l);
    };
};

TEST_F(Election, OneLeadsTheOtherWaitsForResignationOrExpiry) {
    std::atomic<int> lost{0};
    auto first = std::make_unique<Elector>(electionSettings(etcd, "first"), note);
    ASSERT_TRUE(campaignAtMost(*first, 5s));
    first->keepLeading([&](const std::string&) { ++lost; });

    auto second = std::make_unique<Elector>(electionSettings(etcd, "second"), note);
    // Two lease times: the leader renews, the key stays taken.
    EXPECT_FALSE(campaignAtMost(*second, kElectionLease * 2));
    EXPECT_EQ(lost.load(), 0);
    EXPECT_NE(
        std::find(notes.begin(), notes.end(),
                  "standby: /election-test/" + std::to_string(::getpid()) + " is held by first"),
        notes.end());

    // A resignation frees the key at once.
    first->resign();
    auto resigned = Clock::now();
    ASSERT_TRUE(campaignAtMost(*second, 5s));
    std::printf("[ measured ] after a resignation: led %.2f s later\n", sinceElection(resigned));
    EXPECT_LT(sinceElection(resigned), 2.0);

    // A leader that just stops renewing (its process killed) keeps the key until etcd expires
    // the lease: never sooner than its last renewal plus the lease.
    second->keepLeading([&](const std::string&) { ++lost; });
    Elector third(electionSettings(etcd, "third"), note);
    std::this_thread::sleep_for(kElectionLease);  // some renewals
    auto renewed = Clock::now();
    second.reset();  // without resigning: the renewals end, the lease stays
    ASSERT_TRUE(campaignAtMost(third, kElectionLease * 3));
    const double after = sinceElection(renewed);
    std::printf("[ measured ] after the renewals stopped (lease %llds): led %.2f s later\n",
                static_cast<long long>(kElectionLease.count()), after);
    EXPECT_GE(after, std::chrono::duration<double>(kElectionLease -
                                                   sdk::standby::renewPeriod(kElectionLease))
                         .count());
    EXPECT_EQ(lost.load(), 0);
    third.resign();
}

TEST_F(Election, LeaderWithoutEtcdGivesUpWithinTheLease) {
    Elector e(electionSettings(etcd, "only"), note);
    ASSERT_TRUE(campaignAtMost(e, 5s));
    std::atomic<bool> lost{false};
    std::mutex mu;
    std::string why;
    e.keepLeading([&](const std::string& w) {
        std::lock_guard lock(mu);
        why = w;
        lost = true;
    });
    std::this_thread::sleep_for(kElectionLease);  // renewing fine
    EXPECT_FALSE(lost.load());
    etcd.stop();
    auto stopped = Clock::now();
    ASSERT_TRUE(gbtest::waitUntil([&] { return lost.load(); }, kElectionLease * 2));
    const double took = sinceElection(stopped);
    std::printf("[ measured ] etcd stopped: the leader gave up %.2f s later (lease %llds)\n", took,
                static_cast<long long>(kElectionLease.count()));
    // Counted from the last confirmed renewal, which is before the stop: within the window (and
    // half a second for the timers of a loaded machine), which ends a second before the lease.
    EXPECT_LT(
        took,
        std::chrono::duration<double>(sdk::standby::confirmWindow(kElectionLease) + 500ms).count());
    std::lock_guard lock(mu);
    EXPECT_TRUE(why.starts_with("lease not confirmed for 2000ms: ")) << why;
}

// etcd silent (paused: connections accepted, nothing answered): the renewals time out within
// the window and the leader gives up in it; once etcd answers again it has expired the lease and
// another campaign leads.
TEST_F(Election, SilentEtcdMakesTheLeaderGiveUpAndExpiresItsLease) {
    Elector e(electionSettings(etcd, "only"), note);
    ASSERT_TRUE(campaignAtMost(e, 5s));
    std::atomic<bool> lost{false};
    e.keepLeading([&](const std::string&) { lost = true; });
    std::this_thread::sleep_for(kElectionLease / 2);
    etcd.pause();
    const auto paused = Clock::now();
    ASSERT_TRUE(gbtest::waitUntil([&] { return lost.load(); }, kElectionLease * 2));
    const double took = sinceElection(paused);
    std::this_thread::sleep_for(kElectionLease);
    etcd.resume();
    Elector next(electionSettings(etcd, "next"), note);
    ASSERT_TRUE(campaignAtMost(next, kElectionLease * 3));
    std::printf("[ measured ] etcd silent: the leader gave up %.2f s later\n", took);
    EXPECT_LT(
        took,
        std::chrono::duration<double>(sdk::standby::confirmWindow(kElectionLease) + 500ms).count());
    next.resign();
}

// Three members: the raft leader killed under a leading elector changes nothing (it renews
// through the others, the key stays its own); with a second member gone there is no quorum: the
// leader gives up within its window and no one else leads.
TEST(ElectionCluster, SurvivesTheEtcdLeaderAndGivesUpWithoutAQuorum) {
    sdk::api::httpInit();
    gbtest::EtcdCluster cluster;
    if (!cluster.ok()) GTEST_SKIP() << cluster.why();
    // The default lease: an etcd leader change on a busy machine (the members starved of CPU,
    // a raft election or two) took more than the 4 s a 5 s lease allows, and the leader gave up
    // as it must.
    constexpr auto lease = 10s;
    auto settings = [&](const std::string& holder) {
        auto s = sdk::standby::makeSettings(cluster.urls(),
                                            "/election-cluster/" + std::to_string(::getpid()),
                                            lease.count(), "p", "d");
        EXPECT_TRUE(s && *s);
        auto out = **s;
        out.holder = holder;
        return out;
    };
    auto quiet = [](const std::string&) {};
    Elector first(settings("first"), quiet);
    ASSERT_TRUE(campaignAtMost(first, 5s));
    std::atomic<bool> lost{false};
    std::atomic<double> lostAt{0};
    const auto t0 = Clock::now();
    first.keepLeading([&](const std::string&) {
        lostAt = sinceElection(t0);
        lost = true;
    });

    gbtest::EtcdMember* raftLeader = cluster.leader();
    ASSERT_NE(raftLeader, nullptr);
    raftLeader->stop();
    ASSERT_NE(cluster.leader(), nullptr) << "no new raft leader";
    Elector second(settings("second"), quiet);
    EXPECT_FALSE(campaignAtMost(second, lease + 2s));
    EXPECT_FALSE(lost.load()) << "the leader gave up across an etcd leader change";

    for (std::size_t i = 0; i < cluster.size(); ++i)
        if (cluster.member(i).running()) {
            cluster.member(i).stop();
            break;
        }
    const double cut = sinceElection(t0);
    ASSERT_TRUE(gbtest::waitUntil([&] { return lost.load(); }, lease * 2));
    const double took = lostAt.load() - cut;
    std::printf("[ measured ] quorum lost: the leader gave up %.2f s later (lease %llds)\n", took,
                static_cast<long long>(lease.count()));
    // A raft leader left alone still renews leases until it steps down, one election timeout
    // (1 s here) after it lost its quorum: the window counts from that last renewal.
    EXPECT_LT(took,
              std::chrono::duration<double>(sdk::standby::confirmWindow(lease) + 1500ms).count());
    EXPECT_FALSE(campaignAtMost(second, lease + 2s));
}

}  // namespace
