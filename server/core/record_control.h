// Recording control: start and stop of recording for every device, the disk check that moves
// recording to the next disk with room, the deletion of the oldest day when every disk is low,
// the clock-calibration period and the watchdog's flag file.
//
// The main window owns one CRecordControl and forwards its button and timer to it; the control
// reaches the window only through RecordWindow and the devices only through DeviceFleet, so it
// runs in tests without either.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/event.h"
#include "server/app_state.h"
#include "server/core/device_fleet.h"
#include "server/core/disk_manager.h"
#include "server/core/event_log.h"
#include "server/text_numbers.h"

// What the recording control asks of the main window. Every call comes from a worker thread or
// the disk-check thread, with no lock held.
class RecordWindow {
public:
    virtual ~RecordWindow() = default;
    // WM_RECORD_STATE: returns once the window has switched its controls.
    virtual void SendRecordState(RecordState state) = 0;
    virtual void EnableStartButton(bool enable) = 0;
    // TIMER_TIME_CALIBRATION of the window; its ticks come back as CRecordControl::OnTimer.
    virtual void SetCalibrationTimer(std::chrono::milliseconds period) = 0;
    virtual void KillCalibrationTimer() = 0;
    // The status line gets this text of the language table.
    virtual void ShowStatus(int textIndex) = 0;
    // The start/stop worker has ended (the window may be waiting to close).
    virtual void RecordWorkerDone() = 0;
};

// Event-log writer: one event of the event-log table (empty IP, channel 0).
using EventWriter = std::function<void(const LogEventType& event)>;

inline constexpr int TIMER_TIME_CALIBRATION = 0;

inline constexpr std::chrono::milliseconds kStartSettle{5000};
inline constexpr std::chrono::milliseconds kDiskRetryWait{5000};
inline constexpr int kDiskStartRetries = 5;
inline constexpr std::chrono::milliseconds kDiskCheckPeriod{15000};
// While an automatic start waits for a recording disk to become usable, the disk check looks
// this often: a drive mounted (or a folder moved back) starts recording within seconds.
inline constexpr std::chrono::milliseconds kDiskReturnPoll{5000};
inline constexpr std::chrono::milliseconds kDeleteStopWait{2000};
inline constexpr std::chrono::milliseconds kDeleteFullWait{100};

inline constexpr char kProtectProgram[] = "Protect.exe";
inline constexpr wchar_t kRecordFilesFolder[] = L"RecordFiles";

// The calibration period for an index of nTimeCalibration (unscaled).
std::chrono::milliseconds CalibrationPeriod(int nTimeCalibration);

// Writes the watchdog flag to theApp.m_strFlagIniPath.
void WriteFlag(const wchar_t* value);
// Whether the watchdog of this program folder runs: a process of theApp.m_strProtectPath's
// program ("Protect.exe", the executable Protect beside the server).
bool IsProtectRunning();
// Writes flag "0" and starts theApp.m_strProtectPath detached; a failure is not reported.
void StartProtect();

class CRecordControl {
public:
    CRecordControl(RecordWindow& window, DeviceFleet& fleet, CDiskManager* diskManager,
                   EventWriter writeEvent);
    // Ends every thread of the control (Shutdown).
    ~CRecordControl();
    CRecordControl(const CRecordControl&) = delete;
    CRecordControl& operator=(const CRecordControl&) = delete;

    // Start-up: the disk-check thread runs from here to Shutdown.
    void StartCheckThread();
    // Ends and joins the disk-check, deletion and start/stop threads. pump runs on the caller's
    // thread while it waits, so a thread that is making a blocking call into the caller's thread
    // (a message box, WM_RECORD_STATE) can finish it.
    void Shutdown(const std::function<void()>& pump = {});
    // The program must end at once without its window (the display went away): recording stops
    // as at a stop, so every file is closed whole, but the flag file keeps saying what the
    // server was doing ("1" while it recorded, or was starting or waiting to record), so that
    // the watchdog's next server resumes recording. No thread is joined: the caller ends the
    // process. It waits for a start/stop worker at most workerLimit (a worker that waits on a box
    // nobody can answer any more is left; it never records). Any thread but the GUI thread,
    // which must meanwhile run the calls the worker makes into it. True when the flag says
    // recording.
    bool StopForRestart(std::chrono::milliseconds workerLimit);

    // The Start/Stop button (GUI thread): checks, then launches the worker and returns at once.
    // False when nothing was launched (message shown, or a worker still runs). automatic: the
    // start-up or the first device starts recording because automatic recording is on; such a
    // start that finds no usable recording disk is made again by the disk check as soon as one
    // is usable.
    bool OnBnClickedStart(bool automatic = false);
    // Launches the start/stop worker without the button's checks (a close while recording).
    bool LaunchWorker();
    bool IsWorkerRunning() const { return m_bWorkerRunning; }

    void OnTimer(int id);
    void ResetCalibrationTimer();

    // CMD_STOP_DISK_CHECK (GUI thread): the disk-check thread ends at its next wait.
    void StopDiskCheck() { m_hExitEvent.set(); }
    bool IsDiskCheckStopped() const { return m_hExitEvent.isSet(); }
    // Whether the disk check looks at the disks: recording runs and no deletion is under way.
    bool IsDiskCheckEnabled() const { return m_bCheckEnable == 1; }
    bool IsCalibrationTimerRunning() const { return m_bTimerRunning == 1; }
    // An automatic start found no usable recording disk and waits for one.
    bool IsWaitingForDisk() const { return m_bStartWaitsForDisk == 1; }

