// The recording disks: which drives the server may record to, which of them the operator chose,
// the free-space rule, the change of disk when the current one runs low, and the disk file
// LogFile\diskCfg.ini that the player reads as well.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Arrays of drive entries that the window and the dialogs keep hold this many.
inline constexpr int kMaxDiskCount = 32;
// The minimum free space of a recording disk never goes below this (MB).
inline constexpr int kMinFreeSpaceFloorMB = 1024;

// One drive entry: nFlag 1 = recording disk; szRoot "D:\".
struct __DiskInfo {
    std::int32_t nFlag = 0;
    std::wstring szRoot;
};

using DiskArray = std::array<__DiskInfo, kMaxDiskCount>;

// The disk file's layout, little-endian: a 16-bit count (0xFFFF escapes to a 32-bit count that
// follows), then one 12-byte DiskCfgRecord per drive: a 32-bit flag and the root as four UTF-16LE
// units (letter, ':', '\', 0).
inline constexpr std::uint16_t kDiskCountEscape = 0xFFFF;
inline constexpr std::size_t kDiskCountBytes = 2;
inline constexpr std::size_t kDiskCountEscapedBytes = 4;
inline constexpr std::size_t kDiskRecordBytes = 12;
inline constexpr std::size_t kDiskRootUnits = 4;

class CDiskObject {
public:
    // The bytes of the disk file for this list.
    static std::string SerializeDiskList(const std::vector<__DiskInfo>& list);
    // Reads the records of a disk file. A file shorter than its count gives its whole records
    // only; a record whose root is not valid text gives an empty root (it matches no drive).
    // False when the file was short or damaged (what could be read is still in out).
    static bool SerializeDiskList(std::string_view bytes, std::vector<__DiskInfo>& out);
};

class CDiskManager {
public:
    // Free bytes of a drive root, none when the query fails. Tests replace it. The capacity
    // source has the same form: the most bytes that can ever be free on the drive.
    using FreeSpaceSource = std::function<std::optional<std::uint64_t>(const std::wstring& root)>;

    CDiskManager();
    CDiskManager(const CDiskManager&) = delete;
    CDiskManager& operator=(const CDiskManager&) = delete;

    static CDiskManager* GetInstance();
    // The window destroys the manager when it goes.
    static void DestroyInstance();

    int EnumDisks(DiskArray& out);
    bool SelectDisk(const std::wstring& root);
    bool UnselectDisk(const std::wstring& root);
    // The chosen drives that are there. A drive that the disk file chooses but that was not
    // there when the file was loaded (not mounted, its folder moved away) joins the list as a
    // chosen drive as soon as it is there.
    int GetSelectedDisks(DiskArray& out);
    // The drives the disk file chooses that are not there, none of them among GetSelectedDisks.
    int GetMissingDisks(DiskArray& out);
    // Free space in GiB; 0 (no room) when the query fails.
    double GetFreeSpaceGB(const std::wstring& root);
    // The room rule: free GiB greater than the minimum MB / 1024.
    bool HasRoom(const std::wstring& root);
    // A drive whose capacity is at or below the minimum can never have room, however much is
    // deleted from it. False when the capacity is unknown (the drive is then treated as any).
    bool NeverHasRoom(const std::wstring& root);
    // A drive without room that deleting every recording on it would still leave below the
    // minimum: other data keeps it full. False when the drive has room or a figure is unknown.
    bool DeletionCannotGiveRoom(const std::wstring& root);
    // Whether the drive is there now: mapped, mounted (or marked) and answering a free-space
    // query. A drive that went away is not low on space.
    bool IsPresent(const std::wstring& root);
    bool SaveDiskCfg(const std::wstring& path);
    void LoadDiskCfg(const std::wstring& path);
    bool FindNextDisk(const std::wstring& current, std::wstring& chosen);

    void SetMinFreeMB(int mb);
    int GetMinFreeMB() const { return m_nMinFreeMB; }
    void SetFreeSpaceSource(FreeSpaceSource source);
    void SetCapacitySource(FreeSpaceSource source);
    // The bytes that deleting the recordings (RecordFiles) of a drive could free; same form.
    void SetRecordingsSource(FreeSpaceSource source);

    std::atomic<int> m_nDiskCount{0};
    std::atomic<int> m_nSelectedCount{0};

private:
    std::atomic<int> m_nMinFreeMB{kMinFreeSpaceFloorMB};
    std::atomic<double> m_dLastFreeGB{0.0};
    // The list changes only while recording is stopped, but the disk check reads it from its own
    // thread, so every access takes this lock.
    mutable std::mutex m_csList;
    std::vector<__DiskInfo> m_listDisk;
    // Drives chosen in the disk file that were not there at its load, kept so that the choice
    // holds when they come (and is saved again with the file).
    std::vector<__DiskInfo> m_missingDisks;
    FreeSpaceSource m_freeSpace;
    FreeSpaceSource m_capacity;
    FreeSpaceSource m_recordings;
    // Moves the missing drives that are there now into the list; m_csList held.
    void AdmitReturnedLocked();
    // Drives whose failed free-space query was written to the log, so a drive that stays away
    // writes one line, not one a pass.
    std::vector<std::wstring> m_failedQueries;
};
