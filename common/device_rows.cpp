/*
 * Holds each SQL text on DeviceInfo and Schedule as a whole literal and runs it through small
 * helpers. execute compiles a statement, binds the values in order and runs it; deviceOf and
 * planRowsOf turn query rows into DeviceRow and PlanRow. Readers walk a query cursor, while
 * writers return a changed-row count or the new rowid. The plan writers compile one statement and
 * rebind it for each of the 28 slots. Nothing here opens, locks or commits: the caller's
 * connection and transaction frame every call.
 */
#include "common/device_rows.h"

namespace device_rows {
namespace {

// Whole statements, never pieced together: what runs is what a reader sees here.
constexpr char kSelectDevices[] =
    "select DevID, DevName, IPAddr, Port, ChNum, UserName, Password, DevType from DeviceInfo "
    "order by DevID";
// Ordering by DevID before limit 1 picks the lowest DevID when several rows share the IP.
constexpr char kSelectDeviceByIp[] =
    "select DevID, DevName, IPAddr, Port, ChNum, UserName, Password, DevType from DeviceInfo "
    "where IPAddr = ? order by DevID limit 1";
// Rows of a slot written twice come back in the order written, so the later one wins in a plan.
constexpr char kSelectPlanByKey[] =
    "select Week, TimeIndex, StartHour, StartMin, StartSec, EndHour, EndMin, EndSec from Schedule "
    "where DevID = ? and Channel = ? order by Week, TimeIndex, rowid";
// Same columns and order as by key, matched on IPAddr instead of DevID.
constexpr char kSelectPlanByIp[] =
    "select Week, TimeIndex, StartHour, StartMin, StartSec, EndHour, EndMin, EndSec from Schedule "
    "where IPAddr = ? and Channel = ? order by Week, TimeIndex, rowid";
// The State column is written as 1 and never read.
constexpr int kPlanRowState = 1;

// Reads the cursor's current row by column name, so it fits any select naming these columns; the
// caller makes sure q is not at eof.
DeviceRow deviceOf(const CppSQLite3Query& q) {
    DeviceRow row;
    row.devId = q.getIntField("DevID");
    row.name = q.getStringField("DevName");
    row.ip = q.getStringField("IPAddr");
    row.port = q.getIntField("Port");
    row.channels = q.getIntField("ChNum");
    row.userName = q.getStringField("UserName");
    row.password = q.getStringField("Password");
    row.devType = q.getIntField("DevType");
    return row;
}

// The braces follow PlanRow's field order: week, timeIndex, then the period's three start and
// three end fields.
std::vector<PlanRow> planRowsOf(CppSQLite3Statement& stmt) {
    std::vector<PlanRow> rows;
    for (CppSQLite3Query q = stmt.execQuery(); !q.eof(); q.nextRow()) {
        rows.push_back(
            {q.getIntField("Week"),
             q.getIntField("TimeIndex"),
             {q.getIntField("StartHour"), q.getIntField("StartMin"), q.getIntField("StartSec"),
              q.getIntField("EndHour"), q.getIntField("EndMin"), q.getIntField("EndSec")}});
    }
    return rows;
}

// Binds the values from parameter 1 on, in the order given.
template <typename... Values>
void bindAll(CppSQLite3Statement& stmt, const Values&... values) {
    // The comma fold evaluates left to right, so param++ numbers the values in order:
    // bindAll(stmt, ip, channel) binds ip to 1 and channel to 2.
    int param = 1;
    (stmt.bind(param++, values), ...);
}

// Returns execDML's count of rows changed.
template <typename... Values>
int execute(CppSQLite3DB& db, const char* sql, const Values&... values) {
    CppSQLite3Statement stmt = db.compileStatement(sql);
    bindAll(stmt, values...);
    return stmt.execDML();
}

}  // namespace

// visit runs while the cursor is open, one row at a time.
void ForEachDevice(CppSQLite3DB& db, const std::function<void(const DeviceRow&)>& visit) {
    for (CppSQLite3Query q = db.execQuery(kSelectDevices); !q.eof(); q.nextRow()) {
        visit(deviceOf(q));
    }
}

std::optional<DeviceRow> FindDevice(CppSQLite3DB& db, const std::string& ip) {
    CppSQLite3Statement stmt = db.compileStatement(kSelectDeviceByIp);
    stmt.bind(1, ip);
    CppSQLite3Query q = stmt.execQuery();
    // No row has that IP.
    if (q.eof()) return std::nullopt;
    return deviceOf(q);
}

int InsertDevice(CppSQLite3DB& db, const DeviceRow& row) {
    execute(db,
            "insert into DeviceInfo (DevName, IPAddr, Port, ChNum, UserName, Password, DevType) "
            "values (?, ?, ?, ?, ?, ?, ?)",
            row.name, row.ip, row.port, row.channels, row.userName, row.password, row.devType);
    // Read on the same connection right after the insert, so it is that insert's rowid, narrowed
    // to int.
    return static_cast<int>(db.lastRowId());
}

// IPAddr is absent from the set list; the row is found by devId alone.
int UpdateDevice(CppSQLite3DB& db, const DeviceRow& row) {
    return execute(
        db,
        "update DeviceInfo set DevName = ?, Port = ?, UserName = ?, Password = ? where DevID = ?",
        row.name, row.port, row.userName, row.password, row.devId);
}

int SetCredentials(CppSQLite3DB& db, int devId, const std::string& userName,
                   const std::string& password) {
    return execute(db, "update DeviceInfo set UserName = ?, Password = ? where DevID = ?", userName,
                   password, devId);
}

// Schedule rows with that IP are left alone; DeletePlans removes them separately.
int DeleteDevice(CppSQLite3DB& db, const std::string& ip) {
    return execute(db, "delete from DeviceInfo where IPAddr = ?", ip);
}

bool HasPlanRows(CppSQLite3DB& db, const std::string& ip, int channel) {
    CppSQLite3Statement stmt =
        db.compileStatement("select count(*) from Schedule where IPAddr = ? and Channel = ?");
    bindAll(stmt, ip, channel);
    CppSQLite3Query q = stmt.execQuery();
    // count(*) yields one row even when nothing matches, so the eof test only guards the read.
    return !q.eof() && q.getIntField(0) > 0;
}

std::vector<PlanRow> ReadPlanRows(CppSQLite3DB& db, int devId, int channel) {
    CppSQLite3Statement stmt = db.compileStatement(kSelectPlanByKey);
    bindAll(stmt, devId, channel);
    return planRowsOf(stmt);
}

std::vector<PlanRow> ReadPlanRows(CppSQLite3DB& db, const std::string& ip, int channel) {
    CppSQLite3Statement stmt = db.compileStatement(kSelectPlanByIp);
    bindAll(stmt, ip, channel);
    return planRowsOf(stmt);
}

void InsertPlan(CppSQLite3DB& db, const std::string& ip, std::optional<int> devId, int channel,
                const WeekPlan& plan) {
    // Without a key the column is left out rather than written, so the database's own rule
    // (the triggers) gives it.
    CppSQLite3Statement stmt = db.compileStatement(
        devId ? "insert into Schedule (IPAddr, Channel, TimeIndex, State, Week, StartHour, "
                "StartMin, StartSec, EndHour, EndMin, EndSec, DevID) "
                "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
              : "insert into Schedule (IPAddr, Channel, TimeIndex, State, Week, StartHour, "
                "StartMin, StartSec, EndHour, EndMin, EndSec) "
                "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // Weekday outer, period inner. The bind order follows the column list, so k fills TimeIndex
    // and week fills Week.
    for (int week = 0; week < kPlanDays; ++week) {
        for (int k = 0; k < kPlanPeriods; ++k) {
            const PlanPeriod& p = plan[static_cast<std::size_t>(week)][static_cast<std::size_t>(k)];
            bindAll(stmt, ip, channel, k, kPlanRowState, week, p.startHour, p.startMin, p.startSec,
                    p.endHour, p.endMin, p.endSec);
            // Parameter 12 exists only in the keyed statement, where DevID is the last column
            // after bindAll's 11 values.
            if (devId) stmt.bind(12, *devId);
            stmt.execDML();
        }
    }
}

void UpdatePlan(CppSQLite3DB& db, int devId, int channel, const WeekPlan& plan) {
    CppSQLite3Statement stmt = db.compileStatement(
        "update Schedule set StartHour = ?, StartMin = ?, StartSec = ?, EndHour = ?, EndMin = ?, "
        "EndSec = ? where DevID = ? and Channel = ? and TimeIndex = ? and Week = ?");
    for (int week = 0; week < kPlanDays; ++week) {
        for (int k = 0; k < kPlanPeriods; ++k) {
            const PlanPeriod& p = plan[static_cast<std::size_t>(week)][static_cast<std::size_t>(k)];
            // The six times come first, then devId, channel, k and week, matching the where
            // clause's order; a slot whose row is missing changes nothing.
            bindAll(stmt, p.startHour, p.startMin, p.startSec, p.endHour, p.endMin, p.endSec, devId,
                    channel, k, week);
            stmt.execDML();
        }
    }
}

int DeletePlans(CppSQLite3DB& db, const std::string& ip) {
    // Covers every channel of that IP, not one.
    return execute(db, "delete from Schedule where IPAddr = ?", ip);
}

}  // namespace device_rows
