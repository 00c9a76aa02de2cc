// The operator console: the page, the camera summary, the point book fed from MQTT and the
// proxy to the media servers' control records.
#include "tools/platform_sim/console.hpp"

#include <mqtt/async_client.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tools/platform_sim/sim_state.hpp"
#include "tools/sim_common/text.hpp"

namespace sim {

namespace {

using json = nlohmann::ordered_json;
using simtext::dump;
using simtext::nowMs;
using simtext::queryValue;
using simtext::unescape;

// Only the ordered history is capped: message 5001 pushes out the oldest one, while the latest
// point of each node is kept separately and survives that.
constexpr std::size_t kKeepPoints = 5000;

// Follows the keys one object at a time, so textAt(dev, {"device", "settings", "sipId"}) reads
// dev.device.settings.sipId. A missing key, a step that is not an object and a final value that is
// not a string all give an empty string rather than an exception, so callers cannot tell these
// cases from a stored "".
std::string textAt(const json& j, std::initializer_list<const char*> path) {
    const json* cur = &j;
    for (const char* key : path) {
        if (!cur->is_object()) return {};
        auto it = cur->find(key);
        if (it == cur->end()) return {};
        cur = &*it;
    }
    return cur->is_string() ? cur->get<std::string>() : std::string();
}

/// One point message as received on data/#.
struct PointMsg {
    // Stays 0 until PointBook::add numbers the message. The first stored message gets 1, so asking
    // for points after 0 returns the whole history still held.
    std::uint64_t seq = 0;
    std::string topic;
    std::string node;
    // Null when the message is an object without "fields"; whatever JSON type the sender used is
    // passed on unchecked.
    json fields;
    json time;  // the message's own "time" (milliseconds), as sent
    std::int64_t received = 0;
};

json toJson(const PointMsg& p) {
    return json{{"seq", p.seq},       {"topic", p.topic}, {"node", p.node},
                {"fields", p.fields}, {"time", p.time},   {"received", p.received}};
}

/// The points the platform has received, per node and in order. Thread-safe.
class PointBook {
public:
    // Does the parsing before taking the lock, so readers wait only for the numbering and storing.
    // The parse is told not to throw: text that is not JSON yields a discarded value, fails
    // is_object() and is kept verbatim under "unreadable", as is valid JSON of another type.
    // Nothing received is dropped here.
    void add(const std::string& topic, const std::string& payload) {
        PointMsg p;
        p.topic = topic;
        p.received = nowMs();
        auto body = json::parse(payload, nullptr, false);
        if (body.is_object()) {
            // Only a string id counts. A numeric or missing one leaves the node empty, and the
            // topic then decides.
            if (auto it = body.find("id"); it != body.end() && it->is_string()) p.node = *it;
            if (auto it = body.find("fields"); it != body.end()) p.fields = *it;
            if (auto it = body.find("time"); it != body.end()) p.time = *it;
        } else {
            p.fields = json{{"unreadable", payload}};
        }
        // With topic data/p1/cam7 the node becomes "cam7". A topic without a slash leaves it
        // empty, and the point is then filed under the empty key.
        if (p.node.empty()) {  // data/<project>/<node>
            auto slash = topic.rfind('/');
            if (slash != std::string::npos) p.node = topic.substr(slash + 1);
        }
        // Numbering and appending happen under one lock, which keeps all_ in rising seq order even
        // if several threads add at once.
        std::lock_guard lk(mu_);
        p.seq = ++seq_;
        // This copy has to come before the move into all_ below, which empties p. The latest point
        // is the one that arrived last, whatever the message's own "time" says.
        latest_[p.node] = p;
        all_.push_back(std::move(p));
        if (all_.size() > kKeepPoints) all_.pop_front();
    }

