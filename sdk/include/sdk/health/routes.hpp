#pragma once
// Routes beside /metrics on the metrics listener, for what a driver itself can tell operators
// (the runtime serves them and knows nothing of what they say). Served only while the listener
// is open (metrics.listen set); each answer comes from the handler on one of the listener's
// workers, so a handler must never wait for the driver's work: it copies what it shows.
//
// Threads: every operation may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sdk::health {

/// One answer of a route.
struct HttpAnswer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

/// `path`: the request's path (the route's prefix included, URL-decoded); `query`: what follows
/// '?', as sent (empty when none).
using RouteHandler = std::function<HttpAnswer(std::string_view path, std::string_view query)>;

/// A registered route; destroying the handle removes it (a request in progress ends first).
class Route {
public:
    Route() = default;
    Route(Route&&) noexcept = default;
    Route& operator=(Route&& other) noexcept {
        if (this != &other) {
            Route old(std::move(*this));  // removed as it goes
            entry_ = std::move(other.entry_);
        }
        return *this;
    }
    ~Route();
    struct Entry;

private:
    friend Route addRoute(std::string prefix, RouteHandler handler);
    std::shared_ptr<Entry> entry_;
};

/// Serves GET requests for `prefix` ("/cameras") and every path below it ("/cameras/<id>") by
/// `handler`. A later route of the same prefix takes over from an earlier one while both exist.
[[nodiscard]] Route addRoute(std::string prefix, RouteHandler handler);

/// The answer the routes give to `path` and `query` (what the listener serves; tests); null
/// when no route takes the path.
std::unique_ptr<HttpAnswer> answerRoute(std::string_view path, std::string_view query);

/// The value of `name` in a query string ("model=a&state=1"), percent- and plus-decoded; null
/// when the query has no such parameter.
std::unique_ptr<std::string> queryValue(std::string_view query, std::string_view name);

}  // namespace sdk::health
