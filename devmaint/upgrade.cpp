#include "devmaint/upgrade.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "devmaint/device_link.h"
#include "devmaint/maint_protocol.h"
#include "devmaint/morvex.h"
#include "devmaint/update_package.h"
#include "platform/clock/clock.h"
#include "platform/net/socket.h"

namespace morvex {
namespace {

constexpr std::size_t kDeviceIpCapacity = 32;
constexpr std::size_t kPackagePathCapacity = 261;

// The one upgrade. RQUpdateBios writes these only after claiming g_upgradeRunning, and the
// upgrade thread stops reading them before releasing it, so they need no lock.
char g_szDeviceIp[kDeviceIpCapacity];
char g_szPackagePath[kPackagePathCapacity];
RQUpdateItems g_updateItems;
RQUpdateCallback g_pfnCallback = nullptr;
std::int32_t g_nUser = 0;
std::int32_t g_nTotalBytes = 0;
std::int32_t g_nSentBytes = -1;
std::int32_t g_nReplyOutcome = kOutcomeNone;

std::atomic<bool> g_upgradeRunning{false};

// The thread objects are joined by the unload hook, which may run before or after this file's
// static destructors; plain pointers have none, so the hook alone decides when they go.
std::mutex g_threadMutex;
std::thread* g_upgradeThread = nullptr;
// An upgrade started from inside the final callback of the one before cannot join that thread
// (it is the calling thread); it is kept here and joined later.
std::thread* g_retiredThread = nullptr;

void joinAndDelete(std::thread*& thread) {
    if (!thread) return;
    if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
    } else if (thread->joinable()) {
        thread->join();
    }
    delete thread;
    thread = nullptr;
}

// Receives one reply into g_nReplyOutcome; false when nothing arrived.
bool awaitReply(DeviceLink& link, std::chrono::milliseconds wait) {
    RQReplyBlock reply;
    if (!link.receive(reply, platform::scaled(wait))) return false;
    g_nReplyOutcome = replyOutcome(reply, g_nReplyOutcome);
    return true;
}

void reportProgress() {
    if (g_pfnCallback) g_pfnCallback(g_nTotalBytes, g_nSentBytes, RQ_SUCCESS, g_nUser);
}

void SendFileData(const std::uint8_t* data, DeviceLink& link, std::size_t size) {
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t chunk = std::min(kDataChunkSize, size - offset);
        if (!link.send(data + offset, chunk, platform::scaled(kFlashWait))) return;
        offset += chunk;
        g_nSentBytes += static_cast<std::int32_t>(chunk);
        reportProgress();
    }
}

// Opens the link to the device; RQ_SUCCESS, or the error of the step that failed.
std::int32_t connectToDevice(DeviceLink& link) {
    switch (link.open(g_szDeviceIp, platform::scaled(kConnectWait))) {
        case DeviceLink::OpenResult::noSocket:
            return RQ_CREATE_SOCKET_FAILED;
        case DeviceLink::OpenResult::noConnection:
            return RQ_CONNECT_FAILED;
        case DeviceLink::OpenResult::ok:
            break;
    }
    return RQ_SUCCESS;
}

std::int32_t sendMember(const RQUpdateItem& item) {
    // The data is read before the device hears of the member, so a package that can no longer be
    // read leaves the device untouched rather than waiting for data that never comes.
    MemberData data;
    if (!readMemberData(g_szPackagePath, item, data)) return RQ_UPDATE_FAILED;

    DeviceLink link;
    if (const std::int32_t error = connectToDevice(link); error != RQ_SUCCESS) return error;
    const bool installInfo = item.type == kInstallInfoType;
    if (installInfo) {
        if (!link.send(makeCommandBlock(RQ_CMD_INSTALL_INFO), platform::scaled(kFlashWait))) {
            return RQ_SEND_COMMAND_FAILED;
        }
        // A failure here shows as a missing reply.
        link.send(makeMemberHeader(static_cast<std::uint32_t>(kInstallInfoType),
                                   static_cast<std::uint32_t>(item.size)),
                  platform::scaled(kFlashWait));
    } else {
        // A failure here shows as a missing reply.
        link.send(makeCommandBlock(RQ_CMD_START_IMAGE), platform::scaled(kFlashWait));
        g_nReplyOutcome = kOutcomeNone;
        if (!awaitReply(link, kFlashWait)) return RQ_NO_REPLY;
        if (g_nReplyOutcome == kOutcomeRefused) return RQ_UPDATE_FAILED;
    }

    g_nReplyOutcome = kOutcomeNone;
    SendFileData(data.bytes.get(), link, data.size);
    if (!awaitReply(link, kFlashWait)) return RQ_NO_DATA_RETURN;
    if (g_nReplyOutcome == kOutcomeRefused) {
        return installInfo ? RQ_APP_VERSION_NOT_MATCH : RQ_UPDATE_FAILED;
    }
    return RQ_SUCCESS;
}

