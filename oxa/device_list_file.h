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

// Brings the file back in step with the database and removes the temporary files of writers
// that were killed. A killed command can leave the file showing its change without the database
// (killed between the rename and the commit), or a temporary file: the next command that touches
// devices repairs both. Runs in a write transaction, which every writer of the file holds while
// it writes, so a temporary file found then is no live writer's.
bool SyncDeviceList(const std::string& dbPath, const std::filesystem::path& file,
                    Failure& failure);

}  // namespace oxa