    // Returns a copy, because a reference into the map could be overwritten by the MQTT callback
    // once the lock is released.
    std::optional<PointMsg> latest(const std::string& node) const {
        std::lock_guard lk(mu_);
        auto it = latest_.find(node);
        if (it == latest_.end()) return std::nullopt;
        return it->second;
    }

    // The bound is exclusive: with 1 to 5 stored, since(3) gives 4 and 5, so a poller passes the
    // last seq it has seen. Messages already pushed out by the cap are simply absent, which shows
    // as a gap in the numbers.
    json since(std::uint64_t seq) const {
        std::lock_guard lk(mu_);
        json out = json::array();
        for (const auto& p : all_)
            if (p.seq > seq) out.push_back(toJson(p));
        return out;
    }

private:
    mutable std::mutex mu_;
    std::uint64_t seq_ = 0;
    std::map<std::string, PointMsg> latest_;
    std::deque<PointMsg> all_;
};

/// Subscribes to the point topics and keeps (re)connecting until stopped.
class PointSubscriber {
public:
    // The process id makes the client id differ between simulators on one machine; a broker ends
    // an existing session when another client connects with the same id. Both handlers are
    // installed before the worker starts, so no connection can come up without them.
    PointSubscriber(std::string host, int port, std::string topic, PointBook& book)
        : topic_(std::move(topic)),
          book_(book),
          cli_("tcp://" + host + ":" + std::to_string(port),
               "platform-sim-console-" + std::to_string(::getpid())) {
        // Runs on a thread of the MQTT client, not on the io thread; the book's own lock is what
        // makes this possible.
        cli_.set_message_callback([this](mqtt::const_message_ptr m) {
            if (m) book_.add(m->get_topic(), m->to_string());
        });
        // Subscribing here rather than once after the first connect matters because sessions are
        // clean: the broker forgets the subscription with the connection. The subscription uses
        // QoS 0, and its completion is not waited for inside the callback.
        cli_.set_connected_handler([this](const std::string&) {
            try {
                cli_.subscribe(topic_, 0);
            } catch (const std::exception&) {
                // The next connection subscribes again.
            }
        });
        // Started last, when the mutex, the condition variable and the flag that run() uses have
        // all been constructed.
        worker_ = std::thread([this] { run(); });
    }

    ~PointSubscriber() { stop(); }

    bool connected() const { return cli_.is_connected(); }
    const std::string& topic() const { return topic_; }

    // Ends the worker first and disconnects second; the other way round, run() could notice the
    // lost connection and dial again. A second call returns at the flag. If the worker is in the
    // middle of a connection attempt, the join can take about 6 seconds, and the disconnect is
    // given 2 more.
    void stop() {
        {
            // The flag is set under the mutex so that the worker cannot miss the wake-up between
            // testing it and going to sleep. The scope ends before the join, since the worker
            // needs the same mutex to leave its wait.
            std::lock_guard lk(mu_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
        try {
            if (cli_.is_connected()) cli_.disconnect()->wait_for(std::chrono::seconds(2));
        } catch (const std::exception&) {
        }
    }

private:
    // Holds mu_ throughout except while connecting and while asleep in wait_for, so stopping_ is
    // always tested under the lock.
    void run() {
        std::unique_lock lk(mu_);
        while (!stopping_) {
            if (!cli_.is_connected()) {
                // Without this release, stop() would block on the mutex for the whole connection
                // attempt before it could even set the flag.
                lk.unlock();
                try {
                    mqtt::connect_options o;
                    o.set_clean_session(true);
                    o.set_keep_alive_interval(20);
                    o.set_connect_timeout(5);
                    // The wait is one second longer than the client's own connect timeout, so the
                    // attempt normally ends by itself before the wait gives up.
                    cli_.connect(o)->wait_for(std::chrono::seconds(6));
                } catch (const std::exception&) {
                    // Broker not there (yet): try again below.
                }
                lk.lock();
            }
            // Sets the pace of both retries and checks: a failed attempt is repeated, and a lost
            // connection noticed, after about one second. Setting stopping_ and notifying ends the
            // sleep early.
            cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stopping_; });
        }
    }

