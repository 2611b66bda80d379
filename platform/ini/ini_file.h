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
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::wstring iniReadString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                           std::wstring_view defaultValue = {});
int iniReadInt(std::wstring_view path, std::wstring_view section, std::wstring_view key,
               int defaultValue);
// False when the file cannot be written (or its drive is not available).
bool iniWriteString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                    std::wstring_view value);
// The keys of a section in file order (each name once, as first written).
std::vector<std::wstring> iniKeys(std::wstring_view path, std::wstring_view section);

}  // namespace platform
