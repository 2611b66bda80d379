// One line on the server's state, with which the device commands end, so an operator learns at
// once whether the server records and, when it does not, why and what to do. It is read from what
// the suite already has: the server's instance lock, the watchdog's flag file, the disk file, the
// drive map and the server's database (its devices and its automatic recording).
#pragma once

#include <chrono>
#include <string>

#include "oxa/suite_files.h"

namespace oxa {

enum class ServerState { notRunning, records, idle };

struct ServerStateReport {
    ServerState state = ServerState::notRunning;
    // "the server records", "the server runs but does not record: <why, what to do>" or "the
    // server is not running".
    std::string line;
};

ServerStateReport ReadServerState(const SuiteFiles& suite);

// Whether a server that runs may be starting to record on its own right now: automatic
// recording is on and it has exactly one device (the first one, just added, starts recording).
bool MayBeStartingToRecord(const SuiteFiles& suite);

// ReadServerState, after waiting up to `wait` for a server that does not record yet to record
// (its flag turns to 1 once a start of recording has settled, 5 s after its devices started).
ServerStateReport AwaitServerState(const SuiteFiles& suite, std::chrono::milliseconds wait);

// The line that ends a device command. After an add that may start recording on its own
// (MayBeStartingToRecord), it waits up to kRecordingStartWait for the server to record.
inline constexpr std::chrono::milliseconds kRecordingStartWait{20000};
std::string ServerStateLine(const SuiteFiles& suite, bool afterAdd);

}  // namespace oxa