    std::string topic_;
    // Not owned; the book must outlive this object because callbacks write to it until the client
    // is gone.
    PointBook& book_;
    mqtt::async_client cli_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread worker_;
};

class ConsoleImpl final : public Console {
public:
    // Without a positive MQTT port no subscriber exists and sub_ stays null, which every use of it
    // has to check. The camera summary then reports "subscribed" false and an empty topic.
    explicit ConsoleImpl(const SimOptions& o) : mediaServers_(o.mediaServers), metrics_(o.metrics) {
        if (o.mqttPort > 0)
            sub_ = std::make_unique<PointSubscriber>(o.mqttHost.empty() ? "127.0.0.1" : o.mqttHost,
                                                     o.mqttPort, o.mqttTopic, book_);
    }
    ~ConsoleImpl() override { stop(); }

    void stop() override {
        // The subscriber is stopped but not released, so a later route() call can still ask it for
        // its topic and connection state.
        if (sub_) sub_->stop();
    }

    // The string views are read only before a branch first suspends, so nothing here depends on
    // them after a fetch has begun. State is likewise used only by the camera summary, which runs
    // without suspending.
    asio::awaitable<std::optional<ConsoleReply>> route(State& st, std::string_view method,
                                                       std::string_view path,
                                                       std::string_view query) override {
        if (method != "GET") co_return std::nullopt;
        if (path == "/console" || path == "/console/")
            co_return ConsoleReply{200, "text/html; charset=utf-8", std::string(consolePage())};
        if (path == "/_sim/console/cameras")
            co_return ConsoleReply{200, "application/json", dump(cameras(st))};
        if (path == "/_sim/console/points") {
            // strtoull gives 0 for text that does not start with a number, and since(0) then
            // returns the full history.
            auto since = std::strtoull(queryValue(query, "since").c_str(), nullptr, 10);
            co_return ConsoleReply{200, "application/json", dump(book_.since(since))};
        }
        if (path == "/_sim/console/controls") co_return co_await controls();
        if (path == "/_sim/console/health") {
            auto r = co_await fetch(metrics_, "/metrics",
                                    "driver metrics not given (platform-sim --metrics HOST:PORT)");
            // Only a good answer is summarised. A failed fetch already carries a JSON error with
            // status 502, which goes to the page as it is.
            if (r && r->status == 200) r->body = healthSummary(r->body);
            co_return r;
        }
        if (path == "/_sim/console/driver-cameras")
            co_return co_await fetch(metrics_, "/cameras",
                                     "driver metrics not given (platform-sim --metrics HOST:PORT)");
        co_return std::nullopt;
    }

private:
    // The configured cameras, each with the point and the deviceState the platform last got.
    json cameras(State& st) const {
        // Newest PATCH time per node, from the request record.
        std::map<std::string, json> patchTime;
        // Walks the record from its end, so the first PATCH met for a node is its newest; the
        // contains() test below keeps older ones from replacing it. This relies on requests being
        // appended in order of arrival.
        for (auto it = st.requests.rbegin(); it != st.requests.rend(); ++it) {
            if (it->value("method", std::string()) != "PATCH") continue;
            std::string path = it->value("path", std::string());
            if (!path.starts_with("/core/node/")) continue;
            // 11 is the length of "/core/node/": the path "/core/node/cam7" leaves "cam7".
            auto node = unescape(std::string_view(path).substr(11), false);
            if (!patchTime.contains(node)) patchTime[node] = json(it->value("time", Json()));
        }

        json list = json::array();
        // A configuration that does not parse, or is not an array, gives an empty camera list; the
        // driver and broker parts of the answer are still sent.
        auto config = json::parse(st.config, nullptr, false);
        if (config.is_array()) {
            for (const auto& model : config) {
                if (!model.is_object()) continue;
                auto devs = model.find("devices");
                if (devs == model.end() || !devs->is_array()) continue;
                // The host is a setting of the model, so all devices under one model share it,
                // including the default when it is missing.
                std::string sipHost = textAt(model, {"device", "settings", "sipHost"});
                if (sipHost.empty()) sipHost = "127.0.0.1:8081";
                for (const auto& dev : *devs) {
                    if (!dev.is_object()) continue;
                    std::string id = textAt(dev, {"id"});
                    // The last three members start as null and are filled below only when a value
                    // is found, so each camera has the same set of keys.
                    json cam{{"id", id},
                             {"name", textAt(dev, {"name"})},
                             {"model", textAt(model, {"name"})},
                             {"sipId", textAt(dev, {"device", "settings", "sipId"})},
                             {"sipChannel", textAt(dev, {"device", "settings", "sipChannel"})},
                             {"sipHost", sipHost},
                             {"storedDeviceState", nullptr},
                             {"point", nullptr},
                             {"deviceState", nullptr}};
                    // This is the state written in the configuration, whereas "deviceState" below
                    // comes from the node values held in State; the two are shown side by side and
                    // may differ.
                    if (auto c = dev.find("custom"); c != dev.end() && c->is_object())
                        if (auto s = c->find("deviceState"); s != c->end())
                            cam["storedDeviceState"] = *s;
                    if (auto p = book_.latest(id)) cam["point"] = toJson(*p);
                    if (auto n = st.nodes.find(id); n != st.nodes.end()) {
                        if (auto s = n->second.find("custom.deviceState"); s != n->second.end()) {
                            // The time is null when the request record holds no PATCH for this
                            // node.
                            json t = patchTime.contains(id) ? patchTime[id] : json(nullptr);
                            cam["deviceState"] = json{{"value", json(*s)}, {"time", t}};
                        }
                    }
                    list.push_back(std::move(cam));
                }
            }
        }
        return json{{"now", nowMs()},
                    {"driver", {{"connected", bool(st.driver)}, {"sessions", st.sessions}}},
                    {"mqtt",
                     {{"subscribed", sub_ && sub_->connected()},
                      {"topic", sub_ ? sub_->topic() : std::string()}}},
                    {"mediaServers", mediaServers_},
                    {"cameras", std::move(list)}};
    }