std::int32_t runUpgrade() {
    g_nSentBytes = 0;
    g_nTotalBytes = 0;
    for (const RQUpdateItem& item : g_updateItems) {
        if (item.present) g_nTotalBytes += item.size;
    }
    for (const RQUpdateItem& item : g_updateItems) {
        if (!item.present) continue;
        const std::int32_t error = sendMember(item);
        if (error != RQ_SUCCESS) return error;
        std::this_thread::sleep_for(platform::scaled(kPauseAfterMember));
    }
    return RQ_SUCCESS;
}

void UpdateThreadProc() {
    std::int32_t error = RQ_UPDATE_FAILED;
    try {
        error = runUpgrade();
    } catch (...) {
        // Whatever went wrong, the host still hears that the upgrade ended.
    }
    const std::int32_t total = g_nTotalBytes;
    const RQUpdateCallback callback = g_pfnCallback;
    const std::int32_t user = g_nUser;
    g_nSentBytes = -1;
    // Released before the final callback, so the host may start the next upgrade from it.
    g_upgradeRunning.store(false);
    if (callback) callback(total, -1, error, user);
}

// The version check on the caller's thread.
std::int32_t checkVersion() {
    DeviceLink link;
    if (const std::int32_t error = connectToDevice(link); error != RQ_SUCCESS) return error;
    const auto wait = platform::scaled(kCommandWait);
    if (!link.send(makeCommandBlock(RQ_CMD_CHECK_VERSION, kCheckVersionArgument), wait)) {
        return RQ_SEND_COMMAND_FAILED;
    }
    if (!link.send(makeVersionBlock(), wait)) return RQ_SEND_PROTOCOL_FAILED;
    g_nReplyOutcome = kOutcomeNone;
    if (!awaitReply(link, kCommandWait)) return RQ_NO_REPLY;
    if (g_nReplyOutcome == kOutcomeRefused) return RQ_PROTOCOL_VERSION_NOT_MATCH;
    return RQ_SUCCESS;
}

std::int32_t startThread() {
    const std::lock_guard lock(g_threadMutex);
    joinAndDelete(g_retiredThread);
    if (g_upgradeThread && g_upgradeThread->get_id() == std::this_thread::get_id()) {
        g_retiredThread = std::exchange(g_upgradeThread, nullptr);
    } else {
        joinAndDelete(g_upgradeThread);
    }
    try {
        g_upgradeThread = new std::thread(UpdateThreadProc);
    } catch (const std::bad_alloc&) {
        return RQ_CREATE_THREAD_FAILED;
    } catch (const std::system_error&) {
        return RQ_CREATE_THREAD_FAILED;
    }
    return RQ_SUCCESS;
}

std::int32_t startUpgrade(const char* deviceIp, const char* packagePath, RQUpdateCallback callback,
                          std::int32_t user) {
    g_updateItems = {};
    if (!ParseUpdateFile(packagePath, g_updateItems)) return RQ_ANALYSE_FILE_FAILED;
    std::strncpy(g_szDeviceIp, deviceIp, sizeof(g_szDeviceIp) - 1);
    g_szDeviceIp[sizeof(g_szDeviceIp) - 1] = '\0';
    std::strncpy(g_szPackagePath, packagePath, sizeof(g_szPackagePath) - 1);
    g_szPackagePath[sizeof(g_szPackagePath) - 1] = '\0';

    if (const std::int32_t error = checkVersion(); error != RQ_SUCCESS) return error;

    g_pfnCallback = callback;
    g_nUser = user;
    return startThread();
}

}  // namespace

void waitForUpgradeThread() {
    const std::lock_guard lock(g_threadMutex);
    joinAndDelete(g_upgradeThread);
    joinAndDelete(g_retiredThread);
}

}  // namespace morvex

extern "C" MORVEX_API int32_t RQUpdateBios(const char* deviceIp, const char* packagePath,
                                           RQUpdateCallback callback, int32_t user) {
    using namespace morvex;
    if (!deviceIp || !packagePath) return RQ_PARAM_INVALID;
    if (::strnlen(deviceIp, kDeviceIpCapacity) >= kDeviceIpCapacity ||
        !platform::isDottedIpv4(deviceIp)) {
        return RQ_PARAM_INVALID;
    }
    if (::strnlen(packagePath, kPackagePathCapacity) >= kPackagePathCapacity) {
        return RQ_PARAM_INVALID;
    }
    bool idle = false;
    if (!g_upgradeRunning.compare_exchange_strong(idle, true)) return RQ_CREATE_THREAD_FAILED;
    const std::int32_t result = startUpgrade(deviceIp, packagePath, callback, user);
    if (result != RQ_SUCCESS) g_upgradeRunning.store(false);
    return result;
}
