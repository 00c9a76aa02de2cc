// The key=value line format, the level names and parsing, and the plain line logger.
#include "sdk/logger/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/format.hpp"

namespace {

using sdk::Level;

TEST(LoggerQuote, BareOrQuoted) {
    struct Case {
        std::string in, want;
    };
    // The NUL row passes its length, 5, because a plain literal would end at the zero byte. The
    // "bom" row is split into two literals because b is a hex digit and would otherwise be read as
    // part of \xbf.
    const Case cases[] = {
        {"abc", "abc"},
        {"ABC-09.x/y@z^_+", "ABC-09.x/y@z^_+"},
        {"", ""},  // nothing to quote
        {"a b", R"("a b")"},
        {"a=b", R"("a=b")"},
        {"a:b", R"("a:b")"},
        {"a,b", R"("a,b")"},
        {"~", R"("~")"},
        {"2022-09-29T14:05:09+08:00", R"("2022-09-29T14:05:09+08:00")"},
        {"中文", R"("中文")"},
        {"项目ID: default", R"("项目ID: default")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
        {"\a\b\f\v", R"("\a\b\f\v")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
        {"bad\xff", R"("bad\xff")"},
        {"cut\xe4\xb8", R"("cut\xe4\xb8")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"全角\xe3\x80\x80空格", R"("全角\u3000空格")"},
        {"\xc2\xa0\xc2\x85", R"("\u00a0\u0085")"},
        {"\xef\xbb\xbf"
         "bom",
         R"("\ufeffbom")"},
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
        {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(sdk::quoteValue(c.in), c.want) << "input: " << c.in;
}

TEST(LoggerLine, Format) {
    struct Case {
        Level level;
        std::string msg, want;
    };
    // The time is passed in, so whole lines can be compared exactly. It appears quoted because of
    // its colons. An empty message leaves msg= with nothing after it.
    const std::string t = "2022-09-29T14:05:09+08:00";
    const Case cases[] = {
        {Level::Info, "项目ID: default",
         R"(time="2022-09-29T14:05:09+08:00" level=info msg="项目ID: default")"
         "\n"},
        {Level::Warning, "驱动停止, boom",
         R"(time="2022-09-29T14:05:09+08:00" level=warning msg="驱动停止, boom")"
         "\n"},
        {Level::Debug, "plain",
         R"(time="2022-09-29T14:05:09+08:00" level=debug msg=plain)"
         "\n"},
        {Level::Error, "",
         R"(time="2022-09-29T14:05:09+08:00" level=error msg=)"
         "\n"},
        {Level::Fatal, "x",
         R"(time="2022-09-29T14:05:09+08:00" level=fatal msg=x)"
         "\n"},
        {Level::Panic, "x",
         R"(time="2022-09-29T14:05:09+08:00" level=panic msg=x)"
         "\n"},
        {Level::Trace, "x",
         R"(time="2022-09-29T14:05:09+08:00" level=trace msg=x)"
         "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(sdk::formatLine(t, c.level, c.msg), c.want);
}

TEST(LoggerLine, LiveLineHasLocalTimeWithOffset) {
    std::vector<std::string> lines;
    sdk::Logger log([&](std::string_view l) { lines.emplace_back(l); }, Level::Info);
    log.Warnf("模型%s 第 %d 次", "m1", 3);
    ASSERT_EQ(lines.size(), 1u);
    // The offset depends on the time zone of the machine, so both Z and a signed offset are
    // accepted. regex_match has to cover the whole string, and the dot doesn't match a newline, so
    // a second line or a missing final newline fails.
    static const std::regex re(
        R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=warning msg=".*"\n)re");
    EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
    EXPECT_NE(lines[0].find("msg=\"模型m1 第 3 次\""), std::string::npos) << lines[0];
}

// Level names match in any case, but only as whole words: a leading blank, a longer word, an
// unknown name or an empty one all give Error.
TEST(LoggerLevel, ParseAndFilter) {
    struct Case {
        std::string name;
        Level want;
    };
    const Case cases[] = {
        {"DEBUG", Level::Debug}, {"debug", Level::Debug},       {"Info", Level::Info},
        {"INFO", Level::Info},   {"warn", Level::Warning},      {"WARNING", Level::Warning},
        {"error", Level::Error}, {"fatal", Level::Fatal},       {"panic", Level::Panic},
        {"trace", Level::Trace}, {"verbose", Level::Error},     {"", Level::Error},
        {" info", Level::Error}, {"information", Level::Error},
    };
    for (const auto& c : cases) EXPECT_EQ(sdk::NewLogger(c.name)->level(), c.want) << c.name;

    // A logger writes its own level and the more severe ones only.
    std::vector<std::string> lines;
    // Printf and Println count as info, so at Warning they are dropped along with Debug and Info,
    // and only w and e arrive.
    sdk::Logger log([&](std::string_view l) { lines.emplace_back(l); }, Level::Warning);
    log.Debug("d");
    log.Info("i");
    log.Printf("p%d", 1);
    log.Println("p", 2);
    log.Warn("w");
    log.Error("e");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("level=warning msg=w\n"), std::string::npos);
    EXPECT_NE(lines[1].find("level=error msg=e\n"), std::string::npos);

    // The new level applies to the existing logger at once. Println puts one blank between its
    // operands, which is why that message is quoted, while b-7 has no character that needs it.
    log.setLevel(Level::Info);
    lines.clear();
    log.Println("a", 1, 2.5, true);
    log.Printf("%s-%d", "b", 7);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("level=info msg=\"a 1 2.5 true\"\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("level=info msg=b-7\n"), std::string::npos) << lines[1];
}

// Four threads write 200 lines each through one logger. A torn or mixed line fails the pattern,
// and a lost one leaves the count below 800.
TEST(LoggerLine, ConcurrentWritesDoNotInterleave) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        sdk::Logger log(f, Level::Info);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 200; ++i) log.Infof("线程 %d 行 %d", t, i);
            });
        for (auto& th : threads) th.join();
    }
    // The stream was last written to, and C requires a repositioning call before it may be read.
    std::rewind(f);
    static const std::regex re(R"re(time="[^"]+" level=info msg="线程 \d 行 \d+")re");
    char buf[512];
    int count = 0;
    while (std::fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        ASSERT_FALSE(line.empty());
        // A line too long for buf would come back without its newline and stop the test here.
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_TRUE(std::regex_match(line, re)) << line;
        ++count;
    }
    std::fclose(f);
    EXPECT_EQ(count, 800);
}

// The helpers below run inside a death test's child only: they leave threads stuck for good.

// Descriptor `fd` becomes a full pipe that nobody reads: every blocking write to it waits from
// now on, as with a log collector that has stalled. The reading end stays open, so the pipe is
// never broken.
void stallDescriptor(int fd) {
    // The writing end is non-blocking only while it is being filled, so that the loop ends when
    // the pipe is full instead of hanging. Clearing the flag afterwards is what makes later writes
    // wait.
    int p[2];
    if (::pipe(p) != 0) std::_Exit(90);
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '\n');
    // A 4096-byte write can be refused while a little room is left. The single-byte pass uses that
    // up, or a short log line might still get through.
    for (std::size_t chunk : {filler.size(), std::size_t{1}})
        while (::write(p[1], filler.data(), chunk) > 0) {
        }
    ::fcntl(p[1], F_SETFL, 0);
    ::dup2(p[1], fd);
}

// Waits until thread `tid` of this process is inside a write to descriptor `fd`.
void awaitStuckWrite(pid_t tid, int fd) {
    // The kernel shows the call number followed by its arguments in hexadecimal. The closing blank
    // keeps 0x1 from matching 0x10. The descriptor is printed in decimal, which reads the same in
    // hexadecimal only below 10; the callers pass 1 and 2.
    const std::string want = std::to_string(SYS_write) + " 0x" + std::to_string(fd) + " ";
    // The loop has no limit of its own; the alarm set in the child ends it if the write never
    // blocks.
    for (;;) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        std::string call;
        std::getline(in, call);
        if (call.starts_with(want)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs `write` on a thread of its own, which stays stuck in it; returns once it is (`fd` is the
// stalled descriptor it writes to).
void stickWriter(std::function<void()> write, int fd) {
    std::atomic<pid_t> tid{0};
    // The thread is detached because it never finishes, and it owns a copy of `write` because it
    // outlives this call. It uses tid just once, and the wait below doesn't end before that store.
    std::thread([&tid, write] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        write();
    }).detach();
    while (tid == 0) std::this_thread::yield();
    awaitStuckWrite(tid, fd);
}

// Every way out ends the process with its status whatever another thread is stuck in on a
// standard stream, and still prints, in order, what nothing holds up.
TEST(LoggerFatal, EndsTheProcessWhateverAStalledStreamHolds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the children start threads
    struct Case {
        std::string name;
        std::function<void()> run;
        int status;
        std::string stderrPattern;
    };
    // The pattern is searched for in what the child wrote to standard error. An empty one matches
    // any output, so those rows check the exit status alone.
    const Case cases[] = {
        {"nothing stalls", [] { sdk::Logger(stderr, Level::Info).Fatal("读取配置, boom"); }, 1,
         "level=fatal msg=\"读取配置, boom\""},
        {"what standard error buffered goes before the fatal line",
         [] {
             // Standard error is normally unbuffered. Full buffering keeps the text in memory, so
             // the pattern can show that it comes out ahead of the fatal line.
             std::setvbuf(stderr, nullptr, _IOFBF, 4096);
             std::fputs("buffered\n", stderr);
             sdk::Logger(stderr, Level::Info).Fatal("x");
         },
         1, "^buffered\ntime=[^\n]+ level=fatal msg=x\n$"},
        {"exit flushes what standard error buffered",
         [] {
             std::setvbuf(stderr, nullptr, _IOFBF, 4096);
             std::fputs("buffered\n", stderr);
             sdk::exitProcess(3);
         },
         3, "^buffered\n$"},
        {"a thread stuck writing to standard output",
         [] {
             stallDescriptor(1);
             stickWriter([] { sdk::Logger(stdout, Level::Info).Info("reload"); }, 1);
             sdk::Logger(stderr, Level::Info).Fatal("消息队列连接错误,lost");
         },
         1, "level=fatal msg=\"消息队列连接错误,lost\""},
        {"exit with a thread stuck writing to standard output",
         [] {
             stallDescriptor(1);
             stickWriter([] { sdk::Logger(stdout, Level::Info).Info("reload"); }, 1);
             sdk::exitProcess(0);
         },
         0, ""},
        {"a thread stuck in a line of the same logger",
         [] {
             stallDescriptor(1);
             // The logger is static so that the captureless lambda can name it and the stuck
             // thread and Fatal share one object.
             static sdk::Logger log(stdout, Level::Info);
             stickWriter([] { log.Info("reload"); }, 1);
             log.Fatal("x");
         },
         1, ""},
        {"a thread stuck writing to standard error",
         [] {
             stallDescriptor(2);
             // fputs holds the stream's lock while it is stuck, so a way out that waited for that
             // lock would hang.
             stickWriter([] { std::fputs("line\n", stderr); }, 2);
             sdk::Logger(stderr, Level::Info).Fatal("x");
         },
         1, ""},
        {"standard error stalled under a buffer nobody holds",
         [] {
             std::setvbuf(stderr, nullptr, _IOFBF, 4096);
             // The text has to be buffered before the descriptor stalls. After that no thread
             // holds the stream, yet flushing it would block.
             std::fputs("buffered\n", stderr);
             stallDescriptor(2);
             sdk::Logger(stderr, Level::Info).Fatal("x");
         },
         1, ""},
    };
    // Each case runs in its own child process, so stalled descriptors and stuck threads never
    // reach the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ::alarm(20);  // a way out that hangs fails as killed by SIGALRM
                c.run();
            },
            testing::ExitedWithCode(c.status), c.stderrPattern);
    }
}

TEST(PlainLogger, DatePrefixAndOperandsJoinedByOneBlank) {
    struct Case {
        std::vector<std::string> operands;
        std::string want;
    };
    // The blank between operands is added even when one already ends in a blank, hence the two
    // after the first colon. No operands still give a newline.
    const Case cases[] = {
        {{"版本: ", "v3.0.7"}, "版本:  v3.0.7\n"},
        {{"a", "b", "c"}, "a b c\n"},
        {{"only"}, "only\n"},
        {{}, "\n"},
    };
    std::vector<std::string> lines;
    sdk::setPlainSink([&](std::string_view l) { lines.emplace_back(l); });
    for (const auto& c : cases) {
        lines.clear();
        // The length of a braced list is fixed when compiling, so each operand count needs its own
        // call. The default branch passes exactly three, and a longer row would lose the rest.
        switch (c.operands.size()) {
            case 0:
                sdk::plainPrintln({});
                break;
            case 1:
                sdk::plainPrintln({c.operands[0]});
                break;
            case 2:
                sdk::plainPrintln({c.operands[0], c.operands[1]});
                break;
            default:
                sdk::plainPrintln({c.operands[0], c.operands[1], c.operands[2]});
                break;
        }
        ASSERT_EQ(lines.size(), 1u);
        const std::string& l = lines[0];
        static const std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
        // The prefix takes 20 characters: ten for the date, eight for the time and a blank after
        // each. substr throws if the line is shorter than its start position.
        ASSERT_GE(l.size(), 20u) << l;
        EXPECT_TRUE(std::regex_match(l.substr(0, 20), prefix)) << l;
        EXPECT_EQ(l.substr(20), c.want);
    }
    // The sink refers to the local `lines`, so it is removed before that vector goes away.
    sdk::setPlainSink(nullptr);
}

}  // namespace
