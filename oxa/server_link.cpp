#include "oxa/server_link.h"

#include "platform/fs/fs.h"

namespace oxa {

Endpoint ReadServerAddress(const SuiteFiles& suite) {
    return ReadEndpoint(suite.serverIni(), kSvrConfigSection, kSvrPortKey, kControlPortFirst,
                        kBindAddrKey);
}

bool SendCommand(const Endpoint& server, const __ControlCommand& command, Failure& failure) {
    const ControlFrame frame = EncodeControlCommand(command);
    return SendOnce(server,
                    std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()),
                    "the server's control port", kExitNotSent, failure);
}

bool TellServer(const SuiteFiles& suite, const __ControlCommand& command, std::string& report,
                Failure& failure) {
    // The running server holds its instance lock. Its control port alone proves nothing: the
    // port it published may since have gone to another suite's server.
    if (!platform::isFileLocked(suite.serverLock().string())) {
        report =
            "the server is not running: it loads the devices from its database at its next "
            "start";
        return true;
    }
    const Endpoint server = ReadServerAddress(suite);
    if (!SendCommand(server, command, failure)) {
        failure.message += "; the database is changed, and the server loads it at its next start";
        return false;
    }
    report = "told the server (control port " + server.text() + ")";
    return true;
}

}  // namespace oxa
