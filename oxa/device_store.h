// The devices and their weekly plans in the server database (DeviceInfo and Schedule rows), as
// the server's start-up load and its control port expect them: one DeviceInfo row per IP, and 28
// Schedule rows per channel carrying the device's DevID. Every change runs in one transaction, so
// a failed step leaves the file as it was. The statements live in common/device_rows, which the
// server uses too; this layer adds the client's checks and its exit codes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/device_rules.h"
#include "oxa/failure.h"
#include "platform/sqlite/cppsqlite3.h"

namespace oxa {

inline constexpr int kDefaultDevicePort = 554;  // RTSP
inline constexpr int kMaxChannels = device_rules::kMaxChannels;
// The server's device record holds at most these many characters.
inline constexpr std::size_t kDevNameMaxChars = device_rules::kMaxNameChars;
inline constexpr std::size_t kCredentialMaxChars = device_rules::kMaxCredentialChars;

// One period of every weekday's plan; the other three periods stay 00:00:00-00:00:00.
struct PlanPeriod {
    int startHour = 0, startMin = 0, startSec = 0;
    int endHour = 23, endMin = 59, endSec = 59;
    bool operator==(const PlanPeriod&) const = default;
};

// "always" (the whole day, every day), "none" (never), or "HH:MM:SS-HH:MM:SS" with the start
// before the end. None when the text is none of these.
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

// A DeviceInfo row as the commands show and use it.
struct DeviceRecord {
    int devId = 0;
    std::string name;
    std::string ip;
    int port = 0;
    int channels = 0;
    std::string userName;
    std::string password;
    // The plan of channel 0 in ParsePlan's words; "custom" for any other plan.
    std::string plan;
};

// Checks of values the server's records and file names and the device library can take
// (device_rules); false with the reason.
// An IP that names a device: dotted IPv4 in any form, so a row written before the rules got
// stricter can still be found, changed and removed.
bool CheckIp(const std::string& ip, Failure& failure);
// The IP of a new device: one the device library can log in to.
bool CheckNewIp(const std::string& ip, Failure& failure);
bool CheckCredential(const std::string& text, const char* what, Failure& failure);
// The pair the device will log in with.
bool CheckCredentials(const std::string& user, const std::string& password, Failure& failure);
// The name also names manual recordings, so it holds no path separator or control character.
bool CheckDeviceName(const std::string& name, Failure& failure);

// Runs inside the transaction after the rows changed and before the commit; returning false
// (with the failure filled) rolls the change back.
using BeforeCommit = std::function<bool(CppSQLite3DB& db, Failure& failure)>;

// Inserts the DeviceInfo row and the Schedule rows; the new DevID. Refused when a row with that
// IP exists.
std::optional<int> AddDeviceRows(const std::string& dbPath, const DeviceRows& rows,
                                 Failure& failure, const BeforeCommit& beforeCommit = {});
// Deletes the DeviceInfo and Schedule rows of the IP; the DevID it had.
std::optional<int> RemoveDeviceRows(const std::string& dbPath, const std::string& ip,
                                    Failure& failure, const BeforeCommit& beforeCommit = {});
// Sets the user name and the password of the device (a value not given stays); the device as
// it is afterwards.
std::optional<DeviceRecord> SetCredentialRows(const std::string& dbPath, const std::string& ip,
                                              const std::optional<std::string>& userName,
                                              const std::optional<std::string>& password,
                                              Failure& failure,
                                              const BeforeCommit& beforeCommit = {});
// The device with that IP.
std::optional<DeviceRecord> FindDevice(const std::string& dbPath, const std::string& ip,
                                       Failure& failure);
// Every device in DevID order, with its plan.
std::optional<std::vector<DeviceRecord>> ListDevices(const std::string& dbPath, Failure& failure);
// Every device in DevID order on an open connection (no plans); throws the wrapper's exception.
std::vector<DeviceRecord> ReadDevices(CppSQLite3DB& db);

// Runs the step in a write transaction of the database (begin immediate), which every change of
// devices also takes, so no other client changes rows or the device list meanwhile. Committed
// when the step returns true.
bool InWriteTransaction(const std::string& dbPath, Failure& failure, const BeforeCommit& step);

}  // namespace oxa
