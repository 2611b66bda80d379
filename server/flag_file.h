// The watchdog's flag file Flag.ini ([FlagInfo] flag): "0" not recording, "1" recording, "2" the
// server ended cleanly. The server writes it, the watchdog reads it, and the watchdog repairs it
// before it starts a server again.
//
// Whatever the file holds, a write must land: a clean exit whose "2" was refused (by a file grown
// past what settings files may be) would look like a crash and be restarted. So a write the ini
// layer refuses replaces the whole file, which holds nothing but the flag.
#pragma once

#include <optional>
#include <string>

// In the server's program folder, next to the server.
inline constexpr wchar_t kFlagFileName[] = L"Flag.ini";
inline constexpr wchar_t kFlagFileSection[] = L"FlagInfo";
inline constexpr wchar_t kFlagFileKey[] = L"flag";
inline constexpr int kFlagValueIdle = 0;
inline constexpr int kFlagValueRecording = 1;
inline constexpr int kFlagValueCleanExit = 2;
// The values as the file holds them.
inline constexpr wchar_t kFlagIdle[] = L"0";
inline constexpr wchar_t kFlagRecording[] = L"1";
inline constexpr wchar_t kFlagCleanExit[] = L"2";

// The flag, when the file holds one of the three values; none when it is missing, unreadable, too
// large, or holds anything else.
std::optional<int> ReadFlagFile(const std::wstring& path);

// Writes the value ("0", "1" or "2"); replaces the whole file when the ini layer refuses the
// write. False when neither could be written.
bool WriteFlagFile(const std::wstring& path, const wchar_t* value);
