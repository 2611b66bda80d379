/*
 * Keeps one process-wide store that opens the suite's SQLite configuration database and copies the
 * recording folders out of its one table. GetInstance creates the store lazily under a mutex, and
 * DestroyInstance deletes it, which closes the database through the destructor. Open must succeed
 * before ReadLocalConfig reads anything, since a read returns 0 while m_bOpen is false. Close
 * clears that flag, so a later Open opens the file again.
 */
#include "player/core/local_config_store.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "common/text.h"
#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"

namespace {

constexpr char kQuery[] = "select * from t_LocalConfig";
constexpr char kPragma[] = "PRAGMA synchronous = OFF; ";

std::mutex g_storeMutex;
std::unique_ptr<CLocalConfigStore> g_store;

// A folder text from the database: UTF-8 expected; anything too long names no folder.
std::wstring folderText(const char* utf8) {
    // A NULL column arrives as the empty text. The limit counts wide characters after conversion,
    // so a 300-character folder gives the empty text rather than a cut path.
    std::wstring text = Utf8ToWideLenient(utf8 ? utf8 : "");
    if (text.size() > kMaxFolderChars) {
        std::fprintf(stderr,
                     "Lumbrel: a folder in t_LocalConfig is longer than %zu characters; "
                     "ignored\n",
                     kMaxFolderChars);
        text.clear();
    }
    return text;
}

}  // namespace

LocalConfigPaths LocalConfigPaths::Defaults() {
    return {L"C:\\OXA\\Backup\\", L"C:\\OXA\\Pic\\", L"C:\\OXA\\Record\\",
            L"C:\\OXA\\AlarmRecord\\"};
}

CLocalConfigStore* CLocalConfigStore::GetInstance() {
    std::lock_guard lock(g_storeMutex);
    // Created on the first call only; every later call until DestroyInstance returns the same
    // object.
    if (!g_store) g_store = std::make_unique<CLocalConfigStore>();
    return g_store.get();
}

void CLocalConfigStore::DestroyInstance() {
    std::lock_guard lock(g_storeMutex);
    g_store.reset();
}

CLocalConfigStore::CLocalConfigStore() : m_db(std::make_unique<CppSQLite3DB>()) {
    m_db->setBusyTimeout(kLocalConfigBusyTimeoutMs);
}

CLocalConfigStore::~CLocalConfigStore() { Close(); }

CppSQLite3DB* CLocalConfigStore::Open(const std::wstring& path) {
    const auto native = platform::toNativePath(path);
    std::error_code ec;
    // A path that cannot be made native is treated like a missing file and also shows the message.
    if (!native || !std::filesystem::exists(*native, ec)) {
        platform::messageBox(kNoDatabaseText, L"");
        return nullptr;
    }
    // While the database is open, the path argument is not looked at.
    if (!m_bOpen) {
        try {
            // The player never creates the database: other programs of the suite own it.
            m_db->open(native->c_str(), false);
            // synchronous OFF lets SQLite skip waiting for writes to reach the disk on this
            // connection.
            m_db->execDML(kPragma);
            m_db->setBusyTimeout(kLocalConfigBusyTimeoutMs);
            m_bOpen = true;
        } catch (const CppSQLite3Exception& e) {
            std::fprintf(stderr, "Lumbrel: cannot open %s: %s\n", native->c_str(),
                         e.errorMessage());
            // m_bOpen stays false after a failed open, so the next Open tries the file again.
            m_db->close();
            return nullptr;
        }
    }
    return m_db.get();
}

int CLocalConfigStore::ReadLocalConfig(LocalConfigPaths& paths) {
    if (!m_bOpen) return 0;
    try {
        CppSQLite3Query query = m_db->execQuery(kQuery);
        // Only the first row counts; later rows are never read.
        if (!query.eof()) {
            paths.szPicPath = folderText(query.getStringField("picfilepath", ""));
            paths.szBackPath = folderText(query.getStringField("backfilepath", ""));
            paths.szRecordPath = folderText(query.getStringField("recordfilepath", ""));
            paths.szAlarmPath = folderText(query.getStringField("alarmrecordfilepath", ""));
        }
        query.finalize();
        return 1;
    } catch (const CppSQLite3Exception& e) {
        std::fprintf(stderr, "Lumbrel: cannot read t_LocalConfig: %s\n", e.errorMessage());
        return 0;
    }
}

void CLocalConfigStore::Close() {
    if (!m_bOpen) return;
    m_db->close();
    m_bOpen = false;
}
