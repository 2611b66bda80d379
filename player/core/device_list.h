// The suite's device list file ..\config\rgn_dev.bin, written by other programs of the suite:
// the player takes the devices' IP addresses and names for its device combo. Untrusted input:
// every count and field is bounds-checked against what the file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

inline constexpr wchar_t kDeviceListPath[] = L"..\\config\\rgn_dev.bin";

// Little-endian layout: a 28-byte header, count A blocks of 76 bytes (at most 4096 are skipped),
// count B blocks of 72 bytes, then count C records of 272 bytes.
inline constexpr char kDeviceListMagic[] = "DHDR";
inline constexpr std::size_t kDeviceListHeaderBytes = 28;
inline constexpr std::size_t kDeviceListCountAOffset = 12;
inline constexpr std::size_t kDeviceListCountBOffset = 16;
inline constexpr std::size_t kDeviceListCountCOffset = 20;
inline constexpr std::size_t kDeviceListBlockABytes = 76;
inline constexpr std::uint32_t kDeviceListMaxBlocksA = 4096;
inline constexpr std::size_t kDeviceListBlockBBytes = 72;
inline constexpr std::size_t kDeviceListRecordBytes = 272;
inline constexpr std::size_t kDeviceListKeyOffset = 12;
inline constexpr std::size_t kDeviceListKeyBytes = 192;
inline constexpr std::size_t kDeviceListNameOffset = 204;
inline constexpr std::size_t kDeviceListNameBytes = 68;

// Longer keys and names are cut to these many characters.
inline constexpr std::size_t kMaxDeviceNameChars = 63;
inline constexpr std::size_t kMaxDeviceKeyChars = 31;

struct DeviceEntry {
    std::wstring szName;  // empty when the record has no name
    std::wstring szKey;   // the device's IP address
};

// Ordered by plain code-unit comparison of the key.
using DeviceMap = std::map<std::wstring, DeviceEntry>;

// Reads the file into the map (a later record of the same key replaces the earlier one). False
// when the file is missing, has a bad header or ends early; the records read before stay.
bool ReadDeviceList(const std::wstring& path, DeviceMap& devices);
