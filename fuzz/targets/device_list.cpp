// The media server's device list (GET /gb28181/api/list): the body decoder of the media-server
// client and the validation of the refresh task that turns it into channel keys. No network:
// the body is the input.
#include <cstdint>
#include <string>
#include <vector>

#include "models/media.hpp"
#include "sdk/base/record.hpp"
#include "sdk/base/text.hpp"
#include "services/client/media_client.hpp"
#include "services/driver/state.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using gbfuzz::require;
    static auto log = gbfuzz::discardLogger();
    const std::string_view in = gbfuzz::text(data, size);

    (void)sdk::trimUnicodeSpace(in);

    std::vector<camera::DeviceFormSipServer> list;
    auto decoded = camera::client::decodeDeviceList(in, list);
    // A failed decode may leave a partial list; the refresh pass validates whatever it holds.
    std::size_t accepted = 0;
    camera::validateDeviceList(
        *log, list, [&](const std::string& device, const std::string& channel, const std::string&) {
            require(device.size() == 20 && channel.size() == 20,
                    "only 20-character ids are accepted");
            auto key = camera::channelKey(device, channel);
            require(key.size() == 41 && key[20] == ':', "a channel key is device:channel");
            ++accepted;
        });
    if (decoded) {
        // The records round-trip through their JSON image (time stamps as RFC 3339 text).
        auto text = sdk::encodeJson(list);
        require(text.has_value(), "a decoded device list encodes");
        std::vector<camera::DeviceFormSipServer> again;
        require(camera::client::decodeDeviceList(*text, again).has_value(),
                "the encoded device list decodes");
        require(again.size() == list.size(), "the same number of devices");
        for (std::size_t i = 0; i < list.size(); ++i) {
            require(again[i].ID == list[i].ID && again[i].Status == list[i].Status &&
                        again[i].Channels.size() == list[i].Channels.size(),
                    "the same devices");
            for (std::size_t k = 0; k < list[i].Channels.size(); ++k)
                require(again[i].Channels[k].DeviceID == list[i].Channels[k].DeviceID &&
                            again[i].Channels[k].Status == list[i].Channels[k].Status,
                        "the same channels");
        }
    }
    (void)accepted;
    return 0;
}
