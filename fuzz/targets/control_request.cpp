// Control-channel requests as the platform's driver service sends them: the request handler
// (sdk::handleMessage) with the real camera driver behind it for "run", "batchRun", "writeTag",
// "debug" and "schema", so that Command and BatchCommand decoding, the camera command, form
// binding and PTZ text building all see the input. PTZ texts go to a recording sender instead
// of the media server; "start" and "reload" decode the configuration without starting threads.
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/app.hpp"
#include "driver/control.hpp"
#include "models/model.hpp"
#include "sdk/api/client.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/ptz.hpp"
#include "services/driver/run.hpp"
#include "support.hpp"

namespace {

using gbfuzz::require;

// What the platform returns for the configuration lookup of "start" and "reload".
constexpr std::string_view kConfig = R"([{"id":"m1","name":"cams","device":{"settings":{
"sipHost":"127.0.0.1:1"},"tags":[{"id":"state","name":"state"}]},"devices":[{"id":"cam1",
"device":{"settings":{"sipId":"34020000001320000001","sipChannel":"34020000001320000002"}}},
{"id":"cam2","device":{"settings":{"sipId":"34020000001320000003","sipChannel":
"34020000001320000004"}}}]}])";

// The camera driver for the commands; the lifecycle only decodes (Start would launch the
// refresh task, the scheduler and one check thread per model).
class FuzzDriver final : public sdk::Driver {
public:
    explicit FuzzDriver(camera::CameraDriverOptions options)
        : camera(std::move(options), quietHooks()) {}

    camera::CameraDriver camera;

    sdk::Answer BatchRun(sdk::App& a, const sdk::BatchCommand& c) override {
        return camera.BatchRun(a, c);
    }
    sdk::Answer Debug(sdk::App& a, std::string_view d) override { return camera.Debug(a, d); }
    sdk::Result<void> Reload(sdk::App&, std::string_view config) override { return decode(config); }
    sdk::Answer Run(sdk::App& a, const sdk::Command& c) override { return camera.Run(a, c); }
    sdk::Result<std::string> Schema(sdk::App& a) override { return camera.Schema(a); }
    sdk::Result<void> Start(sdk::App&, std::string_view config) override { return decode(config); }
    sdk::Result<void> Stop(sdk::App&) override { return sdk::ok(); }
    sdk::Answer WriteTag(sdk::App& a, const sdk::Command& c) override {
        return camera.WriteTag(a, c);
    }

private:
    // handleModels alone fills the table; its initial checks do nothing and no scheduler runs.
    static camera::CameraDriverHooks quietHooks() {
        camera::CameraDriverHooks h;
        h.once = [](camera::CameraDriver&, const std::string&, const camera::CheckIdMap&,
                    std::stop_token) { return true; };
        return h;
    }

    static sdk::Result<void> decode(std::string_view config) {
        std::vector<camera::Model> models;
        return sdk::decodeJson(config, models);
    }
};

// A PTZ text as the media server receives it: empty (a speed change) or 16 hexadecimal digits
// whose last byte is the sum of the others.
void checkPtzText(std::string_view t) {
    if (t.empty()) return;
    require(t.size() == 16, "a PTZ text has 16 digits");
    unsigned sum = 0, bytes[8];
    for (int i = 0; i < 8; ++i) {
        auto nib = [&](char c) -> unsigned {
            require(std::isxdigit(static_cast<unsigned char>(c)) != 0, "PTZ text is hexadecimal");
            return c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        };
        bytes[i] = nib(t[2 * i]) * 16 + nib(t[2 * i + 1]);
        if (i < 7) sum += bytes[i];
    }
    require(bytes[0] == 0xA5 && bytes[1] == 0x0F, "PTZ text starts A50F");
    require(bytes[7] == (sum & 0xFF), "PTZ checksum");
}

struct Rig {
    gbfuzz::LastMessage published;
    std::unique_ptr<sdk::app> app;
    std::unique_ptr<FuzzDriver> driver;
    sdk::ControlHooks hooks;
    std::size_t sent = 0;

    Rig() {
        gbfuzz::quietProcessLoggers();
        sdk::app::Parts p;
        p.Logger = gbfuzz::discardLogger();
        p.driverId = "d1";
        p.driverName = "cam";
        p.serviceId = "s1";
        p.projectID = "default";
        p.host = "127.0.0.1";
        p.port = 1;
        p.mqtt = std::make_unique<gbfuzz::Forward<sdk::conn::TopicPublisher>>(published);
        app = std::make_unique<sdk::app>(std::move(p));

        camera::CameraDriverOptions options;
        camera::RunOptions& o = options.run;
        o.send = [this](std::string_view, std::string_view, std::string_view,
                        std::string_view text) -> sdk::Result<void> {
            checkPtzText(text);
            ++sent;
            return sdk::ok();
        };
        o.sleep = [](std::chrono::milliseconds) {};
        o.printLine = [](std::string_view) {};
        driver = std::make_unique<FuzzDriver>(std::move(options));
        require(driver->camera.handleModels(kConfig).has_value(),
                "the fixed configuration decodes");

        hooks.sleep = [](std::chrono::seconds) {};
        hooks.dial = [](const std::string&) -> sdk::Result<std::shared_ptr<sdk::conn::Conn>> {
            return sdk::fail("no network while fuzzing");
        };
        hooks.driverConfig = [](sdk::app&) -> sdk::Result<std::string> {
            return std::string(kConfig);
        };
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig;
    sdk::ControlFlags flags;
    auto reply =
        sdk::handleMessage(*rig.app, *rig.driver, flags, rig.hooks, gbfuzz::text(data, size));
    require(reply.kind != sdk::Reply::Kind::WriteError, "every answer encodes");
    if (reply.kind != sdk::Reply::Kind::Respond) return 0;

    require(!reply.text.empty() && reply.text.back() == '\n', "a response ends with a line feed");
    auto v = sdk::json::parse(reply.text);
    require(v.has_value() && v->isObject(), "a response is a JSON object");
    const sdk::Value* id = v->find("requestId");
    const sdk::Value* body = v->find("data");
    require(id && id->isString(), "a response carries the request id");
    require(body && body->isObject(), "a response carries data");
    const sdk::Value* code = body->find("code");
    require(code && code->isNumber() && (code->toDouble() == 200 || code->toDouble() == 400),
            "a response code is 200 or 400");
    return 0;
}
