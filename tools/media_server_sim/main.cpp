// media-server-sim: stands in for the GB28181 media server on loopback (see sim.hpp for the
// endpoints). Prints "listening <host>:<port>" first, then one line per control request and
// per flip round, and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/media_server_sim/sim.hpp"

namespace {

// Goes to stdout for --help and to stderr after an error. The options listed here have to be kept
// in step with the chain of comparisons in main().
constexpr const char* kUsage =
    "usage: media-server-sim [--host A] [--port N] [--devices N --channels M | --list FILE]\n"
    "                        [--flip-percent K --flip-every T] [--seed S]\n"
    "  --host A          listen on address A (default 127.0.0.1; another loopback\n"
    "                    address such as 127.0.0.2 plays a second media server)\n"
    "  --port N          listen on port N (default 8081; 0 picks a free port)\n"
    "  --devices N       generate N devices ...\n"
    "  --channels M      ... with M channels each, 20-digit ids, all \"ON\"\n"
    "  --list FILE       serve the device list in FILE (JSON array)\n"
    "  --flip-percent K  flip K% of the channels (ON <-> OFF) ...\n"
    "  --flip-every T    ... every T seconds\n"
    "control: /_sim/status?device=&channel=&status=  /_sim/flip?percent=&every=\n"
    "         /_sim/fail?mode=none|slow|status|404|badjson|empty|endless|huge\n"
    "                   &target=list|control|both&seconds=&code=&body=&length=\n"
    "         /_sim/list (PUT: replace)  /_sim/controls  /_sim/requests  /_sim/changes\n"
    "         /_sim/stats\n";

// Ends the process with status 2, so callers need no return after it. main() uses status 1 for a
// server that would not start.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "media-server-sim: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

// Accepts s only if strtod consumes all of it: "12" and "1e3" pass, "12x" stops at the x and
// fails, and so does an empty string. The copy supplies the terminating NUL that a string_view
// does not promise. out is written even on failure.
bool number(std::string_view s, double& out) {
    char* end = nullptr;
    std::string t(s);
    out = std::strtod(t.c_str(), &end);
    return !t.empty() && end && *end == '\0';
}

// Keeps lines whole: the server calls println from connection threads and the flip thread, while
// main() uses it too. The flush lets a program reading through a pipe see each line at once.
std::mutex outMu;
void println(const std::string& line) {
    std::lock_guard lk(outMu);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    mediasim::Options o;
    std::string listFile;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Every option from here on takes a value, which is why --help is matched first.
        if (i + 1 >= argc) usage("missing value for " + std::string(a));
        std::string_view v = argv[++i];
        double d = 0;
        if (a == "--list") {
            listFile = v;
            continue;
        }
        if (a == "--host") {
            o.host = v;
            continue;
        }
        // The remaining options are numeric and not negative. Their names are checked only
        // afterwards, so an unknown option with a non-numeric value is reported as a bad value.
        if (!number(v, d) || d < 0)
            usage("bad value for " + std::string(a) + ": " + std::string(v));
        // An upper limit is part of the match: --port 70000 fails here, matches nothing further
        // down and ends in the last usage() call. Integer options drop the fraction.
        if (a == "--port" && d <= 65535)
            o.port = static_cast<int>(d);
        else if (a == "--devices" && d <= 999999)
            o.devices = static_cast<int>(d);
        else if (a == "--channels" && d <= 999999)
            o.channels = static_cast<int>(d);
        else if (a == "--flip-percent" && d <= 100)
            o.flipPercent = d;
        else if (a == "--flip-every")
            o.flipEvery = d;
        else if (a == "--seed")
            o.seed = static_cast<unsigned>(d);
        else
            usage("unknown or out-of-range option " + std::string(a));
    }
    // Generated channel numbers have six digits, so the product is capped too. The cast comes
    // before the multiplication because 999999 * 999999 does not fit in an int.
    if (static_cast<long>(o.devices) * o.channels > 999999) usage("at most 999999 channels");
    if (!listFile.empty()) {
        std::ifstream in(listFile, std::ios::binary);
        if (!in) usage("cannot read " + listFile);
        std::stringstream ss;
        ss << in.rdbuf();
        o.listJson = ss.str();
    }
    o.out = println;

    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t set;
    // New threads inherit this mask. A thread with SIGTERM unblocked could receive it and end the
    // process by the default action, without stop().
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Copied now, because o is moved into start() on the next line.
    const std::string host = o.host;
    auto server = mediasim::Server::start(std::move(o));
    if (!server) {
        std::fprintf(stderr, "media-server-sim: %s\n", server.error().text.c_str());
        return 1;
    }
    // With --port 0 the port actually bound is known only from port().
    println("listening " + host + ":" + std::to_string((*server)->port()));

    int sig = 0;
    sigwait(&set, &sig);
    (*server)->stop();
    return 0;
}
