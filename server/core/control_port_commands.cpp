#include "server/core/control_port_commands.h"

#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"
#include "server/app_state.h"
#include "server/core/device.h"
#include "server/core/server_db.h"
#include "server/core/state_file.h"
#include "server/write_log.h"

void ControlAddDevice(const ControlCommandHooks& hooks, int devId, const std::string& ip) {
    {
        std::lock_guard lock(theApp.m_csDeviceMap);
        if (theApp.m_mapDevice.contains(devId)) return;
    }
    std::shared_ptr<CDevice> device = hooks.db ? hooks.db->LoadDeviceByIP(ip) : nullptr;
    if (!device) {
        WriteLog("control port: no device with IP %s could be loaded for DevID %d", ip.c_str(),
                 devId);
        return;
    }
    bool first = false;
    {
        std::lock_guard lock(theApp.m_csDeviceMap);
        // The map may have changed while the load showed a message box.
        if (theApp.m_mapDevice.contains(devId)) return;
        first = theApp.m_mapDevice.empty();
        device->m_DeviceInfo.DevID = devId;
        theApp.m_mapDevice[devId] = device;
        if (theApp.m_bRecording) device->Start();
    }
    // The start first: the state file then says "starting" before it lists the new device, so
    // the client never reads the new device beside an idle server that is about to start.
    if (first && !theApp.m_bRecording && theApp.m_VideoConfig.IsAutoRecord &&
        hooks.startRecording) {
        WriteLog("control port: the first device, with automatic recording on: start recording");
        hooks.startRecording();
    }
    if (hooks.updateDevList) hooks.updateDevList();
}

void ControlDeleteDevice(const ControlCommandHooks& hooks, int devId) {
    std::shared_ptr<CDevice> device;
    {
        std::lock_guard lock(theApp.m_csDeviceMap);
        const auto it = theApp.m_mapDevice.find(devId);
        if (it != theApp.m_mapDevice.end()) {
            device = std::move(it->second);
            theApp.m_mapDevice.erase(it);
        }
    }
    if (device && theApp.m_bRecording) {
        device->m_bStopRequested = 1;
        device->Stop();
    }
    // A thread still ending holds its own reference: the device goes when that thread does.
    device.reset();
    if (hooks.updateDevList) hooks.updateDevList();
}

void ControlSetUserPassword(const ControlCommandHooks&, int devId,
                            const std::optional<std::wstring>& userName,
                            const std::optional<std::wstring>& password) {
    std::lock_guard lock(theApp.m_csDeviceMap);
    const auto it = theApp.m_mapDevice.find(devId);
    if (it == theApp.m_mapDevice.end() || !it->second) return;
    CDevice& device = *it->second;
    const wchar_t* user = userName ? userName->c_str() : nullptr;
    const wchar_t* pass = password ? password->c_str() : nullptr;
    if (!theApp.m_bRecording) {
        device.SetUserPassword(user, pass);
        // The client waits for a state that follows its command.
        tessly::StatePublisher::Instance().TouchDevice(devId);
        return;
    }
    device.m_bStopRequested = 1;
    device.Stop();
    std::this_thread::sleep_for(platform::scaled(kCredentialRestartPause));
    device.SetUserPassword(user, pass);
    // A thread that outlived Stop's wait makes this start pending until the reaper joins it.
    device.Start();
}
