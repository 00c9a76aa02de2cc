// The cameras' state records as JSON for the metrics listener's /cameras routes.
#include "services/driver/cameras_view.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>

#include "sdk/base/json.hpp"

namespace camera {
namespace {

// Builds the JSON answers of the /cameras routes from the camera table and the driver's state
// records. answerCameras picks the list or a single camera by path; the list goes through
// cameraFilter and camerasJson, the single camera through cameraJson, and both end in
// appendCamera. Each answer makes its own Servers, so all cameras of one media server show the
// same outage within that answer. A View joins a camera's stored record with that outage, which
// overrides the reason but leaves the state as recorded. Nothing here changes the driver's state.
constexpr Reason kReasons[] = {Reason::NotChecked, Reason::ListedOnline,     Reason::ListedOther,
                               Reason::NotListed,  Reason::ServerUnreadable, Reason::ConfigError};

// Zero and negative times mean "no such time" and become null: 0 gives null, 86400 gives
// "1970-01-02T00:00:00Z" with its quotes.
void appendTime(std::string& out, std::int64_t unixSeconds) {
    if (unixSeconds <= 0) {
        out += "null";
        return;
    }
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // gmtime_r fills the caller's tm, where gmtime would share a static one between threads
    // answering at once.
    gmtime_r(&t, &tm);
    char buf[32];
    const auto n = std::strftime(buf, sizeof buf, "\"%Y-%m-%dT%H:%M:%SZ\"", &tm);
    out.append(buf, n);
}

// Any value but 1 and 0 is "none"; appendState writes null for the same values, so the state
// filter and the shown state agree.
std::string_view stateName(std::int8_t state) {
    return state == 1 ? "online" : state == 0 ? "offline" : "none";
}

void appendState(std::string& out, std::int8_t state) {
    out += state == 1 ? "1" : state == 0 ? "0" : "null";
}

// The readiness of each server met in one answer, looked up once.
class Servers {
public:
    explicit Servers(const DriverState& state) : state_(state) {}
    // Unix seconds since which the server cannot be read; 0 while it can (or is not read yet).
    std::int64_t downSince(const std::string& key) {
        auto it = down_.find(key);
        if (it == down_.end()) {
            auto server = state_.server(key);
            // A server that is unknown or ready is stored as 0 too, so it is looked up only once
            // per answer.
            it = down_.emplace(key, server && !server->ready() ? server->downSince() : 0).first;
        }
        return it->second;
    }

private:
    // A reference, not a copy: the DriverState must outlive this object.
    const DriverState& state_;
    std::map<std::string, std::int64_t, std::less<>> down_;
};

// What an answer says of one camera: its record, and its server's outage.
struct View {
    std::optional<NodeRecord> record;
    std::int64_t heldSince = 0;
    Reason reason() const {
        // The outage comes first, even for a camera with no record yet. A camera recorded online
        // whose server is down since 1000 keeps state 1 but gives ServerUnreadable.
        if (heldSince > 0) return Reason::ServerUnreadable;
        return record && record->state >= 0 ? record->reason : Reason::NotChecked;
    }
    // -1 stands for no record, which prints as null and filters as "none".
    std::int8_t state() const { return record ? record->state : -1; }
};

View viewOf(const DriverState& state, Servers& servers, const Camera& cam) {
    return {state.record(cam.Id), servers.downSince(cam.Site->Server)};
}

void appendCamera(std::string& out, const Camera& cam, const View& v, bool withChanges) {
    const Reason reason = v.reason();
    out += "{\"id\":";
    // appendString writes the quotes itself, so the literals around it have none, unlike those
    // around reasonName.
    sdk::json::appendString(out, cam.Id);
    out += ",\"model\":";
    sdk::json::appendString(out, cam.Site->Model);
    out += ",\"server\":";
    sdk::json::appendString(out, cam.Site->Server);
    out += ",\"channel\":";
    sdk::json::appendString(out, cam.SipID + ":" + cam.ChannelID);
    out += ",\"state\":";
    appendState(out, v.state());
    out += ",\"reason\":\"";
    out += reasonName(reason);
    out += '"';
    // The text of a listed channel, also while its server's outage holds the state.
    if (v.record && v.record->state >= 0 &&
        (v.record->reason == Reason::ListedOnline || v.record->reason == Reason::ListedOther)) {
        out += ",\"status\":";
        sdk::json::appendString(out, v.record->status);
    }
    out += ",\"since\":";
    // A record whose state is still negative has no state to date, so its time is written as null.
    appendTime(out, v.record && v.record->state >= 0 ? v.record->since : 0);
    if (reason == Reason::ServerUnreadable) {
        out += ",\"heldSince\":";
        appendTime(out, v.heldSince);
    }
    out += ",\"lastOnline\":";
    appendTime(out, v.record ? v.record->lastOnline : 0);
    out += ",\"reportPending\":";
    out += v.record && (v.record->pointPending || v.record->nodePending) ? "true" : "false";
    // Only the single-camera answer asks for the changes, which keeps the list short. A camera
    // without a record gets an empty array.
    if (withChanges) {
        out += ",\"changes\":[";
        if (v.record) {
            bool first = true;
            for (const auto& c : v.record->recentChanges()) {
                if (!first) out += ',';
                first = false;
                out += "{\"at\":";
                appendTime(out, c.at);
                out += ",\"state\":";
                appendState(out, c.state);
                out += ",\"reason\":\"";
                out += reasonName(c.reason);
                out += "\"}";
            }
        }
        out += ']';
    }
    out += '}';
}

sdk::health::HttpAnswer jsonError(int status, std::string text) {
    std::string body = "{\"error\":";
    sdk::json::appendString(body, text);
    body += "}\n";
    return {status, "application/json", std::move(body)};
}

}  // namespace

std::optional<CameraFilter> cameraFilter(std::string_view query, std::string* error) {
    CameraFilter f;
    auto take = [&](std::string_view name, std::string& into) {
        // An absent parameter leaves the field empty, and empty means no filtering, so "state="
        // selects the same cameras as no state at all.
        if (auto v = sdk::health::queryValue(query, name)) into = std::move(*v);
    };
    take("model", f.model);
    take("state", f.state);
    take("reason", f.reason);
    take("server", f.server);
    if (!f.state.empty() && f.state != "online" && f.state != "offline" && f.state != "none") {
        if (error) *error = "state is one of online, offline, none";
        return std::nullopt;
    }
    if (!f.reason.empty() &&
        std::ranges::none_of(kReasons, [&](Reason r) { return reasonName(r) == f.reason; })) {
        if (error) *error = "unknown reason \"" + f.reason + "\"";
        return std::nullopt;
    }
    return f;
}

std::string camerasJson(const DriverState& state, std::vector<CameraHandle> cameras,
                        const CameraFilter& filter) {
    // The table hands its cameras over in no order; sorting by id makes repeated answers
    // comparable.
    std::ranges::sort(cameras, [](const auto& a, const auto& b) { return a->Id < b->Id; });
    // Model and server come from the camera entry alone, so these filters run first and spare the
    // record lookups. State and reason need the record and wait for the loop.
    std::erase_if(cameras, [&](const CameraHandle& cam) {
        return (!filter.model.empty() && cam->Site->Model != filter.model) ||
               (!filter.server.empty() && cam->Site->Server != filter.server);
    });
    Servers servers(state);
    std::string out = "[";
    bool first = true;
    // The records in slices: each slice is one short look under the records' lock.
    constexpr std::size_t kSlice = 256;
    // The views point into the ids of entries that the cameras vector keeps alive, so it must not
    // change during the loop.
    std::vector<std::string_view> ids;
    std::vector<std::optional<NodeRecord>> records;
    for (std::size_t at = 0; at < cameras.size(); at += kSlice) {
        // 600 cameras are read as slices of 256, 256 and 88. Records of different slices may
        // therefore be from slightly different moments.
        const std::size_t end = std::min(cameras.size(), at + kSlice);
        ids.clear();
        for (std::size_t i = at; i < end; ++i) ids.push_back(cameras[i]->Id);
        state.records(ids, records);
        for (std::size_t i = at; i < end; ++i) {
            const Camera& cam = *cameras[i];
            // The record is moved out, as each slot is used once before the next slice fills the
            // vector again. Slot i - at belongs to camera i.
            const View v{std::move(records[i - at]), servers.downSince(cam.Site->Server)};
            if (!filter.state.empty() && stateName(v.state()) != filter.state) continue;
            if (!filter.reason.empty() && reasonName(v.reason()) != filter.reason) continue;
            if (!first) out += ",\n";
            // Cleared only when a camera is written, so filtered ones leave no stray comma.
            first = false;
            appendCamera(out, cam, v, false);
        }
    }
    out += "]\n";
    return out;
}

std::string cameraJson(const DriverState& state, const Camera& camera) {
    Servers servers(state);
    std::string out;
    appendCamera(out, camera, viewOf(state, servers, camera), true);
    out += '\n';
    return out;
}

sdk::health::HttpAnswer answerCameras(const DriverState& state, std::string_view path,
                                      std::string_view query,
                                      const std::function<CameraHandle(const std::string&)>& lookup,
                                      const std::function<std::vector<CameraHandle>()>& all) {
    constexpr std::string_view kPrefix = "/cameras";
    // The min keeps substr from throwing on a path shorter than the prefix.
    std::string_view rest = path.substr(std::min(path.size(), kPrefix.size()));
    if (rest.empty() || rest == "/") {
        std::string why;
        auto filter = cameraFilter(query, &why);
        if (!filter) return jsonError(400, why);
        return {200, "application/json", camerasJson(state, all(), *filter)};
    }
    const std::string id(rest.substr(1));
    // An id with a further slash is answered 404 without a lookup. The handle keeps the entry
    // alive while its JSON is built, even if a reload replaces the table.
    auto cam = id.find('/') == std::string::npos ? lookup(id) : nullptr;
    if (!cam) return jsonError(404, "no camera \"" + id + "\"");
    return {200, "application/json", cameraJson(state, *cam)};
}

}  // namespace camera
