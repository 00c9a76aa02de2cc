// WritePoints: converts each reading of a point by its tag's definition and publishes the point.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "driver/app.hpp"
#include "driver/convert.hpp"
#include "health/internal.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"

namespace sdk {
namespace {

// Truncates toward zero; beyond the int64 range the nearest end of it.
std::int64_t truncSaturated(double f) {
    // 2^63 is exact as a double while the largest int64 is not, so the upper test compares with
    // 2^63 and uses >=.
    constexpr double two63 = 9223372036854775808.0;
    if (f >= two63) return std::numeric_limits<std::int64_t>::max();
    // Strictly less, because -2^63 itself is a valid int64 and can be cast.
    if (f < -two63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);  // NaN cannot reach here: readings are finite
}

std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A bad field costs only itself: it is skipped, in most cases with a warning, and the rest of the
// point still goes out. The whole point fails only when it has no id or fields, when no field
// survives, or when encoding or sending fails.
Result<void> app::WritePoints(const Point& point) {
    if (point.ID.empty() || point.Fields.empty()) return fail("数据有空值");

    Value::Object fields;
    for (const Field& field : point.Fields) {
        if (field.Tag.isNull() || field.Value.isNull()) {
            Logger->Warnf("资产 [%s] 数据点为空", point.ID);
            continue;
        }
        auto tag = readTag(field.Tag);
        if (!tag) {
            if (tag.error().encoding)
                Logger->Warnf("资产 [%s] 数据点序列化错误: %s", point.ID, tag.error().text);
            else
                Logger->Warnf("资产 [%s] 数据点序列化tag结构体错误: %s", point.ID,
                              tag.error().text);
            continue;
        }

        Decimal raw;
        switch (readingDecimal(field.Value, raw)) {
            case ReadingKind::Other:
                // A reading that is not a number skips scaling, range and integer steps. Here and
                // below, a later field with the same tag ID replaces the earlier one.
                fields.insert_or_assign(tag->ID, field.Value);
                continue;
            case ReadingKind::NotFinite:
                Logger->Warnf("资产 [%s] 数据点 [%s] 的值不是有限数值,已忽略", point.ID, tag->ID);
                continue;
            case ReadingKind::Number:
                break;
        }

        // The range rule sees the scaled value, not the raw one. Nothing back means that the rule
        // discards the reading, which is dropped without a warning.
        auto f = convertRange(tag->Range, convertValue(*tag, raw));
        if (!f) continue;
        bool integer = false;
        if (point.FieldTypes) {
            auto it = point.FieldTypes->find(tag->ID);
            integer = it != point.FieldTypes->end() && it->second == "integer";
        }
        // Truncation comes last, after scaling and range: 3.9 becomes 3 and -3.9 becomes -3. Tags
        // with no listed type stay doubles.
        if (integer)
            fields.insert_or_assign(tag->ID, Value(truncSaturated(*f)));
        else
            fields.insert_or_assign(tag->ID, Value(*f));
    }
    if (fields.empty()) return fail("数据点为空值");

    // A time of zero means unset and is replaced by the current time in milliseconds.
    std::int64_t unixTime = point.UnixTime != 0 ? point.UnixTime : nowMillis();

    // pointTmp: {"id","fields","time","fieldTypes"} in this order.
    std::string text;
    // Only an estimate to save reallocations; the text may grow past it. It must read
    // fields.size() before fields is moved from below.
    text.reserve(64 + point.ID.size() + 32 * fields.size());
    text.append("{\"id\":");
    json::appendString(text, point.ID);
    text.append(",\"fields\":");
    if (auto r = json::encodeTo(text, Value(std::move(fields))); !r)
        return std::unexpected(r.error());
    text.append(",\"time\":");
    text.append(std::to_string(unixTime));
    text.append(",\"fieldTypes\":");
    // Absent types are written as null, while a present but empty map gives {}.
    if (point.FieldTypes) {
        text.push_back('{');
        bool first = true;
        for (const auto& [k, v] : *point.FieldTypes) {
            if (!first) text.push_back(',');
            first = false;
            json::appendString(text, k);
            text.push_back(':');
            json::appendString(text, v);
        }
        text.push_back('}');
    } else {
        text.append("null");
    }
    text.push_back('}');

    Logger->Debugf("保存数据,%s", text);

    return publish({"data", point.ID}, text, health::Flow::Points);
}

}  // namespace sdk
