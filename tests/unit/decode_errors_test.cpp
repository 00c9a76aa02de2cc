// Errors of reading and decoding JSON quote the input cut short: a megabyte of brackets before a
// syntax error, a long text where a time belongs, a long map key in a member's path. Every
// reader of outside JSON (control requests, device lists, the platform's replies and
// configuration, which all go through these decoders) gives a bounded error text.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/control.hpp"
#include "models/media.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"
#include "sdk/base/record_stream.hpp"
#include "sdk/base/text.hpp"
#include "sdk/base/time.hpp"
#include "services/client/media_client.hpp"
#include "support/control_fakes.hpp"

namespace {

constexpr std::size_t kBig = 1 << 20;

struct Stamped {
    sdk::Time At;
    std::map<std::string, int> Counts;

    static constexpr auto members() {
        return std::tuple{sdk::member("at", &Stamped::At), sdk::member("counts", &Stamped::Counts)};
    }
};

struct Stamp {
    sdk::Time At;

    static constexpr auto members() { return std::tuple{sdk::member("at", &Stamp::At)}; }
};

// "[[],[],...," of about kBig bytes: a literal after it is a syntax error that the parser reports
// with all of the run as what it last read.
std::string bracketRun() {
    std::string s = "[";
    while (s.size() < kBig) s += "[],";
    return s;
}
const std::string kLong(kBig, 'x');

template <class T>
std::string errorOf(const sdk::Result<T>& r) {
    return r ? "<no error>" : r.error().text;
}

std::string controlReply(const std::string& message) {
    gbtest::ControlApp ctl;
    gbtest::ScriptedDriver driver;
    sdk::ControlHooks hooks;
    sdk::ControlFlags flags;
    return sdk::handleMessage(*ctl.app, driver, flags, hooks, message).text;
}

std::string deviceList(const std::string& body) {
    std::vector<camera::DeviceFormSipServer> list;
    return errorOf(camera::client::decodeDeviceList(body, list));
}

std::string stateVisit(const std::string& body) {
    return errorOf(camera::client::forEachDevice(body, [](const auto&) {}));
}

struct Case {
    std::string name;
    std::function<std::string()> error;
    std::string says;  // what the error still tells
};

TEST(DecodeErrors, QuoteTheInputCutShort) {
    const std::vector<Case> cases = {
        {"syntax error after a run of brackets",
         [] { return errorOf(sdk::json::parse(bracketRun() + "x")); }, "syntax error"},
        {"syntax error in a long string",
         [] { return errorOf(sdk::json::parse("[\"" + kLong + "\\q\"]")); }, "invalid string"},
        {"syntax error in a long number",
         [] { return errorOf(sdk::json::parse(std::string(kBig, '1') + "e")); }, "invalid number"},
        {"syntax error, reading only the first value",
         [] { return errorOf(sdk::json::parseFirst(bracketRun() + "x")); }, "syntax error"},
        {"a long text for a time",
         [] {
             Stamped s;
             return errorOf(sdk::decodeJson(R"({"at":")" + kLong + "\"}", s));
         },
         "as RFC 3339"},
        {"a long text for a time, streamed",
         [] {
             Stamp s;
             return errorOf(sdk::decodeJsonStream(R"({"at":")" + kLong + "\"}", s));
         },
         "as RFC 3339"},
        {"a time parsed on its own", [] { return errorOf(sdk::parseRfc3339(kLong)); },
         "as RFC 3339 failed"},
        {"a long map key in the path",
         [] {
             Stamped s;
             return errorOf(sdk::decodeJson(R"({"counts":{")" + kLong + R"(":"x"}})", s));
         },
         "of type int"},
        {"device list: syntax error",
         [] { return deviceList(R"([{"ID":"a","Channels":)" + bracketRun() + "x"); },
         "syntax error"},
        {"device list: a long text for a time",
         [] { return deviceList(R"([{"RegisterTime":")" + kLong + "\"}]"); }, "as RFC 3339"},
        {"state check: a long text for an unused time",
         [] { return stateVisit(R"([{"ID":"a","Channels":[{"GpsTime":")" + kLong + "\"}]}]"); },
         "as RFC 3339"},
        {"control request: syntax error",
         [] {
             return controlReply(R"({"requestId":"1","action":"run","data":)" + bracketRun() + "x");
         },
         "syntax error"},
        {"control request: syntax error inside the data",
         [] {
             return controlReply(R"({"requestId":"1","action":"run","data":{"command":")" + kLong +
                                 "\\q\"}}");
         },
         "invalid string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.error();
        EXPECT_LE(text.size(), 2 * sdk::kQuotedInputLimit + 300) << text.substr(0, 400);
        EXPECT_NE(text.find(" ...[cut, "), std::string::npos) << text.substr(0, 400);
        EXPECT_NE(text.find(c.says), std::string::npos) << text.substr(0, 400);
    }
}

// Short input is quoted whole, as before.
TEST(DecodeErrors, ShortInputIsQuotedWhole) {
    Stamped s;
    EXPECT_EQ(errorOf(sdk::decodeJson(R"({"at":"soon"})", s)),
              "json: cannot parse soon as RFC 3339 time at at: parsing time \"soon\" as RFC 3339 "
              "failed");
    auto r = sdk::json::parse("[1,x]");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("last read: '1,x'"), std::string::npos) << r.error().text;
}

}  // namespace
