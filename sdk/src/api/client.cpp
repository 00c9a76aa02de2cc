// The platform REST client: token pair, generic requests, DriverConfig, and the resource
// operations built from one table of families.
#include "sdk/api/client.hpp"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "api/client_rules.hpp"
#include "sdk/api/http.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"
#include "sdk/base/text.hpp"
#include "sdk/logger/logger.hpp"

namespace sdk::api {

// A non-empty rawPath wins and goes out exactly as written, while path is percent-encoded here, so
// a caller fills one or the other. The leading slash is added only when missing: "core/node" and
// "/core/node" both give "/core/node", and with both fields empty the URL ends in "/".
std::string Url::toString() const {
    std::string out = scheme + "://" + host;
    std::string p = rawPath.empty() ? encodePath(path) : rawPath;
    if (p.empty() || p.front() != '/') out += '/';
    out += p;
    // rawQuery is expected in encoded form and without its question mark; an empty one leaves no
    // bare "?" behind.
    if (!rawQuery.empty()) out += "?" + rawQuery;
    return out;
}

// A colon in the host can only mean an IPv6 literal here, which needs brackets so that its own
// colons are not read as the port separator: "x:y" with port 80 becomes "[x:y]:80". The host must
// therefore come bare, without a port or brackets.
std::string baseAddress(std::string_view host, int port) {
    std::string p = std::to_string(port);
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
    return std::string(host) + ":" + p;
}

namespace {

// Token requests and ordinary requests put the client's own project in this header; DriverConfig
// puts its projectId argument there instead.
constexpr std::string_view kProjectHeader = "x-request-project";

/// The platform's reply to a token request.
struct AuthToken {
    // Compared directly with now(), so both must count in the same unit, which is seconds since
    // the epoch unless the options supply another clock.
    std::int64_t ExpiresAt = 0;
    std::string Token;
    // Maps the JSON names to the fields for sdk::decodeJson, which findToken reaches through
    // recordSink; renaming a string here changes what is read from the reply.
    static constexpr auto members() {
        return std::tuple{sdk::member("expiresAt", &AuthToken::ExpiresAt),
                          sdk::member("token", &AuthToken::Token)};
    }
};

enum class BodyKind { Other, Json, Xml };

// application/ or text/ with json, *+json or json-*; xml or *+xml. Parameters are ignored.
BodyKind classify(std::string_view contentType) {
    std::string t = lowerAscii(trimAsciiSpace(contentType.substr(0, contentType.find(';'))));
    auto slash = t.find('/');
    if (slash == std::string::npos) return BodyKind::Other;
    std::string_view type = std::string_view(t).substr(0, slash);
    std::string_view sub = std::string_view(t).substr(slash + 1);
    if (type != "application" && type != "text") return BodyKind::Other;
    if (sub == "json" || sub.ends_with("+json") || sub.starts_with("json-")) return BodyKind::Json;
    if (sub == "xml" || sub.ends_with("+xml")) return BodyKind::Xml;
    return BodyKind::Other;
}

// Decodes the JSON body of a 2xx reply (204 excepted) into its destination.
using Sink = std::function<Result<void>(std::string_view body)>;

// Decodes the reply body into the sink by its content type. A JSON body that cannot be decoded
// (an empty or blank one included) fails with the decoder's error. XML has no natural form in a
// dynamic value, so an XML reply that has a destination is refused with a clear error.
Result<void> decodeInto(const HttpResponse& resp, const Sink& sink) {
    if (!sink || resp.status < 200 || resp.status > 299 || resp.status == 204) return ok();
    switch (classify(resp.contentType)) {
        case BodyKind::Json:
            return sink(resp.body);
        case BodyKind::Xml:
            return fail("unsupported reply content type \"" +
                        cutText(resp.contentType, kQuotedInputLimit) +
                        "\": XML bodies are not decoded");
        case BodyKind::Other:
            return ok();
    }
    return ok();
}

// A destination that holds an object takes only an object (null empties it), one that holds a
// list only a list; any other destination takes any JSON value.
Sink valueSink(Value* result) {
    // A null destination becomes an empty Sink, which decodeInto tests for. Otherwise the pointer
    // is captured as it is, so the Value must live until the request returns.
    if (!result) return {};
    return [result](std::string_view body) -> Result<void> {
        auto v = json::parse(body);
        if (!v) return std::unexpected(v.error());
        // The kind the destination holds on entry selects the rule. Decoding goes into a fresh
        // container that replaces the old contents only on success, so a failed decode leaves the
        // caller's value as it was and old keys are never merged with new ones.
        if (result->isObject()) {
            Value::Object map;
            if (auto r = sdk::decode(*v, map); !r) return r;
            *result = Value(std::move(map));
        } else if (result->isArray()) {
            Value::Array list;
            if (auto r = sdk::decode(*v, list); !r) return r;
            *result = Value(std::move(list));
        } else {
            *result = std::move(*v);
        }
        return ok();
    };
}

// Integer fields of the record take the reply's integer literals exactly.
template <class T>
Sink recordSink(T& out) {
    // Captures the record by reference; callers keep it in a local variable that outlives the
    // synchronous request.
    return [&out](std::string_view body) { return sdk::decodeJson(body, out); };
}

// The request body rule.
Result<std::optional<std::string>> encodeBody(const Value& data) {
    // Two layers of result: the outer one says whether the value is acceptable, the inner one
    // whether there is a body at all. Null gives no body, which differs from an empty string, a
    // body of zero bytes.
    switch (data.kind()) {
        case Value::Kind::Null:
            return std::optional<std::string>{};
        case Value::Kind::String:
            // A string goes out as it stands, without JSON quotes or escapes, so a caller can pass
            // text that is already encoded.
            return std::optional<std::string>{data.asString()};
        case Value::Kind::Array:
        case Value::Kind::Object:
        case Value::Kind::Record: {
            auto text = json::encode(data);
            if (!text) return std::unexpected(text.error());
            return std::optional<std::string>{std::move(*text)};
        }
        // The remaining kinds are refused as a whole body; this switch looks only at the top
        // level, not at what a list or object contains.
        default:
            return fail("unsupported 'Body' type/value");
    }
}

enum class Verb { Get, Post, Delete, Put, Patch };

const char* methodName(Verb v) {
    switch (v) {
        case Verb::Get:
            return "GET";
        case Verb::Post:
            return "POST";
        case Verb::Delete:
            return "DELETE";
        case Verb::Put:
            return "PUT";
        case Verb::Patch:
            return "PATCH";
    }
    return "GET";
}

// ---- The resource families --------------------------------------------------------------

// Paths hold "%s" where ids go; every id is written as one encoded segment.
struct Family {
    std::string_view collection;
    std::string_view item;
    // resource() uses this path for FindById alone; update, replace and delete take item. For id
    // "7", FindNodeById asks for "core/node/_id/7" but DelNodeById addresses "core/node/7".
    std::string_view findItem;  // FindById's item path (differs for Node)
    bool archive;               // Warn: every operation sends "archive"
};

constexpr Family kEvent{"event/event", "event/event/%s", "event/event/%s", false};
constexpr Family kHandler{"event/eventHandler", "event/eventHandler/%s", "event/eventHandler/%s",
                          false};
constexpr Family kModel{"core/model", "core/model/%s", "core/model/%s", false};
constexpr Family kNode{"core/node", "core/node/%s", "core/node/_id/%s", false};
constexpr Family kSetting{"core/setting", "core/setting/%s", "core/setting/%s", false};
constexpr Family kTable{"core/table", "core/table/%s", "core/table/%s", false};
constexpr Family kUser{"core/user", "core/user/%s", "core/user/%s", false};
// The true flag is what puts "archive" in the URL; for the other families resource() ignores the
// archive argument, which their callers leave empty.
constexpr Family kWarn{"warning/warning", "warning/warning/%s", "warning/warning/%s", true};
// Ext: the table name fills the first placeholder of both paths.
constexpr Family kExt{"core/ext/%s", "core/ext/%s/%s", "core/ext/%s/%s", false};

// SaveMany has the same shape as Save and differs only in the "/many" that resource() appends to
// the collection path.
enum class Op { FindQuery, FindById, Save, SaveMany, DelById, UpdateById, ReplaceById };

struct OpShape {
    Verb verb;
    // resource() settles the paths of SaveMany and FindById before it consults this flag.
    bool item;     // item path (ids include the item id) or collection path
    bool hasBody;  // data is the body
    bool query;    // "query" parameter
};

constexpr OpShape shapeOf(Op op) {
    switch (op) {
        case Op::FindQuery:
            return {Verb::Get, false, false, true};
        case Op::FindById:
            return {Verb::Get, true, false, false};
        case Op::Save:
            return {Verb::Post, false, true, false};
        case Op::SaveMany:
            return {Verb::Post, false, true, false};
        case Op::DelById:
            return {Verb::Delete, true, false, false};
        case Op::UpdateById:
            return {Verb::Patch, true, true, false};
        case Op::ReplaceById:
            return {Verb::Put, true, true, false};
    }
    return {Verb::Get, false, false, false};
}

// Fills the "%s" placeholders of a path template with encoded segments.
std::string fillPath(std::string_view tmpl, std::initializer_list<std::string_view> ids) {
    // Each round copies the literal text up to the next placeholder and then one id.
    // "core/ext/%s/%s" with ids "t" and "a/b" gives "core/ext/t/a%2Fb": the template's slashes
    // survive, but one inside an id is escaped, so an id cannot add path levels.
    std::string out;
    auto id = ids.begin();
    while (!tmpl.empty()) {
        auto at = tmpl.find("%s");
        out += encodePath(tmpl.substr(0, at));
        if (at == std::string_view::npos) break;
        // Ids are used in order. If there are too few, the leftover placeholders become empty
        // segments; surplus ids are ignored.
        out += id != ids.end() ? encodeSegment(*id++) : std::string();
        // Skips the literal text and the two characters of "%s". A template that ends in a
        // placeholder is empty after this, which ends the loop.
        tmpl.remove_prefix(at + 2);
    }
    return out;
}

// ---- The client ----------------------------------------------------------------------

class client final : public Client {
public:
    // The strings are copied, so the views need not outlive the call. Nothing is sent here: the
    // token is fetched by the first request that needs one.
    client(std::string_view protocol, std::string_view host, int port, std::string_view projectID,
           std::string_view ak, std::string_view sk, ClientOptions options)
        : protocol_(protocol),
          host_(baseAddress(host, port)),
          ak_(ak),
          sk_(sk),
          projectID_(projectID),
          options_(std::move(options)) {}

