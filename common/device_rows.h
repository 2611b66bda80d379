// The rows of the server database's device tables, DeviceInfo and Schedule, as the server and the
// outside client both read and write them: every statement on those tables is defined here once.
//
// Each function is one step on a connection the caller opened and locked: it shows no message,
// checks no value (the callers hold their own rules, from device_rules) and throws the wrapper's
// CppSQLite3Exception on a database error. Outside values enter only as bound parameters. A step
// of several statements (a channel's plan) is all or none only inside a
// platform::SqliteTransaction, which the caller holds, so that it can group more steps with it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sqlite/cppsqlite3.h"

namespace device_rows {

// Both programs work on the same file: a statement waits this long while the other holds it.
inline constexpr int kBusyTimeoutMs = 60000;

// A channel's weekly plan is 28 Schedule rows: one per weekday (Week 0 = Sunday) and period
// (TimeIndex 0 to 3).
inline constexpr int kPlanDays = 7;
inline constexpr int kPlanPeriods = 4;
inline constexpr int kPlanRowsPerChannel = kPlanDays * kPlanPeriods;

// One DeviceInfo row; texts as stored (UTF-8 expected, not checked).
struct DeviceRow {
    int devId = 0;
    std::string name;  // DevName
    std::string ip;    // IPAddr
    int port = 0;
    int channels = 0;  // ChNum
    std::string userName;
    std::string password;
    int devType = 0;
};

// One period of one weekday, active from its start up to, not including, its end.
struct PlanPeriod {
    int startHour = 0, startMin = 0, startSec = 0;
    int endHour = 0, endMin = 0, endSec = 0;
    bool operator==(const PlanPeriod&) const = default;
};

// A channel's plan, indexed [Week][TimeIndex].
using WeekPlan = std::array<std::array<PlanPeriod, kPlanPeriods>, kPlanDays>;

// One Schedule row as read back: Week and TimeIndex as stored, in range or not.
struct PlanRow {
    int week = 0;
    int timeIndex = 0;
    PlanPeriod period;
};

// Every DeviceInfo row in DevID order, handed to visit while the rows are read, so a failure
// part way keeps what was visited before it.
void ForEachDevice(CppSQLite3DB& db, const std::function<void(const DeviceRow&)>& visit);
// The row with that IPAddr, the lowest DevID when several have it.
std::optional<DeviceRow> FindDevice(CppSQLite3DB& db, const std::string& ip);

// Inserts the row (its devId is ignored: the database assigns it); the new DevID.
int InsertDevice(CppSQLite3DB& db, const DeviceRow& row);
// Sets DevName, Port, UserName and Password of the row with row.devId; IPAddr, ChNum and DevType
// stay. Rows changed (0 when no row has that key).
int UpdateDevice(CppSQLite3DB& db, const DeviceRow& row);
int SetCredentials(CppSQLite3DB& db, int devId, const std::string& userName,
                   const std::string& password);
// Every DeviceInfo row with that IPAddr; rows deleted.
int DeleteDevice(CppSQLite3DB& db, const std::string& ip);

// Whether any Schedule row has that IPAddr and Channel.
bool HasPlanRows(CppSQLite3DB& db, const std::string& ip, int channel);
// The channel's Schedule rows, found by DevID or by IPAddr, in Week and TimeIndex order (a
// repeated slot in the order written).
std::vector<PlanRow> ReadPlanRows(CppSQLite3DB& db, int devId, int channel);
std::vector<PlanRow> ReadPlanRows(CppSQLite3DB& db, const std::string& ip, int channel);
// Inserts the channel's 28 rows, weekday by weekday, period by period, with State 1. Without a
// devId the rows carry none: the delivered database's triggers give them the DevID of the
// DeviceInfo row with that IPAddr, whether that row is written before or after them.
void InsertPlan(CppSQLite3DB& db, const std::string& ip, std::optional<int> devId, int channel,
                const WeekPlan& plan);
// Updates the times of the channel's 28 rows matched by DevID, Channel, TimeIndex and Week, in
// the insert's order; a slot without its row is left out.
void UpdatePlan(CppSQLite3DB& db, int devId, int channel, const WeekPlan& plan);
// Every Schedule row with that IPAddr (all channels); rows deleted.
int DeletePlans(CppSQLite3DB& db, const std::string& ip);

}  // namespace device_rows
