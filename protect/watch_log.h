// What the watchdog says, where an operator finds it whatever the diagnostic switch says: its own
// small log LogFile/Protect.log of the program folder (kept across restarts, at most two files of
// kWatchLogMaxBytes: the full one is renamed Protect.log.1), standard error, and the server's
// diagnostic log when that is switched on. The standard error of every server it starts goes to
// LogFile/Tessly-stderr.log, bounded the same way, so the reason of an abort stays; as the server
// keeps it open, that file is turned over in place while the server runs (BoundServerError).
#pragma once

#include <cstddef>
#include <string>

namespace protect {

inline constexpr char kLogFolder[] = "LogFile/";
inline constexpr char kWatchLogFile[] = "Protect.log";
inline constexpr char kServerErrorFile[] = "Tessly-stderr.log";
inline constexpr char kRotatedSuffix[] = ".1";
// A restart is one line of about 200 bytes: a thousand restarts fit before the file turns over.
inline constexpr std::size_t kWatchLogMaxBytes = 256 * 1024;
inline constexpr std::size_t kServerErrorMaxBytes = 1024 * 1024;

class WatchLog {
public:
    // folder: the program folder, native, with a trailing '/'.
    explicit WatchLog(const std::string& folder);

    // One time-stamped line to every place above.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The file the next server's standard error goes to, opened for appending with a first line
    // that names the start; -1 when it cannot be opened. The caller closes it.
    int OpenServerError(const std::string& heading);

    // Turns the server's standard error over when it holds more than kServerErrorMaxBytes: its
    // last kServerErrorMaxBytes (from a line's start) go to the ".1" file, and the file itself is
    // emptied in place, since the running server writes on to it (appending, so at its new end).
    // What the server writes between the read and the emptying (well under a millisecond) is lost.
    // Called about every second while a server runs, so a flood on standard error fills at most
    // two such files and what a second adds.
    void BoundServerError();

    std::string WatchLogPath() const { return m_folder + kWatchLogFile; }
    std::string ServerErrorPath() const { return m_folder + kServerErrorFile; }

private:
    std::string m_folder;  // the program's LogFile/
};

}  // namespace protect
