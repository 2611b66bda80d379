// The library's exports other than the upgrade, and its load and unload hooks.
#include "devmaint/morvex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "devmaint/device_link.h"
#include "devmaint/maint_protocol.h"
#include "devmaint/upgrade.h"
#include "platform/clock/clock.h"
#include "platform/net/socket.h"
#include "platform/rqnet/rqnetsdk.h"

namespace morvex {
namespace {

// The SDK's search result for a device found; any other value maps to kFailed.
constexpr std::int32_t kSdkSearchFound = 1;
constexpr std::int32_t kFailed = -1;
// strnlen below reads at most one byte past this, so an overlong or unterminated argument is cut
// off after 32 bytes.
constexpr std::size_t kMaxDeviceIpLength = 31;

struct RQErrorEntry {
    std::int32_t code;
    std::string_view text;
};

// RQ_NO_REPLY has no text: hosts have always got their buffer back untouched for it.
constexpr std::array<RQErrorEntry, 12> kErrorTable{{
    {RQ_SUCCESS, "SUCCESS"},
    {RQ_PARAM_INVALID, "PARAM INVALID"},
    {RQ_CONNECT_FAILED, "CONNECT FAILED"},
    {RQ_ANALYSE_FILE_FAILED, "ANALYSE FILE FAILED"},
    {RQ_CREATE_SOCKET_FAILED, "CREATE SOCKET FAILED"},
    {RQ_SEND_COMMAND_FAILED, "SEND COMMAND FAILED"},
    {RQ_SEND_PROTOCOL_FAILED, "SEND PROTOCOL FAILED"},
    {RQ_PROTOCOL_VERSION_NOT_MATCH, "PROTOCOL VERSION NOT MATCH"},
    {RQ_CREATE_THREAD_FAILED, "CREATE THREAD FAILED"},
    {RQ_UPDATE_FAILED, "UPDATE FAILED"},
    {RQ_NO_DATA_RETURN, "NO DATA RETURE"},
    {RQ_APP_VERSION_NOT_MATCH, "APP VERSION NOT MATCH"},
}};

// Stand-ins for the process attach and detach of the Windows library.
__attribute__((constructor)) void onLibraryLoad() { platform::rqnet::init(0, 0); }

__attribute__((destructor)) void onLibraryUnload() {
    // The upgrade thread is joined before the SDK is cleaned up, so the SDK stays initialised
    // while the thread may still use it.
    waitForUpgradeThread();
    platform::rqnet::cleanup();
}

}  // namespace
}  // namespace morvex

extern "C" MORVEX_API int32_t RQSearchDevice(int32_t value1, int32_t value2, int32_t value3,
                                             int32_t value4, int32_t value5) {
    return platform::rqnet::searchDevice(value1, value2, value3, value4, value5) ==
                   morvex::kSdkSearchFound
               ? RQ_SUCCESS
               : morvex::kFailed;
}

extern "C" MORVEX_API int32_t RQRebootDevice(const char* deviceIp) {
    using namespace morvex;
    // The null, length and dotted-form checks all come before any socket is made.
    if (!deviceIp || ::strnlen(deviceIp, kMaxDeviceIpLength + 1) > kMaxDeviceIpLength ||
        !platform::isDottedIpv4(deviceIp)) {
        return kFailed;
    }
    DeviceLink link;
    if (link.open(deviceIp, platform::scaled(kConnectWait)) != DeviceLink::OpenResult::ok) {
        return kFailed;
    }
    // No reply is awaited; success only means the block was handed to the socket.
    if (!link.send(makeCommandBlock(RQ_CMD_REBOOT), platform::scaled(kCommandWait))) {
        return kFailed;
    }
    return RQ_SUCCESS;
}

extern "C" MORVEX_API void RQGetErrorInfo(int32_t code, char* buffer, int32_t length) {
    // A null buffer or a length of zero or below does nothing.
    if (!buffer || length <= 0) return;
    for (const auto& entry : morvex::kErrorTable) {
        // A code not in the table, such as RQ_NO_REPLY, leaves the loop without touching the
        // buffer.
        if (entry.code != code) continue;
        // strncpy's contract, which hosts rely on: zero-padded, unterminated when the text fills
        // the buffer.
        const auto size = static_cast<std::size_t>(length);
        // For "SUCCESS", length 4 copies "SUCC" with no NUL; length 64 copies 7 bytes and zeroes
        // the other 57.
        const std::size_t copied = std::min(size, entry.text.size());
        std::memcpy(buffer, entry.text.data(), copied);
        std::memset(buffer + copied, 0, size - copied);
        return;
    }
}
