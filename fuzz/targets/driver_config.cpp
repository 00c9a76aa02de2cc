// The driver configuration document the platform sends with "start" and "reload" and returns
// for DriverConfig: the records CameraDriver::handleModels decodes, the tag merge and the
// per-model map of channel keys it builds. Decoded directly rather than through handleModels,
// which starts check threads per model. The driver decodes it model by model; here the
// whole-tree decoder gives the models too, and both must agree.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "models/model.hpp"
#include "sdk/base/record.hpp"
#include "sdk/base/record_stream.hpp"
#include "services/driver/camera_driver.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using gbfuzz::require;
    const auto text = gbfuzz::text(data, size);
    std::vector<camera::Model> models, taken;
    const auto tree = sdk::decodeJson(text, models);

    // The driver decodes the document model by model: the same outcome, error and models.
    const auto each = sdk::decodeJsonEach<camera::Model>(
        text, [&](camera::Model&& m) { taken.push_back(std::move(m)); });
    require(tree.has_value() == each.has_value(), "model by model: the tree's outcome");
    if (!tree) {
        require(tree.error().text == each.error().text, "model by model: the tree's error");
        return 0;
    }
    const auto a = sdk::encodeJson(models), b = sdk::encodeJson(taken);
    require(a.has_value() == b.has_value() && (!a || *a == *b), "model by model: the same models");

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
