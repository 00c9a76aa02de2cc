#pragma once
// Reply records of the data-point operations (GetLatest/PostLatest, GetQuery/PostQuery).
// Plain values; decoded with sdk::decode (keys matched without regard to case, numbers inside
// Value and rows as doubles).

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "sdk/base/record.hpp"
#include "sdk/base/value.hpp"

namespace sdk::api {

/// One latest value of a data point.
struct RealTimeData {
    std::string TagId;
    std::string Uid;
    std::int64_t Time = 0;
    sdk::Value Value;

    static constexpr auto members() {
        return std::tuple{
            sdk::member("tagId", &RealTimeData::TagId), sdk::member("uid", &RealTimeData::Uid),
            sdk::member("time", &RealTimeData::Time), sdk::member("value", &RealTimeData::Value)};
    }
    bool operator==(const RealTimeData&) const = default;
};

/// One series of a time-series query: the entries of each row follow Columns.
struct Series {
    std::string Name;
    std::vector<std::string> Columns;
    std::vector<std::vector<sdk::Value>> Values;

    static constexpr auto members() {
        return std::tuple{sdk::member("name", &Series::Name),
                          sdk::member("columns", &Series::Columns),
                          sdk::member("values", &Series::Values)};
    }
    bool operator==(const Series&) const = default;
};

struct Results {
    std::vector<api::Series> Series;

    static constexpr auto members() { return std::tuple{sdk::member("series", &Results::Series)}; }
    bool operator==(const Results&) const = default;
};

/// A time-series query result.
struct QueryData {
    std::vector<api::Results> Results;

    static constexpr auto members() {
        return std::tuple{sdk::member("results", &QueryData::Results)};
    }
    bool operator==(const QueryData&) const = default;
};

}  // namespace sdk::api
