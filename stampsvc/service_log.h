// The service's lines (files left unstamped and why, dropped requests, start-up failures). The
// client starts the service with standard error on /dev/null, so each line also goes to the log
// file LogFile/Sumrook.log of the service's own folder, kept across starts and bounded: when a
// line would take it past kServiceLogMaxBytes it is renamed Sumrook.log.1 (replacing the one
// before) and a new file begins.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

inline constexpr char kServiceLogFolder[] = "LogFile";
inline constexpr char kServiceLogFile[] = "Sumrook.log";
inline constexpr char kServiceLogRotatedSuffix[] = ".1";
// A refusal is one line of about 200 bytes: some five thousand fit before the file turns over.
inline constexpr std::size_t kServiceLogMaxBytes = 1024 * 1024;

// The log file of a service whose program lies in programDir.
std::filesystem::path ServiceLogPath(const std::filesystem::path& programDir);

// Sets the log file the lines go to besides standard error (its folder is made when missing);
// called by main before the worker starts. Without it, lines go to standard error only.
void SetServiceLog(const std::filesystem::path& file);

// One line (the text, without its line end) to standard error, and with the local time before it
// to the log file. Safe from any thread.
void ServiceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