    // One pass of the deletion thread on the caller's thread, as a full disk starts it: the
    // oldest day of the recording disks goes. True when at least one file was removed. Only
    // while no recording runs.
    bool DeleteOldestDayNow();
    // The day folders that the last pass found, by name.
    std::map<std::wstring, std::wstring> DayFolders() const { return m_mapDateFolder; }

    // The recording disks, copied from the disk manager when the button is pressed.
    DiskArray GetRecordDisks(int& count) const;
    void SetRecordDisks(const DiskArray& disks, int count);

private:
    // The worker's body: start when not recording, else stop.
    void StartStopRecord();
    bool StopRecord();
    // The disk-check thread's body.
    void CheckDisk();
    // The deletion thread's body.
    void DeleteFileThread();
    // True when at least one file was removed.
    bool DeleteOldestDay();
    void DeleteDayFolder(const std::wstring& name);
    bool DeleteTree(const std::wstring& folder);
    void RequestRecordRestart();

    // LaunchWorker with m_csLaunch held.
    bool LaunchWorkerLocked();
    static void RecordThreadProc(CRecordControl* self);
    static void CheckDiskThreadProc(CRecordControl* self);
    bool StartRecord();
    bool AnyRecordDiskHasRoom();
    // Drops the recording disks that can never have room, or that deleting their recordings
    // cannot give room (other data keeps them full); true when it dropped any.
    bool LeaveOutSmallDisks();
    // Says once that a recording disk went away, and once that it is back. True when every
    // recording disk without room is away (deleting recordings cannot help then).
    bool ReportGoneDisks();
    bool ChooseRecordDisk();
    // Why no recording disk could be chosen, for the state file.
    std::string NoDiskReason();
    // The disk check's part for a start waiting for a disk: true when it launched the start.
    bool StartWhenDiskUsable();
    void JoinDeleteThread();
    void WaitQuiet(std::chrono::milliseconds d);
    bool DeleteTreeAt(int parentFd, const std::string& name, const std::string& nativePath,
                      const std::wstring& shownPath, unsigned long long device);

    // Which thread touches what: the GUI thread calls the public functions; the start/stop
    // worker, the disk-check thread and the deletion thread run the bodies above. Flags and events
    // that more than one of them touch are atomics or platform::Event; the rest says its owner.
    CDiskManager* m_pDiskManager;  // set once; the disk manager locks itself
    RecordWindow& m_window;
    DeviceFleet& m_fleet;
    EventWriter m_writeEvent;

    // The disk-check thread runs while this is 1 and until m_hExitEvent is set (GUI thread,
    // Shutdown, or the control port).
    std::atomic<int> m_bCheckRun{0};
    platform::Event m_hExitEvent{/*manualReset=*/true};
    // The disk check acts only while this is 1: set by the worker once recording runs and by the
    // deletion thread once a day went, cleared by a stop and while a deletion pass runs.
    std::atomic<int> m_bCheckEnable{0};
    // The deletion thread runs while this is 1 (set by a start with overwrite, cleared by a stop
    // or Shutdown); the disk check sets m_hDiskFullEvent to start a pass.
    std::atomic<int> m_bDeleteRun{0};
    platform::Event m_hDiskFullEvent{/*manualReset=*/true};
    // The calibration timer runs (worker and GUI thread).
    std::atomic<int> m_bTimerRunning{0};
    // The deletion thread's alone: the day folders of its last pass.
    std::map<std::wstring, std::wstring> m_mapDateFolder;

    mutable std::mutex m_csRecordDisk;
    DiskArray m_RecordDisk;
    int m_nRecordDisk = 0;

    // One stop at a time: the worker and the disk check may both ask for one.
    std::mutex m_csStop;
    // A stop for a restart leaves the flag file as it is (StopForRestart).
    std::atomic<bool> m_bKeepFlag{false};
    // One launch at a time: the GUI thread and the disk check (a start waiting for a disk) may
    // both launch the worker; Shutdown takes it to refuse every later launch.
    std::mutex m_csLaunch;
    // The start in progress is automatic (OnBnClickedStart's argument), and an automatic start
    // that found no usable disk waits for one (disk-check thread).
    std::atomic<int> m_bAutoStart{0};
    std::atomic<int> m_bStartWaitsForDisk{0};
    std::thread m_hRecordThread;
    std::atomic<bool> m_bWorkerRunning{false};
    std::thread m_hCheckThread;
    std::atomic<bool> m_bCheckDone{true};
    std::thread m_hDeleteThread;
    std::atomic<bool> m_bDeleteDone{true};
    // Wakes the deletion thread when it is to end without a stop of recording.
    platform::Event m_hDeleteQuit{/*manualReset=*/true};
    // Set by Shutdown: cuts the start's waits short.
    platform::Event m_hShutdown{/*manualReset=*/true};
    // Event 18 is written once per run of deletions that free nothing (deletion thread).
    bool m_bNothingFreedReported = false;
    std::atomic<int> m_nFilesRemoved{0};
    // Recording disks found away, each reported once (disk-check thread only).
    std::vector<std::wstring> m_goneDisks;
};
