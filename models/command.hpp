#pragma once
// Camera commands as the platform's model forms define them.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sdk/base/record.hpp"
#include "sdk/base/value.hpp"

namespace camera {

/// One operation of a command.
struct Op {
    std::string Action;     // one of the 15 actions
    bool Continue = false;  // true: continuous move; false: jog move, stopped after 500 ms
    double Speed = 0;       // carried, not consulted
    std::string Param;      // form item whose value is bound into Value
    sdk::Value Value;       // move speed, preset number, or the new driver-wide speed

    static constexpr auto members() {
        return std::tuple{sdk::member("action", &Op::Action),
                          sdk::member("continue", &Op::Continue), sdk::member("speed", &Op::Speed),
                          sdk::member("param", &Op::Param), sdk::member("Value", &Op::Value)};
    }
};

/// A command as configured on a camera model.
struct Command {
    std::string Id;
    std::string Name;
    std::vector<Op> Ops;
    std::map<std::string, sdk::Value> Params;

    static constexpr auto members() {
        return std::tuple{sdk::member("id", &Command::Id), sdk::member("name", &Command::Name),
                          sdk::member("ops", &Command::Ops),
                          sdk::member("params", &Command::Params)};
    }
};

struct FormItem {
    std::string Name;
    std::string Type;

    static constexpr auto members() {
        return std::tuple{sdk::member("name", &FormItem::Name),
                          sdk::member("type", &FormItem::Type)};
    }
};

/// A command as a user runs it: the ops and the values entered in its form.
struct RunCMD {
    std::string Name;
    std::vector<FormItem> Form;
    std::vector<Op> Ops;
    /// Absent/null is distinct from an empty map: only a present map binds form values.
    std::optional<std::map<std::string, sdk::Value>> Params;

    static constexpr auto members() {
        return std::tuple{sdk::member("name", &RunCMD::Name), sdk::member("form", &RunCMD::Form),
                          sdk::member("ops", &RunCMD::Ops), sdk::member("params", &RunCMD::Params)};
    }
};

}  // namespace camera
