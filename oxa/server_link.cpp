#include "oxa/server_link.h"

#include <chrono>

#include "common/text.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/net/socket.h"

namespace oxa {
namespace {

constexpr std::chrono::milliseconds kSendTimeout{5000};
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kAnyAddress[] = "0.0.0.0";

std::string where(const ServerAddress& server) {
    return server.host + ":" + std::to_string(server.port);
}

}  // namespace

ServerAddress ReadServerAddress(const SuiteFiles& suite) {
    const std::wstring ini = Utf8ToWide(suite.serverIni().string()).value_or(L"");
    ServerAddress server;
    server.port = platform::iniReadInt(ini, kSvrConfigSection, kSvrPortKey, kControlPortFirst);
    const std::string bind =
        WideToUtf8(platform::iniReadString(ini, kSvrConfigSection, kBindAddrKey, L""));
    server.host = (platform::isDottedIpv4(bind) && bind != kAnyAddress) ? bind : kLoopback;
    return server;
}

bool SendCommand(const ServerAddress& server, const __ControlCommand& command, Failure& failure) {
    if (server.port < 1 || server.port > 0xFFFF) {
        failure = {kExitNotSent, "bad control port " + std::to_string(server.port)};
        return false;
    }
    auto fd =
        platform::connectTcp(server.host, static_cast<std::uint16_t>(server.port), kSendTimeout);
    if (!fd) {
        failure = {kExitNotSent, "cannot connect to the server's control port " + where(server)};
        return false;
    }
    const ControlFrame frame = EncodeControlCommand(command);
    if (!platform::sendAll(fd.get(), frame.data(), frame.size(), kSendTimeout)) {
        failure = {kExitNotSent, "cannot send the command to " + where(server)};
        return false;
    }
    return true;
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
    const ServerAddress server = ReadServerAddress(suite);
    if (!SendCommand(server, command, failure)) {
        failure.message += "; the database is changed, and the server loads it at its next start";
        return false;
    }
    report = "told the server (control port " + where(server) + ")";
    return true;
}

}  // namespace oxa
