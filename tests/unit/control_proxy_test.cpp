// Which proxy the control channel's dial uses, from the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "conn/websocket/websocket.hpp"

namespace {

struct ProxyCase {
    std::vector<std::pair<const char*, const char*>> env;
    std::string host;
    int port;
    std::string proxy;  // "" direct
};

TEST(ControlProxy, ChosenFromTheEnvironment) {
    const char* P = "http://p:3128";
    const std::vector<ProxyCase> cases = {
        {{}, "platform.example", 80, ""},
        {{{"HTTP_PROXY", P}}, "platform.example", 80, P},
        {{{"http_proxy", "http://low:1"}}, "platform.example", 80, "http://low:1"},
        {{{"HTTP_PROXY", P}, {"http_proxy", "http://low:1"}}, "platform.example", 80, P},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
         "platform.example",
         80,
         "http://low:1"},
        // Loopback targets are never proxied.
        {{{"HTTP_PROXY", P}}, "localhost", 80, ""},
        {{{"HTTP_PROXY", P}}, "127.0.0.1", 80, ""},
        {{{"HTTP_PROXY", P}}, "127.9.9.9", 80, ""},
        {{{"HTTP_PROXY", P}}, "::1", 80, ""},
        // no_proxy forms.
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "*"}}, "platform.example", 80, ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "example.com", 80, ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "a.example.com", 80, ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "badexample.com", 80, P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", ".example.com"}}, "example.com", 80, P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", ".example.com"}}, "a.example.com", 80, ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "*.example.com"}}, "example.com", 80, P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "*.example.com"}}, "b.a.example.com", 80, ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com:8080"}}, "example.com", 8080, ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com:8080"}}, "example.com", 80, P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "10.1.2.3", 80, ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "11.0.0.1", 80, P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "192.168.1.5"}}, "192.168.1.5", 80, ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "192.168.1.5"}}, "192.168.1.6", 80, P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "192.168.1.5:81"}}, "192.168.1.5", 80, P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", " foo ,  Example.COM "}}, "example.com", 80, ""},
        {{{"HTTP_PROXY", P}, {"no_proxy", "example.com"}}, "example.com", 80, ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}},
         "example.com",
         80,
         P},
    };
    const char* names[] = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    std::vector<std::optional<std::string>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    for (const auto& tc : cases) {
        for (const char* n : names) ::unsetenv(n);
        std::string shown;
        for (auto& [k, v] : tc.env) {
            ::setenv(k, v, 1);
            shown += std::string(k) + "=" + v + " ";
        }
        EXPECT_EQ(sdk::conn::proxyForHost(tc.host, tc.port), tc.proxy)
            << shown << "-> " << tc.host << ":" << tc.port;
    }
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            ::setenv(names[i], saved[i]->c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
}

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
