// Who listens on a TCP port: the kernel's socket tables (/proc/net/tcp, tcp6) name the listening
// socket, and the descriptors of a process (/proc/PID/fd) tell whether it is one of its own. A
// port gives no name of its own, so this is how the client tells its suite's stamp service from
// another program that holds the same port, such as the service of a second suite.
#pragma once

#include <vector>

#include <sys/types.h>

#include "oxa/suite_files.h"

namespace oxa {

enum class PortHolder {
    nobody,   // no socket listens where a connection to the endpoint would go
    ours,     // one of the given processes holds the listening socket
    another,  // some other process does (or one whose descriptors cannot be read)
};

// The holder of the socket that would take a connection to the endpoint: one bound to its
// address or to every address, on its port.
PortHolder WhoListens(const Endpoint& at, const std::vector<pid_t>& ours);

}  // namespace oxa