    std::string AK() const override { return ak_; }
    std::string SK() const override { return sk_; }
    // Returns the joined form that baseAddress built, port included, not the bare host given to
    // the constructor.
    std::string Host() const override { return host_; }

    // The empty Value only fills the parameter; request() does not look at the data for GET and
    // DELETE.
    Result<void> Get(const Url& url, Value* result) override {
        return request(Verb::Get, url, Value(), valueSink(result));
    }
    Result<void> Delete(const Url& url, Value* result) override {
        return request(Verb::Delete, url, Value(), valueSink(result));
    }
    Result<void> Post(const Url& url, const Value& data, Value* result) override {
        return request(Verb::Post, url, data, valueSink(result));
    }
    Result<void> Put(const Url& url, const Value& data, Value* result) override {
        return request(Verb::Put, url, data, valueSink(result));
    }
    Result<void> Patch(const Url& url, const Value& data, Value* result) override {
        return request(Verb::Patch, url, data, valueSink(result));
    }

    Result<std::string> DriverConfig(std::string_view projectId, std::string_view driverId,
                                     std::string_view serviceId) override {
        Url url{protocol_, host_, "", "",
                fillPath("driver/driver/%s/%s/config", {driverId, serviceId})};
        HttpRequest req;
        req.url = url.toString();
        req.timeout = options_.requestTimeout;
        req.bodyLimit = kDriverConfigLimit;
        req.tls = options_.tls;
        req.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {std::string(kProjectHeader), std::string(projectId)}};
        auto resp = httpDo(req);
        if (!resp) return std::unexpected(resp.error());
        if (resp->status == 200) return std::move(resp->body);
        return fail(
            fmt("请求状态:%d,响应:%s", resp->status, cutReplyText(trimAsciiSpace(resp->body))));
    }

