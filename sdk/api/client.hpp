/*
 * Callers obtain a client from NewClient, own it through the unique_ptr and see only the abstract
 * interface, so the implementation can change without touching them.
 */
#pragma once
// Placeholder interface of the platform REST client; the full client replaces it.

#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/error.hpp"
#include "sdk/base/value.hpp"

namespace sdk::api {

class Client {
public:
    // Virtual because the unique_ptr<Client> deletes the derived object through this base.
    virtual ~Client() = default;
    virtual Result<std::string> DriverConfig(std::string_view projectId, std::string_view driverId,
                                             std::string_view serviceId) = 0;
    virtual Result<void> UpdateNodeById(std::string_view id, const Value& data,
                                        Value* result) = 0;
};

// Neighbouring parameters share a type, so swapping `ak` and `sk` still compiles; keep the order.
std::unique_ptr<Client> NewClient(std::string_view protocol, std::string_view host, int port,
                                  std::string_view projectID, std::string_view ak,
                                  std::string_view sk);

}  // namespace sdk::api
