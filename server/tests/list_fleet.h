// The main window's device list as a fleet gives it: the rows are the test's; nothing is ever
// started, stopped or synchronised.
#pragma once

#include <utility>
#include <vector>

#include "server/core/device_fleet.h"

namespace dlgstest {

class ListFleet : public DeviceFleet {
public:
    ListFleet() = default;
    explicit ListFleet(std::vector<DeviceChannelRow> shown) : rows(std::move(shown)) {}
    bool Empty() override { return rows.empty(); }
    void StartAll() override {}
    void StopAll() override {}
    void RequestRestart() override {}
    bool RequestSync() override { return true; }
    std::vector<DeviceChannelRow> Rows() override { return rows; }
    void Clear() override {}
    std::vector<DeviceChannelRow> rows;
};

}  // namespace dlgstest
