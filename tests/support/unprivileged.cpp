/*
 * Runs a callback without root's rights and returns its text or an error string. A root caller
 * first hands over the tree, then forks; the child changes identity, runs the callback and writes
 * one text into a pipe. The child's exit status tells the parent whether that text is a result or
 * a reason for failure.
 */
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

namespace gbtest {
namespace {

constexpr uid_t kNobodyFallback = 65534;

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::expected<std::string, std::string> runUnprivileged(const std::string& tree,
                                                        const std::function<std::string()>& fn) {
    // Here an exception from fn reaches the caller; in the forked child it becomes an error text
    // instead.
    if (::geteuid() != 0) return fn();

    uid_t uid = kNobodyFallback;
    gid_t gid = kNobodyFallback;
    if (const passwd* pw = ::getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    // The iterator below yields only entries beneath tree, so tree itself is changed here; lchown
    // changes a symlink, not its target.
    if (::lchown(tree.c_str(), uid, gid) != 0) return std::unexpected(errnoText("chown " + tree));
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
        if (::lchown(it->path().c_str(), uid, gid) != 0)
            return std::unexpected(errnoText("chown " + it->path().string()));
    }
    // A failed step of the walk ends the loop through ec.
    if (ec) return std::unexpected("cannot walk " + tree + ": " + ec.message());

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errnoText("pipe"));
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected(errnoText("fork"));
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Group first: without root the group can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            writeAll(fds[1], errnoText("cannot become uid " + std::to_string(uid)));
            ::_exit(2);
        }
        // setuid(0) would succeed if a saved root id remained, so its success counts as failure.
        if (::geteuid() == 0 || ::setuid(0) == 0) {
            writeAll(fds[1], "still able to act as root after dropping it");
            ::_exit(2);
        }
        int status = 0;
        std::string text;
        try {
            text = fn();
        } catch (const std::exception& e) {
            text = std::string("exception: ") + e.what();
            status = 2;
        } catch (...) {
            text = "unknown exception";
            status = 2;
        }
        writeAll(fds[1], text);
        ::_exit(status);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Read to end of file before waitpid: a child with more text than the pipe holds would block
    // in write and never exit.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return std::unexpected("the unprivileged child died: " + text);
    // Status 2, set after a failed drop or an exception, marks the text as the reason.
    if (WEXITSTATUS(status) != 0) return std::unexpected(text);
    return text;
}

}  // namespace gbtest
