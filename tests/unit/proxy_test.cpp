// The proxy choice shared by the REST client and the media-server client (every HTTP request
// asks sdk::proxyFor with its http(s) URL) and by the control channel (its dial asks with the
// ws:// URL). How each of them then uses the proxy is tested with them: rest_client_test and
// control_ws_test (system), control_proxy_test (unit).
#include "base/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Clears every proxy variable, sets the given ones, and puts the old values back at the end.
class ProxyEnv {
public:
    explicit ProxyEnv(const Env& vars) {
        for (const char* n :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
            const char* old = std::getenv(n);
            saved_.emplace_back(n, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(n);
        }
        for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~ProxyEnv() {
        for (const auto& [n, v] : saved_) {
            if (v)
                ::setenv(n.c_str(), v->c_str(), 1);
            else
                ::unsetenv(n.c_str());
        }
    }
    ProxyEnv(const ProxyEnv&) = delete;
    ProxyEnv& operator=(const ProxyEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string shown(const Env& env) {
    std::string s;
    for (const auto& [k, v] : env) s += k + "=\"" + v + "\" ";
    return s;
}

const std::string P = "http://proxy:3128";

// Which variable a URL reads, and which of the two spellings wins.
TEST(Proxy, VariableFollowsTheScheme) {
    struct Case {
        Env env;
        std::string url, want;
    };
    const std::string other = "http://other:1";
    const std::vector<Case> cases = {
        {{}, "http://gw/x", ""},
        {{{"http_proxy", P}}, "http://gw/x", P},
        {{{"HTTP_PROXY", P}}, "http://gw/x", P},
        {{{"http_proxy", P}, {"HTTP_PROXY", other}}, "http://gw/x", P},
        {{{"http_proxy", ""}, {"HTTP_PROXY", P}}, "http://gw/x", P},  // empty counts as unset
        {{{"http_proxy", P}}, "ws://gw:80/driver/ws", P},
        {{{"HTTP_PROXY", P}}, "ws://gw:80/driver/ws", P},
        {{{"http_proxy", P}, {"HTTP_PROXY", other}}, "ws://gw/driver/ws", P},
        {{{"HTTP_PROXY", P}, {"http_proxy", ""}}, "WS://gw/driver/ws", P},
        {{{"HTTP_PROXY", P}}, "https://gw/x", ""},
        {{{"HTTPS_PROXY", P}}, "https://gw/x", P},
        {{{"https_proxy", P}, {"HTTPS_PROXY", other}}, "https://gw/x", P},
        {{{"https_proxy", P}}, "wss://gw/x", P},
        {{{"https_proxy", P}}, "http://gw/x", ""},
        {{{"http_proxy", P}, {"https_proxy", P}}, "ftp://gw/x", ""},
        {{{"http_proxy", P}}, "gw:80/x", ""},  // not a URL
        {{{"http_proxy", P}}, "http://[::2/x", ""},
        // no_proxy before NO_PROXY, an empty one counting as unset.
        {{{"http_proxy", P}, {"NO_PROXY", "gw"}}, "http://gw/x", ""},
        {{{"http_proxy", P}, {"no_proxy", "other.org"}, {"NO_PROXY", "gw"}}, "http://gw/x", P},
        {{{"http_proxy", P}, {"no_proxy", ""}, {"NO_PROXY", "gw"}}, "ws://gw/driver/ws", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.env) + "-> " + c.url);
        ProxyEnv env(c.env);
        EXPECT_EQ(sdk::proxyFor(c.url), c.want);
    }
}

// Which targets go direct: loopback always, and whatever no_proxy names. Every case is asked
// the way each client asks: an http URL (REST and media-server clients) and a ws URL (control
// channel).
TEST(Proxy, DirectTargets) {
    struct Case {
        std::string noProxy;
        std::string authority;  // host[:port] of the URL
        bool direct;
    };
    const std::vector<Case> cases = {
        {"", "platform.example", false},
        // Loopback.
        {"", "localhost:8080", true},
        {"", "LocalHost", true},
        {"", "a.localhost", true},
        {"", "127.0.0.1:8080", true},
        {"", "127.9.9.9", true},
        {"", "[::1]:8080", true},
        {"", "[::ffff:127.0.0.1]", true},
        {"", "128.0.0.1", false},
        {"", "localhost.example", false},
        // Names: the name and the names below it, a leading "." or "*." optional.
        {"*", "platform.example", true},
        {"gw", "gw", true},
        {"GW", "gw", true},
        {"gw", "GW:8080", true},
        {" foo ,  Example.COM ", "example.com", true},
        {"example.com", "example.com", true},
        {"example.com", "a.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.cn", false},
        {".example.com", "example.com", true},
        {".example.com", "b.a.example.com", true},
        {"*.example.com", "example.com", true},
        {"*.example.com", "a.example.com", true},
        {"example.com.", "a.example.com", true},
        {"a.example.com", "example.com", false},
        {"user@gw", "gw", false},
        {"gw", "user:pw@gw", true},  // user information is not the host
        // Ports: an entry with a port matches that port only; none written means the default.
        {"gw:80", "gw", true},
        {"x, gw:80", "gw:80", true},
        {"gw:81", "gw", false},
        {"example.com:8080", "a.example.com:8080", true},
        {"example.com:8080", "example.com", false},
        // Addresses and blocks.
        {"192.168.1.5", "192.168.1.5", true},
        {"192.168.1.5", "192.168.1.6", false},
        {"192.168.1.5:81", "192.168.1.5", false},
        {"192.168.1.5:81", "192.168.1.5:81", true},
        {"2001:db8::1", "[2001:db8::1]", true},
        {"[2001:db8::1]:8080", "[2001:db8::1]:8080", true},
        {"[2001:db8::1]:8080", "[2001:db8::1]", false},
        {"2001:db8::1", "[2001:db8::2]", false},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "ten.example", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"192.168.1.0/33", "192.168.1.1", false},
        {"fd00::/8", "[fd12::1]", true},
        {"fd00::/8", "10.0.0.1", false},
        {"10.0.0.0/8", "[fd12::1]", false},
        {"10.0.0.0/x", "10.1.2.3", false},
    };
    for (const auto& c : cases) {
        for (const std::string& url :
             {"http://" + c.authority + "/x", "ws://" + c.authority + "/driver/ws"}) {
            SCOPED_TRACE("no_proxy=\"" + c.noProxy + "\" -> " + url);
            ProxyEnv env({{"http_proxy", P}, {"no_proxy", c.noProxy}});
            EXPECT_EQ(sdk::proxyFor(url), c.direct ? "" : P);
        }
    }
}

TEST(Proxy, UrlTarget) {
    struct Case {
        std::string url;
        std::optional<sdk::UrlTarget> want;
    };
    const std::vector<Case> cases = {
        {"http://GW/x", sdk::UrlTarget{"http", "gw", 80}},
        {"HTTPS://gw", sdk::UrlTarget{"https", "gw", 443}},
        {"ws://u:p@gw:8080?q#f", sdk::UrlTarget{"ws", "gw", 8080}},
        {"wss://[::1]/x", sdk::UrlTarget{"wss", "::1", 443}},
        {"ftp://gw/x", sdk::UrlTarget{"ftp", "gw", 0}},
        {"gw:80", std::nullopt},
        {"http://[::1/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = sdk::urlTarget(c.url);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->scheme, c.want->scheme);
        EXPECT_EQ(got->host, c.want->host);
        EXPECT_EQ(got->port, c.want->port);
    }
}

// A proxy setting as an error text shows it: the user information never appears.
TEST(Proxy, RedactUserinfo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://proxy:3128", "http://proxy:3128"},
        {"http://u:p@proxy:3128", "http://***@proxy:3128"},
        {"http://u:p/w#x@proxy", "http://***@proxy"},
        {"http://u@x:p@proxy/", "http://***@proxy/"},
        {"u:p@proxy:1", "***@proxy:1"},
        {"p@ss://proxy", "p@ss://proxy"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sdk::redactUserinfo(in), want) << in;
}

}  // namespace
