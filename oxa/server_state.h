// One line on the server's state, with which the device commands end, so an operator learns at
// once whether the server records and, when it does not, why and what to do; after an add or a
// change of credentials, whether it records that camera. It is read from what the suite has: the
// server's instance lock (running), the state file the server rewrites on every change
// (server/core/state_file.h: starting, idle or recording, each channel's state and reason), and,
// for why an idle server does not record, the disk file, the drive map and the server database.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "oxa/suite_files.h"
#include "server/core/state_file.h"

namespace oxa {

enum class ServerState { notRunning, starting, records, idle };

struct ServerStateReport {
    ServerState state = ServerState::notRunning;
    // "the server records", "the server is starting", "the server runs, records nothing: ...",
    // "the server runs but does not record: <why, what to do>" or "the server is not running".
    std::string line;
};

ServerStateReport ReadServerState(const SuiteFiles& suite);

// The state the running server published; none with what is wrong in problem when the file is
// missing, left by a server that has ended, or cannot be read (stale then says which).
std::optional<tessly::PublishedState> ReadPublishedState(const SuiteFiles& suite,
                                                         std::string& problem, bool& stale);

// A camera's state in a few words, as `device list` shows it: "recording", or why not.
std::string CameraStateText(const tessly::PublishedState& state, const std::string& ip);

// What a command that changed a camera learns of it. Each has its own exit code (failure.h).
enum class CameraVerdict {
    recorded,      // recorded, by its plan, or the server is not running (it loads it at start)
    refused,       // not recorded for a cause someone must act on; the line names it
    stillTrying,   // the server has the camera and goes on trying, or waits for its stream
    notDelivered,  // the server shows no sign of the command
    unknown,       // the state file cannot be read
};
struct CameraOutcome {
    CameraVerdict verdict = CameraVerdict::recorded;
    std::string line;
};
int CameraExitCode(CameraVerdict verdict);

// Why a running server that does not record cannot record. atOnce: the files tell it (no disk
// chosen, the drives not there), so no command can have changed it.
struct IdleReason {
    std::string text;
    bool atOnce = false;
};

// One look at the suite while a command's camera is awaited.
struct CameraView {
    bool running = true;                          // the server holds its instance lock
    std::optional<tessly::PublishedState> state;  // none: starting, or problem says what is wrong
    std::string problem;                          // the state file cannot be read
    bool settled = false;                         // the watchdog's flag reads "recording"
    IdleReason idle;                              // read only for an idle server
};

// The verdict on ip from one look, for a command sent at sentAt; none while it is not decided
// yet. last: the wait is over, so a verdict is due. Only rows that follow the command count: a
// refusal from before it says nothing of the new credentials, and no such row at all means the
// command had no effect the client can see.
std::optional<CameraOutcome> JudgeCamera(const CameraView& view, const std::string& ip,
                                         std::int64_t sentAt, bool last);

// After a device add or a change of credentials sent at sentAt (tessly::SteadyMilliseconds()):
// waits up to `wait` for the server to record the camera or to say why it does not, looking
// only at states that follow the command (the wait follows the time scale). A server that is
// not running counts as recorded: it loads the camera at its start.
inline constexpr std::chrono::milliseconds kCameraStateWait{20000};
CameraOutcome AwaitCameraState(const SuiteFiles& suite, const std::string& ip, std::int64_t sentAt,
                               std::chrono::milliseconds wait);

// How long after its start (or load) a device whose channels all connect, or wait for their
// first picture, counts as starting rather than as recording nothing.
inline constexpr std::chrono::milliseconds kCameraStartingGrace{30000};

// After a device remove: waits up to `wait` for the server to drop the camera, then reads the
// server's state.
inline constexpr std::chrono::milliseconds kCameraRemoveWait{5000};
ServerStateReport AwaitCameraGone(const SuiteFiles& suite, const std::string& ip,
                                  std::chrono::milliseconds wait);

}  // namespace oxa
