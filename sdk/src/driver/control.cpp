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
#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"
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

struct WsRequest {
    std::string RequestId;
    std::string Action;
    Value Data;

    static constexpr auto members() {
        return std::tuple{sdk::member("requestId", &WsRequest::RequestId),
                          sdk::member("action", &WsRequest::Action),
                          sdk::member("data", &WsRequest::Data)};
    }
};

struct WsResult {
    int Code = 0;
    Value Result;

    static constexpr auto members() {
        return std::tuple{sdk::member("code", &WsResult::Code),
                          sdk::member("result", &WsResult::Result)};
    }
};

struct WsResponse {
    std::string RequestId;
    WsResult Data;

    static constexpr auto members() {
        return std::tuple{sdk::member("requestId", &WsResponse::RequestId),
                          sdk::member("data", &WsResponse::Data)};
    }
};

Value message(std::string text) {
    return Value(Value::Object{{"message", Value(std::move(text))}});
}

WsResult success(Value result) { return {200, std::move(result)}; }
WsResult failure(std::string text) { return {400, message(std::move(text))}; }

// Request data arrives as a dynamic value; the records are decoded from its JSON text, so a
// missing or null data gives an empty record.
template <class T>
Result<T> decodeData(const Value& data) {
    T out{};
    auto text = json::encode(data);
    if (!text) return std::unexpected(text.error());
    if (auto r = decodeJson(*text, out); !r) return std::unexpected(r.error());
    return out;
}

// A driver answer: its error decides; none means the action's default message.
WsResult answer(const Answer& a, std::string_view whenNone) {
    if (!a) return failure(a.error().text);
    if (a->isNull()) return success(message(std::string(whenNone)));
    return success(*a);
}

WsResult dispatch(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks,
                  const WsRequest& req) {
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
        auto cmd = decodeData<Command>(req.Data);
        if (!cmd) return failure(fmt("指令转换错误,%s", cmd.error().text));
        return answer(driver.Run(a, *cmd), "指令写入成功");
    }
    if (action == "batchRun") {
        auto cmd = decodeData<BatchCommand>(req.Data);
        if (!cmd) return failure(fmt("指令转换错误,%s", cmd.error().text));
        return answer(driver.BatchRun(a, *cmd), "指令写入成功");
    }
    if (action == "writeTag") {
        auto cmd = decodeData<Command>(req.Data);
        if (!cmd) return failure(fmt("数据点转换错误,%s", cmd.error().text));
        return answer(driver.WriteTag(a, *cmd), "数据点写入成功");
    }
    if (action == "debug") {
        if (!req.Data.isString()) return failure("数据非字符串");
        auto r = driver.Debug(a, req.Data.asString());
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

void realSleep(std::chrono::seconds d) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [] { return false; });
}

// The control channel's TLS files, read at each dial (renewed files count at the next one).
conn::DialOptions controlDialOptions() {
    conn::DialOptions o;
    o.tls = {true, config::getString("control.tls.ca"), config::getString("control.tls.cert"),
             config::getString("control.tls.key"), config::getString("control.tls.keyPassword")};
    return o;
}

}  // namespace

ControlHooks ControlHooks::real() {
    return {
        realSleep,
        [](const std::string& url) {
            return url.starts_with("wss://") ? conn::DialWS(url, controlDialOptions())
                                             : conn::DialWS(url);
        },
        [](app& a) { return a.ApiClient().DriverConfig(a.projectID, a.driverId, a.serviceId); }};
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
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : connInfoJson(a)) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    const char* scheme = config::getBool("control.tls.enabled") ? "wss" : "ws";
    return fmt("%s://%s:%d/driver/ws?connInfo=%s&format=hex", scheme, a.host, a.port, hex);
}

Reply handleMessage(app& a, Driver& driver, ControlFlags& flags, const ControlHooks& hooks,
                    std::string_view message) {
    auto v = json::parseFirst(message);
    if (!v) return {Reply::Kind::ReadError, v.error().text};
    if (v->isNull()) return {Reply::Kind::Skip, {}};
    WsRequest req;
    if (auto r = decode(*v, req); !r) return {Reply::Kind::ReadError, r.error().text};

    WsResponse resp{req.RequestId, health::bounded("control channel", [&] {
                        return dispatch(a, driver, flags, hooks, req);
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
        if (!msg) {
            log.Warnf("读数据错误: %s", msg.error().text);
            return;
        }
        auto reply = handleMessage(a, driver, flags, hooks, *msg);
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
    bool firstDial = true;
    for (;;) {
        int timeConnect = 0;
        auto timeOut = std::chrono::seconds(kRetryDelay);
        for (;;) {
            if (a.stopped.load()) return;
            if (!firstDial) health::recordControlRedial();
            firstDial = false;
            auto dialled =
                health::bounded("control channel", [&] { return hooks.dial(controlUrl(a)); });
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
    for (;;) {
        while (!flags.wsConnected.load()) hooks.sleep(kConnectedPoll);
        auto cfg = hooks.driverConfig(a);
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
        if (flags.reloadFlag.load()) return;
        if (auto r = driver.Start(a, *cfg); !r) log.Warn("驱动启动错误, " + r.error().text);
        return;
    }
}

void launchControlTasks(app& a, Driver& driver, std::shared_ptr<ControlFlags> flags) {
    launchControlTasks(a, driver, std::move(flags), ControlHooks::real());
}

void launchControlTasks(app& a, Driver& driver, std::shared_ptr<ControlFlags> flags,
                        ControlHooks hooks) {
    auto shared = std::make_shared<ControlHooks>(std::move(hooks));
    std::thread([&a, &driver, flags, shared] {
        runControlChannel(a, driver, *flags, *shared);
    }).detach();
    std::thread([&a, &driver, flags, shared] {
        runStartupTask(a, driver, *flags, *shared);
    }).detach();
}

}  // namespace sdk
