// The exported functions: argument checks, the handle table, and a catch-all so that no C++
// exception crosses into the caller.
#include "platform/kwnet/kwnet.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/device_rules.h"
#include "platform/kwnet/device_session.h"
#include "platform/kwnet/diag.h"

namespace {

using kwnet::DeviceSession;

// Handles are indexes into this table, plus one; freed slots are taken again only after every
// other slot, so a stale handle rarely meets a new device.
constexpr std::size_t kMaxHandles = 4096;
using Table = std::array<std::shared_ptr<DeviceSession>, kMaxHandles>;

std::mutex g_tableMutex;
std::size_t g_nextSlot = 0;
std::size_t g_devices = 0;  // slots in use

// Never destroyed: a program that exits with devices still logged in must not have their threads
// joined during static destruction while threads of its own may still call in. Files being
// written are then left as after a crash, which they survive.
Table& table() {
    static Table* const t = new Table();
    return *t;
}

std::shared_ptr<DeviceSession> find(KW_HANDLE handle) {
    if (handle == 0 || handle > kMaxHandles) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_tableMutex);
    return table()[handle - 1];
}

// An address the library refuses, as a log line may show it: printable ASCII only, cut short.
std::string shownAddress(const char* ip) {
    constexpr std::size_t kShownBytes = 64;
    if (!ip) {
        return "(no address)";
    }
    std::string shown = "\"";
    for (const char* c = ip; *c && shown.size() <= kShownBytes; ++c) {
        shown += *c >= 0x20 && *c < 0x7f ? *c : '?';
    }
    return shown + "\"";
}

template <typename F>
int onDevice(KW_HANDLE handle, F&& f) {
    std::shared_ptr<DeviceSession> device;
    try {
        device = find(handle);
        return device ? f(*device) : KW_NET_ERR_HANDLE;
    } catch (...) {
        if (device) {
            kwnet::diag("%s: internal error", device->ip().c_str());
        } else {
            kwnet::diag("handle %u: internal error", handle);
        }
        return KW_NET_ERR_STATE;
    }
}

}  // namespace

extern "C" {

KW_HANDLE kw_net_initServerInfo(const char* ip, int port, const char* user, const char* password) {
    try {
        kwnet::installFfmpegLog();
        // The client and the server ask the same rules before they get here.
        if (!ip || device_rules::IpProblem(ip)) {
            kwnet::diagRepeating("%s: init: unusable device address", shownAddress(ip).c_str());
            return 0;
        }
        if (port <= 0 || port > 65535) {
            kwnet::diagRepeating("%s: init: unusable port %d", ip, port);
            return 0;
        }
        if (const auto problem =
                device_rules::CredentialsProblem(user ? user : "", password ? password : "")) {
            kwnet::diagRepeating("%s: init: %s", ip, problem->c_str());
            return 0;
        }
        auto device =
            std::make_shared<DeviceSession>(ip, port, user ? user : "", password ? password : "");
        std::lock_guard<std::mutex> lock(g_tableMutex);
        for (std::size_t i = 0; i < kMaxHandles; ++i) {
            const std::size_t slot = (g_nextSlot + i) % kMaxHandles;
            if (!table()[slot]) {
                table()[slot] = std::move(device);
                g_nextSlot = (slot + 1) % kMaxHandles;
                kwnet::setDevicesLoaded(++g_devices);
                return static_cast<KW_HANDLE>(slot + 1);
            }
        }
        kwnet::diagRepeating("%s: init: every handle is in use", ip);
        return 0;
    } catch (...) {
        return 0;
    }
}

int kw_net_userLogin(KW_HANDLE handle) {
    return onDevice(handle, [](DeviceSession& d) { return d.login(); });
}

int kw_net_userLogout(KW_HANDLE handle) {
    const int r = onDevice(handle, [](DeviceSession& d) { return d.logout(); });
    // Outside the session's lock: the channels' and keep-alive's threads are joined by now.
    kwnet::releaseFreedMemory(true);
    return r;
}

int kw_net_deinitServerInfo(KW_HANDLE handle) {
    try {
        std::shared_ptr<DeviceSession> device;
        if (handle != 0 && handle <= kMaxHandles) {
            std::lock_guard<std::mutex> lock(g_tableMutex);
            device = std::move(table()[handle - 1]);
            if (device) {
                kwnet::setDevicesLoaded(--g_devices);
            }
        }
        if (!device) {
            return KW_NET_ERR_HANDLE;
        }
        // Outside the table lock: the channels' threads are joined here.
        device->logout();
        device.reset();
        kwnet::releaseFreedMemory(true);
        return KW_NET_OK;
    } catch (...) {
        return KW_NET_ERR_STATE;
    }
}

int kw_net_getHeartbeatStatus(KW_HANDLE handle) {
    try {
        auto device = find(handle);
        return device ? device->heartbeat() : 0;
    } catch (...) {
        return 0;
    }
}

int kw_net_getChannelStatus(KW_HANDLE handle, int channel) {
    try {
        auto device = find(handle);
        return device ? device->channelStatus(channel) : 0;
    } catch (...) {
        return 0;
    }
}

int kw_net_openChannelStream(KW_HANDLE handle, int channel, int /*link*/, int streamType,
                             int /*reserved*/) {
    return onDevice(handle, [&](DeviceSession& d) { return d.openChannel(channel, streamType); });
}

int kw_net_startChannelStream(KW_HANDLE handle, int channel, int /*link*/, int /*start*/) {
    return onDevice(handle, [&](DeviceSession& d) { return d.startChannel(channel); });
}

int kw_net_closeChannelStream(KW_HANDLE handle, int channel, int /*link*/, int /*reserved*/) {
    const int r = onDevice(handle, [&](DeviceSession& d) { return d.closeChannel(channel); });
    kwnet::releaseFreedMemory(false);
    return r;
}

int kw_net_startRecord(KW_HANDLE handle, int channel, const char* path, int /*fileType*/) {
    return onDevice(handle, [&](DeviceSession& d) { return d.startRecord(channel, path); });
}

int kw_net_stopRecord(KW_HANDLE handle, int channel) {
    return onDevice(handle, [&](DeviceSession& d) { return d.stopRecord(channel); });
}

int kw_net_setSystemTime(KW_HANDLE handle, __NetTime time) {
    return onDevice(handle, [&](DeviceSession& d) { return d.setClock(time); });
}

}  // extern "C"
