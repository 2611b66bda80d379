// OXA: the suite's client program. It adds cameras to the recording server (database rows, then
// a control command), keeps the player's device list, records manual clips, and gets recordings
// stamped, keeping the stamp service alive while it runs.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "oxa/cli.h"
#include "platform/process/process.h"

namespace {

void onStopSignal(int) { oxa::StopRequested().store(true); }

}  // namespace

int main(int argc, char** argv) {
    platform::raiseOpenFileLimit();  // a manual record holds descriptors per channel too
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait in progress returns, so the command notices the stop at once.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return oxa::Run(std::vector<std::string>(argv + 1, argv + argc), std::cin);
}
