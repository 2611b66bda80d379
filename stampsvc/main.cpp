// Sumrook: stamps recordings on request while the suite's client program runs.
//
// A sender connects to the stamp port and names a recording; the listener queues the request and
// the worker writes the file's MD5Stamp. Nothing is ever sent back, and there is no stop command:
// the worker ends the process once the watched program is gone.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/ini/ini_file.h"
#include "platform/net/socket.h"
#include "stampsvc/service_log.h"
#include "stampsvc/settings.h"
#include "stampsvc/stamp_request.h"
#include "stampsvc/stamp_worker.h"

namespace {

// A failing accept (out of descriptors, say) waits this long before the next, so it never spins.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Start-up failures, a listen failure among them, end the process with this status.
constexpr int kStartupFailed = 1;

std::string bindAddress(const std::wstring& iniPath) {
    return WideToUtf8(platform::iniReadString(iniPath, kServerSection, kBindAddressKey,
                                              Utf8ToWide(kDefaultBindAddress).value_or(L"")));
}

[[noreturn]] void serveForever(int listener) {
    for (;;) {
        platform::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            if (errno == EINTR) continue;
            ServiceLine("Accept Error:%s", std::strerror(errno));
            std::this_thread::sleep_for(platform::scaled(kAcceptBackoff));
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + platform::scaled(kRequestTimeout);
        char buffer[kRecvBufferSize] = {};
        if (RecvRequest(conn.get(), buffer, deadline) != static_cast<int>(kRequestSize)) continue;
        if (auto request = ParseRequest(buffer)) QueueRequest(*request);
    }
}

}  // namespace

int main() {
    g_strIniPath = WideToUtf8(GetModuleDir()) + kSettingsFile;
    SetServiceLog(ServiceLogPath(WideToUtf8(GetModuleDir())));
    const std::wstring iniPath = Utf8ToWide(g_strIniPath).value_or(L"");

    const std::string address = bindAddress(iniPath);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kStampPort);
    if (!platform::isDottedIpv4(address) ||
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        ServiceLine("Sumrook: BINDADDR \"%s\" is not an IPv4 address", address.c_str());
        return kStartupFailed;
    }

    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        std::fputs("Socket Create Failed !", stdout);
        return kStartupFailed;
    }
    const int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        std::fputs("Socket Bind Failed !", stdout);
        std::fflush(stdout);
        std::fputc('\n', stderr);
        ServiceLine("Sumrook: %s:%u: %s", address.c_str(), kStampPort, std::strerror(err));
        return kStartupFailed;
    }
    if (::listen(listener.get(), kListenBacklog) != 0) {
        ServiceLine("Listen Error:%s", std::strerror(errno));
        return kStartupFailed;
    }

    // The worker never returns and is never joined: it ends the whole process when the watched
    // program is gone, and the listener below never ends before that.
    std::thread worker(MD5WorkThread);
    worker.detach();

    if (!platform::iniWriteString(iniPath, kServerSection, kPortKey, std::to_wstring(kStampPort))) {
        ServiceLine("Sumrook: cannot publish the port in %s", g_strIniPath.c_str());
    }
    serveForever(listener.get());
}
