// Tag definitions with point conversion: a point as a driver hands it to WritePoints (node id,
// fields of tag definition and raw value, time, field types), decoded from the input, its
// numbers also turned into the integer and float kinds drivers build. The point is converted
// and published to a recording publisher over MQTT or AMQP; what is published must be JSON with
// the node id and only converted fields of the point's tags.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "driver/app.hpp"
#include "driver/convert.hpp"
#include "sdk/api/client.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"
#include "sdk/driver/tag.hpp"
#include "support.hpp"

namespace {

using gbfuzz::require;

struct Rig {
    gbfuzz::LastMessage published;
    std::unique_ptr<sdk::app> mqttApp, rabbitApp;

    static std::unique_ptr<sdk::app> make(gbfuzz::LastMessage& to, std::string sendMethod) {
        sdk::app::Parts p;
        p.Logger = gbfuzz::discardLogger();
        p.sendMethod = std::move(sendMethod);
        p.driverId = "d1";
        p.driverName = "cam";
        p.serviceId = "s1";
        p.projectID = "p1";
        p.mqtt = std::make_unique<gbfuzz::Forward<sdk::conn::TopicPublisher>>(to);
        p.rabbit = std::make_unique<gbfuzz::Forward<sdk::conn::ExchangePublisher>>(to);
        return std::make_unique<sdk::app>(std::move(p));
    }

    Rig() {
        gbfuzz::quietProcessLoggers();
        mqttApp = make(published, "");
        rabbitApp = make(published, "rabbit");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig;
    const std::string_view in = gbfuzz::text(data, size);
    sdk::Point point;
    if (!sdk::decodeJson(in, point)) return 0;
    std::uint64_t sel = gbfuzz::selectorOf(in);
    const bool rabbit = sel & 1;
    sel >>= 1;
    std::set<std::string> tagIds;
    for (auto& f : point.Fields) {
        gbfuzz::retype(f.Value, sel);
        gbfuzz::retype(f.Tag, sel);
        if (auto t = sdk::readTag(f.Tag)) tagIds.insert(t->ID);
    }

    const std::size_t before = rig.published.count;
    auto r = (rabbit ? rig.rabbitApp : rig.mqttApp)->WritePoints(point);
    if (!r) {
        // An empty point, or a converted value beyond the double range: the encoder's error
        // stands for the whole point and nothing is published.
        const std::string& e = r.error().text;
        require(
            e == "数据有空值" || e == "数据点为空值" || e == "json: unsupported value: +Inf" ||
                e == "json: unsupported value: -Inf",
            "WritePoints fails only for an empty point or an unencodable value, not with: " + e);
        require(rig.published.count == before, "nothing published on failure");
        return 0;
    }
    require(rig.published.count == before + 1, "one message per point");
    auto msg = sdk::json::parse(rig.published.payload);
    require(msg.has_value() && msg->isObject(), "the point message is a JSON object");
    const sdk::Value* id = msg->find("id");
    require(id && id->isString() && id->asString() == point.ID, "the message carries the node id");
    const sdk::Value* fields = msg->find("fields");
    require(fields && fields->isObject() && !fields->asObject().empty(), "non-empty fields");
    for (const auto& [k, v] : fields->asObject()) {
        require(tagIds.count(k) == 1, "published fields are the point's tags");
        (void)v;
    }
    const std::string where = rabbit ? "data data.p1." + point.ID : "data/p1/" + point.ID;
    require(rig.published.where == where, "the topic or exchange and routing key");
    return 0;
}
