#pragma once
// The HTTP layer shared by the platform REST client and the media-server client: one request,
// one libcurl handle, nothing shared between calls. The URL's path is sent exactly as written
// ("/../" included). Redirects (301, 302, 303, 307, 308 with a Location) are followed up to 10
// times: 301, 302 and 303 go on as GET without a body, 307 and 308 repeat the method and body;
// "Authorization" goes only to the original scheme, host and port. Proxies come from the
// environment, chosen for every URL (redirects included) by sdk::proxyFor (sdk/base/proxy.hpp),
// and a proxy's user information never appears in an error text; certificates are verified for
// https. A reply body (of every hop) is held in memory up to the request's bodyLimit; past it,
// or when it cannot be stored, the request fails. Thread-safe; httpInit() must run once before
// threads start (NewApp does).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/base/error.hpp"
#include "sdk/base/tls.hpp"

namespace sdk::api {

/// The most a reply body may hold. A media server's list of 100,000 cameras, one device for
/// each, is 69 MB (66 MiB) as media-server-sim writes it, 44 MB with 8 channels a device: the
/// limit leaves room for a server that writes more per device or indents its JSON.
inline constexpr std::size_t kReplyBodyLimit = std::size_t(256) << 20;

/// The most the driver configuration document may hold. One of 100,000 cameras is about 19 MB
/// (the load run's); decoding takes tens of times the text, so a larger one is refused as it
/// arrives (announced longer: before it is read) and the driver keeps what it runs.
inline constexpr std::size_t kDriverConfigLimit = std::size_t(64) << 20;

/// The most of a reply body that goes into an error text or a log line (cutReplyText).
inline constexpr std::size_t kReplyTextLimit = 512;

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // complete URL, already encoded
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasBody = false;
    std::string body;
    std::chrono::milliseconds timeout{60000};  // whole exchange, reply body included
    std::size_t bodyLimit = kReplyBodyLimit;   // most bytes of a reply body
    /// Enabled: https only (an http URL, or a redirect to one, fails before anything is sent),
    /// trusting tls.ca (the system's roots when empty) and offering the client certificate if
    /// set; the files are read for each request. Off: http or https, system roots.
    TlsSettings tls{};
};

struct HttpResponse {
    long status = 0;
    std::string contentType;
    std::string body;
};

/// Sends the request once (following redirects). Fails only when no complete answer arrived
/// (connection, time-out, too many redirects, a body over the limit or one that could not be
/// stored); any status is a response. A body announced longer than the limit is refused before
/// it is read; one of unknown length is refused once it passes the limit.
Result<HttpResponse> httpDo(const HttpRequest& request);

/// While it lives, a request made on this thread (httpDo, and so every Client call) gives up
/// once `*flag` is true, within about a second, failing with "canceled": a task asked to stop
/// does not wait out a request's time limit. Scopes nest; null cancels nothing.
class CancelOnThisThread {
public:
    explicit CancelOnThisThread(const std::atomic<bool>* flag);
    ~CancelOnThisThread();
    CancelOnThisThread(const CancelOnThisThread&) = delete;
    CancelOnThisThread& operator=(const CancelOnThisThread&) = delete;

private:
    const std::atomic<bool>* previous_;
};

/// A reply body (or a text made from one) as it may go into an error text or a log line: up
/// to kReplyTextLimit bytes unchanged; a longer one is cut there, at a character boundary, and
/// ends with " ...[cut, N bytes in all]".
std::string cutReplyText(std::string_view text);

/// Global libcurl set-up; idempotent.
void httpInit();

/// Query string: names in ascending byte order, names and values form-encoded
/// (space as "+", everything but letters, digits and - _ . ~ as %XX), joined by "&".
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

/// Path percent-encoding: letters, digits, - _ . ~ $ & + , / : ; = @ stay, the rest is %XX.
std::string encodePath(std::string_view path);

/// One path segment: encodePath() plus "/" as %2F, and a whole "." or ".." as %2E / %2E%2E, so
/// the text can never leave its own segment. An empty text stays empty.
std::string encodeSegment(std::string_view segment);

}  // namespace sdk::api
