// The HTTP layer on libcurl: one easy handle per request, nothing shared between calls.
#include "sdk/api/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace sdk::api {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

std::string formEncode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c))
            out += char(c);
        else if (c == ' ')
            out += '+';
        else
            appendEscaped(out, c);
    }
    return out;
}

bool pathKeeps(unsigned char c) {
    return unreserved(c) || std::string_view("$&+,/:;=@").find(char(c)) != std::string_view::npos;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string getenvOr(const char* a, const char* b) {
    if (const char* v = std::getenv(a); v && *v) return v;
    if (const char* v = std::getenv(b); v && *v) return v;
    return {};
}

struct UrlParts {
    std::string scheme;
    std::string host;  // without brackets, lower case
    int port = 0;
};

// Just enough URL parsing to choose a proxy: scheme, host and port.
std::optional<UrlParts> splitUrl(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    UrlParts p;
    p.scheme = lower(url.substr(0, sep));
    auto rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host = rest, port;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    p.host = lower(host);
    p.port = p.scheme == "https" ? 443 : 80;
    if (!port.empty()) p.port = std::atoi(std::string(port).c_str());
    return p;
}

bool isLoopback(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

bool cidrMatch(const std::string& host, std::string_view entry) {
    auto slash = entry.find('/');
    if (slash == std::string_view::npos) return false;
    std::string net(entry.substr(0, slash));
    int bits = std::atoi(std::string(entry.substr(slash + 1)).c_str());
    in_addr h{}, n{};
    if (inet_pton(AF_INET, host.c_str(), &h) == 1 && inet_pton(AF_INET, net.c_str(), &n) == 1) {
        if (bits <= 0) return true;
        if (bits > 32) return false;
        std::uint32_t mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
        return (ntohl(h.s_addr) & mask) == (ntohl(n.s_addr) & mask);
    }
    in6_addr h6{}, n6{};
    if (inet_pton(AF_INET6, host.c_str(), &h6) == 1 && inet_pton(AF_INET6, net.c_str(), &n6) == 1) {
        for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
            unsigned mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
            if ((h6.s6_addr[i] & mask) != (n6.s6_addr[i] & mask)) return false;
        }
        return true;
    }
    return false;
}

// no_proxy entries: "*", a host or domain (".example.com" and "example.com" both cover the
// subdomains), an optional ":port", an IP address or a CIDR block.
bool noProxyMatches(const UrlParts& u, std::string_view list) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = lower(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (cidrMatch(u.host, entry)) return true;
        std::string host = entry;
        int port = 0;
        if (host.front() == '[') {
            auto close = host.find(']');
            if (close != std::string::npos) {
                if (close + 2 < host.size() && host[close + 1] == ':')
                    port = std::atoi(host.c_str() + close + 2);
                host = host.substr(1, close - 1);
            }
        } else if (std::count(host.begin(), host.end(), ':') == 1) {
            auto colon = host.find(':');
            port = std::atoi(host.c_str() + colon + 1);
            host.resize(colon);
        }
        if (port != 0 && port != u.port) continue;
        if (host.front() == '.') host.erase(0, 1);
        if (u.host == host) return true;
        if (u.host.size() > host.size() && u.host.ends_with(host) &&
            u.host[u.host.size() - host.size() - 1] == '.')
            return true;
    }
    return false;
}

// Where a response body goes. A body of announced length gets its room at once: grown piece by
// piece, a body of tens of megabytes (a media server's device list) was for a moment held
// twice, old buffer and new, at every doubling.
struct BodySink {
    CURL* h;
    std::string* body;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    if (sink->body->empty()) {
        constexpr curl_off_t kMostReserved = curl_off_t(1) << 30;  // beyond: grown as it comes
        curl_off_t announced = -1;
        if (curl_easy_getinfo(sink->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0 && announced <= kMostReserved)
            sink->body->reserve(static_cast<std::size_t>(announced));
    }
    sink->body->append(data, size * n);
    return size * n;
}

// "Get", "Post", ...: the operation word of a transport error, as in `Get "url": reason`.
std::string opWord(std::string_view method) {
    std::string w = lower(method);
    if (!w.empty()) w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
    return w;
}

// curl_version() rebuilds a static buffer on every call, so it is read once.
const std::string& userAgent() {
    static const std::string ua = curl_version();
    return ua;
}

struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

}  // namespace

void httpInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        (void)userAgent();
    });
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
    std::vector<const std::pair<std::string, std::string>*> sorted;
    for (const auto& p : params) sorted.push_back(&p);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](auto* a, auto* b) { return a->first < b->first; });
    std::string out;
    for (auto* p : sorted) {
        if (!out.empty()) out += '&';
        out += formEncode(p->first);
        out += '=';
        out += formEncode(p->second);
    }
    return out;
}

