// Cost of the REST client's rule "a handle per request" on loopback: sdk::api::httpDo (new
// libcurl handle and new connection per request) beside one reused handle (connection kept
// alive) and a reused handle that may not keep its connection (handle cost apart from
// connection cost).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk/api/http.hpp"

namespace {

// A minimal keep-alive HTTP/1.1 server on 127.0.0.1 answering every request with 200 {}.
class LoopbackServer {
public:
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at zero, so the kernel picks a free one at bind; getsockname reads it
        // back for url().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 128);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, once the socket is listening and port_ is set; a client that connects
        // before the first accept waits in the backlog.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LoopbackServer() {
        // The order matters: the flag is set before shutdown wakes a blocked accept, so the loop
        // ends whether it sees the flag or the failed accept, and join can return.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
    }
    int port() const { return port_; }

private:
    // One connection at a time is enough: the benchmark is a single client.
    void acceptLoop() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            serve(c);
        }
    }
    // Answers requests on one connection until the client closes it; other connections wait in the
    // backlog meanwhile.
    static void serve(int c) {
        // Content-Length matches the two bytes of {}, so the client knows where the reply ends
        // while the connection stays open.
        static const char kReply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        std::string buf;
        char tmp[4096];
        for (;;) {
            // A header block may arrive over several reads, so bytes gather in buf until the blank
            // line shows up.
            auto end = buf.find("\r\n\r\n");
            if (end == std::string::npos) {
                ssize_t n = ::read(c, tmp, sizeof tmp);
                if (n <= 0) break;
                buf.append(tmp, size_t(n));
                continue;
            }
            // For "GET /core/x HTTP/1.1" and a blank line, end is 20 and 24 bytes go; bytes of a
            // following request stay in buf.
            buf.erase(0, end + 4);  // requests here carry no body
            if (::write(c, kReply, sizeof kReply - 1) < 0) break;
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
};

LoopbackServer& server() {
    static LoopbackServer s;
    return s;
}

std::string url() { return "http://127.0.0.1:" + std::to_string(server().port()) + "/core/x"; }

// libcurl treats a return other than size * n as a write error, so the full count is reported
// though only spaces are stored.
size_t discard(char*, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(size * n, ' ');
    return size * n;
}

void BM_HandlePerRequest(benchmark::State& state) {
    sdk::api::httpInit();
    sdk::api::HttpRequest req;
    // The first url() call starts the server, which keeps its startup out of the timed loop.
    req.url = url();
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    for (auto _ : state) {
        auto r = sdk::api::httpDo(req);
        if (!r || r->status != 200) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(r);
    }
}

void reusedHandle(benchmark::State& state, bool forbidReuse) {
    sdk::api::httpInit();
    CURL* h = curl_easy_init();
    std::string u = url(), body;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(h, CURLOPT_URL, u.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // With 1 libcurl closes the connection after each transfer, so the next iteration must connect
    // again; with 0 it stays open for reuse.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, forbidReuse ? 1L : 0L);
    for (auto _ : state) {
        body.clear();
        if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    }
    curl_slist_free_all(headers);
    // Closes any kept connection, which ends serve() and frees the single-threaded server for the
    // next benchmark.
    curl_easy_cleanup(h);
}

void BM_ReusedHandleKeepAlive(benchmark::State& state) { reusedHandle(state, false); }
void BM_ReusedHandleNewConnection(benchmark::State& state) { reusedHandle(state, true); }

BENCHMARK(BM_HandlePerRequest)->MinTime(2.0);
BENCHMARK(BM_ReusedHandleKeepAlive)->MinTime(2.0);
BENCHMARK(BM_ReusedHandleNewConnection)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
