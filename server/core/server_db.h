// The server database db/Quillon.db: devices, their weekly plans, the recording settings and the
// event log, behind one holder of one shared SQLite connection.
//
// Every statement gets its outside values through bound parameters. No database error escapes an
// operation: each turns it into its failure result. One mutex makes every operation one step on
// the shared connection, so an event is never counted by one thread while another writes, and no
// statement of another thread lands inside a plan write's transaction.
//
// The statements on DeviceInfo and Schedule live in common/device_rows, shared with the outside
// client; this holder adds the lock, the wide texts, the loaders' checks and the operator's
// messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/device_rules.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/app_state.h"
#include "server/core/channel.h"
#include "server/core/event_log.h"

class CDevice;
namespace device_rows {
struct DeviceRow;
}

// One DeviceInfo row. The record limits (DevName 25, IPAddr, UserName and Password 31 characters)
// hold where text enters: names are cut, an IP must be dotted IPv4 text, and credentials that do
// not fit are refused (CDevice).
struct __DeviceInfo {
    std::int32_t DevID = 0;  // 0 in a record that did not come from the database
    std::wstring DevName;
    std::wstring IPAddr;
    std::int32_t Port = 0;
    std::int32_t ChNum = 0;
    std::wstring UserName;
    std::wstring Password;
    std::int32_t DevType = 0;
};

inline constexpr std::size_t kDevNameChars = device_rules::kMaxNameChars;
inline constexpr std::size_t kDeviceTextChars = device_rules::kMaxCredentialChars;  // IPAddr too

// The plan of one device channel.
struct __ScheduleInfo {
    std::int32_t DevID = 0;  // matched by ModifySchedule; AddSchedule leaves it to the database
    std::wstring IPAddr;
    std::int32_t Channel = 0;  // 0-based
    std::int32_t State = 0;    // unused: the State column is always written as 1
    WeekSchedule day{};
};

// One event as the log search receives it; texts in the file functions' code page (UTF-8),
// cut to the record's limits.
struct __LogInfo {
    std::string IPAddr;  // at most 15 bytes
    std::int32_t Channel = 0;
    std::int32_t Log_Major_Type = 0;
    std::string Log_Time;     // at most 23 bytes
    std::string Log_Content;  // at most 99 bytes
};

inline constexpr std::size_t kLogIpBytes = 15;
inline constexpr std::size_t kLogTimeBytes = 23;
inline constexpr std::size_t kLogContentBytes = 99;

inline constexpr int kMaxLogRows = 51200;
inline constexpr char kLogTimeFormat[] = "%Y/%m/%d %H:%M:%S";

// A value bound to a statement parameter (numbered from 1 in the order given).
using SqlValue = std::variant<std::nullptr_t, int, std::int64_t, std::wstring>;

// A statement with its values, as the log search composes it.
struct SqlQuery {
    std::wstring sql;
    std::vector<SqlValue> values;
};

// Local time of the moment as "%Y/%m/%d %H:%M:%S"; empty when it has no local time.
std::wstring FormatLogTime(std::int64_t time);

using DeviceMap = std::map<int, std::shared_ptr<CDevice>>;

class CServerDB {
public:
    // The holder of the program, created closed on the first call.
    static CServerDB* GetInstance();

    // Tests and the benchmark hold databases of their own.
    CServerDB();
    ~CServerDB();
    CServerDB(const CServerDB&) = delete;
    CServerDB& operator=(const CServerDB&) = delete;

    // Opens an existing file only: a missing database fails (with a diagnostic line and, on the
    // GUI thread, a message box) rather than passing unnoticed as an empty one.
    bool Open(const std::wstring& path);
    void Close();
    bool IsOpen() const;
    // The wrapper's message of the last failed Open.
    std::wstring GetOpenError() const;

    // One data-changing statement with its bound values; true when it ran.
    bool ExecSQL(const std::wstring& sql, const std::vector<SqlValue>& values = {});

    int GetLogCount();
    // The event log is written only here: counting and writing under one lock keeps it at its cap.
    void WriteEvent(int code, int major, int minor, const std::wstring& ip, int channel);
    void WriteEvent(const LogEventType& type, const std::wstring& ip = {}, int channel = 0);
    // Stores at most capacity rows of the query; the number stored.
    int QueryLog(const SqlQuery& query, __LogInfo* records, int capacity);

    bool GetVideoConfig(__VideoConfig& config);
    bool SetVideoConfig(const __VideoConfig& config);

    // Devices and plans.
    bool AddDevice(const __DeviceInfo& info);
    // The DevID of the DeviceInfo row with that IPAddr (the lowest when several), else 0.
    int GetDeviceID(const std::wstring& ip);
    bool ModifyDevice(const __DeviceInfo& info);
    bool DeleteDevice(const std::wstring& ip);
    bool AddSchedule(const __ScheduleInfo& info);
    bool ModifySchedule(const __ScheduleInfo& info);
    bool DeleteSchedule(const std::wstring& ip);
    bool LoadAllDevices(DeviceMap& devices);
    std::shared_ptr<CDevice> LoadDeviceByIP(const std::string& ip);

private:
    // One row of the event log, added or written over the oldest. Only WriteEvent calls them,
    // holding the lock across its count, so no writer passes the cap.
    void AddLog(const std::wstring& ip, const std::wstring& content, int major, int minor,
                int channel);
    void ReplaceOldestLog(const std::wstring& content, int major, int minor, const std::wstring& ip,
                          int channel);
    int execLocked(const std::wstring& sql, const std::vector<SqlValue>& values);
    CppSQLite3Statement prepareLocked(const std::wstring& sql, const std::vector<SqlValue>& values);
    void writeRowLocked(bool overwrite, const std::wstring& ip, const std::wstring& content,
                        int major, int minor, int channel);
    int countLocked();
    // One change of device rows (device_rows) under the lock; false when the holder is closed or
    // the step failed.
    bool writeRows(const std::function<void(CppSQLite3DB&)>& step);
    std::shared_ptr<CDevice> buildDeviceLocked(const device_rows::DeviceRow& row, bool byIp,
                                               bool& noPlan);
    void reportError(const char* operation, const CppSQLite3Exception& e);

    mutable std::recursive_mutex m_csDB;
    CppSQLite3DB m_db;
    bool m_bOpen = false;
    std::wstring m_strOpenError;
};
