/*
 * Finds the drives chosen for recordings. EnumDiskRoots lists every drive but C as unselected, and
 * ReadDiskCfgRecords decodes the binary disk file into flag-and-root records. LoadDiskCfg then
 * marks the listed drives those records select, and GetSelectedDisks copies the marked drives out.
 */
#include "player/core/recording_disks.h"

#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "platform/paths/paths.h"

namespace {

std::uint64_t getLE(std::string_view bytes, std::size_t pos, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= std::uint64_t(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
    }
    return value;
}

std::wstring rootFromUnits(std::string_view units) {
    std::size_t used = 0;
    while (used + 2 <= units.size() && (units[used] != 0 || units[used + 1] != 0)) used += 2;
    return Utf16leToWide(units.substr(0, used)).value_or(L"");
}

}  // namespace

std::vector<__DiskInfo> EnumDiskRoots() {
    std::vector<__DiskInfo> disks;
    for (wchar_t letter : platform::listDrives()) {
        if (letter == L'C' || letter == L'c') continue;
        // Each root has the form "D:\" and starts with flag 0.
        disks.push_back({0, std::wstring{letter, L':', L'\\'}});
    }
    return disks;
}

bool ReadDiskCfgRecords(const std::wstring& path, std::vector<DiskCfgRecord>& records) {
    const auto native = platform::toNativePath(path);
    if (!native) return false;
    std::ifstream in(*native, std::ios::binary);
    if (!in) return false;
    std::string bytes(kMaxDiskFileBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // At most kMaxDiskFileBytes are read; the rest of a longer file is ignored.
    bytes.resize(static_cast<std::size_t>(in.gcount()));

    std::size_t pos = kDiskCountBytes;
    // A file too short for the count field gives no records but still counts as read.
    if (bytes.size() < pos) return true;
    // The count is not used as a number of records: records are taken while whole ones remain, and
    // only the escape value moves the start past the extra bytes.
    if (getLE(bytes, 0, kDiskCountBytes) == kDiskCountEscape) pos += kDiskCountEscapedBytes;
    for (; pos + kDiskRecordBytes <= bytes.size(); pos += kDiskRecordBytes) {
        DiskCfgRecord record;
        record.nFlag = static_cast<std::uint32_t>(getLE(bytes, pos, kDiskFlagBytes));
        record.szRoot =
            rootFromUnits(std::string_view(bytes).substr(pos + kDiskFlagBytes, 2 * kDiskRootUnits));
        records.push_back(std::move(record));
    }
    return true;
}

bool LoadDiskCfg(const std::wstring& path, std::vector<__DiskInfo>& disks) {
    const auto native = platform::toNativePath(path);
    std::error_code ec;
    if (!native || !std::filesystem::exists(*native, ec)) return false;
    std::vector<DiskCfgRecord> records;
    ReadDiskCfgRecords(path, records);
    for (const DiskCfgRecord& record : records) {
        // Roots must match exactly, case included. A match only ever sets the flag, so drives
        // already selected stay selected.
        if (record.nFlag == 0 || record.szRoot.empty()) continue;
        for (__DiskInfo& disk : disks) {
            if (disk.szRoot == record.szRoot) disk.nFlag = 1;
        }
    }
    return true;
}

std::vector<__DiskInfo> GetSelectedDisks(const std::vector<__DiskInfo>& disks) {
    std::vector<__DiskInfo> selected;
    for (const __DiskInfo& disk : disks) {
        if (disk.nFlag != 0) selected.push_back(disk);
    }
    return selected;
}
