#include "server/core/record_control.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/prompt/prompt.h"
#include "server/core/state_file.h"
#include "server/flag_file.h"
#include "server/language.h"
#include "server/write_log.h"

namespace {

constexpr wchar_t kProgramCaption[] = L"Tessly";
constexpr std::chrono::milliseconds kShutdownPoll{5};

constexpr std::chrono::milliseconds kCalibrationPeriods[] = {
    std::chrono::minutes(5), std::chrono::minutes(10), std::chrono::minutes(20)};

void showText(int index) {
    platform::messageBox(CLanguage::GetInstance()->GetString(index), kProgramCaption);
}

std::string narrow(const std::wstring& w) { return WideToUtf8(w); }

bool isDotName(const char* n) { return std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0; }

// The entries of an open folder, "." and ".." left out.
std::vector<std::string> listNames(int dirFd) {
    std::vector<std::string> names;
    platform::UniqueFd dupFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dupFd) return names;
    DIR* dir = ::fdopendir(dupFd.get());
    if (!dir) return names;
    // The folder stream owns the descriptor from here.
    dupFd.release();
    while (const dirent* e = ::readdir(dir)) {
        if (!isDotName(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

std::chrono::milliseconds CalibrationPeriod(int nTimeCalibration) {
    if (nTimeCalibration < 0 || nTimeCalibration > 2) return kCalibrationPeriods[0];
    return kCalibrationPeriods[nTimeCalibration];
}

void WriteFlag(const wchar_t* value) {
    if (theApp.m_strFlagIniPath.empty()) return;
    if (!WriteFlagFile(theApp.m_strFlagIniPath, value)) {
        WriteLog("write flag %s failed", narrow(value).c_str());
    }
}

namespace {

// theApp.m_strProtectPath as the program it names: "Protect.exe" of the program folder is the
// executable Protect there.
std::optional<std::string> ProtectProgram() {
    std::wstring path = theApp.m_strProtectPath;
    if (path.empty()) path = theApp.m_strAppDir + Utf8ToWide(kProtectProgram).value_or(L"");
    const auto native = platform::toNativePath(path);
    if (!native) return std::nullopt;
    const auto slash = native->rfind('/');
    const std::string folder = slash == std::string::npos ? "" : native->substr(0, slash + 1);
    return folder + platform::programName(*native);
}

}  // namespace

bool IsProtectRunning() {
    // Only the watchdog of this program folder watches this server: another suite's (a second
    // installation, a test suite) watches its own.
    const auto program = ProtectProgram();
    return program && !platform::findProgramProcesses(*program).empty();
}

void StartProtect() {
    WriteFlag(kFlagIdle);
    const auto program = ProtectProgram();
    if (!program) return;
    // The server's own current folder, as the watchdog always had it.
    if (!platform::startProcess(*program, {}, "")) WriteLog("start %s failed", program->c_str());
}

CRecordControl::CRecordControl(RecordWindow& window, DeviceFleet& fleet, CDiskManager* diskManager,
                               EventWriter writeEvent)
    : m_pDiskManager(diskManager),
      m_window(window),
      m_fleet(fleet),
      m_writeEvent(std::move(writeEvent)) {
    if (!m_writeEvent) m_writeEvent = [](const LogEventType&) {};
}

CRecordControl::~CRecordControl() { Shutdown(); }

DiskArray CRecordControl::GetRecordDisks(int& count) const {
    std::lock_guard lock(m_csRecordDisk);
    count = m_nRecordDisk;
    return m_RecordDisk;
}

void CRecordControl::SetRecordDisks(const DiskArray& disks, int count) {
    std::lock_guard lock(m_csRecordDisk);
    m_RecordDisk = disks;
    m_nRecordDisk = count;
}

void CRecordControl::StartCheckThread() {
    if (m_hCheckThread.joinable()) return;
    // Reset here rather than in the thread: a shut-down that comes first must not be lost.
    m_hExitEvent.reset();
    m_bCheckRun = 1;
    m_bCheckDone = false;
    m_hCheckThread = std::thread(CheckDiskThreadProc, this);
}

void CRecordControl::Shutdown(const std::function<void()>& pump) {
    auto waitUntil = [&pump](const auto& done) {
        while (!done()) {
            if (pump) pump();
            std::this_thread::sleep_for(kShutdownPoll);
        }
    };
    {
        // After this no launch is in progress, and none comes.
        std::lock_guard lock(m_csLaunch);
        m_hShutdown.set();
        m_bStartWaitsForDisk = 0;
    }
    waitUntil([this] { return !m_bWorkerRunning.load(); });
    if (m_hRecordThread.joinable()) m_hRecordThread.join();
    // No device thread may outlive the control that started it.
    if (theApp.m_bRecording) StopRecord();

    m_bCheckRun = 0;
    m_hExitEvent.set();
    waitUntil([this] { return m_bCheckDone.load(); });
    if (m_hCheckThread.joinable()) m_hCheckThread.join();

    m_bDeleteRun = 0;
    m_hDeleteQuit.set();
    waitUntil([this] { return m_bDeleteDone.load(); });
    if (m_hDeleteThread.joinable()) m_hDeleteThread.join();
}

bool CRecordControl::StopForRestart(std::chrono::milliseconds workerLimit) {
    const bool waited = m_bStartWaitsForDisk == 1;
    {
        // No start comes after this one, and the waits of a start in progress are cut short.
        std::lock_guard lock(m_csLaunch);
        m_hShutdown.set();
        m_bStartWaitsForDisk = 0;
    }
    // A start under way ends recording (and has written its "1"), a stop idle: either way the
    // worker's own outcome tells what the next server should do.
    const auto until = std::chrono::steady_clock::now() + workerLimit;
    while (m_bWorkerRunning && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kShutdownPoll);
    }
    const bool resume = theApp.m_bRecording == 1 || waited;
    m_bKeepFlag = true;
    if (theApp.m_bRecording) StopRecord();
    if (resume) WriteFlag(kFlagRecording);
    // The disk check and the deletion end at their next wait; nobody waits for them.
    m_bCheckRun = 0;
    m_hExitEvent.set();
    m_bDeleteRun = 0;
    m_hDeleteQuit.set();
    return resume;
}

bool CRecordControl::OnBnClickedStart(bool automatic) {
    if (m_bWorkerRunning) {
        WriteLog("start/stop ignored: the last one is still running");
        return false;
    }
    {
        // The operator's press (or a new automatic start) replaces a start waiting for a disk;
        // under the launch lock, so the disk check cannot launch that start after this.
        std::lock_guard lock(m_csLaunch);
        m_bStartWaitsForDisk = 0;
    }
    auto& state = tessly::StatePublisher::Instance();
    if (theApp.m_bRecording == 0 && m_fleet.Empty()) {
        state.SetPhase(tessly::ServerPhase::idle);
        showText(kTextAddEquipment);
        return false;
    }
    DiskArray disks;
    int count = m_pDiskManager->GetSelectedDisks(disks);
    // An automatic start whose chosen drives are all away (not mounted, the folder moved away)
    // starts with them all the same: the start finds none of them there and waits for one, as
    // it does for a drive that went away after the disk file was read.
    if (count == 0 && automatic) count = m_pDiskManager->GetMissingDisks(disks);
    SetRecordDisks(disks, count);
    if (count == 0) {
        state.SetPhase(tessly::ServerPhase::idle);
        showText(kTextConfigureDisk);
        return false;
    }
    m_bAutoStart = automatic ? 1 : 0;
    return LaunchWorker();
}

bool CRecordControl::LaunchWorker() {
    std::lock_guard lock(m_csLaunch);
    return LaunchWorkerLocked();
}

bool CRecordControl::LaunchWorkerLocked() {
    if (m_bWorkerRunning || m_hShutdown.isSet()) return false;
    if (m_hRecordThread.joinable()) m_hRecordThread.join();  // it has ended: nothing to wait for
    // Said before the worker runs, so a reader never finds the server idle in between.
    if (theApp.m_bRecording == 0) {
        tessly::StatePublisher::Instance().SetPhase(tessly::ServerPhase::starting);
    }
    m_bWorkerRunning = true;
    m_hRecordThread = std::thread(RecordThreadProc, this);
    return true;
}

void CRecordControl::RecordThreadProc(CRecordControl* self) {
    self->StartStopRecord();
    self->m_bWorkerRunning = false;
    self->m_window.RecordWorkerDone();
}

void CRecordControl::CheckDiskThreadProc(CRecordControl* self) {
    self->CheckDisk();
    self->m_bCheckDone = true;
}

void CRecordControl::StartStopRecord() {
    if (theApp.m_bRecording == 1) {
        WriteLog("begin stop Record");
        StopRecord();
        WriteLog("stop Record\r\n");
        return;
    }
    StartRecord();
}

void CRecordControl::WaitQuiet(std::chrono::milliseconds d) { m_hShutdown.wait(d); }

bool CRecordControl::AnyRecordDiskHasRoom() {
    int count = 0;
    const DiskArray disks = GetRecordDisks(count);
    for (int i = 0; i < count; ++i) {
        if (m_pDiskManager->HasRoom(disks[static_cast<std::size_t>(i)].szRoot)) return true;
    }
    return false;
}

bool CRecordControl::LeaveOutSmallDisks() {
    int count = 0;
    const DiskArray disks = GetRecordDisks(count);
    DiskArray kept;
    int keptCount = 0;
    for (int i = 0; i < count; ++i) {
        const __DiskInfo& disk = disks[static_cast<std::size_t>(i)];
        if (m_pDiskManager->NeverHasRoom(disk.szRoot)) {
            WriteLog("the disk[%s] is no larger than the minimum free space (%d MB), left out",
                     narrow(disk.szRoot).c_str(), m_pDiskManager->GetMinFreeMB());
            continue;
        }
        if (m_pDiskManager->DeletionCannotGiveRoom(disk.szRoot)) {
            WriteLog("the disk[%s] is kept below the minimum free space (%d MB) by other data: "
                     "deleting its recordings cannot give it room, left out",
                     narrow(disk.szRoot).c_str(), m_pDiskManager->GetMinFreeMB());
            continue;
        }
        kept[static_cast<std::size_t>(keptCount++)] = disk;
    }
    SetRecordDisks(kept, keptCount);
    return keptCount < count;
}

bool CRecordControl::ReportGoneDisks() {
    int count = 0;
    const DiskArray disks = GetRecordDisks(count);
    bool lowPresent = false;
    for (int i = 0; i < count; ++i) {
        const std::wstring& root = disks[static_cast<std::size_t>(i)].szRoot;
        const auto known = std::find(m_goneDisks.begin(), m_goneDisks.end(), root);
        if (m_pDiskManager->IsPresent(root)) {
            if (known != m_goneDisks.end()) {
                WriteLog("the disk[%s] is back", narrow(root).c_str());
                m_goneDisks.erase(known);
            }
            lowPresent = lowPresent || !m_pDiskManager->HasRoom(root);
            continue;
        }
        if (known == m_goneDisks.end()) {
            WriteLog("the disk[%s] is gone (not mounted or not reachable): recording waits for "
                     "it",
                     narrow(root).c_str());
            m_writeEvent(kLogDiskNotEnough);
            m_goneDisks.push_back(root);
        }
    }
    return !m_goneDisks.empty() && !lowPresent;
}

bool CRecordControl::ChooseRecordDisk() {
    for (int tries = 0;;) {
        int count = 0;
        const DiskArray disks = GetRecordDisks(count);
        // With no disk that could ever have room, deleting days would only lose recordings.
        if (count == 0) return false;
        bool anyPresent = false;
        for (int i = 0; i < count; ++i) {
            const std::wstring& root = disks[static_cast<std::size_t>(i)].szRoot;
            if (m_pDiskManager->HasRoom(root)) {
                theApp.SetCurDisk(root);
                return true;
            }
            anyPresent = anyPresent || m_pDiskManager->IsPresent(root);
        }
        // A drive that is not there is not full: deleting days cannot bring it, so the start
        // fails at once instead of after six tries.
        if (!theApp.m_bOverwrite || !anyPresent) return false;
        m_hDiskFullEvent.set();
        ++tries;
        const bool giveUp = tries > kDiskStartRetries;
        if (giveUp) WriteLog("CheckDisk Times:%d, exit check Disk", tries);
        WaitQuiet(platform::scaled(kDiskRetryWait));
        if (giveUp || m_hShutdown.isSet()) return false;
    }
}

bool CRecordControl::StartRecord() {
    WriteLog("start Record");
    theApp.m_hStopEvent.reset();
    if (theApp.m_bOverwrite) {
        JoinDeleteThread();
        m_bDeleteRun = 1;
        m_hDiskFullEvent.reset();
        m_hDeleteQuit.reset();
        m_bDeleteDone = false;
        m_hDeleteThread = std::thread([this] {
            DeleteFileThread();
            m_bDeleteDone = true;
        });
    }
    m_window.SendRecordState(RECORD_RUNNING);

    // A drive no larger than the minimum free space never gets room, so deleting its days would
    // only lose recordings: it stays out of this recording's rotation and its deletions.
    const bool leftOut = LeaveOutSmallDisks();
    if (!ChooseRecordDisk()) {
        const std::string why = NoDiskReason();
        if (m_bAutoStart) {
            m_bStartWaitsForDisk = 1;
            WriteLog("recording waits for a usable recording disk: %s", why.c_str());
        }
        tessly::StatePublisher::Instance().SetPhase(tessly::ServerPhase::idle, why);
        m_writeEvent(kLogDiskNotEnough);
        // The deletion thread that this start began ends with it, so a later start never runs
        // a second one.
        m_bDeleteRun = 0;
        JoinDeleteThread();
        m_window.SendRecordState(RECORD_IDLE);
        if (leftOut) m_window.ShowStatus(kTextDiskNotEnough);
        WriteLog("Not allowed to cover ,not enough disk space");
        showText(kTextDiskNotEnough);
        return false;
    }
    if (leftOut) {
        m_writeEvent(kLogDiskNotEnough);
        m_window.ShowStatus(kTextDiskNotEnough);
    }

    theApp.m_bRecording = 1;
    m_bStartWaitsForDisk = 0;
    tessly::StatePublisher::Instance().SetPhase(tessly::ServerPhase::recording);
    m_window.EnableStartButton(false);
    m_fleet.StartAll();
    WaitQuiet(platform::scaled(kStartSettle));
    if (theApp.m_bRecording == 1) m_bCheckEnable = 1;
    m_window.SetCalibrationTimer(
        platform::scaled(CalibrationPeriod(theApp.m_VideoConfig.nTimeCalibration)));
    m_bTimerRunning = 1;
    m_window.EnableStartButton(true);

    if (theApp.m_bRecording == 1) {
        WriteFlag(kFlagRecording);
        m_writeEvent(kLogOpenVideoOk);
        return true;
    }
    showText(kTextOpenVideoFailed);
    m_writeEvent(kLogOpenVideoFailed);
    m_window.SendRecordState(RECORD_IDLE);
    return false;
}

bool CRecordControl::StopRecord() {
    std::lock_guard lock(m_csStop);
    // The worker and the disk check may both ask; the second finds recording already off.
    if (theApp.m_bRecording == 0) return true;
    if (!m_bKeepFlag) WriteFlag(kFlagIdle);
    theApp.m_hStopEvent.set();
    m_window.SendRecordState(RECORD_STOPPING);
    if (m_bTimerRunning) {
        m_window.KillCalibrationTimer();
        m_bTimerRunning = 0;
    }
    m_bDeleteRun = 0;
    m_bCheckEnable = 0;
    m_fleet.StopAll();
    JoinDeleteThread();
    m_bCheckEnable = 0;
    m_window.SendRecordState(RECORD_IDLE);
    theApp.m_bRecording = 0;
    tessly::StatePublisher::Instance().SetPhase(tessly::ServerPhase::idle);
    m_writeEvent(kLogCloseVideo);
    return true;
}

std::string CRecordControl::NoDiskReason() {
    int count = 0;
    const DiskArray disks = GetRecordDisks(count);
    std::string names;
    bool anyPresent = false;
    for (int i = 0; i < count; ++i) {
        const std::wstring& root = disks[static_cast<std::size_t>(i)].szRoot;
        names += (names.empty() ? "" : ", ") + narrow(root);
        anyPresent = anyPresent || m_pDiskManager->IsPresent(root);
    }
    if (count == 0) return "no recording disk can take recordings (each is too small)";
    if (!anyPresent) return "its recording drives (" + names + ") are not there";
    return "no recording disk (" + names + ") has room: the minimum free space is " +
           std::to_string(m_pDiskManager->GetMinFreeMB()) + " MB";
}

bool CRecordControl::StartWhenDiskUsable() {
    if (theApp.m_bRecording != 0 || m_bWorkerRunning) return false;
    DiskArray disks;
    const int count = m_pDiskManager->GetSelectedDisks(disks);
    bool usable = false;
    for (int i = 0; i < count && !usable; ++i) {
        usable = m_pDiskManager->HasRoom(disks[static_cast<std::size_t>(i)].szRoot);
    }
    if (!usable) return false;
    // A press since the pass began has replaced this start: a second worker would stop it.
    std::lock_guard lock(m_csLaunch);
    if (!m_bStartWaitsForDisk || theApp.m_bRecording != 0 || m_bWorkerRunning) return false;
    SetRecordDisks(disks, count);
    WriteLog("a recording disk is usable now: automatic recording starts");
    m_bStartWaitsForDisk = 0;
    m_bAutoStart = 1;
    return LaunchWorkerLocked();
}

void CRecordControl::JoinDeleteThread() {
    m_hDeleteQuit.set();
    if (m_hDeleteThread.joinable()) m_hDeleteThread.join();
}

void CRecordControl::CheckDisk() {
    while (m_bCheckRun == 1) {
        const auto period = m_bStartWaitsForDisk ? kDiskReturnPoll : kDiskCheckPeriod;
        if (m_hExitEvent.wait(platform::scaled(period))) {
            WriteLog("exit CheckThread\r\n");
            return;
        }
        if (m_bStartWaitsForDisk) {
            StartWhenDiskUsable();
            continue;
        }
        if (m_bCheckEnable == 0) continue;
        const bool onlyGoneAreLow = ReportGoneDisks();
        if (!AnyRecordDiskHasRoom()) {
            // A drive that went away is not full: deleting recordings elsewhere or stopping
            // would not bring it back. The channels retry on their own.
            if (onlyGoneAreLow) continue;
            // Deleting recordings of a drive that other data keeps full would only lose them.
            if (theApp.m_bOverwrite && LeaveOutSmallDisks()) {
                m_writeEvent(kLogDiskNotEnough);
                m_window.ShowStatus(kTextDiskNotEnough);
            }
            int left = 0;
            GetRecordDisks(left);
            if (theApp.m_bOverwrite && left > 0) {
                m_hDiskFullEvent.set();
            } else {
                if (theApp.m_bRecording == 1) StopRecord();
                WriteLog("All the disk is full,stop record");
                showText(kTextDiskNotEnough);
            }
            continue;
        }
        const std::wstring current = theApp.GetCurDisk();
        if (m_pDiskManager->HasRoom(current)) continue;
        const std::string oldRoot = theApp.GetCurDiskA();
        if (std::find(m_goneDisks.begin(), m_goneDisks.end(), current) == m_goneDisks.end()) {
            WriteLog("the disk[%s] is full", oldRoot.c_str());
        }
        std::wstring next;
        if (m_pDiskManager->FindNextDisk(current, next)) {
            WriteLog("the disk[%s]->[%s]", oldRoot.c_str(), theApp.GetCurDiskA().c_str());
            RequestRecordRestart();
        } else {
            WriteLog("Change Disk failed");
        }
    }
    WriteLog("[CTesslyDlg]: exit CheckThread");
}

void CRecordControl::RequestRecordRestart() { m_fleet.RequestRestart(); }

void CRecordControl::OnTimer(int id) {
    if (id == TIMER_TIME_CALIBRATION) m_fleet.RequestSync();
}

void CRecordControl::ResetCalibrationTimer() {
    if (m_bTimerRunning == 1) {
        m_window.KillCalibrationTimer();
        m_bTimerRunning = 0;
    }
    m_window.SetCalibrationTimer(
        platform::scaled(CalibrationPeriod(theApp.m_VideoConfig.nTimeCalibration)));
}

void CRecordControl::DeleteFileThread() {
    while (m_bDeleteRun == 1) {
        const int woke = platform::Event::waitAny({&theApp.m_hStopEvent, &m_hDeleteQuit},
                                                  platform::scaled(kDeleteStopWait));
        if (woke >= 0) break;
        if (!m_hDiskFullEvent.wait(platform::scaled(kDeleteFullWait))) continue;
        WriteLog("All the disk is full, delete the old record file");
        const bool removed = DeleteOldestDay();
        m_hDiskFullEvent.reset();
        if (removed) {
            m_writeEvent(kLogDiskFullOverwrite);
            if (m_bNothingFreedReported && theApp.m_bRecording == 1) {
                m_window.ShowStatus(kTextRecordingByPlan);
            }
            m_bNothingFreedReported = false;
            continue;
        }
        // Nothing could be removed (every old file is being recorded, or there is none): say so
        // once and let the disk check try again rather than pause until the next start.
        WriteLog("the oldest day freed nothing, the disk check tries again");
        if (!m_bNothingFreedReported) {
            m_writeEvent(kLogDiskNotEnough);
            m_window.ShowStatus(kTextDiskNotEnough);
            m_bNothingFreedReported = true;
        }
        if (m_bDeleteRun == 1 && theApp.m_bRecording == 1) m_bCheckEnable = 1;
    }
}

bool CRecordControl::DeleteOldestDayNow() {
    m_bDeleteRun = 1;
    const bool removed = DeleteOldestDay();
    m_bDeleteRun = 0;
    return removed;
}

bool CRecordControl::DeleteOldestDay() {
    m_bCheckEnable = 0;
    m_mapDateFolder.clear();
    int count = 0;
    const DiskArray disks = GetRecordDisks(count);
    for (int i = 0; i < count; ++i) {
        const std::wstring tree = disks[static_cast<std::size_t>(i)].szRoot + kRecordFilesFolder;
        const auto native = platform::toNativePath(tree);
        if (!native) continue;
        const platform::UniqueFd fd(
            ::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) continue;
        for (const std::string& name : listNames(fd.get())) {
            struct stat st {};
            if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISDIR(st.st_mode)) continue;
            const auto wide = Utf8ToWide(name);
            if (wide) m_mapDateFolder.emplace(*wide, *wide);
        }
    }
    const int before = m_nFilesRemoved;
    for (const auto& [name, folder] : m_mapDateFolder) {
        if (m_bCheckEnable == 1 || m_bDeleteRun == 0) break;
        DeleteDayFolder(folder);
    }
    return m_nFilesRemoved > before;
}

void CRecordControl::DeleteDayFolder(const std::wstring& name) {
    int count = 0;
    const DiskArray disks = GetRecordDisks(count);
    for (int i = 0; i < count; ++i) {
        const std::wstring folder =
            disks[static_cast<std::size_t>(i)].szRoot + kRecordFilesFolder + L"\\" + name;
        const auto native = platform::toNativePath(folder);
        struct stat st {};
        if (!native || ::lstat(native->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        DeleteTree(folder);
    }
}

bool CRecordControl::DeleteTree(const std::wstring& folder) {
    const auto native = platform::toNativePath(folder);
    if (!native) return false;
    std::string parent = *native;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const auto slash = parent.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string name = parent.substr(slash + 1);
    parent.resize(slash == 0 ? 1 : slash);
    const platform::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) return false;
    struct stat st {};
    // The tree is deleted only on the file system of the folder that holds it.
    if (::fstat(parentFd.get(), &st) != 0) return false;
    return DeleteTreeAt(parentFd.get(), name, *native, folder,
                        static_cast<unsigned long long>(st.st_dev));
}

bool CRecordControl::DeleteTreeAt(int parentFd, const std::string& name,
                                  const std::string& nativePath, const std::wstring& shownPath,
                                  unsigned long long device) {
    const std::string shown = narrow(shownPath);
    platform::UniqueFd fd(
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 ||
        static_cast<unsigned long long>(st.st_dev) != device) {
        WriteLog("Delete Directory: %s\t| failed", shown.c_str());
        return false;
    }
    for (const std::string& entry : listNames(fd.get())) {
        if (m_bDeleteRun == 0) break;
        const std::string childNative = nativePath + "/" + entry;
        const std::wstring childShown = shownPath + L"\\" + Utf8ToWideLenient(entry);
        struct stat cst {};
        if (::fstatat(fd.get(), entry.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(cst.st_mode)) {
            DeleteTreeAt(fd.get(), entry, childNative, childShown, device);
            continue;
        }
        const std::string childText = narrow(childShown);
        // A file that the device library holds is being recorded: it stays, and so its folder.
        if (S_ISREG(cst.st_mode) && platform::isFileLocked(childNative)) {
            WriteLog("Delete File: %s\t| in use", childText.c_str());
            continue;
        }
        // A symbolic link goes as a link; what it points to is never touched or counted.
        const bool removed = ::unlinkat(fd.get(), entry.c_str(), 0) == 0;
        if (removed && S_ISREG(cst.st_mode)) {
            ++m_nFilesRemoved;
            if (m_bDeleteRun == 1) m_bCheckEnable = 1;
        }
        WriteLog("Delete File: %s", childText.c_str());
    }
    fd.reset();
    const bool ok = ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
    if (ok) {
        WriteLog("Delete Directory: %s", shown.c_str());
    } else {
        WriteLog("Delete Directory: %s\t| failed", shown.c_str());
    }
    return ok;
}
