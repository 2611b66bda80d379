// The watchdog Protect: keeps the recording server of its own program folder running.
//
// The server tells the watchdog its state only through Flag.ini ([FlagInfo] flag: "1" recording,
// "0" not, "2" clean exit). When the server is gone and the flag is not "2", the watchdog starts
// it again with the program, arguments, working folder and environment it had, and the server's
// own start-up resumes recording when the flag reads 1. A server that keeps dying is restarted
// after a growing pause and given up after too many restarts within a window, so an operator
// finds a stop in the log instead of an endless loop. Restarts and the giving up are lines of
// the server's diagnostic log (its switch Config.ini, its folder tovek_log). The watchdog never
// writes the flag, the database or a recording.
//
// How a server ended is seen only by its parent: for a server the watchdog started itself it
// logs the exit status or the signal; for one started by someone else (the first server, which
// starts the watchdog) it can only log that the server ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace protect {

inline constexpr char kServerProgram[] = "Tessly";
inline constexpr char kLockFile[] = "Protect.lock";

struct Limits {
    std::chrono::milliseconds firstBackoff{2000};
    std::chrono::milliseconds maxBackoff{60000};
    int maxRestarts = 10;
    std::chrono::milliseconds window{std::chrono::minutes(10)};
};

// The limits from the command line: the defaults (through the time scale), each replaceable by
// --first-backoff-ms N, --max-backoff-ms N, --max-restarts N or --window-s N. None on a bad one.
std::optional<Limits> ParseLimits(const std::vector<std::string>& args);

// The pause before the next restart when `recent` restarts lie within the window: the first
// pause, doubled for each of them, never above the longest.
std::chrono::milliseconds Backoff(const Limits& limits, int recent);

// Watches the server of the folder (with a trailing '/') until it ends cleanly (returns 0) or
// the restarts run out (returns 1).
int Watch(const std::string& folder, const Limits& limits);

}  // namespace protect
