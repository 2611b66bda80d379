// The profile functions on paths in either form: the path is made native, then the native
// functions of ini_file.cpp do the work.
#include <optional>

#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"

namespace platform {

// A path with no native form gives the default, as a missing file would; otherwise the std::string
// overload does the lookup.
std::wstring iniReadString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                           std::wstring_view defaultValue) {
    const std::optional<std::string> native = toNativePath(path);
    if (!native) return std::wstring(defaultValue);
    return iniReadString(*native, section, key, defaultValue);
}

int iniReadInt(std::wstring_view path, std::wstring_view section, std::wstring_view key,
               int defaultValue) {
    const std::optional<std::string> native = toNativePath(path);
    // Without a native path the caller's default is returned untouched.
    if (!native) return defaultValue;
    return iniReadInt(*native, section, key, defaultValue);
}

bool iniWriteString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                    std::wstring_view value) {
    const std::optional<std::string> native = toNativePath(path);
    // Without a native path the write is never tried and false is returned.
    return native && iniWriteString(*native, section, key, value);
}

std::vector<std::wstring> iniKeys(std::wstring_view path, std::wstring_view section) {
    const std::optional<std::string> native = toNativePath(path);
    // An empty list stands both for a missing section and for a path with no native form.
    if (!native) return {};
    return iniKeys(*native, section);
}

}  // namespace platform
