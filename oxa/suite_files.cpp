/*
 * Works out where the suite's programs keep their files, reads from a program's settings file
 * where it listens, and sends it a one-way request. ReadEndpoint turns the settings into an
 * Endpoint, and SendOnce connects to that Endpoint. On each failure, SendOnce fills the caller's
 * Failure with the given exit code and a message that names the peer.
 */
#include "oxa/suite_files.h"

#include <chrono>

#include "common/text.h"
#include "platform/ini/ini_file.h"
#include "platform/net/socket.h"
#include "platform/paths/paths.h"

namespace oxa {
namespace {

// Passed both to the connect call and to the write of the request.
constexpr std::chrono::milliseconds kSendTimeout{5000};
// A connection request not answered within this is made again (platform::connectTcpAgain): on
// loopback an answer takes microseconds, unless the peer's queue is full.
constexpr std::chrono::milliseconds kConnectAttempt{100};
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kAnyAddress[] = "0.0.0.0";

}  // namespace

SuiteFiles CurrentSuite() { return SuiteFiles{platform::suiteDir()}; }

Endpoint ReadEndpoint(const std::filesystem::path& ini, std::wstring_view section,
                      std::wstring_view portKey, int defaultPort, std::wstring_view bindKey) {
    const std::wstring path = Utf8ToWide(ini.string()).value_or(L"");
    Endpoint endpoint;
    endpoint.port = platform::iniReadInt(path, section, portKey, defaultPort);
    const std::string bind = WideToUtf8(platform::iniReadString(path, section, bindKey, L""));
    endpoint.host = (platform::isDottedIpv4(bind) && bind != kAnyAddress) ? bind : kLoopback;
    return endpoint;
}

bool SendOnce(const Endpoint& to, std::string_view bytes, const std::string& peer, int exitCode,
              Failure& failure) {
    // This check comes before the cast below. Without it, 70000 would wrap to 4464 as a uint16_t
    // and dial the wrong port.
    if (to.port < 1 || to.port > 0xFFFF) {
        failure = {exitCode, "bad port " + std::to_string(to.port) + " for " + peer};
        return false;
    }
    auto fd = platform::connectTcpAgain(to.host, static_cast<std::uint16_t>(to.port), kSendTimeout,
                                        kConnectAttempt);
    if (!fd) {
        failure = {exitCode, "cannot connect to " + peer + " at " + to.text()};
        return false;
    }
    // No reply is read: success means only that every byte was written within kSendTimeout.
    if (!platform::sendAll(fd.get(), bytes.data(), bytes.size(), kSendTimeout)) {
        failure = {exitCode, "cannot send to " + peer + " at " + to.text()};
        return false;
    }
    return true;
}

}  // namespace oxa
