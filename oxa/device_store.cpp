/*
 * Reads and changes DeviceInfo and Schedule rows through common/device_rows. Each public call
 * opens an existing database, and changes run under a SqliteTransaction; a CppSQLite3Exception is
 * turned into a Failure. Add, remove and credential changes first pass their values through the
 * device_rules checks, then change the rows in one transaction with an optional BeforeCommit step;
 * a false return from that step returns before the commit. Remove and credential changes share
 * changeDevice, which looks up the device by IP and hands it to a change callback. ListDevices
 * turns each device's channel-0 plan back into the text ParsePlan accepts.
 */
#include "oxa/device_store.h"

#include <cstdio>
#include <filesystem>

#include "common/device_name.h"
#include "common/device_rows.h"
#include "common/text.h"
#include "platform/net/socket.h"

namespace oxa {
namespace {

// Reported when channel 0's rows do not reduce to one period repeated on every day.
constexpr char kCustomPlan[] = "custom";

// Opens an existing database only: a missing file must never be created empty.
bool openDb(CppSQLite3DB& db, const std::string& path, Failure& failure) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        failure = {kExitNoDatabase, "no server database at " + path + " (install the suite first)"};
        return false;
    }
    db.open(path.c_str(), /*create=*/false);
    db.setBusyTimeout(device_rows::kBusyTimeoutMs);
    return true;
}

Failure databaseFailure(const CppSQLite3Exception& e) {
    return {kExitFailed, std::string("database error: ") + e.errorMessage()};
}

Failure noDevice(const std::string& ip) {
    return {kExitRefused, "no device with IP " + ip + " (see: OXA device list)"};
}

// The plan field is left empty here; only ListDevices fills it.
DeviceRecord recordOf(const device_rows::DeviceRow& row) {
    DeviceRecord d;
    d.devId = row.devId;
    d.name = row.name;
    d.ip = row.ip;
    d.port = row.port;
    d.channels = row.channels;
    d.userName = row.userName;
    d.password = row.password;
    return d;
}

std::optional<DeviceRecord> findDevice(CppSQLite3DB& db, const std::string& ip) {
    const auto row = device_rows::FindDevice(db, ip);
    if (!row) return std::nullopt;
    return recordOf(*row);
}

// Needs exactly HH:MM:SS. The trailing %c turns any leftover character into a fourth conversion,
// so "12:34:5x" is rejected, while "07:30:00" gives 7, 30 and 0.
bool parseTime(const std::string& text, int& h, int& m, int& s) {
    char tail = 0;
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
    if (std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail) != 3) return false;
    return h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 59;
}

// For example, 01:02:03 gives (1*60+2)*60+3 = 3723.
int secondsOf(int h, int m, int s) { return (h * 60 + m) * 60 + s; }

std::string timeText(int h, int m, int s) {
    char text[16];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", h, m, s);
    return text;
}

// Channel 0's plan in the words ParsePlan reads, when every day holds the same single period.
std::string planOf(CppSQLite3DB& db, int devId) {
    std::optional<PlanPeriod> first;
    bool same = true;
    const auto rows = device_rows::ReadPlanRows(db, devId, 0);
    for (const device_rows::PlanRow& row : rows) {
        const PlanPeriod p{row.period.startHour, row.period.startMin, row.period.startSec,
                           row.period.endHour,   row.period.endMin,   row.period.endSec};
        if (row.timeIndex == 0) {
            if (!first) first = p;
            same = same && p == *first;
        } else {
            same = same && p == PlanPeriod{0, 0, 0, 0, 0, 0};
        }
    }
    if (static_cast<int>(rows.size()) != device_rows::kPlanRowsPerChannel || !same || !first)
        return kCustomPlan;
    // PlanPeriod{} is 00:00:00-23:59:59, the whole day.
    if (*first == PlanPeriod{}) return "always";
    if (*first == PlanPeriod{0, 0, 0, 0, 0, 0}) return "none";
    return timeText(first->startHour, first->startMin, first->startSec) + "-" +
           timeText(first->endHour, first->endMin, first->endSec);
}

// Every weekday gets the period as its first; the other three stay 00:00:00-00:00:00. No period:
// a plan that never records.
device_rows::WeekPlan weekPlanOf(const std::optional<PlanPeriod>& period) {
    // The value-initialised plan is all zero periods, which planOf reads back as "none".
    device_rows::WeekPlan plan{};
    if (!period) return plan;
    for (auto& day : plan) {
        day[0] = {period->startHour, period->startMin, period->startSec,
                  period->endHour,   period->endMin,   period->endSec};
    }
    return plan;
}

