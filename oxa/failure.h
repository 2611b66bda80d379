// What a failed step tells the command line: the exit code and the message for the user.
#pragma once

#include <string>

namespace oxa {

// Exit codes of every command, listed in the --help text.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // a database, file or network step failed
inline constexpr int kExitUsage = 2;       // a bad command line or value (IP, port, plan, text)
inline constexpr int kExitRefused = 3;     // the device exists already, or no such device
inline constexpr int kExitNoDatabase = 4;  // the server database or oxa.db is missing
inline constexpr int kExitNotSent = 5;     // the change is saved but the server was not told
// The server was told, but does not record the camera for a cause someone must act on.
inline constexpr int kExitNotRecorded = 6;
// The server has the camera and goes on trying (no answer yet, busy, waiting for its stream's
// first picture): not recorded when the command's wait ended, but nothing to act on known yet.
inline constexpr int kExitStillTrying = 7;

struct Failure {
    int exitCode = kExitFailed;
    std::string message;
};

}  // namespace oxa