std::string encodePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (pathKeeps(c))
            out += char(c);
        else
            appendEscaped(out, c);
    }
    return out;
}

std::string encodeSegment(std::string_view segment) {
    if (segment == ".") return "%2E";
    if (segment == "..") return "%2E%2E";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        if (c != '/' && pathKeeps(c))
            out += char(c);
        else
            appendEscaped(out, c);
    }
    return out;
}

std::string proxyFor(std::string_view url) {
    auto u = splitUrl(url);
    if (!u) return {};
    std::string proxy;
    if (u->scheme == "https")
        proxy = getenvOr("https_proxy", "HTTPS_PROXY");
    else if (u->scheme == "http")
        proxy = getenvOr("http_proxy", "HTTP_PROXY");
    if (proxy.empty() || isLoopback(u->host)) return {};
    if (noProxyMatches(*u, getenvOr("no_proxy", "NO_PROXY"))) return {};
    return proxy;
}

std::string redactUserinfo(std::string_view url) {
    auto sep = url.find("://");
    std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    // The last "@" anywhere: a malformed URL may hold "/", "?" or "#" inside its password.
    auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

namespace {

bool sameOrigin(std::string_view a, std::string_view b) {
    auto x = splitUrl(a), y = splitUrl(b);
    return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

// The proxy's user information, wherever a libcurl message repeats it, as "***".
std::string hideProxySecret(std::string text, const std::string& proxy) {
    std::string shown = redactUserinfo(proxy);
    if (shown == proxy) return text;
    auto sep = proxy.find("://");
    std::size_t start = sep == std::string::npos ? 0 : sep + 3;
    std::string userinfo = proxy.substr(start, proxy.rfind('@') - start);
    auto replaceAll = [&text](const std::string& secret, const std::string& by) {
        if (secret.empty()) return;
        for (auto at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + by.size()))
            text.replace(at, secret.size(), by);
    };
    replaceAll(proxy, shown);
    replaceAll(userinfo, "***");
    return text;
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<HttpResponse> httpDo(const HttpRequest& request) {
    httpInit();
    Easy e;
    if (!e.h)
        return fail(opWord(request.method) + " \"" + request.url + "\": curl_easy_init failed");
    CURL* h = e.h;
    char errbuf[CURL_ERROR_SIZE] = {};
    HttpResponse resp;
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed below, so that each one gets the method the HTTP rules give it.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out as written: libcurl would otherwise squash "/../" and "/./".
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    BodySink sink{h, &resp.body};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    std::string url = request.url;
    std::string method = request.method;
    bool withBody = request.hasBody || method == "POST" || method == "PUT" || method == "PATCH";
    bool withAuthorization = true;
    std::string proxy;
    for (int redirects = 0;; ++redirects) {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // An empty proxy string turns off libcurl's own reading of the environment.
        proxy = proxyFor(url);
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method == "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
            curl_easy_setopt(h, CURLOPT_POST, 1L);
        } else {
            if (!withBody) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (withBody) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.hasBody ? request.body.size() : 0));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.hasBody ? request.body.data() : "");
        }

        if (e.headers) curl_slist_free_all(e.headers);
        e.headers = nullptr;
        for (const auto& [name, value] : request.headers) {
            if (!withAuthorization && lower(name) == "authorization") continue;
            // "Name;" is libcurl's way of sending a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            e.headers = curl_slist_append(e.headers, line.c_str());
        }
        e.headers = curl_slist_append(e.headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);

        // One time limit for the whole exchange, redirects included.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<long long>(1, left.count())));

        resp.body.clear();
        errbuf[0] = 0;
        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            return fail(opWord(method) + " \"" + url + "\": " + hideProxySecret(reason, proxy));
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
        char* location = nullptr;
        if (isRedirect(resp.status) &&
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            if (redirects == 10)
                return fail(opWord(method) + " \"" + std::string(location) +
                            "\": stopped after 10 redirects");
            std::string next = location;
            // 301, 302 and 303 go on as GET without a body; 307 and 308 repeat the request.
            if (resp.status != 307 && resp.status != 308) {
                if (method != "GET" && method != "HEAD") method = "GET";
                withBody = false;
            }
            // The token is for the platform it was meant for, not for another origin.
            if (!sameOrigin(request.url, next)) withAuthorization = false;
            url = std::move(next);
            continue;
        }
        char* ct = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
            resp.contentType = ct;
        return resp;
    }
}

}  // namespace sdk::api
