// The control channel: the dial/redial loop, the request handler and the start-up task.
#include "driver/control.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "conn/websocket/websocket.hpp"
#include "health/internal.hpp"
#include "sdk/api/client.hpp"
#include "sdk/api/http.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"
#include "sdk/base/record_stream.hpp"
#include "sdk/base/text.hpp"
#include "sdk/config/config.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryDelay = 10s;      // after each of the first five failed dials
constexpr auto kLongRetryDelay = 60s;  // after the sixth failed dial and on
constexpr int kShortRetries = 5;
constexpr auto kConnectedPoll = 10s;  // start-up task waiting for the first connection
constexpr auto kConfigRetry = 60s;    // start-up task after a failed or empty lookup

// A request is {"requestId", "action", "data"}; its data (any JSON) is decoded only by the
// action that reads it, straight from the message into that action's record.
struct WsRequest {
    std::string RequestId;
    std::string Action;

    static constexpr auto members() {
        return std::tuple{sdk::member("requestId", &WsRequest::RequestId),
                          sdk::member("action", &WsRequest::Action)};
    }
};
constexpr std::string_view kDataMember = "data";

// Code is 200 from success() and 400 from failure(); handleMessage compares it with 200 to count
// the outcome.
struct WsResult {
    int Code = 0;
    Value Result;

    static constexpr auto members() {
        return std::tuple{sdk::member("code", &WsResult::Code),
                          sdk::member("result", &WsResult::Result)};
    }
};

// handleMessage fills this by position, so the order of the two fields matters.
struct WsResponse {
    std::string RequestId;
    WsResult Data;

    static constexpr auto members() {
        return std::tuple{sdk::member("requestId", &WsResponse::RequestId),
                          sdk::member("data", &WsResponse::Data)};
    }
};

// Wraps a text as {"message": text}, the result shape shared by failures and by the default
// success answers.
Value message(std::string text) {
    return Value(Value::Object{{"message", Value(std::move(text))}});
}

WsResult success(Value result) { return {200, std::move(result)}; }
WsResult failure(std::string text) { return {400, message(std::move(text))}; }

// The first JSON value of the message is the request (json::parseFirst's reading).
constexpr bool kStrict = false;

// No partial records: a failed decoding is only answered with its error, so the elements of a
// list after a failed one are not kept (16 MiB of [0,0,...] as node ids were 8 million texts).
struct RequestFields {
    template <class T>
    static constexpr bool keep(std::string_view) {
        return true;
    }
    static constexpr bool partial = false;
};

// The request's data decoded from the message into a record, as decodeJson decodes the data's
// own text: a missing or null data gives an empty record. No document tree is built: a 16 MiB
// message of empty arrays was once a tree many times its size, twice, and its text once more.
template <class T>
Result<T> decodeData(std::string_view message) {
    T out{};
    if (auto r = decodeJsonStreamMember<T, RequestFields>(message, kDataMember, out, kStrict); !r)
        return std::unexpected(r.error());
    return out;
}

// A driver answer: its error decides; none means the action's default message.
WsResult answer(const Answer& a, std::string_view whenNone) {
    if (!a) return failure(a.error().text);
    // Null alone is replaced by the default message; another value, even false or 0, goes back as
    // the driver gave it.
    if (a->isNull()) return success(message(std::string(whenNone)));
    return success(*a);
}

WsResult dispatch(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks,
                  const WsRequest& req, std::string_view text) {
    const auto& action = req.Action;
    if (action == "start" || action == "reload") {
        flags.reloadFlag.store(true);
        auto cfg = hooks.driverConfig(a);
        if (!cfg) return failure(fmt("查询配置错误,%s", cfg.error().text));
        if (action == "start") {
            if (auto r = driver.Start(a, *cfg); !r) return failure(r.error().text);
            return success(message("驱动启动成功"));
        }
        if (auto r = driver.Reload(a, *cfg); !r) return failure(r.error().text);
        return success(message("驱动重启成功"));
    }
    if (action == "run") {
        auto cmd = decodeData<Command>(text);
        if (!cmd) return failure(fmt("指令转换错误,%s", cmd.error().text));
        return answer(driver.Run(a, *cmd), "指令写入成功");
    }
    if (action == "batchRun") {
        auto cmd = decodeData<BatchCommand>(text);
        if (!cmd) return failure(fmt("指令转换错误,%s", cmd.error().text));
        return answer(driver.BatchRun(a, *cmd), "指令写入成功");
    }
    if (action == "writeTag") {
        auto cmd = decodeData<Command>(text);
        if (!cmd) return failure(fmt("数据点转换错误,%s", cmd.error().text));
        return answer(driver.WriteTag(a, *cmd), "数据点写入成功");
    }
    if (action == "debug") {
        // Null, absent, or anything but a text is refused alike.
        auto data = decodeData<std::optional<std::string>>(text);
        if (!data || !*data) return failure("数据非字符串");
        auto r = driver.Debug(a, **data);
        if (!r) return failure(r.error().text);
        return success(*r);
    }
    if (action == "schema") {
        auto r = driver.Schema(a);
        if (!r) return failure(r.error().text);
        return success(Value(*r));
    }
    return failure("未找到执行动作");
}

