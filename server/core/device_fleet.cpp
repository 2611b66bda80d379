/*
 * Implements DeviceFleet over theApp.m_mapDevice, skipping empty map entries everywhere. Start,
 * stop, restart and clear walk the map under theApp.m_csDeviceMap. The clock-sync request only
 * tries that lock. Emptiness and the row listing read the map without it, relying on the GUI
 * thread being the map's only writer.
 */
#include "server/core/device_fleet.h"

#include <mutex>

#include "server/app_state.h"
#include "server/core/device.h"

namespace {

class DeviceMapFleet : public DeviceFleet {
public:
    bool Empty() override { return theApp.m_mapDevice.empty(); }

    // CDevice::Stop may wait up to the scaled stop wait for each device while this lock is held,
    // which is why RequestSync only tries the lock.
    void StartAll() override {
        std::lock_guard lock(theApp.m_csDeviceMap);
        for (const auto& [id, device] : theApp.m_mapDevice) {
            if (device) device->Start();
        }
    }

    void StopAll() override {
        std::lock_guard lock(theApp.m_csDeviceMap);
        for (const auto& [id, device] : theApp.m_mapDevice) {
            if (device) device->Stop();
        }
    }

    // Only raises each device's flag; the device thread exchanges it back to 0 in its next plan
    // pass and switches files then.
    void RequestRestart() override {
        std::lock_guard lock(theApp.m_csDeviceMap);
        for (const auto& [id, device] : theApp.m_mapDevice) {
            if (device) device->m_bRestartRecord = 1;
        }
    }

    bool RequestSync() override {
        // The GUI thread never waits for a stop that holds the map: this period's sync is
        // skipped instead.
        std::unique_lock lock(theApp.m_csDeviceMap, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        for (const auto& [id, device] : theApp.m_mapDevice) {
            if (device) device->m_bSyncTime = 1;
        }
        return true;
    }

    std::vector<DeviceChannelRow> Rows() override {
        std::vector<DeviceChannelRow> rows;
        for (const auto& [id, device] : theApp.m_mapDevice) {
            if (!device) continue;
            for (int i = 0; i < device->ChannelCount(); ++i) {
                const CChannel& ch = *device->m_pChannels[static_cast<std::size_t>(i)];
                const int state = ch.m_nChannelState;
                // A channel in state 0 gets no row, so the channel numbers listed for one device
                // can skip values.
                if (state == 0) continue;
                rows.push_back({id, device->m_DeviceInfo.IPAddr, device->m_DeviceInfo.Port, i,
                                state, ch.HasDiskFault()});
            }
        }
        return rows;
    }

    // Dropping the map's shared_ptrs frees a device only when no other holder, such as its thread
    // or the reaper, still has it.
    void Clear() override {
        std::lock_guard lock(theApp.m_csDeviceMap);
        theApp.m_mapDevice.clear();
    }
};

}  // namespace

std::unique_ptr<DeviceFleet> MakeDeviceMapFleet() { return std::make_unique<DeviceMapFleet>(); }
