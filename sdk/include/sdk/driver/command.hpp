#pragma once
// What the platform sends for "run", "writeTag" and "batchRun".

#include <string>
#include <tuple>
#include <vector>

#include "sdk/base/record.hpp"
#include "sdk/base/value.hpp"

namespace sdk {

/// A command for one node.
struct Command {
    std::string NodeId;
    std::string SerialNo;
    Value Command;

    static constexpr auto members() {
        return std::tuple{sdk::member("nodeId", &Command::NodeId),
                          sdk::member("serialNo", &Command::SerialNo),
                          sdk::member("command", &Command::Command)};
    }
};

/// A command for several nodes.
struct BatchCommand {
    std::vector<std::string> NodeIds;
    std::string SerialNo;
    Value Command;

    static constexpr auto members() {
        return std::tuple{sdk::member("nodeIds", &BatchCommand::NodeIds),
                          sdk::member("serialNo", &BatchCommand::SerialNo),
                          sdk::member("command", &BatchCommand::Command)};
    }
};

}  // namespace sdk
