#pragma once
// The receiving end of the systemd notification protocol for tests: a Unix datagram socket in
// the temporary folder, to be named by NOTIFY_SOCKET. Header only; thread-safe.
//
//   gbtest::NotifySocket sock;
//   ::setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);   // or the child's environment
//   ASSERT_TRUE(sock.waitFor([](auto& got) { return !got.empty() && got[0] == "READY=1"; }));
//   auto m = sock.mark();                                  // a marker in the stream
//   EXPECT_FALSE(sock.pingsAfter(m, 1, 1s));               // no WATCHDOG=1 after it

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace gbtest {

using namespace std::chrono_literals;

/// Receives the datagrams sent to NOTIFY_SOCKET, in arrival order.
class NotifySocket {
public:
    NotifySocket() {
        path_ =
            (std::filesystem::temp_directory_path() / ("gb-notify-" + std::to_string(::getpid()) +
                                                       "-" + std::to_string(++serial()) + ".sock"))
                .string();
        std::filesystem::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path_.copy(a.sun_path, sizeof a.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader_ = std::jthread([this](std::stop_token st) {
            char buf[512];
            while (!st.stop_requested()) {
                auto n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard lock(mu_);
                got_.emplace_back(buf, static_cast<std::size_t>(n));
                cv_.notify_all();
            }
        });
    }
    ~NotifySocket() {
        reader_.request_stop();
        reader_.join();
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    const std::string& path() const { return path_; }

    /// Puts a marker into the stream: everything sent before it arrives before it.
    std::size_t mark() {
        int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path_.copy(a.sun_path, sizeof a.sun_path - 1);
        std::string m = "MARK" + std::to_string(++marks_);
        ::sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(s);
        EXPECT_TRUE(waitFor([&](auto& got) { return find(got, m, 0) != npos; }));
        std::lock_guard lock(mu_);
        return find(got_, m, 0);
    }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    /// Index of the first datagram equal to `text` at or after `from`.
    static std::size_t find(const std::vector<std::string>& got, const std::string& text,
                            std::size_t from) {
        for (std::size_t i = from; i < got.size(); ++i)
            if (got[i] == text) return i;
        return npos;
    }

    /// Waits (at most `limit`) until pred(datagrams) holds.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return pred(got_); });
    }
    /// Waits for `count` pings after index `from`.
    bool pingsAfter(std::size_t from, int count, std::chrono::milliseconds limit = 10s) {
        return waitFor(
            [&](auto& got) {
                int n = 0;
                for (std::size_t i = from + 1; i < got.size(); ++i) n += got[i] == "WATCHDOG=1";
                return n >= count;
            },
            limit);
    }

private:
    static std::atomic<int>& serial() {
        static std::atomic<int> n{0};
        return n;
    }
    std::string path_;
    int fd_ = -1;
    int marks_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> got_;
    std::jthread reader_;
};

}  // namespace gbtest
