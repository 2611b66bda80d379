// The service's own settings file, config/language.ini beside the program.
#pragma once

#include <string>

inline constexpr char kSettingsFile[] = "config/language.ini";

inline constexpr wchar_t kServerSection[] = L"SVRCONFIG";
inline constexpr wchar_t kPortKey[] = L"MD5PORT";  // published for senders, never read
// Widens the listener beyond loopback: the port has no authentication and makes the service
// write into files.
inline constexpr wchar_t kBindAddressKey[] = L"BINDADDR";

inline constexpr wchar_t kWatchSection[] = L"SYSTIMENAME";
inline constexpr wchar_t kWatchNameKey[] = L"NAME";
inline constexpr wchar_t kDefaultWatchName[] = L"OXA";
// The watched program is the one of this suite: that name in this folder of the suite, beside the
// service's own folder, so another suite's client keeps no service of this one alive.
inline constexpr char kWatchFolder[] = "OXA";
inline constexpr std::size_t kWatchNameMaxBytes = 259;

// Folders, one per key, where files may be stamped besides the recording folders of the suite.
inline constexpr wchar_t kStampRootsSection[] = L"STAMPROOTS";

// The program folder (with its trailing separator) followed by kSettingsFile; set by main before
// the worker starts.
extern std::string g_strIniPath;
