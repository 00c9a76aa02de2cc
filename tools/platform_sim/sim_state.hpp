#pragma once
// Internal: the simulator's state, shared by the HTTP side (sim_server.cpp) and the WebSocket
// side (sim_ws.cpp). Everything here is touched only on the server's one io thread.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>  // before asio: its awaitable uses std::exchange
#include <vector>

#include "tools/platform_sim/sim_server.hpp"

namespace sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
/// JSON the simulator reads and writes: objects in ascending byte order of keys.
using Json = nlohmann::json;

/// Beast 1.74 speaks boost::string_view.
inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

/// The connected driver's session, seen from the HTTP side.
class DriverSession {
public:
    virtual ~DriverSession() = default;
    enum class Kind { Text, Binary, Ping, Close };
    /// Queues a message (or a ping / close frame) for the driver.
    virtual void send(std::string payload, Kind kind) = 0;
    /// Closes the TCP connection at once, without a close frame.
    virtual void drop() = 0;
    virtual std::string remote() const = 0;
};

/// One /_sim/send waiting for the driver's answer.
struct Pending {
    explicit Pending(asio::any_io_executor ex) : timer(ex) {}
    std::string requestId;  // empty: matched in arrival order
    asio::steady_timer timer;
    std::optional<std::string> answer;
    bool disconnected = false;
};

struct Override {
    std::string method;  // empty: any
    std::string path;    // raw request path, beginning with "/"
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;
    long times = -1;  // answers left; -1: unlimited
    long delayMs = 0;
};

struct State {
    explicit State(SimOptions o) : options(std::move(o)) {}

    SimOptions options;
    std::FILE* record = nullptr;

    std::uint64_t seq = 0;
    std::deque<Json> requests;  // recorded, newest last (bounded)
    std::vector<Override> overrides;
    std::string config;
    long tokenTtl = 3600;
    std::uint64_t tokensIssued = 0;
    std::map<std::string, Json> nodes;  // node id -> object of the latest custom.* attributes

    // Driver service.
    std::shared_ptr<DriverSession> driver;
    std::uint64_t dials = 0;
    std::uint64_t sessions = 0;
    std::uint64_t pongs = 0;
    bool refuse = false;
    int refuseStatus = 503;
    std::string lastConnInfoHex;
    std::string lastConnInfo;
    std::string lastFormat;
    std::deque<std::string> received;  // messages from the driver, newest last (bounded)
    std::deque<std::shared_ptr<Pending>> pending;

    /// Prints one event line on the options' stream.
    void say(const std::string& line);

    /// Records one request (also to the record file).
    void recordRequest(const Request& req, std::string_view what = "");

    /// A message from the driver: kept, and handed to the pending send it answers.
    void onDriverMessage(std::string text);
    /// The driver session ended: pending sends fail.
    void onDriverGone(const DriverSession* s);
};

/// Serves the WebSocket side of one upgraded connection until it ends (sim_ws.cpp).
asio::awaitable<void> serveDriver(State& st, beast::tcp_stream stream, Request req);

/// Decodes "connInfo" (hex) from a request target's query; empty when absent or not hex.
std::string decodeConnInfo(std::string_view target, std::string* hex, std::string* format);

}  // namespace sim
