/*
 * Keeps the drives the server may record to (every drive letter except C), the operator's choice
 * among them and the chosen drives that are absent. It applies the free-space rule through three
 * replaceable query functions and reads and writes the little-endian disk file. EnumDisks builds
 * the list with every flag cleared, and LoadDiskCfg then marks the chosen drives, so it must run
 * after EnumDisks; SaveDiskCfg writes the listed and the missing drives back. The query functions
 * are copied under m_csList and called outside it, so a slow drive never holds the list lock.
 */
#include "server/core/disk_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <memory>

#include <sys/stat.h>

#include "common/text.h"
#include "platform/fs/fs.h"
#include "platform/paths/paths.h"
#include "server/app_state.h"
#include "server/write_log.h"

namespace {

constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMBPerGiB = 1024.0;
constexpr std::uint64_t kBytesPerMB = 1024 * 1024;
// EnumDisks keeps at most the first 25 letters that listDrives returns, which is fewer than
// kMaxDiskCount, so every kept drive fits in a DiskArray.
constexpr std::size_t kMaxDriveRoots = 25;

// A pointer from GetInstance is valid only until DestroyInstance resets this.
std::unique_ptr<CDiskManager> g_instance;
std::mutex g_instanceMutex;

// Writes the low `bytes` bytes, least significant first; for example, value 0x0203 with 2 bytes
// gives 03 02.
void putLE(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller must ensure that pos + bytes is at most in.size(); at most 4 bytes fit the 32-bit
// result.
std::uint32_t getLE(std::string_view in, std::size_t pos, std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    }
    return v;
}

// For example, L'D' gives "D:\".
std::wstring rootOf(wchar_t letter) { return std::wstring{letter, L':', L'\\'}; }

// Sets the recording flag of the listed disk with that root; false if none has it.
bool setDiskFlag(std::vector<__DiskInfo>& disks, const std::wstring& root, int flag) {
    for (__DiskInfo& disk : disks) {
        if (disk.szRoot == root) {
            disk.nFlag = flag;
            return true;
        }
    }
    return false;
}

// The root as the file stores it: four UTF-16 units, the last one NUL. A root that does not fit
// (never one that EnumDisks lists) is stored empty.
std::string rootUnits(const std::wstring& root) {
    // "D:\" becomes D, ':', '\', NUL, which is 8 bytes. A longer root is cut to 3 units. A
    // conversion that fails, or that gives a size other than 8 bytes (for example a character
    // needing two UTF-16 units), stores 8 zero bytes.
    std::wstring padded = root.substr(0, kDiskRootUnits - 1);
    padded.resize(kDiskRootUnits, L'\0');
    if (auto bytes = WideToUtf16le(padded); bytes && bytes->size() == 2 * kDiskRootUnits) {
        return *bytes;
    }
    return std::string(2 * kDiskRootUnits, '\0');
}

std::wstring rootFromUnits(std::string_view units) {
    // Text that does not convert gives an empty root; otherwise the text is cut at the first NUL.
    auto wide = Utf16leToWide(units);
    if (!wide) return {};
    const auto nul = wide->find(L'\0');
    if (nul != std::wstring::npos) wide->resize(nul);
    return *wide;
}

// A query of the drive map's folder for a drive root.
CDiskManager::FreeSpaceSource driveQuery(
    std::optional<std::uint64_t> (*query)(const std::string&)) {
    // A root with no native path fails the same way a failed query does.
    return [query](const std::wstring& root) -> std::optional<std::uint64_t> {
        const auto native = platform::toNativePath(root);
        if (!native) return std::nullopt;
        return query(*native);
    };
}

// What deleting the recordings below the drive's RecordFiles could free: the blocks of the
// regular files that have one name, are on the drive's own file system and are not being
// recorded (the deletion keeps those). None when the folder cannot be read.
std::optional<std::uint64_t> recordingBytes(const std::wstring& root) {
    const auto native = platform::toNativePath(root);
    if (!native) return std::nullopt;
    const std::filesystem::path tree = std::filesystem::path(*native) / "RecordFiles";
    struct stat top {};
    if (::lstat(tree.c_str(), &top) != 0) {
        // A missing RecordFiles folder frees nothing (0); any other lstat error leaves the figure
        // unknown.
        return errno == ENOENT ? std::optional<std::uint64_t>(0) : std::nullopt;
    }
    // A RecordFiles that is not a folder holds no recordings to delete.
    if (!S_ISDIR(top.st_mode)) return 0;
    std::uint64_t total = 0;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        tree, std::filesystem::directory_options::skip_permission_denied, ec);
    if (ec) return std::nullopt;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        // An entry on another file system is not counted, and a folder there is not entered, so
        // mounts inside the tree are left out.
        if (st.st_dev != top.st_dev) {
            if (S_ISDIR(st.st_mode)) it.disable_recursion_pending();
            continue;
        }
        // A file with more than one link frees no blocks when one name is deleted.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
        if (platform::isFileLocked(it->path().string())) continue;
        // Counts the allocated blocks, not the file length; st_blocks 8 counts 4096 bytes.
        total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

}  // namespace

