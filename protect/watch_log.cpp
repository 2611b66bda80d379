/*
 * Writes the watchdog's time-stamped lines to its own bounded log file, to standard error and to
 * the server's diagnostic log, and keeps the server's standard-error file within
 * kServerErrorMaxBytes. Both files are opened through platform::openAppendingBounded, given the
 * size of the line about to go in, the limit and the ".1" suffix. BoundServerError works on the
 * file the server holds open: it reads the file's tail, empties the file in place, saves the tail
 * as the ".1" file through a ".new" file and a rename, then writes a heading at the new start.
 */
#include "protect/watch_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "server/write_log.h"

namespace protect {
namespace {

// The longest message Say formats; longer output is cut to this buffer.
constexpr std::size_t kLineBytes = 2048;

std::string timeStamp() {
    const platform::LocalTime t = platform::localNow();
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

}  // namespace

WatchLog::WatchLog(const std::string& folder) : m_folder(folder + kLogFolder) {
    ::mkdir(m_folder.c_str(), 0755);
}

void WatchLog::Say(const char* format, ...) {
    char message[kLineBytes];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the untruncated length, so n serves only to catch a formatting error; the
    // body is taken from the buffer itself.
    const int n = std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (n < 0) return;
    const std::string body(CutUtf8(message, sizeof(message) - 1));
    const std::string line = timeStamp() + body + "\n";

    const int fd = platform::openAppendingBounded(WatchLogPath(), line.size(), kWatchLogMaxBytes,
                                                  kRotatedSuffix);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    WriteLog("%s", body.c_str());
}

int WatchLog::OpenServerError(const std::string& heading) {
    const std::string line = "---- " + timeStamp() + heading + "\n";
    const int fd = platform::openAppendingBounded(ServerErrorPath(), line.size(),
                                                  kServerErrorMaxBytes, kRotatedSuffix);
    if (fd >= 0) (void)!::write(fd, line.data(), line.size());
    return fd;
}

void WatchLog::BoundServerError() {
    const std::string path = ServerErrorPath();
    // O_APPEND keeps this descriptor's writes at the end, so the heading lands at the start once
    // the file is emptied; a missing file means there is nothing to bound.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) <= kServerErrorMaxBytes) {
        ::close(fd);
        return;
    }
    // Example: a file of 3 MiB gives from = 2 MiB, so its last 1 MiB is read.
    const off_t from = st.st_size - static_cast<off_t>(kServerErrorMaxBytes);
    std::string tail(kServerErrorMaxBytes, '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so it loops, and it keeps whatever was read before
    // an error or end of file.
    while (got < tail.size()) {
        const ssize_t n =
            ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    // If emptying fails, the file and ".1" stay as they were.
    if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
    }
    // Drops the partial first line so ".1" begins at a line's start; a tail with no newline is
    // kept whole.
    const std::size_t lineStart = tail.find('\n');
    if (lineStart != std::string::npos) tail.erase(0, lineStart + 1);
    const std::string rotated = path + kRotatedSuffix;
    // The tail goes to ".new" and is renamed over ".1" only when fully written, so a failed write
    // leaves the old ".1"; the unlink removes such a leftover ".new".
    const std::string fresh = rotated + ".new";
    const int out = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        const bool written =
            ::write(out, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
        ::close(out);
        if (written) ::rename(fresh.c_str(), rotated.c_str());
        ::unlink(fresh.c_str());
    }
    // st.st_size is the size read before the file was emptied.
    const std::string heading = "---- " + timeStamp() + "turned over at " +
                                std::to_string(st.st_size) +
                                " bytes while the server ran; its last lines before are in " +
                                kServerErrorFile + kRotatedSuffix + "\n";
    (void)!::write(fd, heading.data(), heading.size());
    ::close(fd);
}

}  // namespace protect
