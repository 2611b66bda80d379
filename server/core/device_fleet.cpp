#include "server/core/device_fleet.h"

#include <mutex>

#include "server/app_state.h"
#include "server/write_log.h"

namespace {

// The device map as far as it can be known without the device session: it lists no channels
// and starts nothing.
class DeviceMapFleet : public DeviceFleet {
public:
    bool Empty() override { return theApp.m_mapDevice.empty(); }
    void StartAll() override { WriteLog("no device session in this build: nothing started"); }
    void StopAll() override {}
    void RequestRestart() override {}
    bool RequestSync() override { return true; }
    std::vector<DeviceChannelRow> Rows() override { return {}; }
    void Clear() override {
        std::lock_guard lock(theApp.m_csDeviceMap);
        theApp.m_mapDevice.clear();
    }
};

}  // namespace

std::unique_ptr<DeviceFleet> MakeDeviceMapFleet() { return std::make_unique<DeviceMapFleet>(); }
