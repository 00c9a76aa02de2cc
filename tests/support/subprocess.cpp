/*
 * Runs a child program with its output captured in temporary files, and supplies the ports,
 * directories and file reads that go with it. The constructor forks and executes; afterwards the
 * parent follows the child by polling, rereading the capture files for output and asking reap()
 * for its state. reap() is the one place that calls waitpid, and the flag it sets keeps later
 * signals from reaching a recycled process id. The destructor kills and reaps before it unlinks
 * the captures, so out() and err() still work after the child has ended.
 */
#include "support/subprocess.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace gbtest {

namespace fs = std::filesystem;

namespace {
// The X's are a template that mkstemp and mkdtemp overwrite in place, so callers keep the result
// in a string of their own and read the final name from it.
std::string tempName(const char* tag) {
    std::string t = (fs::temp_directory_path() / (std::string("gbtest-") + tag + "-XXXXXX"));
    return t;
}
}  // namespace

Subprocess::Subprocess(const std::string& program, const std::vector<std::string>& args,
                       const Env& env, const std::string& cwd, int stdoutFd) {
    std::string outT = tempName("out"), errT = tempName("err");
    int outFd = ::mkstemp(outT.data());
    int errFd = ::mkstemp(errT.data());
    if (outFd < 0 || errFd < 0) {
        if (outFd >= 0) ::close(outFd);
        if (errFd >= 0) ::close(errFd);
        return;
    }
    outPath_ = outT;
    errPath_ = errT;

    // Everything exec needs is built before the fork: a child forked from a threaded process may
    // only make async-signal-safe calls, and allocating memory is not one.
    std::vector<std::string> argStore;
    argStore.push_back(program);
    for (const auto& a : args) argStore.push_back(a);
    std::vector<std::string> envStore;
    auto given = [&](const char* name) {
        for (const auto& kv : env)
            if (kv.first == name) return true;
        return false;
    };
    const char* path = std::getenv("PATH");
    if (!given("PATH"))
        envStore.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin:/usr/sbin:/sbin"));
    const char* home = std::getenv("HOME");
    if (!given("HOME")) envStore.push_back(std::string("HOME=") + (home ? home : "/tmp"));
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    // The pointers are taken only once both stores are complete, because a later push_back could
    // move the strings and leave them dangling.
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A child of a test starts with the default signal set: the test runner's mask and
        // ignored signals are not the product's to inherit.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::setpgid(0, 0);
        // A test process that dies without its clean-up (a sanitizer halting it, a crash) takes
        // its children along instead of leaving them on the media server's fixed port.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Covers a parent that died between fork and prctl: the death signal would then never
        // come, but the child's parent id has already changed.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(stdoutFd >= 0 ? stdoutFd : outFd, 1);
        ::dup2(errFd, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::execvpe(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // both sides, so a group signal never races
    ::close(outFd);
    ::close(errFd);
}

Subprocess::~Subprocess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (!outPath_.empty()) ::unlink(outPath_.c_str());
    if (!errPath_.empty()) ::unlink(errPath_.c_str());
}

bool Subprocess::signal(int sig) { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

// A negative id addresses the process group, which bears the child's own pid because of the
// setpgid calls at start.
bool Subprocess::signalGroup(int sig) { return pid_ > 0 && !reaped_ && ::kill(-pid_, sig) == 0; }

// Without `block`, waitpid returns 0 while the child runs, which differs from pid_ and gives
// false. The status can be collected only once, so it is stored here and reaped_ answers later
// calls.
bool Subprocess::reap(bool block) {
    if (pid_ <= 0) return false;
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    reaped_ = true;
    if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
    return true;
}

bool Subprocess::running() { return pid_ > 0 && !reap(false); }

std::optional<int> Subprocess::waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reap(false)) {
        if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Empty when a signal ended the child, since reap() then fills only termSignal_.
    return exitStatus_;
}

std::string Subprocess::out() const { return readFile(outPath_); }
std::string Subprocess::err() const { return readFile(errPath_); }

bool Subprocess::waitForOutput(const std::string& needle, bool onStderr,
                               std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if ((onStderr ? err() : out()).find(needle) != std::string::npos) return true;
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            // Reads once more, since the child may have written the text and exited between the
            // search above and the running() check.
            return (onStderr ? err() : out()).find(needle) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

TempDir::TempDir() {
    std::string t = tempName("dir");
    if (::mkdtemp(t.data())) path_ = t;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<int> envPort(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    long p = std::strtol(v, &end, 10);
    // Rejects trailing text such as "5672x" and numbers outside 1 to 65535; a value too large for
    // long is clamped by strtol and fails the same range check.
    if (*end != '\0' || p <= 0 || p > 65535) return std::nullopt;
    return static_cast<int>(p);
}

}  // namespace gbtest
