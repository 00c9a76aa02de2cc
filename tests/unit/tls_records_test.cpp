// The layer that hands a message's frames to the TLS socket together: over a socket of the
// test's own that records every write and can be told to block, driven the way rabbitmq-c
// drives its socket (a call repeated with the same bytes after a write that would block).

#include "conn/rabbit/tls_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace {

namespace rabbit = sdk::conn::rabbit;
using rabbit::detail::kMoreFollows;
using rabbit::detail::SocketClass;

constexpr ssize_t kWouldBlock = -0x1302;  // the library's "poll for writing and call again"

/// What the library's TLS socket would see: one entry a write that went through.
struct FakeSocket {
    const SocketClass* klass;
    std::vector<std::string> writes;
    // Per write attempt, in order: 0 blocks, n > 0 takes at most n bytes, n < 0 fails with n;
    // none left: all.
    std::deque<ssize_t> script;
    bool destroyed = false;
};

FakeSocket& fake(void* base) { return *static_cast<FakeSocket*>(base); }

ssize_t fakeSend(void* base, const void* buf, size_t len, int) {
    FakeSocket& s = fake(base);
    size_t n = len;
    if (!s.script.empty()) {
        ssize_t step = s.script.front();
        s.script.pop_front();
        if (step == 0) return kWouldBlock;
        if (step < 0) return step;
        n = std::min(n, static_cast<size_t>(step));
    }
    s.writes.emplace_back(static_cast<const char*>(buf), n);
    return static_cast<ssize_t>(n);
}
ssize_t fakeRecv(void*, void*, size_t, int) { return 0; }
int fakeOpen(void*, const char*, int, struct timeval*) { return 0; }
int fakeClose(void*, int) { return 0; }
int fakeSockfd(void*) { return 7; }
void fakeDestroy(void* base) { fake(base).destroyed = true; }
const SocketClass kFakeClass = {fakeSend, fakeRecv, fakeOpen, fakeClose, fakeSockfd, fakeDestroy};

/// A frame as the library encodes it: type, channel 1, payload size, payload, frame end.
std::string frame(unsigned char type, const std::string& payload) {
    std::string f(1, static_cast<char>(type));
    f += std::string("\x00\x01", 2);
    for (int shift = 24; shift >= 0; shift -= 8)
        f += static_cast<char>((payload.size() >> shift) & 0xff);
    return f + payload + '\xce';
}
std::string method() { return frame(1, std::string("\x00\x3c\x00\x28", 4) + "publish args"); }
/// A content header announcing `bodySize` bytes (class 60, weight 0, size, two property bytes).
std::string header(std::uint64_t bodySize) {
    std::string p("\x00\x3c\x00\x00", 4);
    for (int shift = 56; shift >= 0; shift -= 8) p += static_cast<char>((bodySize >> shift) & 0xff);
    return frame(2, p + std::string("\x90\x00", 2));
}
std::string body(size_t n) { return frame(3, std::string(n, 'b')); }
std::string heartbeat() { return frame(8, ""); }

struct Call {
    std::string bytes;
    bool more;
};

/// Sends each call the way the library's send loop does; false on an error other than "would
/// block".
bool drive(FakeSocket& s, const std::vector<Call>& calls) {
    auto* sock = reinterpret_cast<amqp_socket_t_*>(&s);
    for (const Call& c : calls) {
        size_t off = 0;
        while (off < c.bytes.size()) {
            ssize_t n = s.klass->send(sock, c.bytes.data() + off, c.bytes.size() - off,
                                      c.more ? kMoreFollows : 0);
            if (n == kWouldBlock) continue;
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
    }
    return true;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& p : parts) all += p;
    return all;
}

struct Case {
    const char* name;
    std::vector<Call> calls;
    std::deque<ssize_t> script;
    std::vector<size_t> writeSizes;  // what reached the TLS socket, write by write
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TlsRecords : public ::testing::TestWithParam<Case> {};

TEST_P(TlsRecords, EachMessageReachesTheSocketWholeAndInOrder) {
    const Case& c = GetParam();
    FakeSocket s{&kFakeClass, {}, c.script};
    rabbit::detail::Wrap(reinterpret_cast<amqp_socket_t_*>(&s));
    ASSERT_TRUE(drive(s, c.calls));
    std::string sent;
    for (const auto& call : c.calls) sent += call.bytes;
    EXPECT_EQ(joined(s.writes), sent);  // every byte once, in order
    std::vector<size_t> sizes;
    for (const auto& w : s.writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writeSizes);
    s.klass->destroy(&s);
}

const size_t kMessage = method().size() + header(5).size() + body(5).size();
const size_t kEmptyMessage = method().size() + header(0).size();
const size_t kBig = rabbit::kHoldLimit;  // a body frame that does not fit beside what is held

INSTANTIATE_TEST_SUITE_P(
    Frames, TlsRecords,
    ::testing::Values(Case{"a message in one write",
                           {{method(), true}, {header(5), true}, {body(5), false}},
                           {},
                           {kMessage}},
                      Case{"two messages, one write each",
                           {{method(), true},
                            {header(5), true},
                            {body(5), false},
                            {method(), true},
                            {header(5), true},
                            {body(5), false}},
                           {},
                           {kMessage, kMessage}},
                      Case{"a header announcing an empty body ends its message",
                           {{method(), true}, {header(0), true}, {heartbeat(), false}},
                           {},
                           {kEmptyMessage, heartbeat().size()}},
                      Case{"a frame without the mark goes straight through",
                           {{heartbeat(), false}, {heartbeat(), false}},
                           {},
                           {heartbeat().size(), heartbeat().size()}},
                      Case{"a body frame too big to hold goes after what is held, on its own",
                           {{method(), true},
                            {header(2 * kBig), true},
                            {body(kBig), true},
                            {body(kBig - 8), false}},
                           {},
                           {method().size() + header(2 * kBig).size(), body(kBig).size(),
                            body(kBig - 8).size()}},
                      Case{"blocked and partial writes resume where they stopped",
                           {{method(), true}, {header(5), true}, {body(5), false}},
                           {0, 10, 0, 0, 3},
                           {10, 3, kMessage - 13}},
                      Case{"blocked after the held bytes: the big frame is not written twice",
                           {{method(), true}, {body(kBig), false}},
                           {1000, 0, 4},
                           {method().size(), 4, body(kBig).size() - 4}}));

TEST(TlsRecordsSocket, OtherMethodsPassThroughAndDeleteRestoresTheLibrarysOwn) {
    FakeSocket s{&kFakeClass, {}, {}};
    rabbit::detail::Wrap(reinterpret_cast<amqp_socket_t_*>(&s));
    EXPECT_NE(s.klass, &kFakeClass);
    EXPECT_EQ(s.klass->getSockfd(&s), 7);
    // A write that fails for good is reported as it came, with nothing claimed as sent.
    s.script = {-1};
    EXPECT_EQ(s.klass->send(&s, "x", 1, 0), -1);
    s.klass->destroy(&s);
    EXPECT_TRUE(s.destroyed);
    EXPECT_EQ(s.klass, &kFakeClass);
}

TEST(TlsRecordsSocket, ASocketWhoseMethodsAreNotTheLibrarysIsLeftAlone) {
    FakeSocket s{&kFakeClass, {}, {}};
    EXPECT_FALSE(rabbit::CoalesceRecords(reinterpret_cast<amqp_socket_t_*>(&s)));
    EXPECT_EQ(s.klass, &kFakeClass);
}

}  // namespace
