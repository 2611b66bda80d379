// The player's view of the recording drives: every drive but C:, flagged from the recording
// server's disk file (..\VELMO\LogFile\diskCfg.ini, a binary file despite its name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr wchar_t kServerDiskCfgPath[] = L"..\\VELMO\\LogFile\\diskCfg.ini";

// The disk file, little-endian: a 16-bit count (0xFFFF escapes to a 32-bit count that follows),
// then 12-byte records: a 32-bit flag (non-zero = recording drive) and the root as four UTF-16LE
// units (letter, ':', '\', 0). The count is not trusted: every whole record after it is read.
inline constexpr std::size_t kDiskCountBytes = 2;
inline constexpr std::uint16_t kDiskCountEscape = 0xFFFF;
inline constexpr std::size_t kDiskCountEscapedBytes = 4;
inline constexpr std::size_t kDiskRecordBytes = 12;
inline constexpr std::size_t kDiskFlagBytes = 4;
inline constexpr std::size_t kDiskRootUnits = 4;
// No list of drive letters comes near this; anything beyond is not read.
inline constexpr std::size_t kMaxDiskFileBytes = 64 * 1024;

// One drive: nFlag 1 = the server records to it; szRoot "D:\".
struct __DiskInfo {
    std::int32_t nFlag = 0;
    std::wstring szRoot;
};

struct DiskCfgRecord {
    std::uint32_t nFlag = 0;
    // Empty when the stored units are not valid text; such a record matches no drive.
    std::wstring szRoot;
};

// Every mapped drive but C:, in letter order, none flagged.
std::vector<__DiskInfo> EnumDiskRoots();

// Appends the file's whole records in file order. False when the file cannot be read.
bool ReadDiskCfgRecords(const std::wstring& path, std::vector<DiskCfgRecord>& records);

// Flags each listed drive whose root equals a stored record's root exactly and whose record's
// flag is set; never clears a flag. False when there is no file at the path.
bool LoadDiskCfg(const std::wstring& path, std::vector<__DiskInfo>& disks);

// The flagged drives, in list order.
std::vector<__DiskInfo> GetSelectedDisks(const std::vector<__DiskInfo>& disks);