// Below 0xFFFF entries the count takes 2 bytes; for example, 3 disks give 03 00 then 36 record
// bytes, 38 in all. At 65535 or more the output is FF FF then a 4-byte count.
std::string CDiskObject::SerializeDiskList(const std::vector<__DiskInfo>& list) {
    std::string out;
    const std::size_t count = list.size();
    if (count < kDiskCountEscape) {
        putLE(out, count, kDiskCountBytes);
    } else {
        putLE(out, kDiskCountEscape, kDiskCountBytes);
        putLE(out, count, kDiskCountEscapedBytes);
    }
    for (const __DiskInfo& disk : list) {
        putLE(out, static_cast<std::uint32_t>(disk.nFlag), 4);
        out += rootUnits(disk.szRoot);
    }
    return out;
}

bool CDiskObject::SerializeDiskList(std::string_view bytes, std::vector<__DiskInfo>& out) {
    out.clear();
    // An empty input is an empty list and not damage; 1 byte is damaged.
    if (bytes.size() < kDiskCountBytes) return bytes.empty();
    std::size_t pos = kDiskCountBytes;
    std::uint64_t count = getLE(bytes, 0, kDiskCountBytes);
    if (count == kDiskCountEscape) {
        if (bytes.size() < pos + kDiskCountEscapedBytes) return false;
        count = getLE(bytes, pos, kDiskCountEscapedBytes);
        pos += kDiskCountEscapedBytes;
    }
    // The count is never trusted beyond the bytes that are there.
    const std::uint64_t whole = (bytes.size() - pos) / kDiskRecordBytes;
    // For example, a count of 5 with 40 bytes after the count reads 3 records (36 bytes), ignores
    // the 4 that remain, and returns false. A count below the whole records present ignores the
    // extra bytes and returns true.
    const std::uint64_t n = std::min(count, whole);
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t k = 0; k < n; ++k, pos += kDiskRecordBytes) {
        __DiskInfo disk;
        disk.nFlag = static_cast<std::int32_t>(getLE(bytes, pos, 4));
        disk.szRoot = rootFromUnits(bytes.substr(pos + 4, 2 * kDiskRootUnits));
        out.push_back(std::move(disk));
    }
    return n == count;
}

// The defaults ask the platform about the real drives; the Set...Source methods replace them.
CDiskManager::CDiskManager()
    : m_freeSpace(driveQuery(platform::freeBytes)),
      m_capacity(driveQuery(platform::capacityBytes)),
      m_recordings(recordingBytes) {}

CDiskManager* CDiskManager::GetInstance() {
    std::lock_guard lock(g_instanceMutex);
    if (!g_instance) g_instance = std::make_unique<CDiskManager>();
    return g_instance.get();
}

