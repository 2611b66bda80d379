/*
 * Sends control commands to the running recording server. TellServer first checks the server's
 * instance lock, then reads the control endpoint from the server's ini and passes the commands to
 * SendCommands, which encodes each into a frame and sends them all at once through SendOnce.
 */
#include "oxa/server_link.h"

#include "platform/fs/fs.h"

namespace oxa {

Endpoint ReadServerAddress(const SuiteFiles& suite) {
    return ReadEndpoint(suite.serverIni(), kSvrConfigSection, kSvrPortKey, kControlPortFirst,
                        kBindAddrKey);
}

bool SendCommands(const Endpoint& server, const std::vector<__ControlCommand>& commands,
                  Failure& failure) {
    // Frames are concatenated in the given order, so every command goes in one send.
    std::string bytes;
    for (const __ControlCommand& command : commands) {
        const ControlFrame frame = EncodeControlCommand(command);
        bytes.append(reinterpret_cast<const char*>(frame.data()), frame.size());
    }
    return SendOnce(server, bytes, "the server's control port", kExitNotSent, failure);
}

bool TellServer(const SuiteFiles& suite, const std::vector<__ControlCommand>& commands,
                std::string& report, Failure& failure) {
    // The running server holds its instance lock. Its control port alone proves nothing: the
    // port it published may since have gone to another suite's server.
    if (!platform::isFileLocked(suite.serverLock().string())) {
        report =
            "the server is not running: it loads the devices from its database at its next "
            "start";
        // Counted as success: the database rows are already written.
        return true;
    }
    const Endpoint server = ReadServerAddress(suite);
    if (!SendCommands(server, commands, failure)) {
        failure.message += "; the database is changed, and the server loads it at its next start";
        return false;
    }
    report = "told the server (control port " + server.text() + ")";
    return true;
}

}  // namespace oxa