    // Every media server's control record in one list, oldest first, each request naming its
    // server; a server that cannot be read is listed with its error, the others still shown.
    asio::awaitable<std::optional<ConsoleReply>> controls() const {
        if (mediaServers_.empty())
            co_return ConsoleReply{502, "application/json",
                                   dump(json{{"error",
                                              "no media server given (platform-sim --media-server "
                                              "HOST:PORT)"}})};
        json servers = json::array();
        json all = json::array();
        // The servers are asked one after another, so slow ones add up their waiting times.
        // Holding a reference into mediaServers_ across the suspension is valid because the list
        // is not changed after construction.
        for (const auto& server : mediaServers_) {
            auto r = co_await fetch(server, "/_sim/controls", "");
            // A failed fetch has a body of the form {"error": "..."}, so parsing it yields an
            // object, and the reason can be read from it below.
            auto body = json::parse(r ? r->body : std::string(), nullptr, false);
            if (!r || r->status != 200 || !body.is_array()) {
                std::string why = body.is_object() ? textAt(body, {"error"}) : std::string();
                servers.push_back(
                    {{"server", server}, {"error", why.empty() ? "no control record" : why}});
                continue;
            }
            // Counts all elements of the array, including any non-objects that the loop below
            // leaves out of the merged list.
            servers.push_back({{"server", server}, {"controls", body.size()}});
            for (auto& c : body) {
                if (!c.is_object()) continue;
                c["server"] = server;
                all.push_back(std::move(c));
            }
        }
        // A record without a numeric unixMs counts as time 0 and so sorts to the front.
        auto when = [](const json& c) {
            auto it = c.find("unixMs");
            return it != c.end() && it->is_number() ? it->get<double>() : 0.0;
        };
        // Stable, so records with the same millisecond keep the order of the configured servers
        // and, within one server, the order it sent them.
        std::stable_sort(all.begin(), all.end(),
                         [&](const json& a, const json& b) { return when(a) < when(b); });
        co_return ConsoleReply{
            200, "application/json",
            dump(json{{"servers", std::move(servers)}, {"controls", std::move(all)}})};
    }