void CDiskManager::DestroyInstance() {
    std::lock_guard lock(g_instanceMutex);
    g_instance.reset();
}

// Rebuilds m_listDisk from scratch with every flag at 0, so earlier choices are lost until
// LoadDiskCfg or SelectDisk runs; m_missingDisks is left as it is.
int CDiskManager::EnumDisks(DiskArray& out) {
    std::vector<wchar_t> letters = platform::listDrives();
    if (letters.size() > kMaxDriveRoots) letters.resize(kMaxDriveRoots);
    std::lock_guard lock(m_csList);
    m_listDisk.clear();
    int count = 0;
    for (wchar_t letter : letters) {
        if (letter == L'C' || letter == L'c') continue;
        __DiskInfo disk{0, rootOf(letter)};
        m_listDisk.push_back(disk);
        if (count < kMaxDiskCount) out[static_cast<std::size_t>(count)] = disk;
        ++count;
    }
    m_nDiskCount = count;
    return count;
}

// False when the root is not listed now, for example a missing drive.
bool CDiskManager::SelectDisk(const std::wstring& root) {
    std::lock_guard lock(m_csList);
    return setDiskFlag(m_listDisk, root, 1);
}

bool CDiskManager::UnselectDisk(const std::wstring& root) {
    std::lock_guard lock(m_csList);
    return setDiskFlag(m_listDisk, root, 0);
}

// Uses szRoot[0] as the drive letter. The drive is inserted before the first greater root, so D
// and F with E returning give D, E, F.
void CDiskManager::AdmitReturnedLocked() {
    for (auto it = m_missingDisks.begin(); it != m_missingDisks.end();) {
        if (!platform::driveFolder(it->szRoot[0])) {
            ++it;
            continue;
        }
        WriteLog("the chosen disk[%s] is there now", WideToUtf8(it->szRoot).c_str());
        // In letter order, as EnumDisks lists them.
        const auto at = std::find_if(m_listDisk.begin(), m_listDisk.end(),
                                     [&](const __DiskInfo& d) { return d.szRoot > it->szRoot; });
        m_listDisk.insert(at, *it);
        it = m_missingDisks.erase(it);
    }
}

// Admits returned drives first, so a drive that came back shows among the selected drives, not
// here.
int CDiskManager::GetMissingDisks(DiskArray& out) {
    std::lock_guard lock(m_csList);
    AdmitReturnedLocked();
    int count = 0;
    for (const __DiskInfo& disk : m_missingDisks) {
        if (count == kMaxDiskCount) break;
        out[static_cast<std::size_t>(count++)] = disk;
    }
    return count;
}

// Only the first 32 chosen drives are returned, and m_nSelectedCount records that number.
int CDiskManager::GetSelectedDisks(DiskArray& out) {
    std::lock_guard lock(m_csList);
    AdmitReturnedLocked();
    int count = 0;
    for (const __DiskInfo& disk : m_listDisk) {
        if (disk.nFlag == 0) continue;
        if (count == kMaxDiskCount) break;
        out[static_cast<std::size_t>(count++)] = disk;
    }
    m_nSelectedCount = count;
    return count;
}

double CDiskManager::GetFreeSpaceGB(const std::wstring& root) {
    FreeSpaceSource source;
    {
        std::lock_guard lock(m_csList);
        source = m_freeSpace;
    }
    // Called without the lock, so a slow or hanging drive never blocks the list.
    const std::optional<std::uint64_t> bytes = source(root);
    {
        std::lock_guard lock(m_csList);
        const auto known = std::find(m_failedQueries.begin(), m_failedQueries.end(), root);
        // Logs a failing drive once; a later success removes it from m_failedQueries, so the next
        // failure is logged again.
        if (!bytes && known == m_failedQueries.end()) {
            // Another drive's last value could let recording fill a disk that went away.
            WriteLog("GetDiskFreeSpace failed: %s", WideToUtf8(root).c_str());
            m_failedQueries.push_back(root);
        } else if (bytes && known != m_failedQueries.end()) {
            m_failedQueries.erase(known);
        }
    }
    if (!bytes) return 0.0;
    // For example, 53687091200 bytes give 50.0; m_dLastFreeGB changes only on success.
    const double gb = static_cast<double>(*bytes) / kBytesPerGiB;
    m_dLastFreeGB = gb;
    return gb;
}

