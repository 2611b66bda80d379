// The watchdog Protect: keeps the recording server of its own program folder running, and
// recording when it was recording.
//
// The server tells the watchdog its state only through Flag.ini ([FlagInfo] flag: "1" recording,
// "0" not, "2" clean exit), which the watchdog reads every second while the server runs. When the
// server is gone and did not end cleanly, the watchdog starts it again with the program,
// arguments, working folder and environment it had; the server's own start-up resumes recording
// when the flag reads 1. So before a restart the watchdog sets the flag to what the server was
// doing: "1" when it recorded (a "1" written by it since its start, or, when it died before
// writing one, remembered from the restart before), else "0"; this also repairs a flag file that
// is empty, garbage, too large or missing. A flag that cannot be read never turns a clean stop
// into a restart: the server's own write of "2" always lands (server/flag_file.h), and a server
// the watchdog started that exited with status 0 counts as a clean exit whatever the file says.
//
// A server that keeps dying is restarted after a growing pause, which returns to the first step
// once a server has run for a while, and is given up after too many restarts within a window.
// Every restart and the giving up are written to the watchdog's own log (watch_log.h).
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
    // A server that ran this long was not failing at its start: the next pause is the first one
    // again. Six times what a start takes to its first recording (start-up and the 5 s settle).
    std::chrono::milliseconds steadyRun{30000};
};

// The limits from the command line: the defaults (through the time scale), each replaceable by
// --first-backoff-ms N, --max-backoff-ms N, --max-restarts N, --window-s N or --steady-run-ms N.
// None on a bad one.
std::optional<Limits> ParseLimits(const std::vector<std::string>& args);

// The pause before the next restart after `steps` restarts since a server last ran steadily: the
// first pause, doubled for each of them, never above the longest.
std::chrono::milliseconds Backoff(const Limits& limits, int steps);

// Watches the server of the folder (with a trailing '/') until it ends cleanly (returns 0) or
// the restarts run out (returns 1).
int Watch(const std::string& folder, const Limits& limits);

}  // namespace protect
