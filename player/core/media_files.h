// Which files the player lists: media by extension, folders scanned for dropped folders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr wchar_t MUSIC_FILE_FILTER[] =
    L"Music Files(*.mp3,*.wma,etc)|*.mp3;*.wma;*.wav;*.mid;*.rmi;*.aac;*.ac3;*.aiff;*.amr;*.m4a;"
    L"*.mka;*.mp2;*.ogg;*.ra;*.au;*.flac;|";
inline constexpr wchar_t MOVIE_FILE_FILTER[] =
    L"Movie Files(*.rmvb,*.mpeg,etc)|*.rm;*.rmvb;*.flv;*.f4v;*.avi;*.3gp;*.mp4;*.wmv;*.mpeg;"
    L"*.mpga;*.asf;*.dat;*.mov;*.dv;*.mkv;*.mpg;*.trp;*.ts;*.vob;*.xv;*.m4v;*.dpg;|";

// Extensions longer than this are never media.
inline constexpr std::size_t kMaxExtensionChars = 255;
// A playlist node shows at most this many characters of a file name: the end, with the extension.
inline constexpr std::size_t kMaxDisplayChars = 21;

// True when the path's extension (from the last dot of its file name), lower-cased and followed
// by ';', occurs in the filter text.
bool IsMediaFile(std::wstring_view path, std::wstring_view filter);
// In either filter.
bool IsPlayableFile(std::wstring_view path);

// The file name of a path (after the last '\' or '/').
std::wstring FileNameOf(std::wstring_view path);
// What a playlist node shows for the path.
std::wstring DisplayName(std::wstring_view path);

// Appends every file below the folder, recursively, each subfolder's files where the subfolder
// comes; entries in name order. A folder that cannot be opened is passed over. Links to folders
// are not followed, so a link loop cannot make the scan endless.
void ScanFolder(const std::wstring& folder, std::vector<std::wstring>& files);
