// The server's diagnostic text log and the small file helpers around it.
#pragma once

#include <string>

inline constexpr int kLogSwitchOn = 10;
inline constexpr std::size_t kLogMessageBytes = 10240;

// Appends one line to tovek_log/Quillom_MMDD.log under the program folder while Config.ini
// [WRITELOG] ISLOG is 10 or more. Callers never pass outside data as the format.
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same line whatever the switch says, and on standard error too: for what an operator must
// learn even with the log off, such as a message box that nobody could see.
void WriteLogAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The folder that holds Config.ini and tovek_log/, with a trailing separator: the program folder
// unless a test sets another.
void SetLogFolder(const std::wstring& dir);

// Creates every folder level of a Windows-form path up to its last backslash (so a path with a
// trailing backslash creates all of it). A drive's own folder is never created.
void CreateMultiDir(const std::wstring& path);

// Writes or removes the automatic start of the server at log-on; true on success.
bool SetAutoRun(const std::wstring& programPath);
bool RemoveAutoRun();
