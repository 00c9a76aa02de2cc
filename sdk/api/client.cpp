// Placeholder until the REST client lands.
#include "sdk/api/client.hpp"

namespace sdk::api {
namespace {
// Keeps no state and contacts nothing: both calls ignore their arguments and return an error, so
// callers take their failure path.
class StubClient final : public Client {
public:
    Result<std::string> DriverConfig(std::string_view, std::string_view, std::string_view) override {
        return fail("not yet");
    }
    // `*result` is left untouched, so the caller's value stays as it was.
    Result<void> UpdateNodeById(std::string_view, const Value&, Value*) override {
        return fail("not yet");
    }
};
}  // namespace
// All six arguments are ignored, so a wrong host or port goes unnoticed here.
std::unique_ptr<Client> NewClient(std::string_view, std::string_view, int, std::string_view,
                                  std::string_view, std::string_view) {
    return std::make_unique<StubClient>();
}
}  // namespace sdk::api
