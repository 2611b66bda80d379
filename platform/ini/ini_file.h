// Stand-in for the Windows profile (ini) functions.
//
// Windows rules: section and key names match without regard to case, spaces around names and
// values are trimmed, the first of two equal keys wins, a missing file or key gives the default,
// integer reads take the leading digits ("12abc" is 12), a value in double quotes loses them, and a
// write creates the file and section and keeps every other line and comment. Files are read as
// UTF-8 with or without BOM or as UTF-16LE with BOM and written back in their own encoding and
// line ends; new files are UTF-8 with LF. Every write replaces the file atomically.
// Paths may be Windows-form or native (see platform/paths). Leaves out: the registry mapping of
// ini files, sections read as one block, the 32 KiB limits.
//
// A file is read and parsed once per change (seen by its inode, size and modification time);
// every read in between looks its key up in that copy. A file larger than kMaxIniFileBytes is
// not read: its reads give the defaults, writes to it fail and leave it as it is, and a
// diagnostic line says so once per change of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Settings files are a few KiB; anything this large is damaged or hostile, and parsing it would
// hold up every program that reads its settings at start-up.
inline constexpr std::size_t kMaxIniFileBytes = 1024 * 1024;

// Paths in either form. A Windows-form path is made native first (platform/paths); a path whose
// drive is not available reads as a missing file and cannot be written.
std::wstring iniReadString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                           std::wstring_view defaultValue = {});
int iniReadInt(std::wstring_view path, std::wstring_view section, std::wstring_view key,
               int defaultValue);
// False when the file cannot be written (or its drive is not available).
bool iniWriteString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                    std::wstring_view value);
// The keys of a section in file order (each name once, as first written).
std::vector<std::wstring> iniKeys(std::wstring_view path, std::wstring_view section);

// The same on native paths only. platform/paths reads its drive map through these, so the
// parser needs nothing of the drive letters (library platform_ini_native; the functions above
// are in platform_ini, over platform_paths).
std::wstring iniReadString(const std::string& nativePath, std::wstring_view section,
                           std::wstring_view key, std::wstring_view defaultValue = {});
int iniReadInt(const std::string& nativePath, std::wstring_view section, std::wstring_view key,
               int defaultValue);
bool iniWriteString(const std::string& nativePath, std::wstring_view section, std::wstring_view key,
                    std::wstring_view value);
std::vector<std::wstring> iniKeys(const std::string& nativePath, std::wstring_view section);

// How many times file contents were parsed since the process started; shows the cache at work.
std::uint64_t iniParseCount();
// The layer's diagnostic lines go to standard error, and to this sink too when a program sets
// one. The sink is never called with the layer's lock held, so it may read ini files.
void setIniReport(std::function<void(const std::string& line)> sink);

}  // namespace platform
