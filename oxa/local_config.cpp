/*
 * Creates and reads the client's local configuration database, a one-row t_LocalConfig table of
 * four folder paths stored in Windows form. InitLocalConfig picks the first mapped recording
 * drive, creates its four folders under OXA, and writes the row into a mkstemp temporary file. It
 * then writes the device list from the server database, and only then hard-links the temporary
 * file into place, so an existing oxa.db is never replaced. TempFile removes the temporary name on
 * every exit. RecordFolder reads the record folder back and accepts it only as an absolute folder
 * on a mapped drive.
 */
#include "oxa/local_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "common/text.h"
#include "oxa/device_list_file.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/cppsqlite3.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;

constexpr char kCreateTable[] =
    "create table t_LocalConfig (backfilepath text, picfilepath text, recordfilepath text, "
    "alarmrecordfilepath text)";
constexpr char kInsertRow[] =
    "insert into t_LocalConfig (backfilepath, picfilepath, recordfilepath, alarmrecordfilepath) "
    "values (?, ?, ?, ?)";

// Removes the temporary database unless it was handed on.
class TempFile {
public:
    // The destructor unlinks whenever the path is non-empty. After a successful link, only the
    // temporary name goes and the data stays reachable under the target name.
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Fails both when the Windows path has no native form and when create_directories sets an error;
// the comma expression tests ec after the call.
bool createFolder(const std::wstring& windowsPath, Failure& failure) {
    const auto native = platform::toNativePath(windowsPath);
    std::error_code ec;
    if (!native || (fs::create_directories(*native, ec), ec)) {
        failure = {kExitFailed, "cannot create the folder " + WideToUtf8(windowsPath)};
        return false;
    }
    return true;
}

bool writeRow(const std::string& path, const LocalFolders& folders, Failure& failure) {
    try {
        CppSQLite3DB db;
        // create=true, since the temporary file from mkstemp is empty. The explicit begin and
        // commit make the table and its row land together; on an exception the partial file is
        // removed by TempFile.
        db.open(path.c_str(), /*create=*/true);
        db.execDML("begin");
        db.execDML(kCreateTable);
        auto insert = db.compileStatement(kInsertRow);
        insert.bind(1, WideToUtf8(folders.back));
        insert.bind(2, WideToUtf8(folders.pic));
        insert.bind(3, WideToUtf8(folders.record));
        insert.bind(4, WideToUtf8(folders.alarm));
        insert.execDML();
        insert.finalize();
        db.execDML("commit");
        db.close();
        return true;
    } catch (const CppSQLite3Exception& e) {
        failure = {kExitFailed,
                   std::string("cannot write the local configuration: ") + e.errorMessage()};
        return false;
    }
}

// The devices of the server database, none when it is missing.
std::optional<std::vector<DeviceRecord>> serverDevices(const SuiteFiles& suite, Failure& failure) {
    std::error_code ec;
    // A missing server database gives an empty list, so init still writes a device list with no
    // records.
    if (!fs::is_regular_file(suite.serverDb(), ec)) return std::vector<DeviceRecord>{};
    return ListDevices(suite.serverDb().string(), failure);
}

// Whether the absolute folder lies on one of the mapped recording drives, every link resolved
// as far as the folder exists.
bool onRecordingDrive(const std::string& native) {
    // Relative paths are refused outright.
    if (native.empty() || native.front() != '/') return false;
    auto canonical = [](const fs::path& p) {
        std::error_code ec;
        std::string text = fs::weakly_canonical(p, ec).string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return ec ? std::string() : text;
    };
    const std::string folder = canonical(native);
    for (wchar_t letter : platform::listDrives()) {
        const auto drive = platform::driveFolder(letter);
        const std::string root = drive ? canonical(*drive) : std::string();
        // Appending "/" keeps "/mnt/recordings" from counting as inside a drive at "/mnt/rec".
        if (!root.empty() && (folder == root || folder.starts_with(root + "/"))) return true;
    }
    return false;
}

}  // namespace

LocalFolders FoldersOnDrive(wchar_t letter) {
    const std::wstring root = std::wstring(1, letter) + L":\\OXA\\";
    return {root + L"Backup\\", root + L"Pic\\", root + L"Record\\", root + L"AlarmRecord\\"};
}

bool InitLocalConfig(const SuiteFiles& suite, std::string& report, Failure& failure) {
    const fs::path target = suite.localConfigDb();
    std::error_code ec;
    // symlink_status makes even a dangling link at the target count as existing.
    if (fs::exists(fs::symlink_status(target, ec))) {
        failure = {kExitRefused, target.string() + " exists; it is left as it is"};
        return false;
    }
    const auto drives = platform::listDrives();
    if (drives.empty()) {
        failure = {kExitFailed, "no recording drive: map one in " +
                                    (suite.root / platform::kDriveMapFile).string()};
        return false;
    }
    const LocalFolders folders = FoldersOnDrive(drives.front());
    for (const std::wstring* folder :
         {&folders.back, &folders.pic, &folders.record, &folders.alarm})
        if (!createFolder(*folder, failure)) return false;

    const auto devices = serverDevices(suite, failure);
    if (!devices) return false;

    fs::create_directories(target.parent_path(), ec);
    // The temporary file sits in the target's own folder because a hard link cannot cross file
    // systems.
    std::string pattern = (target.parent_path() / ".oxa.db.XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        failure = {kExitFailed, "cannot create a file in " + target.parent_path().string() + ": " +
                                    std::strerror(errno)};
        return false;
    }
    ::close(fd);
    TempFile temp(pattern);
    if (!writeRow(temp.path(), folders, failure)) return false;
    // The list file goes first: an oxa.db in place means the suite's files are complete.
    if (!WriteDeviceList(suite.deviceList(), *devices, failure)) return false;
    // A link never replaces a file, so an oxa.db made meanwhile by someone else stays.
    if (::link(temp.path().c_str(), target.c_str()) != 0) {
        // EEXIST maps to the same refused code as the existence check at the start.
        failure = {errno == EEXIST ? kExitRefused : kExitFailed,
                   "cannot create " + target.string() + ": " + std::strerror(errno)};
        return false;
    }
    report = "created " + target.string() + " (recordings in " + WideToUtf8(folders.record) +
             ") and " + suite.deviceList().string();
    return true;
}

std::optional<std::string> RecordFolder(const SuiteFiles& suite, Failure& failure) {
    const fs::path path = suite.localConfigDb();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        failure = {kExitNoDatabase, "no " + path.string() + " (run: OXA init)"};
        return std::nullopt;
    }
    std::string folder;
    try {
        CppSQLite3DB db;
        db.open(path.string().c_str(), /*create=*/false);
        auto q = db.execQuery("select recordfilepath from t_LocalConfig");
        // Only the first row is read; an empty table leaves the folder empty, which is rejected
        // below.
        if (!q.eof()) folder = q.getStringField(0);
    } catch (const CppSQLite3Exception& e) {
        failure = {kExitFailed,
                   std::string("cannot read ") + path.string() + ": " + e.errorMessage()};
        return std::nullopt;
    }
    const auto native = platform::toNativePath(std::string_view(folder));
    // A relative folder would be the caller's folder, and one off the recording drives is where
    // the player never searches and the stamp service never writes.
    if (folder.empty() || !native || !onRecordingDrive(*native)) {
        failure = {kExitFailed, "the record folder \"" + folder + "\" of " + path.string() +
                                    " is not an absolute folder on a mapped recording drive"};
        return std::nullopt;
    }
    return native;
}

}  // namespace oxa
