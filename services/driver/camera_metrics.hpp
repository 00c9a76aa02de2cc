#pragma once
// Camera counts for the metrics, gathered by a model's state check as it walks its cameras.

#include <optional>
#include <string>

namespace camera {

/// A model's cameras by what the media server said of their channel at the check.
struct CameraCounts {
    long online = 0;
    long offline = 0;  // listed with a status not counted online
    long unknown = 0;  // channel not listed at all

    /// `countsOnline`: whether the listed status counts as online (DriverState::countsOnline).
    void add(const std::optional<std::string>& status, bool countsOnline) {
        if (!status)
            ++unknown;
        else if (countsOnline)
            ++online;
        else
            ++offline;
    }
};

/// Records the counts of a model's completed check. Does nothing while the metrics are off.
/// Any thread.
void reportCameraCounts(const std::string& modelName, const CameraCounts& counts);

}  // namespace camera