bool CDiskManager::HasRoom(const std::wstring& root) {
    // Strict: with the floor of 1024 MB the bar is 1.0 GiB, and exactly 1.0 GiB free is no room.
    return GetFreeSpaceGB(root) > static_cast<double>(m_nMinFreeMB.load()) / kMBPerGiB;
}

bool CDiskManager::NeverHasRoom(const std::wstring& root) {
    FreeSpaceSource source;
    {
        std::lock_guard lock(m_csList);
        source = m_capacity;
    }
    const std::optional<std::uint64_t> bytes = source(root);
    if (!bytes) return false;
    // With the 1024 MB floor, a drive of exactly 1 GiB never has room.
    return *bytes <= static_cast<std::uint64_t>(m_nMinFreeMB.load()) * kBytesPerMB;
}

bool CDiskManager::DeletionCannotGiveRoom(const std::wstring& root) {
    FreeSpaceSource free;
    FreeSpaceSource recordings;
    {
        std::lock_guard lock(m_csList);
        free = m_freeSpace;
        recordings = m_recordings;
    }
    const std::optional<std::uint64_t> freeBytes = free(root);
    if (!freeBytes) return false;
    const std::uint64_t minimum = static_cast<std::uint64_t>(m_nMinFreeMB.load()) * kBytesPerMB;
    // The room rule asks for more than the minimum.
    if (*freeBytes > minimum) return false;
    const std::optional<std::uint64_t> deletable = recordings(root);
    if (!deletable) return false;
    // freeBytes is at most minimum here, so the subtraction cannot wrap. Room needs free +
    // deletable above the minimum; for example, free 73741824 with a minimum of 1073741824 needs
    // more than 1000000000 deletable bytes.
    return *deletable <= minimum - *freeBytes;
}

bool CDiskManager::IsPresent(const std::wstring& root) {
    FreeSpaceSource source;
    {
        std::lock_guard lock(m_csList);
        source = m_freeSpace;
    }
    // A drive counts as present exactly when the free-space source answers.
    return source(root).has_value();
}

