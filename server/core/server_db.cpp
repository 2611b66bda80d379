/*
 * Implements the server database holder: opening an existing SQLite file, binding value lists onto
 * statements, the capped event log with its search, and the recording settings. Each database
 * operation takes the recursive mutex m_csDB, checks m_bOpen and turns a CppSQLite3Exception into
 * its failure result, while the *Locked helpers expect the lock to be held already. Errors worth
 * showing are copied out inside the lock and reported through reportError only after it is
 * released. WriteEvent counts rows and then calls AddLog or ReplaceOldestLog under one hold of the
 * lock.
 */
#include "server/core/server_db.h"

#include <ctime>
#include <string_view>

#include "common/device_rows.h"
#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"
#include "server/core/state_sink.h"
#include "server/write_log.h"

namespace {

// Room for kLogTimeFormat's 19 characters with a four-digit year plus the terminator; if the
// output does not fit, strftime returns 0 and FormatLogTime yields an empty text.
constexpr std::size_t kLogTimeBufferBytes = 32;

// Lenient decoding replaces bytes that are not UTF-8, re-encoding gives valid UTF-8, and CutUtf8
// then limits it to the record's maxBytes.
std::string columnText(CppSQLite3Query& q, const char* name, std::size_t maxBytes) {
    // Converted through wide text so that bytes that are not UTF-8 never reach the caller.
    const std::string text = WideToUtf8(Utf8ToWideLenient(q.getStringField(name)));
    return std::string(CutUtf8(text, maxBytes));
}

}  // namespace

// Takes epoch seconds and gives local time as text; empty when localtime_r fails or strftime
// reports that nothing fit.
std::wstring FormatLogTime(std::int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    struct tm tm {};
    if (!::localtime_r(&t, &tm)) return {};
    char buf[kLogTimeBufferBytes];
    const std::size_t n = std::strftime(buf, sizeof(buf), kLogTimeFormat, &tm);
    if (n == 0) return {};
    return Utf8ToWideLenient(std::string_view(buf, n));
}

// A function-local static: constructed once on the first call, with initialization guarded by the
// language, and closed by the destructor at program exit.
CServerDB* CServerDB::GetInstance() {
    static CServerDB instance;
    return &instance;
}

CServerDB::CServerDB() = default;

CServerDB::~CServerDB() { Close(); }

// Calling it on an open holder succeeds without reopening. The message text is kept in error so
// the log line and the message box happen after the lock is released; a box waits for the
// operator, and holding the lock meanwhile would stall every other database call.
bool CServerDB::Open(const std::wstring& path) {
    std::string error;
    {
        std::lock_guard lock(m_csDB);
        if (m_bOpen) return true;
        const auto native = platform::toNativePath(path);
        try {
            // A path with no native form throws the wrapper's own exception, so it takes the same
            // failure path as an unopenable file.
            if (!native) throw CppSQLite3Exception(SQLITE_CANTOPEN, "database path not available");
            m_db.open(native->c_str(), /*create=*/false);
            m_db.setBusyTimeout(device_rows::kBusyTimeoutMs);
            // SQLite then stops waiting for the disk to confirm each write; writes get faster, but
            // an abrupt power loss can lose the latest ones.
            m_db.execDML("PRAGMA synchronous = OFF; ");
            // A file that is no database is found here, not at the first event.
            m_db.execScalar("select count(*) from sqlite_master");
            m_bOpen = true;
            m_strOpenError.clear();
            return true;
        } catch (const CppSQLite3Exception& e) {
            // Closing on failure leaves m_bOpen false, so a later Open tries again from scratch.
            m_db.close();
            error = e.errorMessage();
            m_strOpenError = Utf8ToWideLenient(error);
        }
    }
    WriteLog("open database failed: %s", error.c_str());
    if (tessly::isGuiThread()) {
        platform::messageBox(Utf8ToWideLenient(error), tessly::kMessageCaption);
    }
    return false;
}

void CServerDB::Close() {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return;
    m_db.close();
    m_bOpen = false;
}

bool CServerDB::IsOpen() const {
    std::lock_guard lock(m_csDB);
    return m_bOpen;
}

std::wstring CServerDB::GetOpenError() const {
    std::lock_guard lock(m_csDB);
    return m_strOpenError;
}

