// What the control port's commands do to the device map (theApp.m_mapDevice), apart from any
// window: the main window's handlers call these with hooks for what only it can do.
//
// Every command runs on the window's thread. Devices are shared-owned and a device thread that
// outlives CDevice::Stop's wait goes to the reaper, so a removed device is never freed, and a
// re-credentialed one never gets a second thread, while its old thread runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "server/core/control_port.h"

class CServerDB;

// The pause between stopping a device and starting it again with new credentials (unscaled).
inline constexpr std::chrono::milliseconds kCredentialRestartPause{1000};

struct ControlCommandHooks {
    CServerDB* db = nullptr;
    // WM_UPDATE_DEVLIST: the window rebuilds its list from the map (sent, not posted).
    std::function<void()> updateDevList;
    // The Start button, as the start-up presses it for automatic recording.
    std::function<void()> startRecording;
};

// Command 1. A DevID already in the map is left alone. The device is loaded from the database
// without the map lock (loading may show a message box); the map is checked again under the lock
// before the device goes in. While recording, the new device starts at once. With automatic
// recording on, the first device of a server that had none starts recording as the start-up
// would have, had the device been there: a server nobody watches would otherwise wait for a
// click forever after its automatic start found nothing to record.
void ControlAddDevice(const ControlCommandHooks& hooks, int devId, const std::string& ip);
// Command 2. The list is rebuilt in every case.
void ControlDeleteDevice(const ControlCommandHooks& hooks, int devId);
// Command 4. None leaves that value empty on the device.
void ControlSetUserPassword(const ControlCommandHooks& hooks, int devId,
                            const std::optional<std::wstring>& userName,
                            const std::optional<std::wstring>& password);
