// Placeholder until events and log lines land.
#include "sdk/driver/app.hpp"

namespace sdk {
// Fails whatever the event holds, so callers must be ready for the error.
Result<void> app::WriteEvent(const Event&) { return fail("not yet"); }
Result<void> app::RunLog(const Log&) { return fail("not yet"); }
Result<void> app::UpdateNode(std::string_view, const std::map<std::string, Value>&) {
    return fail("not yet");
}
// The four log calls drop both arguments and return nothing, so a caller cannot tell that no line
// was written.
void app::LogDebug(std::string_view, const Value&) {}
void app::LogInfo(std::string_view, const Value&) {}
void app::LogWarn(std::string_view, const Value&) {}
void app::LogError(std::string_view, const Value&) {}
Result<void> app::send(std::string_view, std::string_view) { return fail("not yet"); }
}  // namespace sdk
