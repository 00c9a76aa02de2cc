// The MQTT connector's socket, shared by a publishing caller and the connector's network
// thread: when the connection is lost while a caller is writing, the write must not reach the
// descriptor's number after the library closed it, when another open in the process may hold
// that number already.
//
// libmosquitto writes with write() and closes with close(). This file replaces both (which is
// why it is an executable of its own) to hold one write at the worst moment, after the library
// has read the socket's number and before the kernel sees the call; every other call passes
// straight through.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "conn/mqtt/mqtt.hpp"
#include "support/mqtt_peer.hpp"

namespace {

using namespace std::chrono_literals;

// How long the held write waits for the close. A connector that keeps the close away from its
// writers never lets the close come, and the write then goes to the live socket.
constexpr auto kHold = 2s;

// The connector's socket; -1: nothing is watched and the replacements only pass calls on.
constinit std::atomic<int> watchedFd{-1};

struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool holdNext = false;       // the next write to the watched number is held
    bool holding = false;        // one is held now
    bool heldWriteDone = false;  // the held write has been made
    bool closed = false;         // the library closed the number
};

Watch& watch() {
    static Watch* w = new Watch;  // never destroyed: the replacements may run during exit
    return *w;
}

template <class F>
F* nextDefinition(const char* name) {
    return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, name));
}

// True when this write was the held one.
bool holdWrite() {
    Watch& w = watch();
    std::unique_lock lock(w.mu);
    if (!w.holdNext) return false;
    w.holdNext = false;
    w.holding = true;
    w.cv.notify_all();
    w.cv.wait_for(lock, kHold, [&] { return w.closed; });
    w.holding = false;
    return true;
}

void heldWriteMade() {
    Watch& w = watch();
    {
        std::lock_guard lock(w.mu);
        w.heldWriteDone = true;
    }
    w.cv.notify_all();
}

// The library has just closed `fd`. Another open in the process takes the number at once (a
// fresh file); if a write was held, it is let go, and whatever it wrote into the file is the
// fault: the process ends with status 3 and says so.
void numberClosed(int fd, int (*realClose)(int)) {
    watchedFd.store(-1);
    Watch& w = watch();
    std::unique_lock lock(w.mu);
    w.closed = true;
    int file = ::memfd_create("opened-after-the-close", MFD_CLOEXEC);
    if (file >= 0 && file != fd) {
        ::dup2(file, fd);
        realClose(file);
    }
    bool held = w.holding;
    w.cv.notify_all();
    if (!held) return;
    w.cv.wait_for(lock, gbtest::kWaitLimit, [&] { return w.heldWriteDone; });
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        std::fprintf(stderr,
                     "a write went to the number after its close: %lld bytes of MQTT "
                     "landed in a file opened after it\n",
                     static_cast<long long>(st.st_size));
        std::_Exit(3);
    }
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static auto* real = nextDefinition<ssize_t(int, const void*, size_t)>("write");
    bool held = fd >= 0 && fd == watchedFd.load() && holdWrite();
    ssize_t r = real(fd, buf, n);
    if (held) heldWriteMade();
    return r;
}

extern "C" int close(int fd) {
    static auto* real = nextDefinition<int(int)>("close");
    if (fd < 0 || fd != watchedFd.load()) return real(fd);
    int r = real(fd);
    numberClosed(fd, real);
    return r;
}

namespace {

[[noreturn]] void fail(const char* what, int status) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(status);
}

// Runs in the death test's child: the loss ends it through the connector's fatal line.
[[noreturn]] void loseTheConnectionWhileAWriteIsHeld() {
    gbtest::MqttPeer peer;
    auto m = sdk::conn::NewMqtt("127.0.0.1", peer.port(), "", "");
    if (!m) fail(m.error().text.c_str(), 4);
    if (!peer.connect()) fail("the peer saw no CONNECT", 4);
    {
        std::lock_guard lock(watch().mu);
        watch().holdNext = true;
    }
    watchedFd.store(mosquitto_socket((*m)->client()));
    std::thread sender([&] { (void)(*m)->Send("bus-test/held", "a held write"); });
    {
        Watch& w = watch();
        std::unique_lock lock(w.mu);
        if (!w.cv.wait_for(lock, gbtest::kWaitLimit, [&] { return w.holding; }))
            fail("the Send wrote nothing", 5);
    }
    peer.drop();
    sender.join();
    // The network thread reports the loss and ends the process within this limit.
    std::this_thread::sleep_for(gbtest::kWaitLimit);
    fail("the lost connection was not reported", 6);
}

TEST(MqttSocket, ALossWhileACallerWritesNeverLetsTheWriteReachAReusedNumber) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loseTheConnectionWhileAWriteIsHeld(), testing::ExitedWithCode(1),
                "level=fatal msg=\"消息队列连接错误,");
}

}  // namespace
