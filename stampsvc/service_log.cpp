/*
 * Formats each line once, writes it to standard error, then appends it with a local-time prefix to
 * the log file. The path set by SetServiceLog lives under one lock, which is held for each append,
 * so lines from several threads never interleave. The file is opened for every line through
 * openAppendingBounded, which is given the line's size, the cap and the rotation suffix, and it is
 * closed right after.
 */
#include "stampsvc/service_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <unistd.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"

namespace {

// vsnprintf truncates a longer line to 2047 bytes plus its NUL before CutUtf8 sees it.
constexpr std::size_t kLineBytes = 2048;

std::mutex g_logLock;   // one line at a time into the file, and its turning over
std::string g_logPath;  // empty: standard error only

std::string timeStamp() {
    const platform::LocalTime t = platform::localNow();
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

void appendToLog(const std::string& line) {
    std::lock_guard lock(g_logLock);
    // Checked under the lock because SetServiceLog may set the path from another thread.
    if (g_logPath.empty()) return;
    const int fd = platform::openAppendingBounded(g_logPath, line.size(), kServiceLogMaxBytes,
                                                  kServiceLogRotatedSuffix);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

std::filesystem::path ServiceLogPath(const std::filesystem::path& programDir) {
    return programDir / kServiceLogFolder / kServiceLogFile;
}

void SetServiceLog(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::lock_guard lock(g_logLock);
    g_logPath = file.string();
}

void ServiceLine(const char* format, ...) {
    char text[kLineBytes];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Only an encoding failure drops the line; an overlong one goes on, truncated.
    if (n < 0) return;
    const std::string line = std::string(CutUtf8(text, sizeof(text) - 1)) + "\n";
    std::fputs(line.c_str(), stderr);
    appendToLog(timeStamp() + line);
}
