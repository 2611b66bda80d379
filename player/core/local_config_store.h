// The folders of manual, alarm and backup recordings, from the suite's local configuration
// database (written by other programs of the suite; the player only reads it).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/sqlite/cppsqlite3.h"

inline constexpr wchar_t kLocalConfigDbPath[] = L"..\\config\\db\\oxa.db";
inline constexpr int kLocalConfigBusyTimeoutMs = 60000;
// Shown, with an empty caption, when the database is missing: "the database does not exist".
inline constexpr wchar_t kNoDatabaseText[] = L"数据库不存在";
// A folder path holds at most this many characters; a longer one names no folder, since a cut
// path would name some other folder.
inline constexpr std::size_t kMaxFolderChars = 259;

struct LocalConfigPaths {
    std::wstring szBackPath;
    std::wstring szPicPath;
    std::wstring szRecordPath;
    std::wstring szAlarmPath;

    // What the caller puts in before the read: the table may have no row.
    static LocalConfigPaths Defaults();
};

class CLocalConfigStore {
public:
    static CLocalConfigStore* GetInstance();
    static void DestroyInstance();

    CLocalConfigStore();
    ~CLocalConfigStore();
    CLocalConfigStore(const CLocalConfigStore&) = delete;
    CLocalConfigStore& operator=(const CLocalConfigStore&) = delete;

    // The open database, or nullptr: a missing file shows the message box, a file SQLite cannot
    // open shows nothing. Opening again while open returns the same database.
    CppSQLite3DB* Open(const std::wstring& path);
    // Copies the first row's folders into paths (a NULL column gives the empty text). 1 when the
    // query ran, with or without a row; 0 when the store is closed or the query failed part-way
    // (the columns read before the failure keep their new values).
    int ReadLocalConfig(LocalConfigPaths& paths);
    void Close();

    bool IsOpen() const { return m_bOpen; }

private:
    bool m_bOpen = false;
    std::unique_ptr<CppSQLite3DB> m_db;
};
