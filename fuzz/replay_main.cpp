// The replay driver: a main() for a fuzz target built without libFuzzer (any compiler). It runs
// the target once on every file of the corpus folders (or files) given, and with --mutate N
// also on N deterministic mutations of each of them, so the tests replay every stored case and
// probe a little around it in seconds. The same seed gives the same inputs on every run.
//
//   fuzz_<target> [--mutate N] [--seed S] [--max-len BYTES] PATH...
//
// On a crash (abort, signal, sanitizer report) the input being run is written to
// ./crash-<target>-<n> in the working folder and its path printed, so the case can be replayed
// alone and added to the corpus. Exit status: 0 when every input ran, 2 for a bad command line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

namespace fs = std::filesystem;

// The input being run, kept where the crash handlers can reach it without allocating.
std::vector<std::uint8_t> current;
std::string crashPath;

void saveCurrent() {
    // Only async-signal-safe calls: open, write, close.
    static bool saved = false;
    if (saved) return;
    saved = true;
    int fd = ::open(crashPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < current.size()) {
        ssize_t n = ::write(fd, current.data() + off, current.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const char msg[] = "replay: crashing input written to ";
    (void)!::write(2, msg, sizeof msg - 1);
    (void)!::write(2, crashPath.data(), crashPath.size());
    (void)!::write(2, "\n", 1);
}

void onSignal(int sig) {
    saveCurrent();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::vector<std::uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// xorshift64*: small, fast and the same everywhere.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ull;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Tokens that matter to the decoders under test (JSON, YAML, numbers, UTF-8 edges).
constexpr std::array<std::string_view, 40> kTokens = {"{",
                                                      "}",
                                                      "[",
                                                      "]",
                                                      "\"",
                                                      ":",
                                                      ",",
                                                      "null",
                                                      "true",
                                                      "false",
                                                      "0",
                                                      "-0",
                                                      "1e308",
                                                      "-1e400",
                                                      "4.9e-324",
                                                      "18446744073709551616",
                                                      "9223372036854775807",
                                                      "-9223372036854775809",
                                                      "0.5",
                                                      "\"\\u0000\"",
                                                      "\\ud800",
                                                      "\\u00e9",
                                                      "\xe4\xb8\xad",
                                                      "\xff",
                                                      "\xc0\x80",
                                                      "\n",
                                                      "  ",
                                                      "- ",
                                                      ": ",
                                                      "---\n",
                                                      "&a ",
                                                      "*a",
                                                      "!!str ",
                                                      "|\n",
                                                      "{}",
                                                      "[]",
                                                      "\"\"",
                                                      "0x1F",
                                                      "010",
                                                      "~"};

void mutate(std::vector<std::uint8_t>& b, Rng& rng,
            const std::vector<std::vector<std::uint8_t>>& all, std::size_t maxLen) {
    int ops = 1 + static_cast<int>(rng.below(4));
    for (int k = 0; k < ops; ++k) {
        switch (rng.below(7)) {
            case 0:  // flip a bit
                if (!b.empty())
                    b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 1:  // replace a byte
                if (!b.empty()) b[rng.below(b.size())] = static_cast<std::uint8_t>(rng.next());
                break;
            case 2:  // insert a byte
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)),
                         static_cast<std::uint8_t>(rng.next()));
                break;
            case 3: {  // erase a run
                if (b.empty()) break;
                std::size_t at = rng.below(b.size());
                std::size_t n = 1 + rng.below(std::min<std::size_t>(16, b.size() - at));
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
            case 4: {  // duplicate a run
                if (b.empty()) break;
                std::size_t at = rng.below(b.size());
                std::size_t n = 1 + rng.below(std::min<std::size_t>(32, b.size() - at));
                std::vector<std::uint8_t> run(b.begin() + static_cast<std::ptrdiff_t>(at),
                                              b.begin() + static_cast<std::ptrdiff_t>(at + n));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)),
                         run.begin(), run.end());
                break;
            }
            case 5: {  // insert a token
                auto t = kTokens[rng.below(kTokens.size())];
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)),
                         t.begin(), t.end());
                break;
            }
            case 6: {  // splice in a piece of another input
                const auto& o = all[rng.below(all.size())];
                if (o.empty()) break;
                std::size_t at = rng.below(o.size());
                std::size_t n = 1 + rng.below(std::min<std::size_t>(64, o.size() - at));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)),
                         o.begin() + static_cast<std::ptrdiff_t>(at),
                         o.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
        }
    }
    if (b.size() > maxLen) b.resize(maxLen);
}

void run(const std::vector<std::uint8_t>& input) {
    current = input;
    LLVMFuzzerTestOneInput(current.data(), current.size());
}

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--mutate N] [--seed S] [--max-len BYTES] PATH...\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mutations = 0, maxLen = 65536;
    std::uint64_t seed = 1;
    std::vector<fs::path> paths;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto number = [&](auto& out) {
            if (i + 1 >= argc) return false;
            char* end = nullptr;
            out = static_cast<std::remove_reference_t<decltype(out)>>(
                std::strtoull(argv[++i], &end, 10));
            return *end == '\0';
        };
        if (a == "--mutate") {
            if (!number(mutations)) return usage(argv[0]);
        } else if (a == "--seed") {
            if (!number(seed)) return usage(argv[0]);
        } else if (a == "--max-len") {
            if (!number(maxLen)) return usage(argv[0]);
        } else if (a.starts_with("--")) {
            return usage(argv[0]);
        } else {
            paths.emplace_back(a);
        }
    }
    if (paths.empty()) return usage(argv[0]);

    std::vector<fs::path> files;
    for (const auto& p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            for (const auto& e : fs::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (fs::is_regular_file(p, ec)) {
            files.push_back(p);
        } else {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", p.c_str());
            return 2;
        }
    }
    std::sort(files.begin(), files.end());

    std::string name = fs::path(argv[0]).filename().string();
    crashPath = "crash-" + name + "-" + std::to_string(::getpid());
    // The handler runs on a stack of its own, so that a stack overflow is reported too.
    static std::vector<char> altStack(1 << 16);
    stack_t ss{};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_ONSTACK;
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(saveCurrent);
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

    std::vector<std::vector<std::uint8_t>> inputs;
    inputs.reserve(files.size());
    for (const auto& f : files) inputs.push_back(readFile(f));

    for (const auto& in : inputs) run(in);
    std::size_t runs = inputs.size();
    if (mutations > 0 && !inputs.empty()) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            Rng rng{seed * 0x9E3779B97F4A7C15ull + i + 1};
            for (std::size_t m = 0; m < mutations; ++m) {
                auto b = inputs[i];
                mutate(b, rng, inputs, maxLen);
                run(b);
                ++runs;
            }
        }
    }
    std::printf("%s: %zu inputs from %zu files, no crash\n", name.c_str(), runs, files.size());
    return 0;
}