    // GET http://<server><path>, asynchronously on the io thread, within 3 seconds.
    asio::awaitable<std::optional<ConsoleReply>> fetch(std::string server, std::string path,
                                                       std::string whenNone) const {
        // Gives each failure the same shape, a 502 with a JSON "error", so callers need to look
        // only at the status and that member.
        auto fail = [](std::string why) {
            return ConsoleReply{502, "application/json", dump(json{{"error", std::move(why)}})};
        };
        // The coroutine takes its strings by value, so they stay alive across the suspensions
        // below, whatever the caller passed.
        if (server.empty()) co_return fail(whenNone);
        // Splits at the last colon: "localhost:8081" gives host "localhost" and port "8081", while
        // "localhost" alone gets port 80.
        auto colon = server.rfind(':');
        std::string host = colon == std::string::npos ? server : server.substr(0, colon);
        std::string port = colon == std::string::npos ? "80" : server.substr(colon + 1);

        auto ex = co_await asio::this_coro::executor;
        boost::system::error_code ec;
        tcp::resolver resolver(ex);
        // redirect_error puts a failure into ec instead of throwing, so ec has to be tested after
        // each step before the next one overwrites it.
        auto eps = co_await resolver.async_resolve(host, port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("resolve " + server + ": " + ec.message());
        beast::tcp_stream stream(ex);
        // Set once and not renewed, so connecting, writing and reading share these 3 seconds. The
        // name lookup above comes before the timer starts.
        stream.expires_after(std::chrono::seconds(3));
        co_await stream.async_connect(eps, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("connect " + server + ": " + ec.message());
        http::request<http::empty_body> req{http::verb::get, path, 11};
        req.set(http::field::host, server);
        // Each fetch uses its connection for a single request, so the server is asked to close it
        // afterwards.
        req.keep_alive(false);
        co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("write to " + server + ": " + ec.message());
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buf, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("read from " + server + ": " + ec.message());
        // The response is complete by now, so an error from the shutdown is ignored.
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        // Any other status turns into a 502 that names the server's code; the server's own body is
        // not passed on.
        if (res.result_int() != 200)
            co_return fail(server + " answered " + std::to_string(res.result_int()));
        co_return ConsoleReply{200, "application/json", std::move(res.body())};
    }

    std::vector<std::string> mediaServers_;
    std::string metrics_;
    // Declared before sub_, so it is destroyed after it: the subscriber's callbacks hold a
    // reference to this book.
    PointBook book_;
    std::unique_ptr<PointSubscriber> sub_;
};

}  // namespace

// Works in two steps: it first groups every sample line by metric name, then picks and combines
// the families the panel shows. For example, gb28181_cameras{state="online"} 12 is stored under
// gb28181_cameras with the labels text {state="online"}, braces included, and the value 12.
std::string healthSummary(std::string_view text) {
    // name -> (labels text, value) for every sample line.
    struct Sample {
        std::string labels;
        double value;
    };
    std::map<std::string, std::vector<Sample>> samples;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline is still read; at then moves to the end of the text and
        // the loop finishes.
        auto nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? text.npos : nl - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.empty() || line[0] == '#') continue;
        // The last space is used because label values may contain spaces themselves. This expects
        // the value to be the last field on the line, with no timestamp after it.
        auto sp = line.rfind(' ');
        if (sp == std::string_view::npos) continue;
        std::string_view head = line.substr(0, sp);
        auto brace = head.find('{');
        // Without a brace, find() returns npos and substr takes the whole head as the name.
        std::string name(head.substr(0, brace));
        std::string labels(brace == std::string_view::npos ? "" : head.substr(brace));
        samples[name].push_back(
            {labels, std::strtod(std::string(line.substr(sp + 1)).c_str(), nullptr)});
    }
    // The sum of a family's samples whose labels hold `needle` (all when empty); null if none.
    auto sum = [&](const std::string& name, const std::string& needle = "") -> json {
        auto it = samples.find(name);
        if (it == samples.end()) return nullptr;
        double total = 0;
        bool any = false;
        for (const auto& s : it->second) {
            if (!needle.empty() && s.labels.find(needle) == std::string::npos) continue;
            total += s.value;
            any = true;
        }
        return any ? json(total) : json(nullptr);
    };
    // Per server label of the down flag and the read age: {"down": 0|1|null, "lastReadAgeSeconds"}.
    auto perServer = [&]() {
        json out = json::object();
        auto take = [&](const std::string& name, const char* member) {
            auto it = samples.find(name);
            if (it == samples.end()) return;
            for (const auto& s : it->second) {
                auto at = s.labels.find("server=\"");
                if (at == std::string::npos) continue;
                // Skips the 8 characters of server=" so that the text up to the next quote is the
                // server: server="media1:8081" gives media1:8081.
                at += 8;
                auto end = s.labels.find('"', at);
                if (end == std::string::npos) continue;
                auto& entry = out[s.labels.substr(at, end - at)];
                if (!entry.is_object())
                    entry = json{{"down", nullptr}, {"lastReadAgeSeconds", nullptr}};
                // If a family has several samples for one server, the last one read wins; they are
                // not added up.
                entry[member] = s.value;
            }
        };
        take("gb28181_media_server_down", "down");
        take("gb28181_device_list_last_success_age_seconds", "lastReadAgeSeconds");
        return out;
    };
    // The largest of a family's samples (null if none): the oldest of the servers' last reads.
    auto most = [&](const std::string& name) -> json {
        auto it = samples.find(name);
        if (it == samples.end() || it->second.empty()) return nullptr;
        double top = it->second.front().value;
        for (const auto& s : it->second) top = std::max(top, s.value);
        return top;
    };
    return dump(json{
        {"controlConnected", sum("gb28181_control_channel_connected")},
        {"controlRedials", sum("gb28181_control_channel_redials_total")},
        {"deviceListAgeSeconds", most("gb28181_device_list_last_success_age_seconds")},
        {"deviceListReadsFailed", sum("gb28181_device_list_reads_total", "outcome=\"failed\"")},
        {"cameras",
         {{"online", sum("gb28181_cameras", "state=\"online\"")},
          {"offline", sum("gb28181_cameras", "state=\"offline\"")},
          {"unknown", sum("gb28181_cameras", "state=\"unknown\"")}}},
        {"pointsSent", sum("gb28181_points_sent_total")},
        {"pointsFailed", sum("gb28181_points_failed_total")},
        {"nodeUpdatesSent", sum("gb28181_node_updates_sent_total")},
        {"nodeUpdatesFailed", sum("gb28181_node_updates_failed_total")},
        {"ptzOk", sum("gb28181_ptz_commands_total", "outcome=\"ok\"")},
        {"ptzFailed", sum("gb28181_ptz_commands_total", "outcome=\"failed\"")},
        {"residentBytes", sum("process_resident_memory_bytes")},
        {"cpuSeconds", sum("process_cpu_seconds_total")},
        {"mediaServers", perServer()}});
}

// Returns without waiting for the broker, because the subscriber connects on its own thread.
std::unique_ptr<Console> Console::create(const SimOptions& options) {
    return std::make_unique<ConsoleImpl>(options);
}

}  // namespace sim
