#pragma once
// The media server's device list: registered SIP devices with their video channels.
// Decoded strictly: time stamps only from RFC 3339 strings, integers only from whole numbers,
// texts only from strings; keys without regard to letter case; null leaves a field empty.
// Plain values, not synchronised.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "sdk/base/record.hpp"
#include "sdk/base/time.hpp"
#include "sdk/base/value.hpp"

namespace camera {

/// One channel (one camera) of a device, as in a GB28181 catalog item.
struct Channels {
    std::string DeviceID;
    std::string ParentID;
    std::string Name;
    std::string Manufacturer;
    std::string Model;
    std::string Owner;
    std::string CivilCode;
    std::string Address;
    std::int64_t Parental = 0;
    std::int64_t SafetyWay = 0;
    std::int64_t RegisterWay = 0;
    std::int64_t Secrecy = 0;
    std::string Status;  // "ON" / "OFF" as reported; the online state comes from it
    std::string LiveSubSP;
    sdk::Value Records;  // any JSON value
    std::string RecordStartTime;
    std::string RecordEndTime;
    sdk::Time GpsTime;
    std::string Longitude;
    std::string Latitude;

    static constexpr auto members() {
        return std::tuple{sdk::member("DeviceID", &Channels::DeviceID),
                          sdk::member("ParentID", &Channels::ParentID),
                          sdk::member("Name", &Channels::Name),
                          sdk::member("Manufacturer", &Channels::Manufacturer),
                          sdk::member("Model", &Channels::Model),
                          sdk::member("Owner", &Channels::Owner),
                          sdk::member("CivilCode", &Channels::CivilCode),
                          sdk::member("Address", &Channels::Address),
                          sdk::member("Parental", &Channels::Parental),
                          sdk::member("SafetyWay", &Channels::SafetyWay),
                          sdk::member("RegisterWay", &Channels::RegisterWay),
                          sdk::member("Secrecy", &Channels::Secrecy),
                          sdk::member("Status", &Channels::Status),
                          sdk::member("LiveSubSP", &Channels::LiveSubSP),
                          sdk::member("Records", &Channels::Records),
                          sdk::member("RecordStartTime", &Channels::RecordStartTime),
                          sdk::member("RecordEndTime", &Channels::RecordEndTime),
                          sdk::member("GpsTime", &Channels::GpsTime),
                          sdk::member("Longitude", &Channels::Longitude),
                          sdk::member("Latitude", &Channels::Latitude)};
    }
};

/// One device registered with the media server.
struct DeviceFormSipServer {
    std::string ID;
    std::string Name;
    std::string Manufacturer;
    std::string Model;
    std::string Owner;
    sdk::Time RegisterTime;
    sdk::Time UpdateTime;
    sdk::Time LastKeepaliveAt;
    std::string Status;
    std::vector<camera::Channels> Channels;
    std::string NetAddr;

    static constexpr auto members() {
        return std::tuple{sdk::member("ID", &DeviceFormSipServer::ID),
                          sdk::member("Name", &DeviceFormSipServer::Name),
                          sdk::member("Manufacturer", &DeviceFormSipServer::Manufacturer),
                          sdk::member("Model", &DeviceFormSipServer::Model),
                          sdk::member("Owner", &DeviceFormSipServer::Owner),
                          sdk::member("RegisterTime", &DeviceFormSipServer::RegisterTime),
                          sdk::member("UpdateTime", &DeviceFormSipServer::UpdateTime),
                          sdk::member("LastKeepaliveAt", &DeviceFormSipServer::LastKeepaliveAt),
                          sdk::member("Status", &DeviceFormSipServer::Status),
                          sdk::member("Channels", &DeviceFormSipServer::Channels),
                          sdk::member("NetAddr", &DeviceFormSipServer::NetAddr)};
    }
};

}  // namespace camera
