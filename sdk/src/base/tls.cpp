/*
 * Checks the configured TLS files by opening each for reading, and returns the first problem as
 * text or an empty string if it finds none.
 */
#include "sdk/base/tls.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sdk {

namespace {
// Tests only that the file opens, not what it holds; errno still comes from the failed fopen.
std::string unreadable(const char* what, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) {
        std::fclose(f);
        return {};
    }
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}
}  // namespace

std::string tlsFilesProblem(const TlsSettings& tls) {
    if (!tls.key.empty() && tls.cert.empty()) return "a client key is set without its certificate";
    if (!tls.ca.empty())
        if (auto p = unreadable("CA bundle", tls.ca); !p.empty()) return p;
    if (!tls.cert.empty())
        if (auto p = unreadable("client certificate", tls.cert); !p.empty()) return p;
    if (!tls.key.empty())
        if (auto p = unreadable("client key", tls.key); !p.empty()) return p;
    return {};
}

}  // namespace sdk
