// bus-probe: the runtime's start-up and stop sequence around a driver that reports each call on
// standard output ("probe: ..." lines), for the lifecycle system tests.
//
// Environment beyond the configuration keys:
//   GB_PROBE_STOP_ERROR  when set, the driver's Stop fails with this text.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "conn/mqtt/mqtt.hpp"
#include "conn/rabbit/amqp.hpp"
#include "driver/app.hpp"
#include "sdk/config/config.hpp"

namespace {

void say(const std::string& line) {
    std::string l = "probe: " + line + "\n";
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fflush(stdout);
}

// Whether the broker connections are open: "mqtt=open|closed rabbit=open|closed|none".
std::string links(sdk::app& a) {
    auto* m = dynamic_cast<sdk::conn::Mqtt*>(a.mqtt.get());
    auto* r = dynamic_cast<sdk::conn::Amqp*>(a.rabbit.get());
    return std::string("mqtt=") + (m && m->IsConnected() ? "open" : "closed") +
           " rabbit=" + (r ? (r->IsOpen() ? "open" : "closed") : "none");
}

/// Reports each call; its Stop also says whether the broker connections are still open.
class ProbeDriver final : public sdk::Driver {
public:
    explicit ProbeDriver(sdk::app& a) : app_(a) {}
    sdk::Answer BatchRun(sdk::App&, const sdk::BatchCommand&) override { return sdk::Value(); }
    sdk::Answer Debug(sdk::App&, std::string_view) override { return sdk::Value(); }
    sdk::Result<void> Reload(sdk::App&, std::string_view) override { return sdk::ok(); }
    sdk::Answer Run(sdk::App&, const sdk::Command&) override { return sdk::Value(); }
    sdk::Result<std::string> Schema(sdk::App&) override { return std::string("{}"); }
    sdk::Result<void> Start(sdk::App&, std::string_view) override { return sdk::ok(); }
    sdk::Result<void> Stop(sdk::App&) override {
        say("driver stop " + links(app_));
        if (const char* e = std::getenv("GB_PROBE_STOP_ERROR")) return sdk::fail(e);
        return sdk::ok();
    }
    sdk::Answer WriteTag(sdk::App&, const sdk::Command&) override { return sdk::Value(); }

private:
    sdk::app& app_;
};

/// Reports its start and stop, and at stop whether the broker connections are still open.
class ProbeHook final : public sdk::Handler {
public:
    ProbeHook(std::string name, sdk::app& a) : name_(std::move(name)), app_(a) {}
    void Start() override { say("hook " + name_ + " start"); }
    void Stop() override { say("hook " + name_ + " stop " + links(app_)); }

private:
    std::string name_;
    sdk::app& app_;
};

}  // namespace

int main(int argc, char** argv) {
    if (auto loaded = sdk::config::load(argc, argv); !loaded) sdk::exitStartup(loaded.error());
    auto made = sdk::NewApp();
    if (!made) sdk::exitStartup(made.error());
    auto& a = *made;
    auto& rt = static_cast<sdk::app&>(*a);
    say("ready serviceId=" + rt.serviceId + " project=" + rt.projectID +
        " rabbit=" + (rt.rabbit ? "yes" : "no"));
    ProbeDriver driver(rt);
    ProbeHook first("a", rt), second("b", rt);
    a->Start(driver, {&first, &second});
}