    // Data points and commands.
    Result<std::vector<RealTimeData>> GetLatest(const Value& query) override {
        // The GET forms encode the query as JSON and put it in the URL, so any value the encoder
        // accepts will do. The POST forms send it as the body under encodeBody's rule, where Null
        // sends no body and a string goes out unquoted.
        return dataGet<std::vector<RealTimeData>>("core/data/latest", query);
    }
    Result<std::vector<RealTimeData>> PostLatest(const Value& query) override {
        return dataPost<std::vector<RealTimeData>>("core/data/latest", query);
    }
    Result<QueryData> GetQuery(const Value& query) override {
        return dataGet<QueryData>("core/data/query", query);
    }
    Result<QueryData> PostQuery(const Value& query) override {
        return dataPost<QueryData>("core/data/query", query);
    }
    Result<void> ChangeCommand(std::string_view id, const Value& data, Value* result) override {
        return request(Verb::Post, url(fillPath("driver/driver/%s/command", {id}), ""), data,
                       valueSink(result));
    }

    // The seven plain families: six operations each, one line each.
#define GB_API_FAMILY(Name, fam)                                                               \
    Result<void> Find##Name##Query(const Value& q, Value* r) override {                        \
        return resource(Op::FindQuery, fam, {}, {}, &q, Value(), r);                           \
    }                                                                                          \
    Result<void> Find##Name##ById(std::string_view id, Value* r) override {                    \
        return resource(Op::FindById, fam, {id}, {}, nullptr, Value(), r);                     \
    }                                                                                          \
    Result<void> Save##Name(const Value& d, Value* r) override {                               \
        return resource(Op::Save, fam, {}, {}, nullptr, d, r);                                 \
    }                                                                                          \
    Result<void> Del##Name##ById(std::string_view id, Value* r) override {                     \
        return resource(Op::DelById, fam, {id}, {}, nullptr, Value(), r);                      \
    }                                                                                          \
    Result<void> Update##Name##ById(std::string_view id, const Value& d, Value* r) override {  \
        return resource(Op::UpdateById, fam, {id}, {}, nullptr, d, r);                         \
    }                                                                                          \
    Result<void> Replace##Name##ById(std::string_view id, const Value& d, Value* r) override { \
        return resource(Op::ReplaceById, fam, {id}, {}, nullptr, d, r);                        \
    }

    // Defines FindEventQuery, FindEventById, SaveEvent, DelEventById, UpdateEventById and
    // ReplaceEventById, each a call of resource() with kEvent. An operation added to the macro
    // must also be declared in Client for every family listed here, since the methods are marked
    // override.
    GB_API_FAMILY(Event, kEvent)
    GB_API_FAMILY(Handler, kHandler)
    GB_API_FAMILY(Model, kModel)
    GB_API_FAMILY(Node, kNode)
    GB_API_FAMILY(Setting, kSetting)
    GB_API_FAMILY(Table, kTable)
    GB_API_FAMILY(User, kUser)
