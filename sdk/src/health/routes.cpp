// The metrics listener's extra routes: a registry of prefixes, asked by the listener's
// begin_request callback before prometheus-cpp's own handlers.
#include "sdk/health/routes.hpp"

#include <civetweb.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "health/routes_internal.hpp"

namespace sdk::health {

// Lets other code answer paths on an HTTP listener. addRoute puts a shared Entry in the registry;
// serveRoute hands each request's path and query to answerRoute, which picks the first covering
// Entry and runs its handler, and then writes the answer to the connection. registryMu guards just
// the lookup, while the Entry's own lock covers the handler call, so a slow handler does not hold
// up requests for other routes. Destroying the Route takes its Entry out again.
struct Route::Entry {
    std::string prefix;
    RouteHandler handler;
    // Held shared by a request in progress, exclusively by the removal: the handler (and what
    // it captured) is never called once its Route is gone.
    std::shared_mutex use;
    bool removed = false;  // under `use`
};

namespace {

std::mutex registryMu;
std::vector<std::shared_ptr<Route::Entry>> registry;  // registryMu; later ones first

// Matches whole path segments: "/a" covers "/a" and "/a/b" but not "/ab". Prefixes are given
// without a trailing slash, since "/a/" would not cover "/a/b".
bool covers(std::string_view prefix, std::string_view path) {
    if (!path.starts_with(prefix)) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes query-string encoding: '+' becomes a space and "%2F" becomes 2 * 16 + 15 = 47, a slash. A
// '%' without two hex digits after it is kept as it stands.
std::string decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
                   hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        default:
            return "Error";
    }
}

}  // namespace

// Leaves the registry first, so new lookups miss the entry, and then waits for its running handler
// calls. A handler must not destroy its own Route, as its call still holds `use`.
Route::~Route() {
    if (!entry_) return;
    {
        std::lock_guard lk(registryMu);
        std::erase(registry, entry_);
    }
    std::unique_lock use(entry_->use);  // waits for a request in progress
    entry_->removed = true;
}

Route addRoute(std::string prefix, RouteHandler handler) {
    Route r;
    r.entry_ = std::make_shared<Route::Entry>();
    r.entry_->prefix = std::move(prefix);
    r.entry_->handler = std::move(handler);
    std::lock_guard lk(registryMu);
    // At the front, so that of two routes covering a path the one added last answers.
    registry.insert(registry.begin(), r.entry_);
    return r;
}

std::unique_ptr<HttpAnswer> answerRoute(std::string_view path, std::string_view query) {
    std::shared_ptr<Route::Entry> entry;
    {
        std::lock_guard lk(registryMu);
        for (const auto& e : registry)
            if (covers(e->prefix, path)) {
                entry = e;
                break;
            }
    }
    if (!entry) return nullptr;
    std::shared_lock use(entry->use);
    // The Route may have gone between the lookup and this lock; the shared_ptr keeps the entry
    // alive but not what its handler refers to.
    if (entry->removed) return nullptr;
    try {
        return std::make_unique<HttpAnswer>(entry->handler(path, query));
    } catch (const std::exception& e) {
        return std::make_unique<HttpAnswer>(
            HttpAnswer{500, "text/plain; charset=utf-8", std::string(e.what()) + "\n"});
    }
}

// Returns the first match, decoded. For "a=1&b", "a" gives "1", "b" gives an empty string and "c"
// gives null, so a caller can tell a bare name from an absent one.
std::unique_ptr<std::string> queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        // Splitting comes before decoding, so an encoded '&' or '=' stays part of its name or
        // value.
        if (decode(pair.substr(0, eq)) != name) continue;
        return std::make_unique<std::string>(
            eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
    }
    return nullptr;
}

int serveRoute(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri || !ri->local_uri) return 0;
    auto answer = answerRoute(ri->local_uri, ri->query_string ? ri->query_string : "");
    // 0 tells civetweb to go on with the request itself.
    if (!answer) return 0;  // prometheus-cpp's handlers (/metrics) or its 404
    if (std::string_view(ri->request_method ? ri->request_method : "") != "GET")
        answer = std::make_unique<HttpAnswer>(
            HttpAnswer{405, "text/plain; charset=utf-8", "GET only\n"});
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
              answer->status, reasonPhrase(answer->status), answer->contentType.c_str(),
              answer->body.size());
    mg_write(conn, answer->body.data(), answer->body.size());
    return answer->status;
}

}  // namespace sdk::health
