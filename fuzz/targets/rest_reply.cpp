// Reply bodies of the platform's REST API that the client decodes into records: the latest
// values (GetLatest/PostLatest) and time-series queries (GetQuery/PostQuery). Whatever decodes
// must encode and decode to an equal record.
#include <cstdint>
#include <vector>

#include "sdk/api/type.hpp"
#include "sdk/base/record.hpp"
#include "support.hpp"

namespace {

template <class T>
void roundTrip(std::string_view in, std::string_view what) {
    T x{};
    if (!sdk::decodeJson(in, x)) return;
    auto text = sdk::encodeJson(x);
    gbfuzz::require(text.has_value(), what);
    T again{};
    gbfuzz::require(sdk::decodeJson(*text, again).has_value() && again == x, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = gbfuzz::text(data, size);
    roundTrip<std::vector<sdk::api::RealTimeData>>(in, "latest values round trip");
    roundTrip<sdk::api::QueryData>(in, "query data round trip");
    return 0;
}
