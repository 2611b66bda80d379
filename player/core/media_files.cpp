/*
 * Decides which paths the player treats as media and gathers the files of dropped folders.
 * IsMediaFile matches an extension against a filter string, and IsPlayableFile tries both filters.
 * FileNameOf serves both the match and DisplayName. ScanFolder lists one folder, sorts it, then
 * recurses into each subfolder at its place in that order.
 */
#include "player/core/media_files.h"

#include <algorithm>
#include <filesystem>

#include "common/text.h"
#include "platform/paths/paths.h"

namespace fs = std::filesystem;

bool IsMediaFile(std::wstring_view path, std::wstring_view filter) {
    if (path.empty() || filter.empty()) return false;
    const std::wstring name = FileNameOf(path);
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) return false;
    std::wstring ext = name.substr(dot);
    // The length counts the dot, so ".mp4" is 4 characters.
    if (ext.size() > kMaxExtensionChars) return false;
    for (wchar_t& c : ext) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    // For example, "Clip.MP4" becomes ".mp4;", which occurs in MOVIE_FILE_FILTER. The ';' stops
    // ".mp" from matching inside ".mp3;".
    ext.push_back(L';');
    return filter.find(ext) != std::wstring_view::npos;
}

bool IsPlayableFile(std::wstring_view path) {
    return IsMediaFile(path, MUSIC_FILE_FILTER) || IsMediaFile(path, MOVIE_FILE_FILTER);
}

std::wstring FileNameOf(std::wstring_view path) {
    const std::size_t sep = path.find_last_of(L"\\/");
    return std::wstring(sep == std::wstring_view::npos ? path : path.substr(sep + 1));
}

std::wstring DisplayName(std::wstring_view path) {
    std::wstring name = FileNameOf(path);
    // Keeps the last 21 characters: a 30-character name loses its first 9, so the extension stays
    // visible.
    if (name.size() > kMaxDisplayChars) name.erase(0, name.size() - kMaxDisplayChars);
    return name;
}

void ScanFolder(const std::wstring& folder, std::vector<std::wstring>& files) {
    const auto native = platform::toNativePath(folder);
    if (!native) return;
    std::error_code ec;
    fs::directory_iterator it(*native, ec);
    if (ec) return;
    std::vector<std::pair<std::wstring, bool>> entries;  // name, is a folder
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        auto name = Utf8ToWide(it->path().filename().string());
        if (!name) continue;  // a name that is not valid text cannot be played by its path
        std::error_code typeEc;
        // is_directory follows links, so the link test keeps a link to a folder out of the
        // recursion; such a link is appended like a file.
        const bool isFolder = it->is_directory(typeEc) && !it->is_symlink(typeEc);
        entries.emplace_back(std::move(*name), isFolder);
    }
    // Pairs sort by name first, so files and folders are mixed in one name order.
    std::sort(entries.begin(), entries.end());
    const bool endsWithSep = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
    // Dropped folders are native paths; keep their separator.
    const wchar_t sep = folder.find(L'/') != std::wstring::npos ? L'/' : L'\\';
    for (const auto& [name, isFolder] : entries) {
        std::wstring path = folder;
        if (!endsWithSep) path.push_back(sep);
        path += name;
        if (isFolder) {
            ScanFolder(path, files);
        } else {
            files.push_back(std::move(path));
        }
    }
}
