/*
 * Appends timestamped lines to a per-day file in the tovek_log subfolder of the log folder, which
 * is the module directory until SetLogFolder names another. WriteLog writes only when Config.ini's
 * WRITELOG/ISLOG reads at least kLogSwitchOn, and a missing key reads as 1; WriteLogAlways skips
 * that check and also copies the line to standard error. The file also creates folder chains and
 * sets or removes autostart.
 */
#include "server/write_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/autostart/autostart.h"
#include "platform/clock/clock.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"

namespace {

constexpr wchar_t kConfigIni[] = L"Config.ini";
constexpr char kLogFolder[] = "tovek_log";
constexpr char kAutoRunName[] = "Tessly";

// Serialises each line's folder creation, open, write and close.
std::mutex g_csLog;
std::mutex g_folderMutex;
// Empty means the module directory; it is read and written only under g_folderMutex.
std::wstring g_logFolder;

std::wstring logFolder() {
    std::lock_guard lock(g_folderMutex);
    return g_logFolder.empty() ? GetModuleDir() : g_logFolder;
}

}  // namespace

void SetLogFolder(const std::wstring& dir) {
    std::lock_guard lock(g_folderMutex);
    g_logFolder = dir;
}

namespace {

void writeLine(bool always, const char* format, va_list args) {
    const std::wstring dir = logFolder();
    // The switch is read from the file on every call, so an edit of Config.ini counts from the
    // next line on.
    if (!always &&
        platform::iniReadInt(dir + kConfigIni, L"WRITELOG", L"ISLOG", 1) < kLogSwitchOn) {
        return;
    }

    char message[kLogMessageBytes];
    const int n = std::vsnprintf(message, sizeof(message), format, args);
    // A formatting error drops the line; a message that is too long has already been truncated by
    // vsnprintf and is trimmed below.
    if (n < 0) return;
    // A cut message must not end in half a character.
    const std::string_view body = CutUtf8(message, sizeof(message) - 1);
    if (always) {
        const std::string line =
            std::string(program_invocation_short_name) + ": " + std::string(body) + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
    const auto nativeDir = platform::toNativePath(dir);
    if (!nativeDir) return;

    std::lock_guard lock(g_csLog);
    const std::string folder = *nativeDir + kLogFolder;
    ::mkdir(folder.c_str(), 0755);
    const platform::LocalTime t = platform::localNow();
    char name[32];
    // The name holds only the month and day, so each day has its own file, and the same day a year
    // later appends to that file.
    std::snprintf(name, sizeof(name), "/Quillom_%02d%02d.log", t.month, t.day);
    char prefix[64];
    const int p = std::snprintf(prefix, sizeof(prefix), "%d-%d-%d %02d:%02d:%02d:%03d\t", t.year,
                                t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
    std::string line(prefix, static_cast<std::size_t>(p));
    line.append(body);
    line.append("\r\n");
    const int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line: O_APPEND keeps even other processes' lines whole.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

void WriteLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(false, format, args);
    va_end(args);
}

void WriteLogAlways(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(true, format, args);
    va_end(args);
}

void CreateMultiDir(const std::wstring& path) {
    // Creates each prefix that ends before a backslash, shallowest first. The text after the last
    // backslash is never created: "C:\a\b" creates only C:\a, while "C:\a\b\" creates C:\a\b as
    // well.
    for (std::size_t pos = path.find(L'\\'); pos != std::wstring::npos;
         pos = path.find(L'\\', pos + 1)) {
        const std::wstring part = path.substr(0, pos);
        // "D:" alone is the drive itself: never created, only mapped.
        if (part.size() == 2 && part[1] == L':') continue;
        if (part.empty()) continue;
        const auto native = platform::toNativePath(part);
        if (!native) return;  // the drive is not there: nothing may be created in its place
        ::mkdir(native->c_str(), 0755);
    }
}

bool SetAutoRun(const std::wstring& programPath) {
    const auto native = platform::toNativePath(programPath);
    // False, with no call to setAutostart, when the path cannot be mapped to a native one.
    return native && platform::setAutostart(kAutoRunName, *native);
}

bool RemoveAutoRun() { return platform::removeAutostart(kAutoRunName); }
