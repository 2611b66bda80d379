// The suite's device list file config/rgn_dev.bin, which the player reads for its device combo:
// a "DHDR" header with its three counts, no blocks of the first two kinds, and one 272-byte
// record per device (key = the IP address, name = the device name, both UTF-8).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "oxa/device_store.h"
#include "oxa/failure.h"

namespace oxa {

// The file's bytes for the devices, in their order. A name longer than its field is cut on a
// character boundary; an empty name gives a record without a name.
std::string EncodeDeviceList(const std::vector<DeviceRecord>& devices);

// Replaces the file atomically (a reader sees the old list or the new one), creating its folder.
bool WriteDeviceList(const std::filesystem::path& file, const std::vector<DeviceRecord>& devices,
                     Failure& failure);

}  // namespace oxa
