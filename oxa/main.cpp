// OXA: the suite's client program. It adds cameras to the recording server (database rows, then
// a control command), keeps the player's device list, records manual clips, and gets recordings
// stamped, keeping the stamp service alive while it runs.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "oxa/cli.h"
#include "platform/process/process.h"

namespace {

// SQLite virtual machine steps between looks at the stop flag: a few microseconds.
constexpr int kStopCheckSteps = 1000;

void onStopSignal(int) { oxa::StopRequested().store(true); }

// A statement that never ends (a view over an endless recursive query, say) would hold the
// command inside SQLite where the stop flag is never looked at: it is interrupted instead, and
// the command ends with a database error.
int stopCheck(void*) { return oxa::StopRequested().load() ? 1 : 0; }

int watchForStop(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_progress_handler(db, kStopCheckSteps, &stopCheck, nullptr);
    return SQLITE_OK;
}

// Catches the signal unless it was ignored at the start. Whoever starts the client in the
// background with Ctrl-C ignored (scripts/supervise.sh) stops it later itself, once the server has
// closed the files the stop cut, so that their stamps are still asked for.
void catchUnlessIgnored(int signal) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait in progress returns, so the command notices the stop at once.
    sigaction(signal, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    platform::raiseOpenFileLimit();  // a manual record holds descriptors per channel too
    catchUnlessIgnored(SIGINT);
    catchUnlessIgnored(SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection the command opens, whichever part of the client opens it.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watchForStop));
    return oxa::Run(std::vector<std::string>(argv + 1, argv + argc), std::cin);
}