// The control channel's TLS files, read at each dial (renewed files count at the next one).
conn::DialOptions controlDialOptions() {
    conn::DialOptions o;
    o.tls = {true, config::getString("control.tls.ca"), config::getString("control.tls.cert"),
             config::getString("control.tls.key"), config::getString("control.tls.keyPassword")};
    return o;
}

}  // namespace

ControlHooks ControlHooks::real(const std::atomic<bool>* cancel) {
    return {{},
            [cancel](const std::string& url) {
                conn::DialOptions o =
                    url.starts_with("wss://") ? controlDialOptions() : conn::DialOptions{};
                o.cancel = cancel;
                return conn::DialWS(url, o);
            },
            [cancel](app& a) {
                api::CancelOnThisThread scope(cancel);
                return a.ApiClient().DriverConfig(a.projectID, a.driverId, a.serviceId);
            }};
}

std::string connInfoJson(const app& a) {
    Value::Object info{{"distributed", Value(a.distributed)},
                       {"driverId", Value(a.driverId)},
                       {"driverName", Value(a.driverName)},
                       {"projectId", Value(a.projectID)},
                       {"serviceId", Value(a.serviceId)}};
    // Five text members cannot fail to encode.
    return json::encode(Value(std::move(info))).value_or("");
}

std::string controlUrl(const app& a) {
    const char* scheme = config::getBool("control.tls.enabled") ? "wss" : "ws";
    return fmt("%s://%s:%d/driver/ws?connInfo=%s&format=hex", scheme, a.host, a.port,
               hexLower(connInfoJson(a)));
}

Reply handleMessage(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks,
                    std::string_view message) {
    // The request's id and action (null: no request); the data is only read here.
    std::optional<WsRequest> head;
    if (auto r = decodeJsonStream(message, head, kStrict); !r)
        return {Reply::Kind::ReadError, r.error().text};
    if (!head) return {Reply::Kind::Skip, {}};
    const WsRequest& req = *head;

    WsResponse resp{req.RequestId, health::bounded("control channel", [&] {
                        return dispatch(a, driver, flags, hooks, req, message);
                    })};
    health::recordControlRequest(req.Action, resp.Data.Code == 200);
    auto text = encodeJson(resp);
    if (!text) return {Reply::Kind::WriteError, text.error().text};
    text->push_back('\n');
    return {Reply::Kind::Respond, std::move(*text)};
}

void serveRequests(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks,
                   conn::Conn& c) {
    auto& log = a.GetLogger();
    for (;;) {
        auto msg = c.ReadMessage();
        if (flags.stopping.load()) return;  // the stop closed the channel, or came meanwhile
        if (!msg) {
            log.Warnf("读数据错误: %s", msg.error().text);
            return;
        }
        std::unique_lock calls(flags.driverCalls);
        if (flags.stopping.load()) return;
        auto reply = handleMessage(a, driver, flags, hooks, *msg);
        calls.unlock();
        switch (reply.kind) {
            case Reply::Kind::Skip:
                continue;
            case Reply::Kind::ReadError:
                log.Warnf("读数据错误: %s", reply.text);
                return;
            case Reply::Kind::WriteError:
                log.Warn("写数据错误, " + reply.text);
                return;
            case Reply::Kind::Respond:
                if (auto w = c.WriteText(reply.text); !w) {
                    log.Warn("写数据错误, " + w.error().text);
                    return;
                }
                continue;
        }
    }
}

