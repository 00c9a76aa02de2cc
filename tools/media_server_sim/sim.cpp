/*
 * Runs a blocking HTTP server that serves a JSON device list, logs the control requests it
 * receives and lets /_sim/ requests change the data and the way it answers. start() prepares the
 * list, listens and launches an accept thread and a flip thread; each connection then gets a
 * detached thread that reads a request, routes it by path and writes the answer. These threads
 * share the list, its index, the failure mode and the logs under one mutex, and one condition
 * variable wakes the waiting ones. stop() has to outlast them all, because they use the server
 * object.
 */
#include "tools/media_server_sim/sim.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "tools/sim_common/text.hpp"

namespace mediasim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

using simtext::nowMs;

// Splits the time into whole seconds for gmtime_r and a remainder for the fraction: 1500 gives
// 1970-01-01T00:00:01.500Z. gmtime_r fills a local tm, so several threads can format at once.
std::string rfc3339Ms(std::int64_t ms) {
    std::time_t t = ms / 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

/// The query's parameters by name; a repeated name keeps its last value.
std::map<std::string, std::string> queryMap(std::string_view q) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : simtext::parseQuery(q)) out[std::move(k)] = std::move(v);
    return out;
}

// Builds the devices in order, each with its own channels, all "ON". The result depends only on
// the two counts, so equal arguments give equal lists; the timestamps are fixed for the same
// reason. A count of zero gives an empty array at that level.
json generatedList(int devices, int channels) {
    json list = json::array();
    const std::string t = "2022-09-29T10:00:00+08:00";
    for (int d = 0; d < devices; ++d) {
        json chs = json::array();
        for (int c = 0; c < channels; ++c) {
            chs.push_back({{"DeviceID", channelId(d, c, channels)},
                           {"ParentID", deviceId(d)},
                           {"Name", "Camera " + std::to_string(c + 1)},
                           {"Manufacturer", "Hikvision"},
                           {"Model", "IP Camera"},
                           {"Owner", "Owner"},
                           {"CivilCode", "3402000000"},
                           {"Address", "Address"},
                           {"Parental", 0},
                           {"SafetyWay", 0},
                           {"RegisterWay", 1},
                           {"Secrecy", 0},
                           {"Status", "ON"},
                           {"LiveSubSP", ""},
                           {"Records", nullptr},
                           {"RecordStartTime", ""},
                           {"RecordEndTime", ""},
                           {"GpsTime", "0001-01-01T00:00:00Z"},
                           {"Longitude", "0"},
                           {"Latitude", "0"}});
        }
        list.push_back({{"ID", deviceId(d)},
                        {"Name", "NVR " + std::to_string(d + 1)},
                        {"Manufacturer", "Hikvision"},
                        {"Model", "DS-7808N"},
                        {"Owner", "Owner"},
                        {"RegisterTime", t},
                        {"UpdateTime", t},
                        {"LastKeepaliveAt", t},
                        {"Status", "ON"},
                        {"Channels", std::move(chs)},
                        {"NetAddr", "127.0.0.1:5060"}});
    }
    return list;
}

class ServerImpl final : public Server {
public:
    explicit ServerImpl(Options o) : opts_(std::move(o)), acceptor_(io_), rng_(opts_.seed) {}
    ~ServerImpl() override { stop(); }

