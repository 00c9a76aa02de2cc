#pragma once
// etcd (Debian's etcd-server) for tests: members as child processes on 127.0.0.1, each with its
// data in a temporary folder of its own, removed with the object; one member (EtcdServer) or
// three (EtcdCluster). Header only.
//
//   gbtest::EtcdServer etcd;
//   if (!etcd.ok()) GTEST_SKIP() << etcd.why();
//   etcd.url();    // "http://127.0.0.1:<port>"
//   etcd.stop();   // SIGKILL: etcd unreachable from now on
//   etcd.start();  // again, same ports and data

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/api/http.hpp"
#include "support/subprocess.hpp"
#include "support/wait.hpp"

namespace gbtest {

/// The etcd program, or "" when it is not installed.
inline std::string etcdProgram() {
    for (const char* p : {"/usr/bin/etcd", "/usr/local/bin/etcd"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

/// One member: its ports, its data folder and its process.
class EtcdMember {
public:
    explicit EtcdMember(std::string name)
        : name_(std::move(name)), clientPort_(freePort()), peerPort_(freePort()) {}

    const std::string& name() const { return name_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(clientPort_); }
    std::string peerUrl() const { return "http://127.0.0.1:" + std::to_string(peerPort_); }
    int port() const { return clientPort_; }
    std::string log() const { return proc_ ? proc_->err() + proc_->out() : std::string(); }
    bool running() const { return proc_ && proc_->running(); }

    /// Starts the process; `cluster` is etcd's --initial-cluster ("a=http://...,b=...").
    void launch(const std::string& cluster) {
        proc_ = std::make_unique<Subprocess>(
            etcdProgram(),
            std::vector<std::string>{
                "--name", name_, "--data-dir", dir_.path() + "/data", "--listen-client-urls", url(),
                "--advertise-client-urls", url(), "--listen-peer-urls", peerUrl(),
                "--initial-advertise-peer-urls", peerUrl(), "--initial-cluster", cluster,
                // Loopback: a quick heartbeat, a leader elected in ~1 s.
                "--heartbeat-interval", "100", "--election-timeout", "1000"},
            Env{});
    }

    /// Waits until the member answers a linearizable read (it has a quorum).
    bool waitServing(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        waitUntil([&] { return serving() || !running(); }, limit);
        return serving();
    }

    bool serving() const {
        sdk::api::HttpRequest r;
        r.method = "POST";
        r.url = url() + "/v3/kv/range";
        r.hasBody = true;
        r.body = "{\"key\":\"AA==\"}";
        r.timeout = std::chrono::milliseconds(500);
        auto resp = sdk::api::httpDo(r);
        return resp && resp->status == 200 && resp->body.find("\"error\"") == std::string::npos;
    }

    /// Whether this member is the cluster's raft leader (its status says so).
    bool isLeader() const {
        sdk::api::HttpRequest r;
        r.method = "POST";
        r.url = url() + "/v3/maintenance/status";
        r.hasBody = true;
        r.body = "{}";
        r.timeout = std::chrono::milliseconds(500);
        auto resp = sdk::api::httpDo(r);
        if (!resp || resp->status != 200) return false;
        auto field = [&](const std::string& key) {
            auto at = resp->body.find("\"" + key + "\":\"");
            if (at == std::string::npos) return std::string();
            at += key.size() + 4;
            return resp->body.substr(at, resp->body.find('"', at) - at);
        };
        std::string leader = field("leader");
        return !leader.empty() && leader == field("member_id");
    }

    /// SIGSTOP / SIGCONT: a member that accepts connections and answers nothing, then again.
    void pause() {
        if (proc_) proc_->signal(SIGSTOP);
    }
    void resume() {
        if (proc_) proc_->signal(SIGCONT);
    }

    /// SIGKILL and reaped: nothing listens any more.
    void stop() {
        if (!proc_) return;
        proc_->signal(SIGKILL);
        proc_->waitExit(std::chrono::seconds(10));
    }

private:
    std::string name_;
    TempDir dir_;
    int clientPort_, peerPort_;
    std::unique_ptr<Subprocess> proc_;
};

/// A single-member cluster.
class EtcdServer {
public:
    EtcdServer() : member_("t") {
        if (etcdProgram().empty()) {
            why_ = "etcd not installed (scripts/deps installs etcd-server)";
            return;
        }
        start();
    }

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    std::string url() const { return member_.url(); }
    int port() const { return member_.port(); }

    /// Starts (or restarts) the member and waits until it serves.
    bool start() {
        member_.launch(member_.name() + "=" + member_.peerUrl());
        ok_ = member_.waitServing();
        if (!ok_) why_ = "etcd did not start: " + member_.log();
        return ok_;
    }

    void stop() { member_.stop(); }
    void pause() { member_.pause(); }
    void resume() { member_.resume(); }

private:
    EtcdMember member_;
    bool ok_ = false;
    std::string why_;
};

/// Three members on the loopback, started together.
class EtcdCluster {
public:
    EtcdCluster() {
        if (etcdProgram().empty()) {
            why_ = "etcd not installed (scripts/deps installs etcd-server)";
            return;
        }
        std::string cluster;
        for (const char* n : {"m0", "m1", "m2"}) {
            members_.push_back(std::make_unique<EtcdMember>(n));
            cluster += (cluster.empty() ? "" : ",") + members_.back()->name() + "=" +
                       members_.back()->peerUrl();
        }
        for (auto& m : members_) m->launch(cluster);
        ok_ = true;
        for (auto& m : members_) ok_ = ok_ && m->waitServing();
        if (!ok_)
            for (auto& m : members_) why_ += m->name() + ": " + m->log() + "\n";
    }

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    EtcdMember& member(std::size_t i) { return *members_.at(i); }
    std::size_t size() const { return members_.size(); }
    /// The client URLs, separated by commas.
    std::string urls() const {
        std::string out;
        for (const auto& m : members_) out += (out.empty() ? "" : ",") + m->url();
        return out;
    }
    /// The member that leads the raft group now, if one is found within `limit`.
    EtcdMember* leader(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        EtcdMember* found = nullptr;
        waitUntil(
            [&] {
                for (auto& m : members_)
                    if (m->running() && m->isLeader()) found = m.get();
                return found != nullptr;
            },
            limit);
        return found;
    }

private:
    std::vector<std::unique_ptr<EtcdMember>> members_;
    bool ok_ = false;
    std::string why_;
};

}  // namespace gbtest