void runControlChannel(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks) {
    auto stopping = [&] { return a.stopped.load() || flags.stopping.load(); };
    bool firstDial = true;
    for (;;) {
        int timeConnect = 0;
        auto timeOut = std::chrono::seconds(kRetryDelay);
        for (;;) {
            if (stopping()) return;
            if (!firstDial) health::recordControlRedial();
            firstDial = false;
            auto dialled =
                health::bounded("control channel", [&] { return hooks.dial(controlUrl(a)); });
            if (flags.stopping.load()) {
                // A channel opened just as the stop began is closed here: the stop may have
                // looked for one to close before it was set.
                if (dialled) (*dialled)->Drop();
                return;
            }
            if (!dialled) {
                a.setWs(nullptr);
                health::recordControlDialFailed();
                ++timeConnect;
                processLogger().Errorf("尝试重新连接WebSocket第 %d 次失败,%s", timeConnect,
                                       dialled.error().text);
                if (timeConnect > kShortRetries) timeOut = kLongRetryDelay;
                hooks.sleep(timeOut);
                continue;
            }
            std::shared_ptr<conn::Conn> c = std::move(*dialled);
            a.setWs(c);
            if (flags.stopping.load()) {  // set after the check above, before setWs
                c->Drop();
                return;
            }
            flags.wsConnected.store(true);
            health::recordControlConnected(true);
            serveRequests(a, driver, flags, hooks, *c);
            health::recordControlConnected(false);
            // Let the platform see the drop before the next dial.
            c->Drop();
            break;  // counter and delay start afresh; the next dial follows at once
        }
    }
}

void runStartupTask(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks) {
    auto& log = a.GetLogger();
    auto stopping = [&] { return a.stopped.load() || flags.stopping.load(); };
    for (;;) {
        while (!flags.wsConnected.load()) {
            if (stopping()) return;
            hooks.sleep(kConnectedPoll);
        }
        if (stopping()) return;
        auto cfg = hooks.driverConfig(a);
        if (stopping()) return;  // a lookup the stop cut short is no failure to report
        if (!cfg) {
            log.Error("查询配置错误, " + cfg.error().text);
            hooks.sleep(kConfigRetry);
            continue;
        }
        if (*cfg == "[]") {
            if (flags.reloadFlag.load()) return;
            log.Warn("查询配置为空");
            hooks.sleep(kConfigRetry);
            continue;
        }
        std::lock_guard calls(flags.driverCalls);
        if (flags.reloadFlag.load() || flags.stopping.load()) return;
        if (auto r = driver.Start(a, *cfg); !r) log.Warn("驱动启动错误, " + r.error().text);
        return;
    }
}

ControlTasks::ControlTasks(app& a, Driver& driver) : ControlTasks(a, driver, ControlHooks{}) {}

ControlTasks::ControlTasks(app& a, Driver& driver, ControlHooks hooks)
    : flags_(std::make_unique<ControlFlags>()) {
    auto real = ControlHooks::real(&flags_->stopping);
    if (!hooks.dial) hooks.dial = std::move(real.dial);
    if (!hooks.driverConfig) hooks.driverConfig = std::move(real.driverConfig);
    if (!hooks.sleep) hooks.sleep = [this](std::chrono::seconds d) { wait(d); };
    hooks_ = std::move(hooks);
    channel_ = std::thread([this, &a, &driver] { runControlChannel(a, driver, *flags_, hooks_); });
    startup_ = std::thread([this, &a, &driver] { runStartupTask(a, driver, *flags_, hooks_); });
}

ControlTasks::~ControlTasks() { join(); }

void ControlTasks::wait(std::chrono::seconds d) {
    std::unique_lock lock(waitMu_);
    waitCv_.wait_for(lock, d, [this] { return flags_->stopping.load(); });
}

void ControlTasks::quiesce() {
    {
        std::lock_guard lock(waitMu_);
        flags_->stopping = true;
    }
    waitCv_.notify_all();
    std::lock_guard calls(flags_->driverCalls);  // the call in progress, if any, is over
}

void ControlTasks::join() {
    quiesce();
    if (channel_.joinable()) channel_.join();
    if (startup_.joinable()) startup_.join();
}

}  // namespace sdk