#undef GB_API_FAMILY

    // Warn: the same six with "archive", in the family's own argument orders.
    Result<void> FindWarnQuery(bool a, const Value& q, Value* r) override {
        // The flag travels in the URL beside the query, as in "archive=true&query=...", because
        // encodeQuery sorts the parameters by name.
        return resource(Op::FindQuery, kWarn, {}, a, &q, Value(), r);
    }
    Result<void> FindWarnById(std::string_view id, bool a, Value* r) override {
        return resource(Op::FindById, kWarn, {id}, a, nullptr, Value(), r);
    }
    // The flag still goes into the URL here; the body is d alone.
    Result<void> SaveWarn(const Value& d, bool a, Value* r) override {
        return resource(Op::Save, kWarn, {}, a, nullptr, d, r);
    }
    Result<void> DelWarnById(std::string_view id, bool a, Value* r) override {
        return resource(Op::DelById, kWarn, {id}, a, nullptr, Value(), r);
    }
    Result<void> UpdateWarnById(std::string_view id, bool a, const Value& d, Value* r) override {
        return resource(Op::UpdateById, kWarn, {id}, a, nullptr, d, r);
    }
    Result<void> ReplaceWarnById(std::string_view id, bool a, const Value& d, Value* r) override {
        return resource(Op::ReplaceById, kWarn, {id}, a, nullptr, d, r);
    }

    // Ext: the table name comes first and fills the first placeholder.
    Result<void> FindExtQuery(std::string_view t, const Value& q, Value* r) override {
        return resource(Op::FindQuery, kExt, {t}, {}, &q, Value(), r);
    }
    Result<void> SaveExt(std::string_view t, const Value& d, Value* r) override {
        return resource(Op::Save, kExt, {t}, {}, nullptr, d, r);
    }
    // Posts to the collection path with a suffix: table "t" gives "core/ext/t/many".
    Result<void> SaveManyExt(std::string_view t, const Value& d, Value* r) override {
        return resource(Op::SaveMany, kExt, {t}, {}, nullptr, d, r);
    }
    // The order {t, id} matters, since fillPath matches ids to placeholders by position alone.
    Result<void> FindExtById(std::string_view t, std::string_view id, Value* r) override {
        return resource(Op::FindById, kExt, {t, id}, {}, nullptr, Value(), r);
    }
    Result<void> DelExtById(std::string_view t, std::string_view id, Value* r) override {
        return resource(Op::DelById, kExt, {t, id}, {}, nullptr, Value(), r);
    }
    Result<void> UpdateExtById(std::string_view t, std::string_view id, const Value& d,
                               Value* r) override {
        return resource(Op::UpdateById, kExt, {t, id}, {}, nullptr, d, r);
    }
    Result<void> ReplaceExtById(std::string_view t, std::string_view id, const Value& d,
                                Value* r) override {
        return resource(Op::ReplaceById, kExt, {t, id}, {}, nullptr, d, r);
    }

