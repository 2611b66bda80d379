// The devices of the device map as the recording control and the main window see them: started,
// stopped and asked for a new file or a clock sync all at once, and listed channel by channel.
// Neither the control nor the window knows a CDevice; the server's fleet walks theApp.m_mapDevice.
#pragma once

#include <memory>
#include <string>
#include <vector>

// One row of the main window's device list: a channel of a device.
struct DeviceChannelRow {
    int devId = 0;
    std::wstring ip;
    int port = 0;
    int channel = 0;  // 0-based position in the device's channel array
    int state = 0;    // ChannelState
    bool diskFault = false;  // the last start failed for the recording disk
};

class DeviceFleet {
public:
    virtual ~DeviceFleet() = default;
    virtual bool Empty() = 0;
    // Log-in requested, both device events reset, device thread created, for every device, under
    // the device-map lock.
    virtual void StartAll() = 0;
    // CDevice::Stop for every device, under the device-map lock.
    virtual void StopAll() = 0;
    // m_bRestartRecord of every device (after a change of disk), under the device-map lock.
    virtual void RequestRestart() = 0;
    // m_bSyncTime of every device (calibration timer). False when the map was busy: the GUI
    // thread never waits for a stop that holds the lock.
    virtual bool RequestSync() = 0;
    // Every channel whose state is not 0, devices in key order (GUI thread, without the lock).
    virtual std::vector<DeviceChannelRow> Rows() = 0;
    // Destroys every device of the map (no device thread may run).
    virtual void Clear() = 0;
};

// The fleet of theApp.m_mapDevice.
std::unique_ptr<DeviceFleet> MakeDeviceMapFleet();
