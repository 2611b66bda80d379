#include "stampsvc/recording_roots.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/text.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/cppsqlite3.h"
#include "stampsvc/service_log.h"
#include "stampsvc/settings.h"

namespace {

constexpr char kRecordFolder[] = "RecordFiles";

// The suite's local configuration database, as the player finds it from its own folder.
constexpr char kLocalConfigDb[] = "config/db/oxa.db";
constexpr char kLocalConfigQuery[] = "select * from t_LocalConfig";

// The columns of t_LocalConfig that name recording folders, with the values a reader assumes
// when the table has no row.
struct LocalConfigColumn {
    const char* name;
    const char* fallback;
};
constexpr LocalConfigColumn kLocalConfigFolders[] = {
    {"backfilepath", "C:\\OXA\\Backup\\"},
    {"recordfilepath", "C:\\OXA\\Record\\"},
    {"alarmrecordfilepath", "C:\\OXA\\AlarmRecord\\"},
};

std::optional<std::string> realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

// A folder named in a settings file or database: Windows form or native, and absolute, since a
// relative root would depend on where the service happens to be started.
std::optional<std::string> absoluteFolder(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto native = platform::toNativePath(text);
    if (!native || native->empty() || native->front() != '/') return std::nullopt;
    return native;
}

// Reads the first row of t_LocalConfig the way the player does: defaults first, then each column
// in turn; a column read before a failure keeps its value. No database, no folders.
std::vector<std::string> localConfigFolders() {
    const std::string dbPath = (platform::suiteDir() / kLocalConfigDb).string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dbPath, ec)) return {};

    std::vector<std::string> values;
    for (const auto& column : kLocalConfigFolders) values.emplace_back(column.fallback);
    try {
        CppSQLite3DB db;
        db.open(dbPath.c_str(), false);
        CppSQLite3Query query = db.execQuery(kLocalConfigQuery);
        if (!query.eof()) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                values[i] = query.getStringField(kLocalConfigFolders[i].name, "");
            }
        }
    } catch (const CppSQLite3Exception& e) {
        ServiceLine("Sumrook: cannot read %s: %s", dbPath.c_str(), e.errorMessage());
    }
    return values;
}

}  // namespace

std::vector<std::string> RecordingRoots(const std::string& settingsPath) {
    std::vector<std::string> folders;
    for (wchar_t letter : platform::listDrives()) {
        if (auto drive = platform::driveFolder(letter)) {
            folders.push_back((*drive / kRecordFolder).string());
        }
    }
    for (const std::string& value : localConfigFolders()) {
        if (auto folder = absoluteFolder(value)) folders.push_back(*folder);
    }
    if (auto widePath = Utf8ToWide(settingsPath)) {
        for (const std::wstring& key : platform::iniKeys(*widePath, kStampRootsSection)) {
            const std::wstring value = platform::iniReadString(*widePath, kStampRootsSection, key);
            if (auto folder = absoluteFolder(WideToUtf8(value))) {
                folders.push_back(*folder);
            } else {
                ServiceLine("Sumrook: STAMPROOTS %s is not an absolute folder; ignored",
                            WideToUtf8(key).c_str());
            }
        }
    }

    std::vector<std::string> roots;
    for (const std::string& folder : folders) {
        auto real = realPath(folder);
        std::error_code ec;
        if (real && std::filesystem::is_directory(*real, ec)) roots.push_back(std::move(*real));
    }
    return roots;
}

std::optional<std::string> RootOf(std::string_view realPath,
                                  const std::vector<std::string>& roots) {
    std::optional<std::string> found;
    for (const std::string& root : roots) {
        if (realPath.size() <= root.size() || !realPath.starts_with(root)) continue;
        if (root.back() != '/' && realPath[root.size()] != '/') continue;
        if (!found || root.size() > found->size()) found = root;
    }
    return found;
}

bool IsInsideRoots(std::string_view realPath, const std::vector<std::string>& roots) {
    return RootOf(realPath, roots).has_value();
}
