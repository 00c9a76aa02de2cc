// The HTTP layer on libcurl: one easy handle per request, nothing shared between calls.
#include "sdk/api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/proxy.hpp"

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

namespace {

bool sameOrigin(std::string_view a, std::string_view b) {
    auto x = urlTarget(a), y = urlTarget(b);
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