// Parameters are numbered from 1 in the order of values; for example, {now, 3} binds ?1 to the
// UTF-8 form of now and ?2 to the integer 3. The caller must supply as many values as the sql has
// placeholders.
CppSQLite3Statement CServerDB::prepareLocked(const std::wstring& sql,
                                             const std::vector<SqlValue>& values) {
    CppSQLite3Statement stmt = m_db.compileStatement(WideToUtf8(sql).c_str());
    int param = 1;
    for (const SqlValue& v : values) {
        if (std::holds_alternative<std::nullptr_t>(v)) {
            stmt.bindNull(param);
        } else if (const int* i = std::get_if<int>(&v)) {
            stmt.bind(param, *i);
        } else if (const std::int64_t* l = std::get_if<std::int64_t>(&v)) {
            stmt.bind(param, *l);
        } else {
            stmt.bind(param, WideToUtf8(std::get<std::wstring>(v)));
        }
        ++param;
    }
    return stmt;
}

// Returns execDML's count of changed rows, which SetVideoConfig uses to detect a missing row.
int CServerDB::execLocked(const std::wstring& sql, const std::vector<SqlValue>& values) {
    CppSQLite3Statement stmt = prepareLocked(sql, values);
    return stmt.execDML();
}

// Failures are not reported: the caller sees only false, both when the holder is closed and when
// the statement throws.
bool CServerDB::ExecSQL(const std::wstring& sql, const std::vector<SqlValue>& values) {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return false;
    try {
        execLocked(sql, values);
        return true;
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

// Callers invoke this only after leaving their lock scope, so a modal box never blocks other
// threads' database calls.
void CServerDB::reportError(const char* operation, const CppSQLite3Exception& e) {
    // A message box only where the operator can answer it; never with the mutex held.
    if (tessly::isGuiThread()) {
        platform::messageBox(Utf8ToWideLenient(e.errorMessage()), tessly::kMessageCaption);
    } else {
        WriteLog("%s failed: %s", operation, e.errorMessage());
    }
}

// An empty result counts as 0 rows.
int CServerDB::countLocked() {
    CppSQLite3Query q = m_db.execQuery("select COUNT(*) as Num from LogInfo");
    return q.eof() ? 0 : q.getIntField("Num");
}

int CServerDB::GetLogCount() {
    std::optional<CppSQLite3Exception> error;
    {
        std::lock_guard lock(m_csDB);
        // A database that did not open was reported once, at start-up.
        if (!m_bOpen) return 0;
        try {
            return countLocked();
        } catch (const CppSQLite3Exception& e) {
            error = e;
        }
    }
    reportError("GetLogCount", *error);
    return 0;
}

// When overwrite is false, a row is inserted. When it is true, the rows holding the oldest
// Log_Time are rewritten in place. Because every field of kLogTimeFormat is zero-padded and
// ordered from year down to second, ascending text order is chronological order.
void CServerDB::writeRowLocked(bool overwrite, const std::wstring& ip, const std::wstring& content,
                               int major, int minor, int channel) {
    const std::wstring now = FormatLogTime(platform::clock()->epochSeconds());
    if (!overwrite) {
        execLocked(
            L"insert into LogInfo (Log_Time, Log_Major_Type, Log_Minor_Type, IPAddr, Channel, "
            L"Log_Content) values (?, ?, ?, ?, ?, ?)",
            {now, major, minor, ip, channel, content});
        return;
    }
    // The oldest time, NULL included (NULLs order first): matched with IS, a row without a time
    // is overwritten like any other instead of making every later event disappear.
    SqlValue oldest;
    {
        CppSQLite3Query q =
            m_db.execQuery("select Log_Time from LogInfo order by Log_Time asc limit 1");
        // With no rows there is nothing to overwrite, so the event is dropped. WriteEvent comes
        // here only once the count has reached kMaxLogRows.
        if (q.eof()) return;
        if (q.fieldIsNull(0)) {
            oldest = nullptr;
        } else {
            oldest = Utf8ToWideLenient(q.getStringField(0));
        }
    }
    // The update applies to every row whose Log_Time equals the oldest value, so all events
    // stamped in that same second are rewritten together.
    execLocked(
        L"update LogInfo set Log_Time = ?, Log_Major_Type = ?, Log_Minor_Type = ?, IPAddr = ?, "
        L"Channel = ?, Log_Content = ? where Log_Time is ?",
        {now, major, minor, ip, channel, content, oldest});
}

// Exceptions are swallowed here, so a failed insert loses the event silently.
void CServerDB::AddLog(const std::wstring& ip, const std::wstring& content, int major, int minor,
                       int channel) {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return;
    try {
        writeRowLocked(false, ip, content, major, minor, channel);
    } catch (const CppSQLite3Exception&) {
    }
}

void CServerDB::ReplaceOldestLog(const std::wstring& content, int major, int minor,
                                 const std::wstring& ip, int channel) {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return;
    try {
        writeRowLocked(true, ip, content, major, minor, channel);
    } catch (const CppSQLite3Exception&) {
    }
}

// The content column stores the code as decimal text (code 18 becomes "18"). With 51199 rows the
// event is inserted, reaching 51200. From 51200 on, each new event rewrites the oldest row
// instead, so the count stops growing.
void CServerDB::WriteEvent(int code, int major, int minor, const std::wstring& ip, int channel) {
    const std::wstring content = std::to_wstring(code);
    std::optional<CppSQLite3Exception> countError;
    {
        // Counting and writing under one lock keeps the table at the cap however many threads
        // write.
        std::lock_guard lock(m_csDB);
        if (!m_bOpen) return;
        int count = 0;
        try {
            count = countLocked();
        } catch (const CppSQLite3Exception& e) {
            countError = e;  // counts as 0: the event then goes to an insert
        }
        // The lock is recursive: the row is written under the same hold as the count.
        if (count >= kMaxLogRows) {
            ReplaceOldestLog(content, major, minor, ip, channel);
        } else {
            AddLog(ip, content, major, minor, channel);
        }
    }
    if (countError) reportError("GetLogCount", *countError);
}

void CServerDB::WriteEvent(const LogEventType& type, const std::wstring& ip, int channel) {
    WriteEvent(type.code, type.major, type.minor, ip, channel);
}

// Returns 0 without running the query when the holder is closed, records is null or capacity is at
// most 0. If an error occurs partway, the rows already stored stay in records and their number is
// still returned.
int CServerDB::QueryLog(const SqlQuery& query, __LogInfo* records, int capacity) {
    int stored = 0;
    std::optional<CppSQLite3Exception> error;
    {
        std::lock_guard lock(m_csDB);
        if (!m_bOpen || !records || capacity <= 0) return 0;
        try {
            CppSQLite3Statement stmt = prepareLocked(query.sql, query.values);
            CppSQLite3Query q = stmt.execQuery();
            while (stored < capacity && !q.eof()) {
                __LogInfo& r = records[stored];
                // Each text is cut to its record limit: IP 15, content 99 and time 23 bytes.
                r.IPAddr = columnText(q, "IPAddr", kLogIpBytes);
                r.Channel = q.getIntField("Channel");
                r.Log_Content = columnText(q, "Log_Content", kLogContentBytes);
                r.Log_Time = columnText(q, "Log_Time", kLogTimeBytes);
                r.Log_Major_Type = q.getIntField("Log_Major_Type");
                ++stored;
                // Stepping stops at the capacity: rows beyond it are never read.
                if (stored < capacity) q.nextRow();
            }
        } catch (const CppSQLite3Exception& e) {
            error = e;
        }
    }
    if (error) reportError("QueryLog", *error);
    return stored;
}

bool CServerDB::GetVideoConfig(__VideoConfig& config) {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return false;
    try {
        CppSQLite3Query q = m_db.execQuery("select * from VideoConfig");
        // An empty VideoConfig table counts as success and leaves config exactly as the caller
        // passed it.
        if (q.eof()) return true;
        config.IsOver = q.getIntField("IsOver") != 0;
        config.remainMinSpace = q.getIntField("remainMinSpace");
        config.switchDiskTime = q.getIntField("switchDiskTime");
        config.nFileType = q.getIntField("nFileType");
        config.nTimeCalibration = q.getIntField("nTimeCalibration");
        config.IsAutoRun = q.getIntField("IsAutoRun") != 0;
        config.IsAutoRecord = q.getIntField("IsAutoRecord") != 0;
        config.nStreamType = q.getIntField("nStreamType");
        return true;
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

bool CServerDB::SetVideoConfig(const __VideoConfig& config) {
    // The values are built before the lock is taken. Booleans are stored as 1 or 0, and the order
    // must match the placeholders of both the update and the insert.
    const std::vector<SqlValue> values{config.IsOver ? 1 : 0,       config.remainMinSpace,
                                       config.switchDiskTime,       config.nFileType,
                                       config.nTimeCalibration,     config.IsAutoRun ? 1 : 0,
                                       config.IsAutoRecord ? 1 : 0, config.nStreamType};
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return false;
    try {
        // The update has no where clause, so it rewrites every row of VideoConfig.
        const int changed = execLocked(
            L"update VideoConfig set IsOver = ?, remainMinSpace = ?, switchDiskTime = ?, "
            L"nFileType = ?, nTimeCalibration = ?, IsAutoRun = ?, IsAutoRecord = ?, "
            L"nStreamType = ?",
            values);
        // A table without its row would report a save that stored nothing.
        if (changed == 0) {
            execLocked(
                L"insert into VideoConfig (IsOver, remainMinSpace, switchDiskTime, nFileType, "
                L"nTimeCalibration, IsAutoRun, IsAutoRecord, nStreamType) "
                L"values (?, ?, ?, ?, ?, ?, ?, ?)",
                values);
        }
        return true;
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}
