// Command and BatchCommand as the platform sends them with "run", "batchRun" and "writeTag",
// and the camera's own command records carried inside them (RunCMD with its form and ops, the
// model's Command). Whatever decodes must encode, and decoding the encoding must give the same
// encoding again.
#include "models/command.hpp"

#include <cstdint>
#include <string>

#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"
#include "sdk/driver/command.hpp"
#include "support.hpp"

namespace {

template <class T>
void roundTrip(std::string_view in, std::string_view what) {
    using gbfuzz::require;
    T x{};
    if (!sdk::decodeJson(in, x)) return;
    auto text = sdk::encodeJson(x);
    require(text.has_value(), what);
    T again{};
    require(sdk::decodeJson(*text, again).has_value(), what);
    auto text2 = sdk::encodeJson(again);
    require(text2.has_value() && *text2 == *text, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = gbfuzz::text(data, size);
    roundTrip<sdk::Command>(in, "Command round trip");
    roundTrip<sdk::BatchCommand>(in, "BatchCommand round trip");
    roundTrip<camera::RunCMD>(in, "RunCMD round trip");
    roundTrip<camera::Command>(in, "camera Command round trip");

    // The camera command travels as the "command" member of a Command: decode it from there
    // the way Run does (encode the dynamic value, decode the text).
    sdk::Command cmd;
    if (sdk::decodeJson(in, cmd)) {
        if (auto text = sdk::json::encode(cmd.Command)) {
            camera::RunCMD run;
            (void)sdk::decodeJson(*text, run);
        }
    }
    return 0;
}