// Turns a rule's problem text into a usage failure; no problem means the value passes.
bool refuse(const std::optional<std::string>& problem, Failure& failure) {
    if (!problem) return true;
    failure = {kExitUsage, *problem};
    return false;
}

// Runs change on the device's rows in one transaction; the device as it was before. A change
// that returns false (with the failure filled) is rolled back.
std::optional<DeviceRecord> changeDevice(
    const std::string& dbPath, const std::string& ip, Failure& failure,
    const std::function<bool(CppSQLite3DB&, const DeviceRecord&, Failure&)>& change,
    const BeforeCommit& beforeCommit) {
    // Exceptions thrown by change or beforeCommit are caught here too. The record returned is read
    // before the change, so callers patch the fields they changed.
    try {
        CppSQLite3DB db;
        if (!openDb(db, dbPath, failure)) return std::nullopt;
        platform::SqliteTransaction tx(db);
        const auto device = findDevice(db, ip);
        if (!device) {
            failure = noDevice(ip);
            return std::nullopt;
        }
        // Returning before commit leaves the transaction uncommitted, so the change is rolled
        // back.
        if (!change(db, *device, failure)) return std::nullopt;
        if (beforeCommit && !beforeCommit(db, failure)) return std::nullopt;
        tx.commit();
        return device;
    } catch (const CppSQLite3Exception& e) {
        failure = databaseFailure(e);
        return std::nullopt;
    }
}

}  // namespace

// The outer optional is empty when the text is unreadable; the inner one is empty for "none". For
// example, "18:00:00-08:00:00" parses but is rejected below as reversed.
std::optional<std::optional<PlanPeriod>> ParsePlan(const std::string& text) {
    if (text == "always") return std::optional<PlanPeriod>(PlanPeriod{});
    if (text == "none") return std::optional<PlanPeriod>();
    // The first dash splits the text; a second dash makes the end time longer than eight
    // characters, so parseTime fails.
    const auto dash = text.find('-');
    if (dash == std::string::npos) return std::nullopt;
    PlanPeriod p;
    if (!parseTime(text.substr(0, dash), p.startHour, p.startMin, p.startSec) ||
        !parseTime(text.substr(dash + 1), p.endHour, p.endMin, p.endSec)) {
        return std::nullopt;
    }
    // The server records while start <= now < end: an empty or reversed period never records.
    if (secondsOf(p.startHour, p.startMin, p.startSec) >= secondsOf(p.endHour, p.endMin, p.endSec))
        return std::nullopt;
    return std::optional<PlanPeriod>(p);
}

bool CheckIp(const std::string& ip, Failure& failure) {
    if (platform::isDottedIpv4(ip)) return true;
    failure = {kExitUsage, "not a dotted IPv4 address: " + ip};
    return false;
}

bool CheckNewIp(const std::string& ip, Failure& failure) {
    return refuse(device_rules::IpProblem(ip), failure);
}

bool CheckCredential(const std::string& text, const char* what, Failure& failure) {
    return refuse(device_rules::CredentialRecordProblem(text, what), failure);
}

bool CheckCredentials(const std::string& user, const std::string& password, Failure& failure) {
    return refuse(device_rules::CredentialsProblem(user, password), failure);
}

bool CheckDeviceName(const std::string& name, Failure& failure) {
    return refuse(device_rules::NameProblem(name), failure);
}

std::optional<int> AddDeviceRows(const std::string& dbPath, const DeviceRows& rows,
                                 Failure& failure, const BeforeCommit& beforeCommit) {
    // An empty name falls back to the IP; the checks then run in order and stop at the first
    // failure.
    const std::string name = rows.name.empty() ? rows.ip : device_rules::ShownName(rows.name);
    if (!CheckNewIp(rows.ip, failure) || !CheckDeviceName(name, failure) ||
        !CheckCredential(rows.userName, "user name", failure) ||
        !CheckCredential(rows.password, "password", failure) ||
        !CheckCredentials(rows.userName, rows.password, failure)) {
        return std::nullopt;
    }
    if (rows.channels < 1 || rows.channels > kMaxChannels) {
        failure = {kExitUsage, "the channels must be 1 to " + std::to_string(kMaxChannels)};
        return std::nullopt;
    }
    if (rows.port < 1 || rows.port > 0xFFFF) {
        failure = {kExitUsage, "the port must be 1 to 65535"};
        return std::nullopt;
    }
    try {
        CppSQLite3DB db;
        if (!openDb(db, dbPath, failure)) return std::nullopt;
        platform::SqliteTransaction tx(db);
        // The check runs inside the same transaction as the insert, so both see the same rows.
        if (device_rows::FindDevice(db, rows.ip)) {
            failure = {kExitRefused, "a device with IP " + rows.ip + " exists already"};
            return std::nullopt;
        }
        const int devId =
            device_rows::InsertDevice(db, {0, name, rows.ip, rows.port, rows.channels,
                                           rows.userName, rows.password, rows.devType});
        const device_rows::WeekPlan plan = weekPlanOf(rows.plan);
        // Every channel gets the same week plan, the one built from rows.plan.
        for (int ch = 0; ch < rows.channels; ++ch)
            device_rows::InsertPlan(db, rows.ip, devId, ch, plan);
        if (beforeCommit && !beforeCommit(db, failure)) return std::nullopt;
        tx.commit();
        return devId;
    } catch (const CppSQLite3Exception& e) {
        failure = databaseFailure(e);
        return std::nullopt;
    }
}

