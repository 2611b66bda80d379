// Stand-in for Windows drive letters and path forms.
//
// The programs keep Windows-form paths where their file formats need them ("D:\RecordFiles\...",
// "..\VELMO\LogFile\diskCfg.ini"); every file-system call turns them into native paths here.
// Drive letters come from the suite's drive map, config/drives.ini, section Drives: key = letter,
// value = folder (relative values are relative to the suite folder). A mapped letter is a drive
// only while its folder is a mount point or holds the marker file ".drive", so an unmounted disk
// never lets recording fill the root file system. C: is the root file system unless mapped.
// Leaves out: UNC paths, per-drive current folders, short names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr char kDriveMarker[] = ".drive";
inline constexpr char kDriveMapFile[] = "config/drives.ini";
inline constexpr wchar_t kDriveMapSection[] = L"Drives";
// Overrides the suite folder, for tests and for programs started outside an installed suite.
inline constexpr char kSuiteDirEnv[] = "VELMO_SUITE_DIR";

// The suite folder: $VELMO_SUITE_DIR, else the parent of the running program's folder.
std::filesystem::path suiteDir();
// Tests point the drive map at a suite of their own; an empty path restores the default.
void setSuiteDir(const std::filesystem::path& dir);

// Native folder of a drive letter while it is a drive, else none.
std::optional<std::filesystem::path> driveFolder(wchar_t letter);

// Upper-case letters of the mapped drives that are drives now, C: excluded, in order.
std::vector<wchar_t> listDrives();

// A Windows-form or native path as a native UTF-8 path: a drive root goes through the drive map,
// backslashes become slashes, relative paths stay relative, native absolute paths pass unchanged.
// None when the path names a drive that is not available or the text is not valid.
std::optional<std::string> toNativePath(std::wstring_view path);
std::optional<std::string> toNativePath(std::string_view utf8Path);

// True when the folder is the root of a mounted file system.
bool isMountPoint(const std::filesystem::path& dir);

}  // namespace platform
