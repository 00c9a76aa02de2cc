#pragma once
// The platform REST client: token-authenticated access to the platform's REST API, the
// unauthenticated driver-configuration lookup, and the resource operations offered to drivers.
//
// Every operation may be called from any thread at once. Each request uses its own HTTP handle;
// the token pair is the only shared state (guarded inside the client, never held across I/O).
// Errors are returned, never thrown; texts are the ones the platform conventions fix
// ("unsupported 'Body' type/value", the trimmed reply body, "请求状态:%d,响应:%s", ...).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/api/type.hpp"
#include "sdk/base/error.hpp"
#include "sdk/base/tls.hpp"
#include "sdk/base/value.hpp"

namespace sdk::api {

/// A request URL. `path` is relative (no leading "/") and plain: it is percent-encoded by
/// encodePath() when the URL is written. `rawPath`, when not empty, is an already-encoded path
/// that is written as is instead (the resource operations use it so that an id stays inside its
/// own path segment). `rawQuery` is an already-encoded query string without "?".
struct Url {
    std::string scheme;
    std::string host;  // base address, host:port
    std::string path;
    std::string rawQuery;
    std::string rawPath;

    /// scheme "://" host "/" path ["?" rawQuery]
    std::string toString() const;
};

/// The client interface. Slots follow the ascending byte order of the operation names.
///
/// Conventions of the arguments:
/// - `data`: the request body. Null: no body; String: sent unchanged; Array/Object/Record:
///   compact JSON; any other kind is refused with "unsupported 'Body' type/value", nothing sent.
/// - `result`: may be nullptr. On a 200..299 reply other than 204 with a JSON content type the
///   body is decoded into it (replacing its value) before the status decides the outcome; a
///   body that cannot be decoded, an empty or blank one included, fails with the JSON decoder's
///   error. A `result` that holds an object is a map destination: it takes only a JSON object
///   (null empties it); one that holds a list takes only a JSON list; any other takes any value.
///   Numbers in `result` are doubles; integer fields of the typed replies take exact values.
/// - `query`: any value, written as compact JSON into the "query" parameter (GET forms) or sent
///   as the body (POST forms). A query that cannot be written fails before anything is sent.
/// - `id`, `tableName`: put into the path as one segment each ("/" inside, or a whole "." or
///   "..", is percent-encoded, so an id cannot address another resource).
class Client {
public:
    virtual ~Client() = default;