bool CDiskManager::SaveDiskCfg(const std::wstring& path) {
    const auto native = platform::toNativePath(path);
    if (!native) {
        WriteLog("Write Disk info failed: bad path %s", WideToUtf8(path).c_str());
        return false;
    }
    const std::filesystem::path file(*native);
    // The folder LogFile may be missing on a fresh program folder; the operator's choice must not
    // be lost for that.
    if (file.has_parent_path() && ::mkdir(file.parent_path().c_str(), 0755) != 0 &&
        errno != EEXIST) {
        WriteLog("Write Disk info failed: cannot create %s", file.parent_path().c_str());
        return false;
    }
    std::string bytes;
    {
        std::lock_guard lock(m_csList);
        // A chosen drive that is away stays chosen in the file.
        std::vector<__DiskInfo> list = m_listDisk;
        list.insert(list.end(), m_missingDisks.begin(), m_missingDisks.end());
        WriteLog("Write Disk info:%d", static_cast<int>(list.size()));
        bytes = CDiskObject::SerializeDiskList(list);
    }
    // Written beside and renamed over: the player never reads half a file.
    if (!platform::writeFileAtomic(*native, bytes)) {
        WriteLog("Write Disk info failed: %s (%s)", native->c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Flags are set on the current m_listDisk, so EnumDisks must have run first; otherwise every
// chosen drive root lands in m_missingDisks until AdmitReturnedLocked finds it.
void CDiskManager::LoadDiskCfg(const std::wstring& path) {
    const auto native = platform::toNativePath(path);
    if (!native) return;
    std::optional<std::string> bytes = platform::readFile(*native);
    if (!bytes) {
        std::error_code ec;
        if (!std::filesystem::exists(*native, ec)) {
            // A missing file is created empty, when its folder is there.
            platform::writeFileAtomic(*native, {});
        }
        return;
    }
    // An empty file chooses nothing new and leaves m_missingDisks as it was.
    if (bytes->empty()) return;
    std::vector<__DiskInfo> stored;
    const bool whole = CDiskObject::SerializeDiskList(*bytes, stored);
    WriteLog("Read Disk info:%d", static_cast<int>(stored.size()));
    if (!whole) {
        WriteLog("Disk file %s is short or damaged: %d whole records used", native->c_str(),
                 static_cast<int>(stored.size()));
    }
    std::lock_guard lock(m_csList);
    m_missingDisks.clear();
    for (const __DiskInfo& record : stored) {
        // Any nonzero flag in the file counts as chosen, and the listed entry is set to exactly 1.
        if (record.nFlag == 0) continue;
        bool listed = false;
        for (__DiskInfo& disk : m_listDisk) {
            if (disk.szRoot == record.szRoot) {
                disk.nFlag = 1;
                listed = true;
            }
        }
        // A drive root (a letter other than C, ':', '\\') that is not there now: chosen all
        // the same, and waited for.
        const std::wstring& root = record.szRoot;
        // For example, "E:\" qualifies, while "c:\" and an empty root from a damaged record do
        // not.
        const bool driveRoot = root.size() == 3 && std::iswalpha(root[0]) && root[1] == L':' &&
                               root[2] == L'\\' && std::towupper(root[0]) != L'C';
        // Keeps a root that the file lists twice from entering the missing list twice.
        const bool known = std::any_of(m_missingDisks.begin(), m_missingDisks.end(),
                                       [&](const __DiskInfo& d) { return d.szRoot == root; });
        if (!listed && driveRoot && !known) {
            WriteLog("the chosen disk[%s] is not there (not mounted or not reachable)",
                     WideToUtf8(root).c_str());
            m_missingDisks.push_back({1, root});
        }
    }
}

bool CDiskManager::FindNextDisk(const std::wstring& current, std::wstring& chosen) {
    DiskArray selected;
    const int count = GetSelectedDisks(selected);
    int p = -1;
    for (int i = 0; i < count; ++i) {
        if (selected[static_cast<std::size_t>(i)].szRoot == current) {
            p = i;
            break;
        }
    }
    if (p < 0) return false;
    // k starts at 0, so the current drive is tried first and kept when it has room; with D, E, F
    // and current E, the order is E, F, D.
    for (int k = 0; k < count; ++k) {
        const std::wstring& root = selected[static_cast<std::size_t>((p + k) % count)].szRoot;
        if (HasRoom(root)) {
            theApp.SetCurDisk(root);
            chosen = root;
            return true;
        }
    }
    return false;
}

// For example, 500 becomes 1024.
void CDiskManager::SetMinFreeMB(int mb) { m_nMinFreeMB = std::max(mb, kMinFreeSpaceFloorMB); }

void CDiskManager::SetFreeSpaceSource(FreeSpaceSource source) {
    std::lock_guard lock(m_csList);
    // A query already in progress keeps the copy it took; only later calls use the new source.
    m_freeSpace = std::move(source);
}

void CDiskManager::SetCapacitySource(FreeSpaceSource source) {
    std::lock_guard lock(m_csList);
    m_capacity = std::move(source);
}

void CDiskManager::SetRecordingsSource(FreeSpaceSource source) {
    std::lock_guard lock(m_csList);
    m_recordings = std::move(source);
}
