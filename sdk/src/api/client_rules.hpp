#pragma once
// Two rules of the platform client, for the client and its tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace sdk::api {

/// The base address rule of NewClient.
std::string baseAddress(std::string_view host, int port);

/// The renewal rule of the token pair: a token expiring at `expiresAt` is renewed once `now` >
/// `expiresAt` - 5 (Unix seconds), taken as exact integers; an `expiresAt` that close to the
/// smallest integer is expired at any time.
bool tokenDue(std::int64_t now, std::int64_t expiresAt);

}  // namespace sdk::api
