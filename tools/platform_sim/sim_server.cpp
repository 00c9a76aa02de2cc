// The platform simulator's HTTP side: REST API, control endpoints and the WebSocket upgrade.
#include "tools/platform_sim/sim_server.hpp"

#include <atomic>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include "tools/platform_sim/console.hpp"
#include "tools/platform_sim/sim_state.hpp"
#include "tools/sim_common/text.hpp"

namespace sim {

namespace {

// Accepts loopback connections and answers each request from one shared State, on a single io
// thread that runs a coroutine per connection. A session passes a WebSocket dial to serveDriver,
// and offers other requests first to the console, then to the control endpoints, and last to the
// imitated REST API. Control calls change what later requests get, through overrides, the
// configuration, the token lifetime and dial refusal. A send parks a Pending entry that
// onDriverMessage or onDriverGone completes by cancelling its timer. State is used here without a
// lock, so it may be touched from outside only before the thread starts or after it is joined.
constexpr std::size_t kKeepRequests = 10000;
// Both limits drop the oldest entry once exceeded, which bounds memory in a long run.
constexpr std::size_t kKeepReceived = 1000;

using simtext::dump;
using simtext::hexDigit;
using simtext::nowMs;
using simtext::queryValue;
using simtext::unescape;
using OrderedJson = nlohmann::ordered_json;

// Splits at the first '?': "/a?x=1?y" gives "/a" and "x=1?y". Both parts are views into target,
// which has to outlive them.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

// One leading slash is ignored, other empty parts are kept: "/core/node/7" gives three segments,
// "/core/node/7/" four with an empty last one, and an empty path gives one empty segment. The
// exact size checks in platform() rely on this.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

/// Parses a whole JSON text; nothing on a syntax error.
std::optional<Json> parseJson(std::string_view text) {
    // With exceptions switched off, a syntax error comes back as a discarded value.
    auto v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

/// Parses the first JSON value of the text and ignores anything after it.
std::optional<Json> parseFirstJson(const std::string& text) {
    std::istringstream in(text);
    Json v;
    try {
        in >> v;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    return v;
}

// Yields null for a missing key and also when v is no object, so the readers below work on the
// null body of a request that had none. The pointer is into v.
const Json* member(const Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// A member of the wrong type counts as missing and gives the default; the number and boolean
// readers do the same.
std::string stringMember(const Json& v, const char* key, std::string def = {}) {
    auto m = member(v, key);
    return m && m->is_string() ? m->get<std::string>() : def;
}

// Goes through double and cuts off the fraction: 2.9 becomes 2.
long numberMember(const Json& v, const char* key, long def) {
    auto m = member(v, key);
    return m && m->is_number() ? long(m->get<double>()) : def;
}

bool boolMember(const Json& v, const char* key, bool def) {
    auto m = member(v, key);
    return m && m->is_boolean() ? m->get<bool>() : def;
}

using Response = http::response<http::string_body>;

// 11 is Beast's notation for HTTP/1.1. Content-Length and keep-alive are left to session(), which
// sets them just before writing.
Response reply(int status, std::string body, std::string contentType = "application/json") {
    Response res{static_cast<http::status>(status), 11};
    res.set(http::field::server, "platform-sim");
    res.set(http::field::content_type, contentType);
    res.body() = std::move(body);
    return res;
}

// A template so that it takes both Json and OrderedJson, the latter where the order of keys in the
// text should be kept.
template <class J>
Response jsonReply(const J& v, int status = 200) {
    return reply(status, dump(v));
}

Response errorReply(int status, std::string text) {
    return jsonReply(Json{{"error", std::move(text)}}, status);
}

}  // namespace

// ---- State ----------------------------------------------------------------------------------

void State::say(const std::string& line) {
    if (!options.out) return;
    std::fprintf(options.out, "%s\n", line.c_str());
    // Flushed per line so that a program reading the output through a pipe sees it at once.
    std::fflush(options.out);
}

void State::recordRequest(const Request& req, std::string_view what) {
    auto [path, query] = splitTarget(sv(req.target()));
    Json headers = Json::object();
    for (const auto& h : req) {
        std::string name(sv(h.name_string()));
        // Lowercase names let readers look a header up by one spelling. The cast is needed because
        // tolower is undefined for negative char values.
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        // A first occurrence finds a null slot and stores its value; a repeated header is
        // appended, so "a" and "b" become "a, b".
        auto& slot = headers[name];
        if (slot.is_string())
            slot.get_ref<std::string&>() += ", " + std::string(sv(h.value()));
        else
            slot = std::string(sv(h.value()));
    }
    // The number is raised before use and clearing the list does not reset it, so a client's since
    // value stays usable after a DELETE or a reset.
    Json v{{"seq", ++seq},
           {"time", nowMs()},
           {"method", std::string(sv(req.method_string()))},
           {"path", std::string(path)},
           {"query", std::string(query)},
           {"headers", std::move(headers)},
           {"body", req.body()}};
    if (!what.empty()) v["event"] = std::string(what);
    // Written before the list is trimmed, so the file also keeps requests that later drop out of
    // memory. Each request is one line of JSON.
    if (record) {
        std::string line = dump(v) + "\n";
        std::fwrite(line.data(), 1, line.size(), record);
        std::fflush(record);
    }
    requests.push_back(std::move(v));
    if (requests.size() > kKeepRequests) requests.pop_front();
}

// Hands a driver message to the send() that waits for it. The requestId decides; a message without
// a known id goes to the oldest waiter, which is how a raw send, having no id of its own, gets its
// answer.
void State::onDriverMessage(std::string text) {
    std::string id;
    // Text that is not JSON leaves id empty; it is still stored and can still answer the oldest
    // waiter.
    if (auto v = parseFirstJson(text)) id = stringMember(*v, "requestId");
    received.push_back(text);
    if (received.size() > kKeepReceived) received.pop_front();
    if (pending.empty()) {
        say("unsolicited message from driver: " + text);
        return;
    }
    auto it = pending.begin();
    for (auto p = pending.begin(); p != pending.end(); ++p)
        if (!id.empty() && (*p)->requestId == id) {
            it = p;
            break;
        }
    (*it)->answer = std::move(text);
    (*it)->timer.cancel();
    // The waiting coroutine holds its own shared pointer, so the entry outlives its removal. The
    // answer is already stored by the time the cancelled timer resumes that coroutine.
    pending.erase(it);
}

void State::onDriverGone(const DriverSession* s) {
    // A session that ends after a newer one has taken its place must not disconnect the newer one
    // or fail its waiters.
    if (driver.get() != s) return;
    driver.reset();
    for (auto& p : pending) {
        // Set before the cancel, so that send() can tell a lost connection from a timeout and
        // answers 502 instead of 504.
        p->disconnected = true;
        p->timer.cancel();
    }
    pending.clear();
}

// Turns the hex connInfo of a dial into text: "7b7d" gives "{}", as 7*16+11 is 123 and 7*16+13 is
// 125. An odd length or a character that is no hex digit gives an empty string, never a partial
// one. The raw hex and the format are filled in even then; either pointer may be null.
std::string decodeConnInfo(std::string_view target, std::string* hex, std::string* format) {
    auto [path, query] = splitTarget(target);
    std::string h = queryValue(query, "connInfo");
    if (hex) *hex = h;
    if (format) *format = queryValue(query, "format");
    if (h.size() % 2) return {};
    std::string out;
    for (std::size_t i = 0; i < h.size(); i += 2) {
        int a = hexDigit(h[i]), b = hexDigit(h[i + 1]);
        if (a < 0 || b < 0) return {};
        out += char(a * 16 + b);
    }
    return out;
}

// ---- The server --------------------------------------------------------------------------

namespace {

// Owns the listener, the io thread and the State. start() calls open() once; after that the
// coroutines below run on the io thread only, and stop() ends them.
class Server final : public SimServer {
public:
    // The options are read back from st_ because o has been moved from by then.
    explicit Server(SimOptions o) : st_(std::move(o)), acceptor_(io_) {
        st_.config = st_.options.config;
        st_.tokenTtl = st_.options.tokenTtl;
    }
    ~Server() override { stop(); }

    sdk::Result<void> open() {
        if (!st_.options.recordFile.empty()) {
            // Append mode keeps what earlier runs recorded. If a later step fails, the destructor
            // closes the file through stop().
            st_.record = std::fopen(st_.options.recordFile.c_str(), "a");
            if (!st_.record) return sdk::fail("cannot open " + st_.options.recordFile);
        }
        boost::system::error_code ec;
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), st_.options.port);
        acceptor_.open(ep.protocol(), ec);
        // Lets a restarted simulator bind its port again while old connections linger in
        // TIME_WAIT. Each step runs only if the one before succeeded, so ec holds the first error.
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return sdk::fail("listen on 127.0.0.1:" + std::to_string(st_.options.port) + ": " +
                             ec.message());
        // Asks the socket, since with port 0 the system has picked the number.
        port_ = acceptor_.local_endpoint().port();
        // Created before the thread starts, so sessions can read console_ without a lock.
        console_ = Console::create(st_.options);
        // Printed after listen has succeeded, so whoever waits for this line can connect at once;
        // early connections queue until accept() runs.
        st_.say("listening 127.0.0.1:" + std::to_string(port_));
        // Has to be queued before run() is called, which would return at once if io_ had no work.
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        return sdk::ok();
    }

    int port() const override { return port_; }

    void stop() override {
        // The first call does the work and later ones return at once; the destructor calls this
        // again after an explicit stop.
        if (stopped_.exchange(true)) return;
        io_.stop();
        // Joined before anything below is touched, because until then the io thread may still use
        // the State, the console and the record file.
        if (thread_.joinable()) thread_.join();
        if (console_) console_->stop();
        st_.pending.clear();
        st_.driver.reset();
        if (st_.record) std::fclose(st_.record);
        st_.record = nullptr;
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket sock =
                co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // Cancelling the accept ends the loop; any other error concerns one attempt and
                // the loop goes on.
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            asio::co_spawn(io_, session(std::move(sock)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket sock) {
        beast::tcp_stream stream(std::move(sock));
        // Lives across requests because a read may already have taken in the start of the next
        // one. The parser, in contrast, serves a single message.
        beast::flat_buffer buf;
        boost::system::error_code ec;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Raises Beast's default limit of 1 MiB for request bodies, so that large
            // configuration documents can be posted.
            parser.body_limit(64 * 1024 * 1024);
            co_await http::async_read(stream, buf, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            Request req = parser.release();
            // Both are views into req, so req must stay in place while they are used; it is moved
            // away only on the dial path, which no longer needs them.
            auto [path, query] = splitTarget(sv(req.target()));

            if (path == "/driver/ws" && beast::websocket::is_upgrade(req)) {
                // Counting, recording and decoding come before the refusal check, so a refused
                // dial shows up in /_sim/state too.
                ++st_.dials;
                st_.recordRequest(req, "dial");
                std::string hex, format;
                st_.lastConnInfo = decodeConnInfo(sv(req.target()), &hex, &format);
                st_.lastConnInfoHex = hex;
                st_.lastFormat = format;
                st_.say("driver dial #" + std::to_string(st_.dials) +
                        " connInfo=" + st_.lastConnInfo + " format=" + format);
                if (st_.refuse) {
                    st_.say("dial refused with status " + std::to_string(st_.refuseStatus));
                    Response res = reply(st_.refuseStatus, "refused by simulator\n", "text/plain");
                    res.keep_alive(false);
                    res.prepare_payload();
                    co_await http::async_write(stream, res,
                                               asio::redirect_error(asio::use_awaitable, ec));
                    break;
                }
                // The stream and the request now belong to the driver session, so this coroutine
                // returns without shutting the socket down.
                co_await serveDriver(st_, std::move(stream), std::move(req));
                co_return;
            }

            Response res;
            std::optional<ConsoleReply> page;
            // The console comes first because its endpoints also lie under /_sim/, where control()
            // would answer them with 404. Neither console nor control requests are recorded.
            if (console_)
                page = co_await console_->route(st_, sv(req.method_string()), path, query);
            if (page) {
                res = reply(page->status, std::move(page->body), page->contentType);
            } else if (path.starts_with("/_sim/")) {
                res = co_await control(req, path, query);
            } else {
                st_.recordRequest(req);
                res = co_await platform(req, path);
            }
            res.keep_alive(req.keep_alive());
            // Sets Content-Length from the body, by which a client on a kept-alive connection
            // knows where the reply ends.
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !req.keep_alive()) break;
        }
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    asio::awaitable<void> sleepMs(long ms) {
        asio::steady_timer t(io_);
        t.expires_after(std::chrono::milliseconds(ms));
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // The platform's REST API.
    asio::awaitable<Response> platform(const Request& req, std::string_view path) {
        std::string method(req.method_string());
        // Newest first. An empty method matches any, the path must match exactly and without its
        // query. A matching override also suppresses the normal effect: no token is counted and no
        // node changed.
        for (auto it = st_.overrides.rbegin(); it != st_.overrides.rend(); ++it) {
            if ((!it->method.empty() && it->method != method) || it->path != path) continue;
            if (it->times == 0) continue;
            // Negative means no limit and 0 used up. With times 2, two requests get this answer
            // and the third falls through to an older override or the default. Counted down before
            // the delay, so a request arriving meanwhile does not take the same turn.
            if (it->times > 0) --it->times;
            // A copy, because other coroutines run during the delay and may clear or extend the
            // list, which would leave the iterator dangling.
            Override o = *it;
            if (o.delayMs > 0) co_await sleepMs(o.delayMs);
            Response res = reply(o.status, o.body, o.contentType);
            // An explicit empty contentType asks for a reply without that header.
            if (o.contentType.empty()) res.erase(http::field::content_type);
            for (const auto& [k, v] : o.headers) res.set(k, v);
            co_return res;
        }

        auto seg = segments(path);
        if (method == "GET" && path == "/core/auth/token") {
            ++st_.tokensIssued;
            // In whole seconds: at 1700000000500 ms with a lifetime of 60 the result is
            // 1700000060.
            std::int64_t exp = nowMs() / 1000 + st_.tokenTtl;
            co_return jsonReply(OrderedJson{
                {"token", "sim-token-" + std::to_string(st_.tokensIssued)}, {"expiresAt", exp}});
        }
        if (method == "GET" && seg.size() == 5 && seg[0] == "driver" && seg[1] == "driver" &&
            seg[4] == "config")
            co_return reply(200, st_.config);
        if (method == "PATCH" && seg.size() == 3 && seg[0] == "core" && seg[1] == "node") {
            // Unescaped after the split, so an escaped slash within an id does not change the
            // number of segments.
            std::string id = unescape(seg[2], false);
            if (auto v = parseJson(req.body()); v && v->is_object()) {
                // Updates merge: keys not named keep their last value, and a null is stored as
                // null. {"custom.a":1,"name":"x"} stores only custom.a. A body that is no object
                // changes nothing but still gets 200.
                auto& attrs = st_.nodes[id];
                if (!attrs.is_object()) attrs = Json::object();
                for (const auto& [k, val] : v->items())
                    if (k.starts_with("custom.")) attrs[k] = val;
                st_.say("node " + id + " updated: " + req.body());
            }
        }
        co_return reply(200, "{}");
    }

    asio::awaitable<Response> control(const Request& req, std::string_view path,
                                      std::string_view query) {
        std::string method(req.method_string());
        Json body;
        // The configuration is taken as raw text, so it skips the JSON check. With no body at all,
        // body stays null and every member below takes its default.
        if (!req.body().empty() && path != "/_sim/config") {
            std::string fault;
            try {
                body = Json::parse(req.body());
            } catch (const Json::exception& e) {
                fault = e.what();
            }
            if (!fault.empty()) co_return errorReply(400, "body is not JSON: " + fault);
        }

        if (path == "/_sim/requests") {
            if (method == "DELETE") {
                st_.requests.clear();
                co_return jsonReply(Json::object());
            }
            // A missing or non-numeric since reads as 0; since=41 returns the requests numbered 42
            // and up.
            double since = std::atof(queryValue(query, "since").c_str());
            Json out = Json::array();
            for (const auto& r : st_.requests)
                if (r.at("seq").get<double>() > since) out.push_back(r);
            co_return jsonReply(out);
        }
        if (path == "/_sim/override") {
            if (method == "DELETE") {
                st_.overrides.clear();
                co_return jsonReply(Json::object());
            }
            Override o;
            o.method = stringMember(body, "method");
            o.path = stringMember(body, "path");
            // "core/x" becomes "/core/x", as request paths start with a slash and are compared
            // exactly.
            if (o.path.empty() || o.path.front() != '/') o.path.insert(0, "/");
            o.status = int(numberMember(body, "status", 200));
            o.body = stringMember(body, "body");
            // A string body is sent as it is, any other JSON value as its serialized text; null
            // counts as missing and leaves the body empty.
            if (auto m = member(body, "body"); m && !m->is_string() && !m->is_null())
                o.body = dump(*m);
            o.contentType = stringMember(body, "contentType", "application/json");
            if (auto h = member(body, "headers"); h && h->is_object())
                for (const auto& [k, v] : h->items())
                    if (v.is_string()) o.headers[k] = v.get<std::string>();
            o.times = numberMember(body, "times", -1);
            o.delayMs = numberMember(body, "delayMs", 0);
            st_.overrides.push_back(std::move(o));
            co_return jsonReply(Json::object());
        }
        if (path == "/_sim/config") {
            if (method == "GET") co_return reply(200, st_.config);
            // Any method other than GET replaces the document, and the next config request of the
            // driver gets the new text.
            st_.config = req.body();
            co_return jsonReply(Json::object());
        }
        if (path == "/_sim/token") {
            // Without a ttl the present value stays and is merely reported. Tokens already issued
            // keep their expiry.
            st_.tokenTtl = numberMember(body, "ttl", st_.tokenTtl);
            co_return jsonReply(Json{{"ttl", st_.tokenTtl}});
        }
        if (path == "/_sim/reset") {
            // The sequence number, token count, configuration and driver connection survive a
            // reset.
            st_.requests.clear();
            st_.overrides.clear();
            st_.nodes.clear();
            st_.received.clear();
            st_.refuse = false;
            co_return jsonReply(Json::object());
        }
        if (path == "/_sim/state") co_return jsonReply(state());
        if (path == "/_sim/refuse") {
            // An empty POST therefore turns refusal on with 503. The flag is checked when a dial
            // comes in, so a connected driver is not cut off here; /_sim/drop does that.
            st_.refuse = boolMember(body, "on", true);
            st_.refuseStatus = int(numberMember(body, "status", 503));
            st_.say(std::string("dials ") + (st_.refuse ? "refused" : "accepted"));
            co_return jsonReply(Json{{"refuse", st_.refuse}});
        }
        if (path == "/_sim/drop") {
            if (!st_.driver) co_return errorReply(409, "no driver connected");
            if (boolMember(body, "close", false)) {
                st_.driver->send({}, DriverSession::Kind::Close);
            } else {
                st_.driver->drop();
            }
            co_return jsonReply(Json::object());
        }
        if (path == "/_sim/ping") {
            if (!st_.driver) co_return errorReply(409, "no driver connected");
            st_.driver->send({}, DriverSession::Kind::Ping);
            co_return jsonReply(Json::object());
        }
        if (path == "/_sim/send") co_return co_await send(body);
        co_return errorReply(404, "unknown control endpoint " + std::string(path));
    }

    // Writes one request to the driver and waits for its answer.
    asio::awaitable<Response> send(const Json& body) {
        if (!st_.driver) co_return errorReply(409, "no driver connected");
        auto p = std::make_shared<Pending>(io_.get_executor());
        std::string text;
        bool binary = boolMember(body, "binary", false);
        if (auto raw = member(body, "raw"); raw && raw->is_string()) {
            text = raw->get<std::string>();
        } else {
            // The generated ids run sim-1, sim-2 and so on. A raw message skips this and waits
            // with an empty id.
            p->requestId = stringMember(body, "requestId");
            if (p->requestId.empty()) p->requestId = "sim-" + std::to_string(++sendSeq_);
            const Json* data = member(body, "data");
            // Keeps the keys in this order in the text; absent data is sent as null.
            OrderedJson msg{{"requestId", p->requestId},
                            {"action", stringMember(body, "action")},
                            {"data", data ? OrderedJson(*data) : OrderedJson()}};
            text = dump(msg);
        }
        long timeout = numberMember(body, "timeoutMs", long(st_.options.sendTimeout.count()));
        bool wait = boolMember(body, "wait", true);
        // Registered before the write so that the answer finds its waiter. With wait off nothing
        // is registered, and a later answer counts as unsolicited unless another send is waiting.
        if (wait) st_.pending.push_back(p);
        st_.driver->send(text, binary ? DriverSession::Kind::Binary : DriverSession::Kind::Text);
        st_.say("sent to driver: " + text);
        if (!wait) co_return jsonReply(Json{{"sent", text}});

        p->timer.expires_after(std::chrono::milliseconds(timeout));
        boost::system::error_code ec;
        co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The outcome is read from the entry, not from ec. An answer that came in just as the
        // timer ran out therefore still wins.
        if (p->answer) {
            std::string shown = *p->answer;
            while (!shown.empty() && shown.back() == '\n') shown.pop_back();
            st_.say("driver answered: " + shown);
            co_return reply(200, *p->answer);
        }
        // After a timeout the entry has to go, or a late answer would be spent on a request nobody
        // waits for. After a disconnect it is already gone and this does nothing.
        std::erase(st_.pending, p);
        if (p->disconnected) co_return errorReply(502, "driver disconnected");
        co_return errorReply(504,
                             "no answer from the driver within " + std::to_string(timeout) + " ms");
    }

    Json state() const {
        Json nodes = Json::object();
        for (const auto& [id, attrs] : st_.nodes) nodes[id] = attrs;
        Json connInfo = st_.lastConnInfo;
        // Shown as structured JSON if the decoded text parses, otherwise as the plain string. The
        // "requests" figure below is the last sequence number, not the length of the stored list.
        if (auto v = parseJson(st_.lastConnInfo)) connInfo = std::move(*v);
        Json received = Json::array();
        for (const auto& m : st_.received) received.push_back(m);
        return Json{
            {"port", port_.load()},
            {"tokensIssued", st_.tokensIssued},
            {"tokenTtl", st_.tokenTtl},
            {"requests", st_.seq},
            {"nodes", std::move(nodes)},
            {"driver",
             Json{
                 {"connected", bool(st_.driver)},
                 {"remote", st_.driver ? st_.driver->remote() : std::string()},
                 {"dials", st_.dials},
                 {"sessions", st_.sessions},
                 {"pongs", st_.pongs},
                 {"refuse", st_.refuse},
                 {"connInfo", std::move(connInfo)},
                 {"connInfoHex", st_.lastConnInfoHex},
                 {"format", st_.lastFormat},
                 {"received", std::move(received)},
             }},
        };
    }

    asio::io_context io_;  // first: destroyed after everything bound to it
    State st_;
    std::unique_ptr<Console> console_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    // Atomic because port() may be called from a thread other than the one that opened the server.
    std::atomic<int> port_{0};
    std::atomic<bool> stopped_{false};
    std::uint64_t sendSeq_ = 0;
};

}  // namespace

sdk::Result<std::unique_ptr<SimServer>> SimServer::start(SimOptions options) {
    auto s = std::make_unique<Server>(std::move(options));
    // On failure s is destroyed on return, and its destructor releases whatever open() had already
    // acquired.
    if (auto r = s->open(); !r) return std::unexpected(r.error());
    return std::unique_ptr<SimServer>(std::move(s));
}

}  // namespace sim