std::optional<int> RemoveDeviceRows(const std::string& dbPath, const std::string& ip,
                                    Failure& failure, const BeforeCommit& beforeCommit) {
    if (!CheckIp(ip, failure)) return std::nullopt;
    // The DevID returned is the one read before the rows were deleted.
    const auto device = changeDevice(
        dbPath, ip, failure,
        [&ip](CppSQLite3DB& db, const DeviceRecord&, Failure&) {
            device_rows::DeleteDevice(db, ip);
            device_rows::DeletePlans(db, ip);
            return true;
        },
        beforeCommit);
    if (!device) return std::nullopt;
    return device->devId;
}

std::optional<DeviceRecord> SetCredentialRows(const std::string& dbPath, const std::string& ip,
                                              const std::optional<std::string>& userName,
                                              const std::optional<std::string>& password,
                                              Failure& failure, const BeforeCommit& beforeCommit) {
    if (!CheckIp(ip, failure) || (userName && !CheckCredential(*userName, "user name", failure)) ||
        (password && !CheckCredential(*password, "password", failure))) {
        return std::nullopt;
    }
    auto device = changeDevice(
        dbPath, ip, failure,
        [&](CppSQLite3DB& db, const DeviceRecord& d, Failure& refused) {
            // The value not given stays, so the pair is checked as it will be.
            if (!CheckCredentials(userName.value_or(d.userName), password.value_or(d.password),
                                  refused)) {
                return false;
            }
            device_rows::SetCredentials(db, d.devId, userName.value_or(d.userName),
                                        password.value_or(d.password));
            return true;
        },
        beforeCommit);
    if (!device) return std::nullopt;
    // changeDevice returns the record as it was, so the given values are copied in to show the
    // device afterwards.
    if (userName) device->userName = *userName;
    if (password) device->password = *password;
    return device;
}

std::optional<DeviceRecord> FindDevice(const std::string& dbPath, const std::string& ip,
                                       Failure& failure) {
    if (!CheckIp(ip, failure)) return std::nullopt;
    try {
        CppSQLite3DB db;
        if (!openDb(db, dbPath, failure)) return std::nullopt;
        auto device = findDevice(db, ip);
        // A missing device fills the failure and still returns the empty result.
        if (!device) failure = noDevice(ip);
        return device;
    } catch (const CppSQLite3Exception& e) {
        failure = databaseFailure(e);
        return std::nullopt;
    }
}

// Nothing is caught here; exceptions reach the caller, such as SyncDeviceList's step inside
// InWriteTransaction, which turns them into a Failure.
std::vector<DeviceRecord> ReadDevices(CppSQLite3DB& db) {
    std::vector<DeviceRecord> devices;
    device_rows::ForEachDevice(
        db, [&devices](const device_rows::DeviceRow& row) { devices.push_back(recordOf(row)); });
    return devices;
}

std::optional<std::vector<DeviceRecord>> ListDevices(const std::string& dbPath, Failure& failure) {
    try {
        CppSQLite3DB db;
        if (!openDb(db, dbPath, failure)) return std::nullopt;
        auto devices = ReadDevices(db);
        // Runs one plan query per device on the same connection.
        for (auto& d : devices) d.plan = planOf(db, d.devId);
        return devices;
    } catch (const CppSQLite3Exception& e) {
        failure = databaseFailure(e);
        return std::nullopt;
    }
}

// Like the change calls, a step that returns false leaves the transaction uncommitted.
bool InWriteTransaction(const std::string& dbPath, Failure& failure, const BeforeCommit& step) {
    try {
        CppSQLite3DB db;
        if (!openDb(db, dbPath, failure)) return false;
        platform::SqliteTransaction tx(db);
        if (!step(db, failure)) return false;
        tx.commit();
        return true;
    } catch (const CppSQLite3Exception& e) {
        failure = databaseFailure(e);
        return false;
    }
}

}  // namespace oxa
