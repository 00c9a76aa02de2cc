/*
 * Plain records a driver fills and passes to App::WriteEvent and App::RunLog; members() pairs each
 * field with its text key.
 */
#pragma once
// Driver events and command run-log entries.

#include <cstdint>
#include <string>
#include <tuple>

#include "sdk/base/record.hpp"
#include "sdk/base/value.hpp"

namespace sdk {

struct Event {
    std::string ID;
    std::string EventID;
    std::int64_t UnixTime = 0;
    // Any kind of Value fits; it is Null until set.
    Value Data;

    static constexpr auto members() {
        return std::tuple{sdk::member("id", &Event::ID), sdk::member("eventId", &Event::EventID),
                          sdk::member("time", &Event::UnixTime), sdk::member("data", &Event::Data)};
    }
};

struct Log {
    std::string SerialNo;
    std::string Status;
    std::int64_t UnixTime = 0;
    std::string Desc;

    // Keys are spelled apart from the field names (UnixTime is "time"), so renaming a field leaves
    // its key unchanged.
    static constexpr auto members() {
        return std::tuple{sdk::member("serialNo", &Log::SerialNo),
                          sdk::member("status", &Log::Status), sdk::member("time", &Log::UnixTime),
                          sdk::member("desc", &Log::Desc)};
    }
};

}  // namespace sdk