    // Must succeed before the server is used. The list is in place before the socket listens, so
    // the first client already gets it. An error returns before any thread exists, and stop()
    // copes with that by checking joinable().
    sdk::Result<void> init() {
        if (!opts_.listJson.empty()) {
            // setList() locks mu_ itself, so this branch must not hold it. A given list takes
            // precedence over the device and channel counts.
            if (auto r = setList(opts_.listJson); !r) return r;
        } else {
            std::lock_guard lk(mu_);
            list_ = generatedList(opts_.devices, opts_.channels);
            reindex();
        }
        try {
            // make_address takes numeric addresses only; a host name throws and ends up in the
            // catch below.
            tcp::endpoint ep(asio::ip::make_address(opts_.host),
                             static_cast<unsigned short>(opts_.port));
            acceptor_.open(ep.protocol());
            // Has to be set before bind() to have effect. It lets a restarted server take the port
            // again while old connections are still in TIME_WAIT.
            acceptor_.set_option(asio::socket_base::reuse_address(true));
            acceptor_.bind(ep);
            acceptor_.listen();
            // Asks the socket rather than the options, since port 0 makes the system choose. port_
            // is written before the threads start and not changed later, so port() reads it
            // without a lock.
            port_ = acceptor_.local_endpoint().port();
        } catch (const std::exception& e) {
            return sdk::fail("listen " + opts_.host + ":" + std::to_string(opts_.port) + ": " +
                             e.what());
        }
        acceptThread_ = std::thread([this] { acceptLoop(); });
        flipThread_ = std::thread([this] { flipLoop(); });
        // The flip thread may already be waiting with flipping off; the new generation number
        // wakes it to read these values.
        setFlip(opts_.flipPercent, opts_.flipEvery);
        return sdk::ok();
    }

    int port() const override { return port_; }

    // Wakes everything that can block, then waits for it. The first caller does the work; a later
    // call, such as the one from the destructor, returns at once. mu_ is released before the joins
    // because both threads need it to see stopping_ and leave.
    void stop() override {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            stopping_ = true;
            // Only shut down, not closed: that makes a blocked read or write in a session return,
            // while the session thread still owns the descriptor and closes it.
            for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
        }
        // Wakes the flip thread and any session sleeping in Slow mode. The shutdown of the
        // listening socket that follows makes a blocked accept() return on Linux.
        cv_.notify_all();
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (acceptThread_.joinable()) acceptThread_.join();
        if (flipThread_.joinable()) flipThread_.join();
        std::unique_lock lk(mu_);
        // Session threads are detached and cannot be joined, so they are counted. Returning
        // earlier would let the object be destroyed while they still use it.
        cv_.wait(lk, [&] { return active_ == 0; });
        boost::system::error_code ec;
        acceptor_.close(ec);
    }

    // An empty device matches the channel id under every device, which is why the whole index is
    // scanned instead of looked up. changeLocked() leaves index_ alone, so calling it inside the
    // loop does not disturb the iteration. A status equal to the old one is still logged as a
    // change.
    sdk::Result<void> setStatus(const std::string& device, const std::string& channel,
                                const std::string& status) override {
        std::lock_guard lk(mu_);
        bool found = false;
        for (auto& [dev, idx] : index_) {
            if (!device.empty() && dev.first != device) continue;
            if (dev.second != channel) continue;
            changeLocked(idx.first, idx.second, status);
            found = true;
        }
        if (!found) return sdk::fail("no such channel: " + device + ":" + channel);
        return sdk::ok();
    }

    sdk::Result<void> setList(const std::string& text) override {
        // Parses without exceptions and before taking the lock: bad text leaves the current list
        // as it was, and a long parse does not hold up other requests. JSON null is accepted and
        // is served as null.
        json doc = json::parse(text, nullptr, false);
        if (doc.is_discarded() || !(doc.is_array() || doc.is_null()))
            return sdk::fail("the device list must be a JSON array");
        std::lock_guard lk(mu_);
        list_ = std::move(doc);
        reindex();
        return sdk::ok();
    }

    void setFailure(Failure f) override {
        std::lock_guard lk(mu_);
        failure_ = std::move(f);
        cv_.notify_all();  // a slow answer in progress re-reads nothing; new requests see it
    }

    // Replaces both values together and bumps the generation, so even a call with unchanged values
    // restarts the current interval. Zero or less for either one pauses flipping.
    void setFlip(double percent, double everySeconds) override {
        {
            std::lock_guard lk(mu_);
            flipPercent_ = percent;
            flipEvery_ = everySeconds;
            ++flipGeneration_;
        }
        cv_.notify_all();
    }

    std::vector<ControlRecord> controls() const override {
        std::lock_guard lk(mu_);
        return controls_;
    }
    // Returns a copy, so the caller can walk it without the lock while new requests arrive.
    std::vector<RequestRecord> requests() const override {
        std::lock_guard lk(mu_);
        return {requests_.begin(), requests_.end()};
    }
    std::vector<Change> changes() const override {
        std::lock_guard lk(mu_);
        return changes_;
    }
    std::int64_t listRequests() const override {
        std::lock_guard lk(mu_);
        return listRequests_;
    }

