// The HTTP layer on libcurl: one easy handle per request, nothing shared between calls.
#include "sdk/api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "base/proxy.hpp"
#include "sdk/base/text.hpp"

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

// Where a response body goes, up to its limit. A body of announced length gets its room at
// once. One of unknown length is gathered in pieces and joined at its end: grown by doubling, a
// body was for a moment held twice, old buffer and new, at every step (up to twice the limit).
// Nothing may leave the callback by an exception (it would cross libcurl's C frames): a failure
// is kept in `error` and the transfer is stopped by returning 0.
struct BodySink {
    CURL* h;
    std::string* body;
    std::size_t limit;
    bool started = false;  // the current hop's first piece has been seen
    std::size_t held = 0;  // bytes in body and pieces
    std::vector<std::string> pieces;
    std::string error;
    // An exception inside the callback, kept without allocating: the text is made afterwards.
    bool threw = false;
    char what[64] = {};

    void reset() {
        body->clear();
        started = false;
        held = 0;
        pieces.clear();
        error.clear();
        threw = false;
        what[0] = 0;
    }
};

constexpr std::size_t kMiB = std::size_t(1) << 20;
// Pieces grow with the body, from 16 KiB (a small reply) to 1 MiB.
constexpr std::size_t kFirstPiece = std::size_t(16) << 10;
constexpr std::size_t kPiece = kMiB;

std::string sizeText(std::size_t bytes) {
    std::string out = std::to_string(bytes) + " bytes";
    if (bytes >= kMiB && bytes % kMiB == 0) out += " (" + std::to_string(bytes / kMiB) + " MiB)";
    return out;
}

std::string notStored(std::size_t held, const char* why) {
    return "reply body not stored after " + std::to_string(held) + " bytes" +
           (why ? std::string(": ") + why : std::string());
}

bool store(BodySink& sink, const char* data, std::size_t n) {
    if (!sink.started) {
        sink.started = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(sink.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            if (static_cast<std::uint64_t>(announced) > sink.limit) {
                sink.error = "reply body of " + std::to_string(announced) +
                             " bytes announced, over the limit of " + sizeText(sink.limit);
                return false;
            }
            sink.body->reserve(static_cast<std::size_t>(announced));
        }
    }
    if (n > sink.limit - sink.held) {
        sink.error = "reply body over the limit of " + sizeText(sink.limit);
        return false;
    }
    // Into the room announced; once a piece is started, the rest follows it, in order.
    if (sink.pieces.empty() && sink.body->capacity() - sink.body->size() >= n) {
        sink.body->append(data, n);
    } else {
        if (sink.pieces.empty() || sink.pieces.back().capacity() - sink.pieces.back().size() < n) {
            sink.pieces.emplace_back();
            sink.pieces.back().reserve(std::max(n, std::clamp(sink.held, kFirstPiece, kPiece)));
        }
        sink.pieces.back().append(data, n);
    }
    sink.held += n;
    return true;
}

// The pieces joined onto the body, each given back as soon as it is copied.
bool join(BodySink& sink) {
    if (sink.pieces.empty()) return true;
    try {
        sink.body->reserve(sink.held);
    } catch (const std::exception& e) {
        sink.error = notStored(sink.held, e.what());
        return false;
    }
    for (auto& piece : sink.pieces) {
        sink.body->append(piece);
        std::string().swap(piece);
    }
    sink.pieces.clear();
    return true;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * n;
    try {
        return store(*sink, data, bytes) ? bytes : 0;
    } catch (const std::exception& e) {
        sink->threw = true;
        std::strncpy(sink->what, e.what(), sizeof sink->what - 1);
    } catch (...) {
        sink->threw = true;
    }
    return 0;
}

// Why the callback stopped the transfer, if it did.
std::string refusal(const BodySink& sink) {
    if (sink.threw) return notStored(sink.held, sink.what[0] ? sink.what : nullptr);
    return sink.error;
}

// "Get", "Post", ...: the operation word of a transport error, as in `Get "url": reason`.
std::string opWord(std::string_view method) {
    std::string w = lowerAscii(method);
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

thread_local const std::atomic<bool>* tCancel = nullptr;

// libcurl's progress callback, called about once a second at the least while it waits: a
// non-zero answer aborts the transfer.
int abortWhenCanceled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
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
    const std::atomic<bool>* cancel = tCancel;
    if (cancel) {
        if (cancel->load())
            return fail(opWord(request.method) + " \"" + request.url + "\": canceled");
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortWhenCanceled);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    const TlsSettings& tls = request.tls;
    if (tls.enabled) {
        if (auto problem = tlsFilesProblem(tls); !problem.empty())
            return fail(opWord(request.method) + " \"" + request.url + "\": TLS: " + problem);
        // Nothing in the clear on a link set to TLS, redirects included.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        if (!tls.ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca.c_str());
        if (!tls.cert.empty()) {
            curl_easy_setopt(h, CURLOPT_SSLCERT, tls.cert.c_str());
            curl_easy_setopt(h, CURLOPT_SSLKEY, (tls.key.empty() ? tls.cert : tls.key).c_str());
            if (!tls.keyPassword.empty())
                curl_easy_setopt(h, CURLOPT_KEYPASSWD, tls.keyPassword.c_str());
        }
    } else {
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    }
    // Redirects are followed below, so that each one gets the method the HTTP rules give it.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out as written: libcurl would otherwise squash "/../" and "/./".
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    BodySink sink{h, &resp.body, request.bodyLimit, false, 0, {}, {}};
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
            if (!withAuthorization && lowerAscii(name) == "authorization") continue;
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

        sink.reset();
        errbuf[0] = 0;
        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            // A refusal of the body callback is its own reason, not libcurl's "write error".
            if (std::string why = refusal(sink); !why.empty())
                return fail(opWord(method) + " \"" + url + "\": " + why);
            std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            if (rc == CURLE_ABORTED_BY_CALLBACK && cancel) reason = "canceled";
            while (!reason.empty() && reason.back() == ' ') reason.pop_back();
            // libcurl's words for a peer that closed at the first TLS message.
            if (rc == CURLE_SSL_CONNECT_ERROR &&
                reason.find("SSL_ERROR_SYSCALL") != std::string::npos)
                reason +=
                    " (the peer closed the connection during the TLS handshake: not a TLS "
                    "listener?)";
            return fail(opWord(method) + " \"" + url + "\": " + hideProxySecret(reason, proxy));
        }
        if (!join(sink)) return fail(opWord(method) + " \"" + url + "\": " + sink.error);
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

std::string cutReplyText(std::string_view text) { return cutText(text, kReplyTextLimit); }

CancelOnThisThread::CancelOnThisThread(const std::atomic<bool>* flag) : previous_(tCancel) {
    tCancel = flag;
}

CancelOnThisThread::~CancelOnThisThread() { tCancel = previous_; }

}  // namespace sdk::api
