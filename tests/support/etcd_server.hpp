#pragma once
// A single-member etcd (Debian's etcd-server) for tests: a child process on 127.0.0.1 with its
// data in a temporary folder of its own, removed with the object. Header only.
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

#include "sdk/api/http.hpp"
#include "support/subprocess.hpp"
#include "support/wait.hpp"

namespace gbtest {

class EtcdServer {
public:
    static std::string program() {
        for (const char* p : {"/usr/bin/etcd", "/usr/local/bin/etcd"})
            if (::access(p, X_OK) == 0) return p;
        return {};
    }

    EtcdServer() : clientPort_(freePort()), peerPort_(freePort()) {
        if (program().empty()) {
            why_ = "etcd not installed (scripts/deps installs etcd-server)";
            return;
        }
        start();
    }

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(clientPort_); }
    int port() const { return clientPort_; }
    std::string log() const { return proc_ ? proc_->err() + proc_->out() : std::string(); }

    /// Starts (or restarts) the member and waits until it answers a read.
    bool start() {
        const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort_);
        proc_ = std::make_unique<Subprocess>(
            program(),
            std::vector<std::string>{
                "--name", "t", "--data-dir", dir_.path() + "/data", "--listen-client-urls", url(),
                "--advertise-client-urls", url(), "--listen-peer-urls", peer,
                "--initial-advertise-peer-urls", peer, "--initial-cluster", "t=" + peer,
                // The default 10 s expiry check rate is 500 ms; the heartbeat is loopback.
                "--heartbeat-interval", "100", "--election-timeout", "1000"},
            Env{});
        ok_ = waitUntil(
            [&] {
                sdk::api::HttpRequest r;
                r.method = "POST";
                r.url = url() + "/v3/kv/range";
                r.hasBody = true;
                r.body = "{\"key\":\"AA==\"}";
                r.timeout = std::chrono::milliseconds(500);
                auto resp = sdk::api::httpDo(r);
                return (resp && resp->status == 200) || !proc_->running();
            },
            std::chrono::seconds(20));
        ok_ = ok_ && proc_->running();
        if (!ok_) why_ = "etcd did not start: " + log();
        return ok_;
    }

    /// SIGKILL and reaped: nothing listens any more.
    void stop() {
        if (!proc_) return;
        proc_->signal(SIGKILL);
        proc_->waitExit(std::chrono::seconds(10));
    }

private:
    TempDir dir_;
    int clientPort_, peerPort_;
    std::unique_ptr<Subprocess> proc_;
    bool ok_ = false;
    std::string why_;
};

}  // namespace gbtest