private:
    // The path goes into rawPath because fillPath or encodePath has already encoded it. Placed in
    // path it would be encoded again by toString, and "%2F" would turn into "%252F".
    Url url(std::string rawPath, std::string rawQuery) const {
        return Url{protocol_, host_, "", std::move(rawQuery), std::move(rawPath)};
    }

    // The one mechanism behind the 60 resource operations.
    Result<void> resource(Op op, const Family& fam, std::initializer_list<std::string_view> ids,
                          std::optional<bool> archive, const Value* query, const Value& data,
                          Value* result) {
        OpShape shape = shapeOf(op);
        std::vector<std::pair<std::string, std::string>> params;
        // The parameter is sent even when the flag is false or absent, as the explicit text
        // "false".
        if (fam.archive) params.emplace_back("archive", archive.value_or(false) ? "true" : "false");
        if (shape.query) {
            // A missing query is encoded as a Null value, so the parameter is present for every
            // FindQuery.
            auto text = json::encode(query ? *query : Value());
            if (!text) return std::unexpected(text.error());  // nothing sent, no token looked at
            params.emplace_back("query", std::move(*text));
        }
        std::string path;
        // The suffix is added after the ids are filled in, so it stays outside the encoding of the
        // table name.
        if (op == Op::SaveMany)
            path = fillPath(fam.collection, ids) + "/many";
        else if (op == Op::FindById)
            path = fillPath(fam.findItem, ids);
        else
            path = fillPath(shape.item ? fam.item : fam.collection, ids);
        // With no parameters encodeQuery gives an empty string and the URL gets no "?". Data
        // passed to an operation without a body is dropped here.
        return request(shape.verb, url(std::move(path), encodeQuery(params)),
                       shape.hasBody ? data : Value(), valueSink(result));
    }

    template <class T>
    Result<T> dataGet(std::string_view path, const Value& query) {
        auto text = json::encode(query);
        if (!text) return std::unexpected(text.error());
        // The sink writes into this local, and request() has finished with it before the return. A
        // reply that is not decoded, such as a 204, still succeeds and leaves the
        // value-initialised T.
        T out{};
        auto r = request(Verb::Get, url(encodePath(path), encodeQuery({{"query", *text}})), Value(),
                         recordSink(out));
        if (!r) return std::unexpected(r.error());
        return out;
    }

    template <class T>
    Result<T> dataPost(std::string_view path, const Value& query) {
        T out{};
        // Unlike dataGet there is no encoding step here; request() applies encodeBody and reports
        // a refused query before anything is sent.
        auto r = request(Verb::Post, url(encodePath(path), ""), query, recordSink(out));
        if (!r) return std::unexpected(r.error());
        return out;
    }

    std::int64_t now() const {
        // A clock set in the options replaces the system clock, which lets token expiry be driven
        // without waiting.
        if (options_.now) return options_.now();
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Copies both values under one lock, so the token and its expiry come from the same reply even
    // while another thread is storing a new pair.
    std::pair<std::string, std::int64_t> tokenPair() const {
        std::lock_guard lock(tokenMu_);
        return {token_, expiresAt_};
    }

    void checkToken() {
        if (tokenDue(now(), tokenPair().second)) findToken();
    }

    // The secret never reaches a log line, even where a URL or a reply repeats it.
    std::string mask(std::string text) const {
        // Two spellings are searched for: the secret itself and its form in a query string.
        // encodeQuery with an empty name yields "=" plus the encoded value, and substr(1) drops
        // the "=", so "a b" is also looked for as "a+b".
        for (const std::string& secret : {sk_, encodeQuery({{"", sk_}}).substr(1)}) {
            // An empty search text matches at every position, and the loop below would insert
            // asterisks without end.
            if (secret.empty()) continue;
            // The search resumes six characters on, just past the inserted asterisks, so a
            // replacement is never itself matched again.
            for (auto at = text.find(secret); at != std::string::npos;
                 at = text.find(secret, at + 6))
                text.replace(at, secret.size(), "******");
        }
        return text;
    }

    void findToken() {
        HttpRequest req;
        req.url =
            url(encodePath("core/auth/token"), encodeQuery({{"appkey", ak_}, {"appsecret", sk_}}))
                .toString();
        req.timeout = options_.tokenTimeout;
        req.tls = options_.tls;
        req.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {std::string(kProjectHeader), projectID_}};
        auto resp = httpDo(req);
        AuthToken reply;
        Result<void> decoded = resp ? decodeInto(*resp, recordSink(reply)) : ok();
        if (!resp || !decoded) {
            const Error& e = !resp ? resp.error() : decoded.error();
            processLogger().Errorf("token查询错误:%s", mask(e.text));
            return;
        }
        if (resp->status != 200) {
            processLogger().Warnf("token查询错误,状态:%d,信息:%s", resp->status,
                                  cutReplyText(mask(std::string(trimAsciiSpace(resp->body)))));
            return;
        }
        std::lock_guard lock(tokenMu_);
        token_ = std::move(reply.Token);
        expiresAt_ = reply.ExpiresAt;
    }

    Result<void> request(Verb verb, const Url& u, const Value& data, const Sink& sink) {
        // The body is checked first so that a refused body sends nothing at all.
        std::optional<std::string> body;
        if (verb == Verb::Post || verb == Verb::Put || verb == Verb::Patch) {
            auto b = encodeBody(data);
            if (!b) return std::unexpected(b.error());
            body = std::move(*b);
        }
        checkToken();
        HttpRequest req;
        req.method = methodName(verb);
        req.url = u.toString();
        req.timeout = options_.requestTimeout;
        req.tls = options_.tls;
        req.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {"Authorization", tokenPair().first}};
        if (verb == Verb::Post) req.headers.emplace_back("Request-Type", "service");
        req.headers.emplace_back(std::string(kProjectHeader), projectID_);
        if (body) {
            req.hasBody = true;
            req.body = std::move(*body);
        }
        auto resp = httpDo(req);
        if (!resp) return std::unexpected(resp.error());
        if (auto d = decodeInto(*resp, sink); !d) return d;
        if (resp->status >= 200 && resp->status <= 204) return ok();
        return fail(cutReplyText(trimAsciiSpace(resp->body)));
    }

    // These members are const and fixed at construction, so concurrent requests read them without
    // a lock; only the token pair below changes.
    const std::string protocol_;
    const std::string host_;
    const std::string ak_;
    const std::string sk_;
    const std::string projectID_;
    const ClientOptions options_;

    // Mutable because tokenPair is const and still has to lock it.
    mutable std::mutex tokenMu_;
    std::string token_;           // guarded by tokenMu_
    // Zero counts as long expired, so with the system clock the first request fetches a token.
    std::int64_t expiresAt_ = 0;  // guarded by tokenMu_
};

}  // namespace

std::unique_ptr<Client> NewClient(std::string_view protocol, std::string_view host, int port,
                                  std::string_view projectID, std::string_view ak,
                                  std::string_view sk) {
    return NewClient(protocol, host, port, projectID, ak, sk, ClientOptions{});
}

// The concrete class is local to this source, so callers reach it only through Client. The
// returned pointer is the sole owner, and the client must outlive any call in progress on another
// thread.
std::unique_ptr<Client> NewClient(std::string_view protocol, std::string_view host, int port,
                                  std::string_view projectID, std::string_view ak,
                                  std::string_view sk, ClientOptions options) {
    return std::make_unique<client>(protocol, host, port, projectID, ak, sk, std::move(options));
}

bool tokenDue(std::int64_t now, std::int64_t expiresAt) {
    // expiresAt - 5 would overflow below the smallest integer: such a token is long expired.
    if (expiresAt < std::numeric_limits<std::int64_t>::min() + 5) return true;
    return now > expiresAt - 5;
}

}  // namespace sdk::api
