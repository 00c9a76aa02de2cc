#pragma once
// The driver configuration the platform delivers: an array of camera models with their devices.
// Keys are matched without regard to letter case, so the forms' "value" fills "Value".

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/command.hpp"
#include "sdk/base/record.hpp"
#include "sdk/base/value.hpp"

namespace camera {

/// A data-point definition; handed whole to the runtime as the field's tag.
struct Tag {
    std::string Name;
    std::string ID;
    sdk::Value TagValue;  // Null = none
    sdk::Value Fixed;
    sdk::Value Mod;
    sdk::Value Range;
    sdk::Value Value;

    static constexpr auto members() {
        return std::tuple{
            sdk::member("name", &Tag::Name),         sdk::member("id", &Tag::ID),
            sdk::member("tagValue", &Tag::TagValue), sdk::member("fixed", &Tag::Fixed),
            sdk::member("mod", &Tag::Mod),           sdk::member("range", &Tag::Range),
            sdk::member("Value", &Tag::Value)};
    }
};

struct ModelSettings {
    std::string Host;     // media server address, copied into the devices
    std::string SipHost;  // media server HTTP API for control; empty means "127.0.0.1:8081"
    double Interval = 0;  // check period in minutes; 0 means 5

    static constexpr auto members() {
        return std::tuple{sdk::member("host", &ModelSettings::Host),
                          sdk::member("sipHost", &ModelSettings::SipHost),
                          sdk::member("interval", &ModelSettings::Interval)};
    }
};

struct ModeInfo {
    std::vector<Tag> Tags;
    std::vector<Command> Commands;
    camera::ModelSettings ModelSettings;

    static constexpr auto members() {
        return std::tuple{sdk::member("tags", &ModeInfo::Tags),
                          sdk::member("commands", &ModeInfo::Commands),
                          sdk::member("settings", &ModeInfo::ModelSettings)};
    }
};

struct DeviceSettings {
    std::string SipID;      // 20-character GB28181 id of the SIP device
    std::string ChannelID;  // 20-character GB28181 id of the video channel
    std::string Host;       // from the model, never read from or written to JSON
    std::string SipHost;    // from the model (or its default), never in JSON

    static constexpr auto members() {
        return std::tuple{sdk::member("sipId", &DeviceSettings::SipID),
                          sdk::member("sipChannel", &DeviceSettings::ChannelID)};
    }
};

struct DeviceConfig {
    std::vector<Tag> Tags;
    std::vector<Command> Commands;
    DeviceSettings Settings;

    static constexpr auto members() {
        return std::tuple{sdk::member("tags", &DeviceConfig::Tags),
                          sdk::member("commands", &DeviceConfig::Commands),
                          sdk::member("settings", &DeviceConfig::Settings)};
    }
};

struct Custom {
    std::optional<std::string> DeviceState;  // absent/null: none; distinct from ""

    static constexpr auto members() {
        return std::tuple{sdk::member("deviceState", &Custom::DeviceState)};
    }
};

struct Device {
    std::string Id;  // node id on the platform; key of CameraMap
    std::string Uid;
    camera::DeviceConfig DeviceConfig;
    camera::Custom Custom;

    static constexpr auto members() {
        return std::tuple{sdk::member("id", &Device::Id), sdk::member("uid", &Device::Uid),
                          sdk::member("device", &Device::DeviceConfig),
                          sdk::member("custom", &Device::Custom)};
    }
};

struct Model {
    std::string Id;
    std::string Name;
    std::string Project;
    ModeInfo DeviceConfig;
    std::optional<std::vector<Device>> Devices;  // absent/null: the model is not loaded

    static constexpr auto members() {
        return std::tuple{sdk::member("id", &Model::Id), sdk::member("name", &Model::Name),
                          sdk::member("project", &Model::Project),
                          sdk::member("device", &Model::DeviceConfig),
                          sdk::member("devices", &Model::Devices)};
    }
};

}  // namespace camera
