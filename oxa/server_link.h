// Telling the running server what changed in its database: one 128-byte command on its control
// port, whose address and port the server publishes in its language list (SVRCONFIG).
#pragma once

#include <string>
#include <vector>

#include "oxa/failure.h"
#include "oxa/suite_files.h"
#include "server/core/control_port.h"

namespace oxa {

// SVRPORT, and BINDADDR where the server listens.
Endpoint ReadServerAddress(const SuiteFiles& suite);

// Connects, writes the 128 bytes of each command in one write and closes; one connection keeps
// them in order.
bool SendCommands(const Endpoint& server, const std::vector<__ControlCommand>& commands,
                  Failure& failure);

// Sends the command when the suite's server runs (it holds its instance lock); report says what
// happened. A server that is not running needs no command (it loads the database at its next
// start): true with a report that says so. False when the server runs but the command could not
// be sent.
bool TellServer(const SuiteFiles& suite, const std::vector<__ControlCommand>& commands,
                std::string& report, Failure& failure);
inline bool TellServer(const SuiteFiles& suite, const __ControlCommand& command,
                       std::string& report, Failure& failure) {
    return TellServer(suite, std::vector<__ControlCommand>{command}, report, failure);
}

}  // namespace oxa
