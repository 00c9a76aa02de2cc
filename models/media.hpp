#pragma once
// Placeholder until the media-server records land.
namespace camera {
struct DeviceFormSipServer {};
}  // namespace camera
