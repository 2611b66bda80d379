// The outside control client, as tests and the demo need it: it edits the server database's
// DeviceInfo and Schedule rows itself, then tells the running server over the control port.
// Only loopback servers are spoken to. Never installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/core/control_port.h"

namespace ctlclient {

inline constexpr int kDefaultDevicePort = 554;
inline constexpr std::size_t kDevNameMaxChars = 25;
inline constexpr int kPlanPeriods = 4;
inline constexpr int kPlanDays = 7;

// One period of every weekday's plan; the other three periods stay 00:00:00-00:00:00.
struct PlanPeriod {
    int startHour = 0, startMin = 0, startSec = 0;
    int endHour = 23, endMin = 59, endSec = 59;
};

// "always" (the whole day, every day), "none" (never), or "HH:MM:SS-HH:MM:SS".
std::optional<std::optional<PlanPeriod>> ParsePlan(const std::string& text);

struct DeviceRows {
    std::string ip;
    std::string name;  // the IP when empty
    int port = kDefaultDevicePort;
    int channels = 1;
    std::string userName;
    std::string password;
    int devType = 0;
    std::optional<PlanPeriod> plan = PlanPeriod{};  // none: rows of a plan that never records
};

// Each returns the DevID concerned, or none with the reason in error.

// Inserts the DeviceInfo row and 28 Schedule rows per channel (carrying the new DevID) in one
// transaction; refused when a row with that IP exists.
std::optional<int> AddDeviceRows(const std::string& dbPath, const DeviceRows& rows,
                                 std::string& error);
// Deletes the DeviceInfo and Schedule rows of the IP.
std::optional<int> RemoveDeviceRows(const std::string& dbPath, const std::string& ip,
                                    std::string& error);
// Sets UserName and Password of the device with that IP.
std::optional<int> SetCredentialRows(const std::string& dbPath, const std::string& ip,
                                     const std::string& userName, const std::string& password,
                                     std::string& error);
// The DevID of the device with that IP.
std::optional<int> FindDevId(const std::string& dbPath, const std::string& ip, std::string& error);

// Connects, writes the 128 bytes in one write and closes. The host must be a loopback address.
bool SendCommand(const std::string& host, int port, const __ControlCommand& command,
                 std::string& error);

// The command line tool; returns the exit code.
int Run(const std::vector<std::string>& args);

}  // namespace ctlclient
