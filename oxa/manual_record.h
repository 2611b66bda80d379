// A manual clip of one channel, recorded through the device network library into the folder of
// manual recordings. The player's manual search lists a file of that folder when its name holds
// the day ("yyyymmdd") and the device's name, so the name carries both.
#pragma once

#include <atomic>
#include <ctime>
#include <string>

#include "oxa/device_store.h"
#include "oxa/failure.h"

namespace oxa {

inline constexpr int kDefaultClipSeconds = 60;
inline constexpr int kMaxClipSeconds = 24 * 60 * 60;

// "<name>_CH_<nn>_<yyyymmdd>_<hhmmss>.avi", nn the 0-based channel, the time the clip starts.
std::string ClipFileName(const std::string& deviceName, int channel, const std::tm& start);

struct ClipRequest {
    DeviceRecord device;
    int channel = 0;
    int seconds = kDefaultClipSeconds;
    std::string folder;  // native
};

// Logs in, records until the time is up or stop is set, and closes the file; its path.
bool RecordClip(const ClipRequest& request, const std::atomic<bool>& stop, std::string& path,
                Failure& failure);

}  // namespace oxa
