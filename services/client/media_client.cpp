#include "services/client/media_client.hpp"

#include <chrono>
#include <cstdio>
#include <type_traits>

#include "sdk/api/http.hpp"
#include "sdk/base/json_events.hpp"
#include "sdk/base/record_stream.hpp"
#include "sdk/base/text.hpp"
#include "sdk/config/config.hpp"
#include "sdk/logger/logger.hpp"

namespace camera::client {
namespace {

constexpr std::chrono::milliseconds kTimeout{10000};
constexpr std::string_view kNotFound = "未找到设备,请检查设备是否已连接到平台";

// The address as written: "https://host:port" is read over TLS, "host:port" (or
// "http://host:port") in the clear.
std::string baseUrl(std::string_view host) {
    if (host.starts_with("https://") || host.starts_with("http://")) return std::string(host);
    return "http://" + std::string(host);
}

// An https URL goes with the media servers' TLS files (read for each request: renewed files
// take effect at the next one).
void setUrl(sdk::api::HttpRequest& req, std::string url) {
    if (url.starts_with("https://"))
        req.tls = {true, sdk::config::getString("media.tls.ca"),
                   sdk::config::getString("media.tls.cert"),
                   sdk::config::getString("media.tls.key"),
                   sdk::config::getString("media.tls.keyPassword")};
    req.url = std::move(url);
}

// The decoder's error goes to standard output as a bare line, in one write.
void printLine(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The error text of a refused request: the body without white space (Unicode's too) around it,
// cut to a length fit for a log line.
std::unexpected<sdk::Error> refusal(std::string_view body) {
    return sdk::fail(sdk::api::cutReplyText(sdk::trimUnicodeSpace(body)));
}

}  // namespace

sdk::api::HttpRequest mediaRequest(std::string url) {
    sdk::api::HttpRequest req;
    // The media server expects JSON headers although the requests carry no body.
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.timeout = kTimeout;
    setUrl(req, std::move(url));
    return req;
}

sdk::Result<void> decodeDeviceList(std::string_view body, std::vector<DeviceFormSipServer>& list) {
    // Straight from the parser into the records: a 10,000-channel list as a dynamic tree first
    // doubled the driver's resident memory during every refresh pass.
    return sdk::decodeJsonStream(body, list);
}

namespace {

// What the state check reads of a device list: device ids, their channels, the channels' ids
// and statuses. The other members are checked as decodeDeviceList checks them (a list that
// fails there fails here alike) but not kept: a channel's Records (any JSON) is only read, so
// that bulky members the driver never looks at cost no memory beyond the body.
struct StateFields {
    template <class T>
    static constexpr bool keep(std::string_view name) {
        if constexpr (std::is_same_v<T, DeviceFormSipServer>)
            return name == "ID" || name == "Channels";
        else if constexpr (std::is_same_v<T, Channels>)
            return name == "DeviceID" || name == "Status";
        else
            return true;
    }
    static constexpr bool partial = true;
};

// GET the device list: the body of a 2xx answer, else the error.
sdk::Result<std::string> getList(std::string_view host) {
    if (host.empty()) return sdk::fail("地址为空");
    auto req =
        mediaRequest(baseUrl(host) + "/gb28181/api/list?" + sdk::api::encodeQuery({{"json", "1"}}));
    auto resp = sdk::api::httpDo(req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status >= 200 && resp->status <= 204) return std::move(resp->body);
    return refusal(resp->body);
}

}  // namespace

sdk::Result<void> GetDeviceListV4(sdk::App& dg, std::string_view host,
                                  std::vector<DeviceFormSipServer>& list) {
    auto body = getList(host);
    if (!body) return std::unexpected(body.error());
    if (auto r = decodeDeviceList(*body, list); !r) {
        printLine(r.error().text);
        return r;
    }
    if (dg.GetLogger().enabled(sdk::Level::Debug))
        dg.GetLogger().Debug(sdk::cutText(*body, sdk::kDocumentTextLimit));
    return sdk::ok();
}

sdk::Result<void> fetchDeviceList(sdk::App& dg, std::string_view host, std::string& list,
                                  const std::function<void(const DeviceFormSipServer&)>& visit) {
    list.clear();
    auto body = getList(host);
    if (!body) return std::unexpected(body.error());
    // A decoding pass that keeps nothing: the outcome before anyone acts on a device.
    static const std::function<void(const DeviceFormSipServer&)> none =
        [](const DeviceFormSipServer&) {};
    if (auto r = forEachDevice(*body, visit ? visit : none); !r) {
        printLine(r.error().text);
        // Records before a decoding fault count; nothing counts in a text that is not JSON.
        if (sdk::json::check(*body)) list = std::move(*body);
        return r;
    }
    if (dg.GetLogger().enabled(sdk::Level::Debug))
        dg.GetLogger().Debug(sdk::cutText(*body, sdk::kDocumentTextLimit));
    list = std::move(*body);
    return sdk::ok();
}

sdk::Result<void> forEachDevice(std::string_view body,
                                const std::function<void(const DeviceFormSipServer&)>& visit) {
    return sdk::decodeJsonStreamEach<DeviceFormSipServer, StateFields>(
        body, [&](DeviceFormSipServer& dev) { visit(dev); });
}

void forEachDeviceBeforeFault(std::string_view body,
                              const std::function<void(const DeviceFormSipServer&)>& visit) {
    // Streamed like forEachDevice (the document as a tree cost many times the body), after a
    // check: a text that is not JSON visits nothing.
    if (!sdk::json::check(body)) return;
    (void)sdk::decodeJsonStreamEachBeforeFault<DeviceFormSipServer, StateFields>(
        body, [&](DeviceFormSipServer& dev) { visit(dev); });
}

sdk::Result<void> get(const std::string& url,
                      const std::optional<std::map<std::string, std::string>>& queryData) {
    auto req = mediaRequest(url);
    if (queryData && !queryData->empty()) {
        std::vector<std::pair<std::string, std::string>> params(queryData->begin(),
                                                                queryData->end());
        req.url += (url.find('?') == std::string::npos ? "?" : "&") + sdk::api::encodeQuery(params);
    }
    auto resp = sdk::api::httpDo(req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status >= 200 && resp->status <= 204) return sdk::ok();
    if (resp->status == 404) return sdk::fail(std::string(kNotFound));
    return refusal(resp->body);
}

sdk::Result<void> SendControl(std::string_view host, std::string_view sipId,
                              std::string_view sidChannel, std::string_view ptzCmd) {
    std::string url = baseUrl(host) + "/gb28181/api/control";
    return get(url, std::map<std::string, std::string>{{"id", std::string(sipId)},
                                                       {"channel", std::string(sidChannel)},
                                                       {"ptzcmd", std::string(ptzCmd)}});
}

}  // namespace camera::client
