// The driver configuration document the platform sends with "start" and "reload" and returns
// for DriverConfig: the records CameraDriver::handleModels decodes, the tag merge and the
// per-model map of channel keys it builds. Decoded directly rather than through handleModels,
// which starts check threads per model.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "models/model.hpp"
#include "sdk/base/record.hpp"
#include "services/driver/camera_driver.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using gbfuzz::require;
    std::vector<camera::Model> models;
    if (!sdk::decodeJson(gbfuzz::text(data, size), models)) return 0;

    for (const auto& model : models) {
        if (!model.Devices) continue;
        camera::CheckIdMap checkIdMap;
        for (const auto& device : *model.Devices) {
            auto merged = camera::tagsMerge(model.DeviceConfig.Tags, device.DeviceConfig.Tags);

            // Every tag id of either list appears exactly once.
            std::set<std::string> want, seen;
            for (const auto& t : model.DeviceConfig.Tags) want.insert(t.ID);
            for (const auto& t : device.DeviceConfig.Tags) want.insert(t.ID);
            for (const auto& t : merged)
                require(seen.insert(t.ID).second, "tagsMerge yields each id once");
            require(seen == want, "tagsMerge keeps every id of both lists");

            // A device tag keeps its own members; a missing one comes from the model's tag.
            for (const auto& t : merged) {
                const camera::Tag* mine = nullptr;
                for (const auto& d : device.DeviceConfig.Tags)
                    if (d.ID == t.ID) mine = &d;  // the last of equal ids wins
                if (!mine) continue;
                require(t.Name == mine->Name && t.Value == mine->Value,
                        "tagsMerge keeps the device tag's own members");
                if (!mine->Fixed.isNull()) require(t.Fixed == mine->Fixed, "device Fixed kept");
                if (!mine->Range.isNull()) require(t.Range == mine->Range, "device Range kept");
            }

            // What the camera table and the checks hold must encode (the schema, debug output
            // and the point tags are written as JSON).
            camera::Device copy = device;
            copy.DeviceConfig.Tags = std::move(merged);
            require(sdk::encodeJson(copy).has_value(), "a loaded device encodes");
            checkIdMap[device.Id] =
                copy.DeviceConfig.Settings.SipID + ":" + copy.DeviceConfig.Settings.ChannelID;
        }
        require(checkIdMap.size() <= model.Devices->size(), "one channel key per device id");
    }
    return 0;
}
