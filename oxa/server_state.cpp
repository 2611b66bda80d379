#include "oxa/server_state.h"

#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/fs/fs.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/core/disk_manager.h"
#include "server/flag_file.h"

namespace oxa {
namespace {

constexpr std::chrono::milliseconds kStatePoll{200};
constexpr char kShowWindow[] = "scripts/run.sh --vnc shows its window";

std::filesystem::path flagFile(const SuiteFiles& suite) {
    return suite.root / "VELMO" / kFlagFileName;
}
std::filesystem::path diskFile(const SuiteFiles& suite) {
    return suite.root / "VELMO/LogFile/diskCfg.ini";
}

struct ServerSettings {
    bool readable = false;
    int devices = 0;
    bool autoRecord = false;
};

ServerSettings readSettings(const SuiteFiles& suite) {
    ServerSettings settings;
    try {
        CppSQLite3DB db;
        db.open(suite.serverDb().string().c_str(), false);
        settings.devices = db.execScalar("select count(*) from DeviceInfo;");
        CppSQLite3Query q = db.execQuery("select IsAutoRecord from VideoConfig;");
        settings.autoRecord = !q.eof() && q.getIntField("IsAutoRecord", 0) != 0;
        settings.readable = true;
    } catch (const CppSQLite3Exception&) {
    }
    return settings;
}

// Why a running server that does not record cannot record, as far as the files tell.
std::string whyIdle(const SuiteFiles& suite) {
    const std::string disks = diskFile(suite).string();
    const std::optional<std::string> bytes = platform::readFile(disks);
    std::vector<__DiskInfo> records;
    if (bytes) CDiskObject::SerializeDiskList(*bytes, records);
    std::vector<std::wstring> chosen;
    for (const __DiskInfo& d : records) {
        if (d.nFlag != 0 && !d.szRoot.empty()) chosen.push_back(d.szRoot);
    }
    if (chosen.empty()) {
        return "no recording disk is chosen (" + disks +
               "): choose one under Config in its window (" + kShowWindow + "), then press Start";
    }
    bool present = false;
    std::string names;
    for (const std::wstring& root : chosen) {
        if (platform::driveFolder(root.front())) present = true;
        names += (names.empty() ? "" : ", ") + WideToUtf8(root);
    }
    if (!present) {
        return "its recording drives (" + names + ") are not there: mount them, or map them in " +
               (suite.root / "config/drives.ini").string() +
               " to a mounted folder or one holding a .drive file";
    }
    const ServerSettings settings = readSettings(suite);
    if (settings.readable && settings.devices == 0) {
        return "it has no device: add one with OXA device add";
    }
    if (settings.readable && !settings.autoRecord) {
        return "automatic recording is off: press Start in its window (" +
               std::string(kShowWindow) + "), or switch automatic recording on there";
    }
    return "recording was stopped, or its start failed: press Start in its window (" +
           std::string(kShowWindow) + "); its messages are in " +
           (suite.root / "VELMO/tovek_log").string() + " and its watchdog's in " +
           (suite.root / "VELMO/LogFile/Protect.log").string();
}

}  // namespace

ServerStateReport ReadServerState(const SuiteFiles& suite) {
    if (!platform::isFileLocked(suite.serverLock().string())) {
        return {ServerState::notRunning, "the server is not running"};
    }
    if (ReadFlagFile(flagFile(suite).wstring()) == kFlagValueRecording) {
        return {ServerState::records, "the server records"};
    }
    return {ServerState::idle, "the server runs but does not record: " + whyIdle(suite)};
}

bool MayBeStartingToRecord(const SuiteFiles& suite) {
    const ServerSettings settings = readSettings(suite);
    return settings.readable && settings.autoRecord && settings.devices == 1;
}

ServerStateReport AwaitServerState(const SuiteFiles& suite, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        ServerStateReport report = ReadServerState(suite);
        if (report.state != ServerState::idle || std::chrono::steady_clock::now() >= end) {
            return report;
        }
        std::this_thread::sleep_for(kStatePoll);
    }
}

std::string ServerStateLine(const SuiteFiles& suite, bool afterAdd) {
    if (afterAdd && MayBeStartingToRecord(suite)) {
        return AwaitServerState(suite, kRecordingStartWait).line;
    }
    return ReadServerState(suite).line;
}

}  // namespace oxa