private:
    // ---- list state (mu_ held) ----
    void reindex() {
        // Has to run after every replacement of list_, since the index stores positions in it.
        // Entries of the wrong shape are skipped but still served. If a device and channel pair
        // occurs twice, the later position wins, and status changes reach only that one.
        index_.clear();
        if (!list_.is_array()) return;
        for (std::size_t d = 0; d < list_.size(); ++d) {
            const auto& dev = list_[d];
            if (!dev.is_object()) continue;
            auto id = dev.value("ID", std::string());
            auto chs = dev.find("Channels");
            if (chs == dev.end() || !chs->is_array()) continue;
            for (std::size_t c = 0; c < chs->size(); ++c) {
                const auto& ch = (*chs)[c];
                if (!ch.is_object()) continue;
                index_[{id, ch.value("DeviceID", std::string())}] = {d, c};
            }
        }
        body_.reset();
    }

    // Needs mu_ held and a position taken from index_, because operator[] on a mutable JSON value
    // would add missing elements instead of failing. The old status is read before it is
    // overwritten; a missing or non-string one is logged as "".
    void changeLocked(std::size_t d, std::size_t c, const std::string& status) {
        auto& ch = list_[d]["Channels"][c];
        Change ch_;
        ch_.unixMs = nowMs();
        ch_.time = rfc3339Ms(ch_.unixMs);
        ch_.device = list_[d].value("ID", std::string());
        ch_.channel = ch.value("DeviceID", std::string());
        ch_.from = ch.contains("Status") && ch["Status"].is_string()
                       ? ch["Status"].get<std::string>()
                       : "";
        ch_.to = status;
        ch["Status"] = status;
        changes_.push_back(std::move(ch_));
        // The cached text no longer matches the list; the next list request builds it again.
        body_.reset();
    }

    // Scans list_ rather than index_, because a device without channels has no index entry but
    // still counts as known. The caller holds mu_.
    bool knownDevice(const std::string& id) const {
        if (!list_.is_array()) return false;
        for (const auto& dev : list_)
            if (dev.is_object() && dev.value("ID", std::string()) == id) return true;
        return false;
    }

    // ---- flipping ----
    void flipLoop() {
        std::unique_lock lk(mu_);
        while (!stopping_) {
            if (flipEvery_ <= 0 || flipPercent_ <= 0) {
                // Flipping is off. The generation is remembered under the lock, so a setFlip()
                // call cannot slip in unnoticed between the test and the wait.
                auto gen = flipGeneration_;
                cv_.wait(lk, [&] { return stopping_ || flipGeneration_ != gen; });
                continue;
            }
            auto gen = flipGeneration_;
            auto wait = std::chrono::duration<double>(flipEvery_);
            // True means stop or new settings, so the loop starts over without flipping. Only a
            // full interval without either leads to a round. The wait releases mu_; flipRound()
            // then runs with it held.
            if (cv_.wait_for(lk, wait, [&] { return stopping_ || flipGeneration_ != gen; }))
                continue;
            flipRound();
        }
    }

    void flipRound() {
        if (index_.empty()) return;
        std::vector<std::pair<std::size_t, std::size_t>> all;
        all.reserve(index_.size());
        for (const auto& kv : index_) all.push_back(kv.second);
        // Rounds to the nearest count, then keeps it between 1 and all channels. 10% of 25 is 2.5,
        // plus 0.5 makes 3. 1% of 20 is 0.2, which truncates to 0 and is raised to 1. The early
        // return above keeps the upper bound at 1 or more.
        auto n =
            static_cast<std::size_t>(flipPercent_ * static_cast<double>(all.size()) / 100.0 + 0.5);
        n = std::clamp<std::size_t>(n, 1, all.size());
        // Shuffling and taking the first n picks n different channels, so none is flipped twice in
        // a round.
        std::shuffle(all.begin(), all.end(), rng_);
        for (std::size_t i = 0; i < n; ++i) {
            auto [d, c] = all[i];
            const auto& ch = list_[d]["Channels"][c];
            // Anything other than "ON", including a missing status, counts as off and becomes
            // "ON".
            bool on = ch.contains("Status") && ch["Status"] == "ON";
            changeLocked(d, c, on ? "OFF" : "ON");
        }
        // Called with mu_ held, so the callback must not call back into methods of the server that
        // lock.
        if (opts_.out) opts_.out("flip " + rfc3339Ms(nowMs()) + " channels=" + std::to_string(n));
    }

    // ---- HTTP ----
    void acceptLoop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket sock(io_);
            acceptor_.accept(sock, ec);
            // stopping_ is tested and the descriptor registered under one lock. Either stop()
            // finds the connection in conns_ and shuts it down, or this loop sees stopping_ and
            // drops it.
            std::lock_guard lk(mu_);
            if (stopping_) return;
            if (ec) continue;
            int fd = sock.native_handle();
            conns_.insert(fd);
            // Counted before the thread exists; otherwise stop() could see zero while a session is
            // about to start.
            ++active_;
            auto owned = std::make_shared<tcp::socket>(std::move(sock));
            std::thread([this, owned = std::move(owned), fd]() mutable {
                session(*owned);
                boost::system::error_code ignored;
                owned->shutdown(tcp::socket::shutdown_both, ignored);
                std::lock_guard lk2(mu_);
                // Removed before the close and under the same lock, so stop() cannot shut down a
                // descriptor number that the system has already given to another socket.
                conns_.erase(fd);
                owned->close(ignored);
                owned.reset();  // before the count drops: stop() may destroy io_ right after
                --active_;
                cv_.notify_all();
            }).detach();
        }
    }

    void session(tcp::socket& sock) {
        // Lives as long as the connection, because a read may take in bytes of the next request,
        // which the following http::read needs.
        beast::flat_buffer buf;
        for (;;) {
            Request req;
            boost::system::error_code ec;
            http::read(sock, buf, req, ec);
            if (ec) return;
            std::optional<Failure> stream;
            Response res = handle(req, stream);
            // The streaming modes write their own headers and end the connection, so the Response
            // from handle() is dropped here.
            if (stream) {
                streamBody(sock, *stream);
                return;
            }
            res.version(req.version());
            res.keep_alive(req.keep_alive());
            // Sets Content-Length from the body; it has to come after the version and keep-alive
            // settings and before the write.
            res.prepare_payload();
            http::write(sock, res, ec);
            if (ec || !req.keep_alive()) return;
            std::lock_guard lk(mu_);
            if (stopping_) return;
        }
    }

    static Response text(unsigned st, std::string body,
                         std::string contentType = "text/plain; charset=utf-8") {
        Response res;
        res.result(st);
        res.set(http::field::content_type, contentType);
        res.body() = std::move(body);
        return res;
    }

    // An answer that is never complete: the headers of a 200 (with a Content-Length of
    // f.length for Huge, none for Endless), then list-like bytes until the client leaves, the
    // server stops, or a Huge body is complete. The connection ends with it.
    void streamBody(tcp::socket& sock, const Failure& f) {
        const bool huge = f.mode == Failure::Mode::Huge;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n";
        head += huge ? "Content-Length: " + std::to_string(f.length) + "\r\n" : "";
        head += "Connection: close\r\n\r\n[";
        std::string chunk;
        // One large block is built once and sent repeatedly, which avoids a system call per list
        // element.
        while (chunk.size() < 64 * 1024)
            chunk += R"({"ID":"34020000001180000001","Status":"ON","Channels":[]},)";
        boost::system::error_code ec;
        asio::write(sock, asio::buffer(head), ec);
        // Bounded for Huge by its length, for Endless by 64 GiB: far beyond any client's patience.
        std::int64_t left = huge ? f.length - 1 : std::int64_t(64) << 30;
        while (!ec && left > 0) {
            {
                std::lock_guard lk(mu_);
                if (stopping_) return;
            }
            auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size()));
            asio::write(sock, asio::buffer(chunk.data(), n), ec);
            left -= static_cast<std::int64_t>(n);
        }
    }

    // Applies a failure mode; returns the answer to send instead, if any. Sleeps for Slow. The
    // streaming modes set `stream` instead: session() sends that answer itself.
    std::optional<Response> failure(bool isList, std::optional<Failure>& stream) {
        // A copy taken under the lock, so one request acts on one consistent setting even if
        // setFailure() runs meanwhile.
        Failure f;
        {
            std::lock_guard lk(mu_);
            f = failure_;
        }
        if (f.mode == Failure::Mode::None || (isList ? !f.list : !f.control)) return std::nullopt;
        switch (f.mode) {
            case Failure::Mode::Slow: {
                // Sleeps on the condition variable instead of sleep_for so that stop() can end it
                // early. Other notifications only re-test stopping_. Afterwards nullopt makes the
                // caller give its normal answer, just later.
                std::unique_lock lk(mu_);
                cv_.wait_for(lk, std::chrono::duration<double>(f.seconds),
                             [&] { return stopping_; });
                return std::nullopt;
            }
            case Failure::Mode::Status:
                return text(static_cast<unsigned>(f.code), f.body);
            case Failure::Mode::NotFound:
                return text(404, "404 page not found");
            case Failure::Mode::BadJson:
                return text(200, "{\"code\":500,\"msg\":\"not a list\"", "application/json");
            case Failure::Mode::Empty:
                return text(200, "", "application/json");
            case Failure::Mode::Endless:
            case Failure::Mode::Huge:
                stream = f;
                // This value only makes handle() return early; session() looks at stream first and
                // does not send it.
                return text(200, "");
            default:
                return std::nullopt;
        }
    }

    // Routes by the path before the "?". The order matters: the request is logged and counted
    // before a failure is applied, so failed requests show up in the logs too. The /_sim/ paths
    // are not logged and bypass failure(), which keeps the server controllable in any failure
    // mode.
    Response handle(const Request& req, std::optional<Failure>& stream) {
        std::string_view target(req.target().data(), req.target().size());
        auto qpos = target.find('?');
        std::string path(target.substr(0, qpos));
        auto query = queryMap(qpos == std::string_view::npos ? "" : target.substr(qpos + 1));

        if (path == "/gb28181/api/list" || path == "/gb28181/api/control") record(req, target);
        if (path == "/gb28181/api/list") {
            {
                std::lock_guard lk(mu_);
                ++listRequests_;
            }
            if (auto f = failure(true, stream)) return std::move(*f);
            std::lock_guard lk(mu_);
            // Built on the first request after a change and reused until the next one, so steady
            // polling does not serialize the whole list each time.
            if (!body_) body_ = std::make_shared<const std::string>(simtext::dump(list_));
            auto body = body_;
            return text(200, *body, "application/json; charset=utf-8");
        }
        if (path == "/gb28181/api/control") return control(req, target, query, stream);
        if (path.starts_with("/_sim/")) return simControl(path.substr(6), req, query);
        return text(404, "404 page not found");
    }

    Response control(const Request& req, std::string_view target,
                     std::map<std::string, std::string>& q, std::optional<Failure>& stream) {
        ControlRecord rec;
        rec.unixMs = nowMs();
        rec.time = rfc3339Ms(rec.unixMs);
        // operator[] yields an empty string for a missing parameter, so an incomplete request is
        // logged as well.
        rec.id = q["id"];
        rec.channel = q["channel"];
        rec.ptzcmd = q["ptzcmd"];
        rec.target = std::string(target);
        rec.contentType = std::string(req[http::field::content_type]);
        rec.accept = std::string(req[http::field::accept]);
        bool known;
        {
            std::lock_guard lk(mu_);
            controls_.push_back(rec);
            // Looked up under the same lock as the logging, but used only after failure(): a
            // configured failure takes precedence over the 404 for an unknown device.
            known = knownDevice(rec.id);
        }
        if (opts_.out)
            opts_.out("control " + rec.time + " id=" + rec.id + " channel=" + rec.channel +
                      " ptzcmd=" + rec.ptzcmd);
        if (auto f = failure(false, stream)) return std::move(*f);
        if (!known) return text(404, "device not found");
        return text(200, R"({"code":0,"msg":"ok"})", "application/json");
    }

    // What a client sent to the media server's endpoints, for tests that compare requests.
    void record(const Request& req, std::string_view target) {
        RequestRecord r;
        r.unixMs = nowMs();
        r.method = std::string(req.method_string());
        r.target = std::string(target);
        for (const auto& h : req)
            r.headers.emplace_back(std::string(h.name_string().data(), h.name_string().size()),
                                   std::string(h.value().data(), h.value().size()));
        std::lock_guard lk(mu_);
        // Adds first and then drops the oldest, so the log holds at most kKeepRequests entries
        // once the lock is released.
        requests_.push_back(std::move(r));
        if (requests_.size() > kKeepRequests) requests_.pop_front();
    }

    Response simControl(const std::string& what, const Request& req,
                        std::map<std::string, std::string>& q) {
        if (what == "status") {
            auto r = setStatus(q["device"], q["channel"], q["status"]);
            if (!r) return text(404, r.error().text);
            return text(200, "ok");
        }
        if (what == "flip") {
            // atof turns a missing or non-numeric value into 0, so a call without parameters
            // pauses flipping.
            setFlip(std::atof(q["percent"].c_str()), std::atof(q["every"].c_str()));
            return text(200, "ok");
        }
        if (what == "fail") {
            // Starts from a fresh Failure, so each call replaces the whole setting and nothing
            // carries over from the last one. Errors return before setFailure(), which leaves the
            // old setting active.
            Failure f;
            // The later q[...] lookups may insert keys, but a std::map insertion does not
            // invalidate references.
            const auto& m = q["mode"];
            if (m == "none" || m.empty())
                f.mode = Failure::Mode::None;
            else if (m == "slow")
                f.mode = Failure::Mode::Slow;
            else if (m == "status")
                f.mode = Failure::Mode::Status;
            else if (m == "404")
                f.mode = Failure::Mode::NotFound;
            else if (m == "badjson")
                f.mode = Failure::Mode::BadJson;
            else if (m == "empty")
                f.mode = Failure::Mode::Empty;
            else if (m == "endless")
                f.mode = Failure::Mode::Endless;
            else if (m == "huge")
                f.mode = Failure::Mode::Huge;
            else
                return text(400, "unknown mode " + m);
            const auto& t = q["target"];
            // Without a target the failure covers both endpoints. An unrecognised target sets
            // neither flag, so the mode then has no effect.
            f.list = t.empty() || t == "both" || t == "list";
            f.control = t.empty() || t == "both" || t == "control";
            f.seconds = std::atof(q["seconds"].c_str());
            if (!q["code"].empty()) f.code = std::atoi(q["code"].c_str());
            // Beast throws for a status above 999, so the range is checked here, before failure()
            // can use the code.
            if (f.code < 100 || f.code > 999) return text(400, "bad code");
            f.body = q["body"];
            if (!q["length"].empty()) f.length = std::atoll(q["length"].c_str());
            // At least 1, because streamBody() counts the opening bracket as part of the length.
            if (f.length < 1) return text(400, "bad length");
            setFailure(std::move(f));
            return text(200, "ok");
        }
        if (what == "list") {
            // GET returns the current list without counting it as a list request; any other method
            // replaces the list with its body.
            if (req.method() == http::verb::get) {
                std::lock_guard lk(mu_);
                return text(200, simtext::dump(list_), "application/json");
            }
            auto r = setList(req.body());
            if (!r) return text(400, r.error().text);
            return text(200, "ok");
        }
        if (what == "controls") {
            json a = json::array();
            for (const auto& c : controls())
                a.push_back({{"time", c.time},
                             {"unixMs", c.unixMs},
                             {"id", c.id},
                             {"channel", c.channel},
                             {"ptzcmd", c.ptzcmd},
                             {"target", c.target},
                             {"contentType", c.contentType},
                             {"accept", c.accept}});
            return text(200, simtext::dump(a), "application/json");
        }
        if (what == "requests") {
            json a = json::array();
            for (const auto& r : requests()) {
                json headers = json::array();
                // Each header becomes a [name, value] array rather than an object member, which
                // keeps the order and any repeated names.
                for (const auto& [name, value] : r.headers) headers.push_back({name, value});
                a.push_back({{"unixMs", r.unixMs},
                             {"method", r.method},
                             {"target", r.target},
                             {"headers", std::move(headers)}});
            }
            return text(200, simtext::dump(a), "application/json");
        }
        if (what == "changes") {
            json a = json::array();
            for (const auto& c : changes())
                a.push_back({{"time", c.time},
                             {"unixMs", c.unixMs},
                             {"device", c.device},
                             {"channel", c.channel},
                             {"from", c.from},
                             {"to", c.to}});
            return text(200, simtext::dump(a), "application/json");
        }
        if (what == "stats") {
            // Both numbers are read under one lock, so they belong to the same moment.
            std::lock_guard lk(mu_);
            json s = {{"listRequests", listRequests_}, {"controlRequests", controls_.size()}};
            return text(200, simtext::dump(s), "application/json");
        }
        return text(404, "unknown control " + what);
    }

    // Declaration order is construction order: opts_ comes before rng_, which is seeded from it,
    // and io_ before acceptor_, which needs it alive until its own destruction.
    Options opts_;
    asio::io_context io_;  // only for the sockets' services; no run loop
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::thread acceptThread_, flipThread_;

    // Guards the members below it. mutable lets the const getters lock it.
    mutable std::mutex mu_;
    // Shared by the flip thread, slow answers and stop(), each with its own condition, so
    // notify_all is needed: notify_one could wake the wrong one.
    std::condition_variable cv_;
    bool stopping_ = false;
    std::set<int> conns_;
    int active_ = 0;
    json list_ = json::array();
    // Maps device id and channel id to the positions of both in list_. Valid only until list_ is
    // replaced.
    std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> index_;
    std::shared_ptr<const std::string> body_;  // cached dump of list_
    Failure failure_;
    double flipPercent_ = 0, flipEvery_ = 0;
    // Goes up with each setFlip(), which lets the flip thread tell new settings from a spurious
    // wakeup.
    std::uint64_t flipGeneration_ = 0;
    std::mt19937 rng_;
    std::vector<ControlRecord> controls_;
    // The latest requests only: a load run reads the list for hours.
    static constexpr std::size_t kKeepRequests = 1000;
    std::deque<RequestRecord> requests_;
    std::vector<Change> changes_;
    std::int64_t listRequests_ = 0;
};

}  // namespace

std::string generateList(int devices, int channels) {
    return simtext::dump(generatedList(devices, channels));
}

// Ids start at 1 and have 20 digits: d = 0 gives 34020000001180000001. Beyond 999999 devices the
// number would grow longer.
std::string deviceId(int d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "34020000001180%06d", d + 1);
    return buf;
}

// Numbers the channels through all devices, so ids are unique as long as c stays below
// channelsPerDevice. With 4 channels each, d = 1 and c = 2 give 1 * 4 + 2 + 1 = 7, so the id ends
// in 000007.
std::string channelId(int d, int c, int channelsPerDevice) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "34020000001310%06d", d * channelsPerDevice + c + 1);
    return buf;
}

// The object is created on the heap and stays there, because its threads keep a pointer to it. If
// init() fails, s is destroyed here and the caller gets only the error.
sdk::Result<std::unique_ptr<Server>> Server::start(Options options) {
    auto s = std::make_unique<ServerImpl>(std::move(options));
    if (auto r = s->init(); !r) return std::unexpected(r.error());
    return std::unique_ptr<Server>(std::move(s));
}

}  // namespace mediasim