    virtual std::string AK() const = 0;
    virtual Result<void> ChangeCommand(std::string_view id, const Value& data, Value* result) = 0;
    virtual Result<void> DelEventById(std::string_view id, Value* result) = 0;
    virtual Result<void> DelExtById(std::string_view tableName, std::string_view id,
                                    Value* result) = 0;
    virtual Result<void> DelHandlerById(std::string_view id, Value* result) = 0;
    virtual Result<void> DelModelById(std::string_view id, Value* result) = 0;
    virtual Result<void> DelNodeById(std::string_view id, Value* result) = 0;
    virtual Result<void> DelSettingById(std::string_view id, Value* result) = 0;
    virtual Result<void> DelTableById(std::string_view id, Value* result) = 0;
    virtual Result<void> DelUserById(std::string_view id, Value* result) = 0;
    virtual Result<void> DelWarnById(std::string_view id, bool archive, Value* result) = 0;
    virtual Result<void> Delete(const Url& url, Value* result) = 0;
    virtual Result<std::string> DriverConfig(std::string_view projectId, std::string_view driverId,
                                             std::string_view serviceId) = 0;
    virtual Result<void> FindEventById(std::string_view id, Value* result) = 0;
    virtual Result<void> FindEventQuery(const Value& query, Value* result) = 0;
    virtual Result<void> FindExtById(std::string_view tableName, std::string_view id,
                                     Value* result) = 0;
    virtual Result<void> FindExtQuery(std::string_view tableName, const Value& query,
                                      Value* result) = 0;
    virtual Result<void> FindHandlerById(std::string_view id, Value* result) = 0;
    virtual Result<void> FindHandlerQuery(const Value& query, Value* result) = 0;
    virtual Result<void> FindModelById(std::string_view id, Value* result) = 0;
    virtual Result<void> FindModelQuery(const Value& query, Value* result) = 0;
    virtual Result<void> FindNodeById(std::string_view id, Value* result) = 0;
    virtual Result<void> FindNodeQuery(const Value& query, Value* result) = 0;
    virtual Result<void> FindSettingById(std::string_view id, Value* result) = 0;
    virtual Result<void> FindSettingQuery(const Value& query, Value* result) = 0;
    virtual Result<void> FindTableById(std::string_view id, Value* result) = 0;
    virtual Result<void> FindTableQuery(const Value& query, Value* result) = 0;
    virtual Result<void> FindUserById(std::string_view id, Value* result) = 0;
    virtual Result<void> FindUserQuery(const Value& query, Value* result) = 0;
    virtual Result<void> FindWarnById(std::string_view id, bool archive, Value* result) = 0;
    virtual Result<void> FindWarnQuery(bool archive, const Value& query, Value* result) = 0;
    virtual Result<void> Get(const Url& url, Value* result) = 0;
    virtual Result<std::vector<RealTimeData>> GetLatest(const Value& query) = 0;
    virtual Result<QueryData> GetQuery(const Value& query) = 0;
    virtual std::string Host() const = 0;
    virtual Result<void> Patch(const Url& url, const Value& data, Value* result) = 0;
    virtual Result<void> Post(const Url& url, const Value& data, Value* result) = 0;
    virtual Result<std::vector<RealTimeData>> PostLatest(const Value& query) = 0;
    virtual Result<QueryData> PostQuery(const Value& query) = 0;
    virtual Result<void> Put(const Url& url, const Value& data, Value* result) = 0;
    virtual Result<void> ReplaceEventById(std::string_view id, const Value& data,
                                          Value* result) = 0;
    virtual Result<void> ReplaceExtById(std::string_view tableName, std::string_view id,
                                        const Value& data, Value* result) = 0;
    virtual Result<void> ReplaceHandlerById(std::string_view id, const Value& data,
                                            Value* result) = 0;
    virtual Result<void> ReplaceModelById(std::string_view id, const Value& data,
                                          Value* result) = 0;
    virtual Result<void> ReplaceNodeById(std::string_view id, const Value& data, Value* result) = 0;
    virtual Result<void> ReplaceSettingById(std::string_view id, const Value& data,
                                            Value* result) = 0;
    virtual Result<void> ReplaceTableById(std::string_view id, const Value& data,
                                          Value* result) = 0;
    virtual Result<void> ReplaceUserById(std::string_view id, const Value& data, Value* result) = 0;
    virtual Result<void> ReplaceWarnById(std::string_view id, bool archive, const Value& data,
                                         Value* result) = 0;
    virtual std::string SK() const = 0;
    virtual Result<void> SaveEvent(const Value& data, Value* result) = 0;
    virtual Result<void> SaveExt(std::string_view tableName, const Value& data, Value* result) = 0;
    virtual Result<void> SaveHandler(const Value& data, Value* result) = 0;
    virtual Result<void> SaveManyExt(std::string_view tableName, const Value& data,
                                     Value* result) = 0;
    virtual Result<void> SaveModel(const Value& data, Value* result) = 0;
    virtual Result<void> SaveNode(const Value& data, Value* result) = 0;
    virtual Result<void> SaveSetting(const Value& data, Value* result) = 0;
    virtual Result<void> SaveTable(const Value& data, Value* result) = 0;
    virtual Result<void> SaveUser(const Value& data, Value* result) = 0;
    virtual Result<void> SaveWarn(const Value& data, bool archive, Value* result) = 0;
    virtual Result<void> UpdateEventById(std::string_view id, const Value& data, Value* result) = 0;
    virtual Result<void> UpdateExtById(std::string_view tableName, std::string_view id,
                                       const Value& data, Value* result) = 0;
    virtual Result<void> UpdateHandlerById(std::string_view id, const Value& data,
                                           Value* result) = 0;
    virtual Result<void> UpdateModelById(std::string_view id, const Value& data, Value* result) = 0;
    virtual Result<void> UpdateNodeById(std::string_view id, const Value& data, Value* result) = 0;
    virtual Result<void> UpdateSettingById(std::string_view id, const Value& data,
                                           Value* result) = 0;
    virtual Result<void> UpdateTableById(std::string_view id, const Value& data, Value* result) = 0;
    virtual Result<void> UpdateUserById(std::string_view id, const Value& data, Value* result) = 0;
    virtual Result<void> UpdateWarnById(std::string_view id, bool archive, const Value& data,
                                        Value* result) = 0;
};

/// Options for tests and tools: the clock used by the token renewal test and the overall time
/// limits of the token request and of every other request.
struct ClientOptions {
    /// Current Unix time in whole seconds. Empty: the system clock.
    std::function<std::int64_t()> now;
    std::chrono::milliseconds tokenTimeout{30000};
    std::chrono::milliseconds requestTimeout{60000};
    /// TLS of every request (HttpRequest::tls); enabled goes with the protocol "https".
    TlsSettings tls{};
};

/// Creates the client. The base address is host ":" port, or "[" host "]:" port when the host
/// contains a colon. No network work is done; the first generic request fetches a token.
std::unique_ptr<Client> NewClient(std::string_view protocol, std::string_view host, int port,
                                  std::string_view projectID, std::string_view ak,
                                  std::string_view sk);

std::unique_ptr<Client> NewClient(std::string_view protocol, std::string_view host, int port,
                                  std::string_view projectID, std::string_view ak,
                                  std::string_view sk, ClientOptions options);

}  // namespace sdk::api
