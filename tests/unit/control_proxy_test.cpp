// How the control channel's dial uses the proxy that the environment names (which proxy it
// is: proxy_test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "conn/websocket/websocket.hpp"

namespace {

// A malformed proxy setting fails the dial before any network work; the error, which the
// control channel logs on every redial, never shows the setting's user information.
TEST(ControlProxy, DialErrorNeverShowsTheProxyUserInformation) {
    const char* proxies[] = {
        "http://puser:pw0s3cret@[::1",        // unclosed bracket
        "http://puser:pw0s3cret@:3128",       // no host
        "http://puser:pw0/s3cr#et@",          // "/" and "#" inside the password, no host
        "puser:pw0s3cret@proxy.example://x",  // user information where the scheme goes
        "socks5://puser:pw0s3cret@[::1",      // another scheme
    };
    const char* names[] = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    std::vector<std::optional<std::string>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(n);
    }
    std::vector<std::string> errors;
    for (const char* proxy : proxies) {
        ::setenv("HTTP_PROXY", proxy, 1);
        auto c = sdk::conn::DialWS("ws://platform.example:80/driver/ws", std::chrono::seconds(2));
        errors.push_back(c ? std::string("(dialled)") : c.error().text);
    }
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            ::setenv(names[i], saved[i]->c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
    for (std::size_t i = 0; i < errors.size(); ++i) {
        SCOPED_TRACE(proxies[i]);
        EXPECT_NE(errors[i].find("proxy"), std::string::npos) << errors[i];
        for (const char* secret : {"s3cr", "puser"})
            EXPECT_EQ(errors[i].find(secret), std::string::npos) << errors[i];
    }
}

}  // namespace
