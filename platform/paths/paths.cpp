/*
 * Maps Windows drive-letter paths to native paths through a drive map kept in the suite folder.
 * suiteDir picks the suite folder: a test override first, then the environment variable, then the
 * parent of the program's folder. driveFolder reads a letter's entry from the map and accepts the
 * folder only while it holds the marker file or is a mount point. listDrives and toNativePath both
 * build on driveFolder. The override is state shared across threads and guarded by a mutex.
 */
#include "platform/paths/paths.h"

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <mutex>

#include <sys/stat.h>

#include "common/text.h"
#include "platform/ini/ini_file.h"

namespace platform {
namespace {

std::mutex g_suiteMutex;
// Empty means no override is set.
std::filesystem::path g_suiteOverride;

// Only ASCII letters count, unlike iswalpha, which can accept other alphabets depending on the
// locale.
bool isLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

std::filesystem::path suiteDir() {
    {
        std::lock_guard lock(g_suiteMutex);
        // The lock is held only to read the override; the environment and module lookups run
        // without it.
        if (!g_suiteOverride.empty()) return g_suiteOverride;
    }
    if (const char* env = std::getenv(kSuiteDirEnv); env && *env) return env;
    // Example: a program folder of <suite>/bin/ gives <suite>/bin, then <suite>.
    std::filesystem::path module(WideToUtf8(GetModuleDir()));
    // The program folder ends with a separator: its parent_path is the folder itself.
    return module.parent_path().parent_path();
}

void setSuiteDir(const std::filesystem::path& dir) {
    std::lock_guard lock(g_suiteMutex);
    g_suiteOverride = dir;
}

// A different device from the parent marks a mount boundary. The same inode as the parent happens
// only at the root, where ".." is the folder itself. stat follows symbolic links, and a failed
// stat or a non-folder gives false.
bool isMountPoint(const std::filesystem::path& dir) {
    struct stat self {};
    struct stat parent {};
    if (::stat(dir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
    const auto up = dir / "..";
    if (::stat(up.c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Lower-case letters are accepted and looked up in upper case. C: falls back to "/" only when it
// is unmapped; a mapped C: must pass the same check as any other letter. Example: D = disks/d
// resolves to <suite>/disks/d, which is accepted only if it holds .drive as a regular file or is a
// mount point.
std::optional<std::filesystem::path> driveFolder(wchar_t letter) {
    if (!isLetter(letter)) return std::nullopt;
    const wchar_t upper = static_cast<wchar_t>(std::towupper(letter));
    const std::filesystem::path suite = suiteDir();
    const std::wstring value =
        iniReadString((suite / kDriveMapFile).string(), kDriveMapSection, std::wstring(1, upper));
    if (value.empty()) {
        if (upper == L'C') return std::filesystem::path("/");
        return std::nullopt;
    }
    std::filesystem::path folder(WideToUtf8(value));
    if (folder.empty()) return std::nullopt;
    if (folder.is_relative()) folder = suite / folder;
    std::error_code ec;
    const bool marked = std::filesystem::is_regular_file(folder / kDriveMarker, ec);
    if (!marked && !isMountPoint(folder)) return std::nullopt;
    return folder;
}

// Keys are upper-cased, sorted and de-duplicated, so "d" and "D" give one entry. C: is skipped
// even when mapped, and every other letter is checked against its folder now.
std::vector<wchar_t> listDrives() {
    std::vector<wchar_t> drives;
    std::vector<wchar_t> letters;
    for (const std::wstring& key :
         iniKeys((suiteDir() / kDriveMapFile).string(), kDriveMapSection)) {
        if (key.size() != 1 || !isLetter(key[0])) continue;
        letters.push_back(static_cast<wchar_t>(std::towupper(key[0])));
    }
    std::sort(letters.begin(), letters.end());
    letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
    for (wchar_t letter : letters) {
        if (letter == L'C') continue;
        if (driveFolder(letter)) drives.push_back(letter);
    }
    return drives;
}

std::optional<std::string> toNativePath(std::wstring_view path) {
    const std::string utf8 = WideToUtf8(path);
    // An empty conversion of non-empty input is taken as invalid text.
    if (utf8.empty() && !path.empty()) return std::nullopt;
    return toNativePath(std::string_view(utf8));
}

std::optional<std::string> toNativePath(std::string_view path) {
    if (!Utf8ToWide(path)) return std::nullopt;
    std::string rest(path);
    std::string prefix;
    // Example: with D mapped to /mnt/d/, "D:\RecordFiles\a.avi" has its prefix trimmed to /mnt/d
    // and becomes /mnt/d/RecordFiles/a.avi. A bare "D:" becomes /mnt/d/. The trailing slash is
    // trimmed so the unmapped C: root "/" does not produce "//RecordFiles".
    if (rest.size() >= 2 && rest[1] == ':' && isLetter(static_cast<unsigned char>(rest[0]))) {
        // Only a rooted drive path is meaningful here; "D:foo" (relative to a drive's current
        // folder) has no Linux form.
        if (rest.size() > 2 && rest[2] != '\\' && rest[2] != '/') return std::nullopt;
        const auto folder = driveFolder(static_cast<wchar_t>(rest[0]));
        if (!folder) return std::nullopt;
        prefix = folder->string();
        rest.erase(0, 2);
        if (rest.empty()) rest.push_back('/');
        if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    }
    // Paths without a drive letter only have their backslashes turned into slashes, so
    // "..\x\y.ini" becomes "../x/y.ini".
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    prefix.append(rest);
    return prefix;
}

}  // namespace platform
