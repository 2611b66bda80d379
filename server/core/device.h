// One network video device: its DeviceInfo row, the log-in data for the device network library,
// the library's login handle, its channel recorders and the device thread that logs in, watches
// the link, reconnects, applies each channel's plan and switches files once a tick.
//
// Devices are shared-owned (std::shared_ptr, as in theApp.m_mapDevice): the device thread holds
// a reference, so a device leaves memory only after its thread has let go of it. Channel states
// reach the window by value (state_sink.h), so no queued event points into a device.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/device_rules.h"
#include "platform/kwnet/kwnet.h"
#include "platform/sync/event.h"
#include "server/core/channel.h"
#include "server/core/failure_reasons.h"
#include "server/core/server_db.h"

inline constexpr int kDefaultLoginPort = 5000;
// The channel folder name has two digits.
inline constexpr int kMaxDeviceChannels = device_rules::kMaxChannels;

// The device loop's timing, unscaled (platform::scaled turns them into the waits in force).
inline constexpr std::chrono::milliseconds kDeviceTick{1000};
inline constexpr std::chrono::milliseconds kDeviceStopWait{3000};
inline constexpr std::chrono::milliseconds kRestartPause{500};
// The link is checked on ticks 6, 9, 12 and so on.
inline constexpr int kLinkCheckAfterTick = 5;
inline constexpr int kLinkCheckEvery = 3;
// Heartbeats lost in a row before the device is taken offline and reconnected.
inline constexpr int kHeartbeatLossLimit = 3;
// Bad status checks in a row before a channel's stream is reopened.
inline constexpr int kChannelFailureLimit = 3;

// The reason for the channels of a heartbeat that was lost while logged in.
inline constexpr char kReasonHeartbeatLost[] = "the camera stopped answering (heartbeat lost)";
inline constexpr char kReasonStreamLost[] = "no pictures from the camera's stream";

class CDevice : public std::enable_shared_from_this<CDevice> {
public:
    CDevice();
    ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // Copies the record and rebuilds the channels. A record that breaks the limits (IP not
    // dotted IPv4, ChNum outside 1 to 99, user name or password over 31 characters) leaves the
    // device refused: it is never started and its channels show CHANNEL_OFFLINE.
    void SetDeviceInfo(const __DeviceInfo& info);
    void CreateChannels(int count);
    // Replaces the credentials (nullptr leaves a field empty); false when they are refused.
    bool SetUserPassword(const wchar_t* user, const wchar_t* password);

    // Starts the device thread. A refused device is not started (a diagnostic line says why).
    // When the device's previous thread is still ending, the start is kept pending and the
    // reaper starts the device once it has joined that thread, if recording is still on and the
    // device is still in theApp.m_mapDevice.
    void Start();
    // Asks the thread to end and waits for it at most 3 s (scaled); a thread still running then
    // is handed to the reaper. Writes LOG_DISCONNECTED.
    void Stop();

    bool IsRefused() const;
    // Why the device is refused, for diagnostic lines (never carries a password).
    std::string RefusalReason() const;
    int ChannelCount() const { return static_cast<int>(m_pChannels.size()); }
    // Whether the device thread (or a previous one handed to the reaper) still runs.
    bool IsThreadRunning() const;
    bool IsStartPending() const;

    KW_HANDLE m_hLogin = 0;
    // Index = 0-based channel; rebuilt only while the device thread is stopped.
    std::vector<std::unique_ptr<CChannel>> m_pChannels;
    int m_bLoggedIn = 0;
    // Set by the control port before it stops the device: no state is posted while it is set.
    std::atomic<int> m_bStopRequested{0};
    // Read by the window; replaced only while the device thread is stopped.
    __DeviceInfo m_DeviceInfo;
    // Log-in data for the library (OEM code page, which is UTF-8 here: sized for it).
    std::string m_szLoginIP;
    int m_nLoginPort = kDefaultLoginPort;
    std::string m_szLoginUser;
    std::string m_szLoginPassword;
    int m_bServerInfo = 0;
    std::atomic<int> m_bOffline{0};
    // Set after a change of recording disk: every recording channel starts a new file.
    std::atomic<int> m_bRestartRecord{0};
    platform::Event m_hThreadDone{/*manualReset=*/true, /*initiallySet=*/true};
    platform::Event m_hDeviceStop{/*manualReset=*/true};
    // The last state posted for each channel, and whether it showed a disk fault.
    std::vector<int> m_nLastState;
    std::vector<bool> m_bLastDiskFault;
    std::atomic<int> m_bNeedLogin{1};
    // Set by the calibration timer: the device's clock is set on the next tick.
    std::atomic<int> m_bSyncTime{0};
    // Ticks of the running thread since it started; for diagnostics and tests.
    std::atomic<int> m_nTickCount{0};
    // The library's answer to the last failed log-in (the device thread's own).
    int m_nLoginError = 0;

    // The device thread's own steps.
    bool Login();
    bool ReLogin();
    void Logout();
    void Connect();
    bool OpenChannel(int i);
    void CloseChannel(int i);
    void CloseAllChannels();
    void PostChannelState(int i, ChannelState state);
    void SyncTime();
    void Heartbeat();
    static void HeartbeatThreadProc(std::shared_ptr<CDevice> self);

private:
    friend class DeviceReaper;

    void ApplyLoginData();
    void SetChannelState(int i, ChannelState state);
    // True when a stop event is set within the (scaled) time.
    bool WaitStop(std::chrono::milliseconds d);
    void PlanPass(bool restart);
    // The states of the device thread between ticks.
    void CheckChannels(std::vector<int>& failures);
    void GoOffline();
    // Logs in again each tick until it works (true) or a stop comes (false).
    bool WaitForRelogin();
    void ReopenOfflineChannels();
    void ExitOnline();
    void ExitOffline();
    // The reaper has joined a thread of this device.
    void OnThreadReaped();
    // The IP for diagnostic lines: the log-in IP, or the record's text made safe to print.
    std::string LogIp() const;
    // Channel i's state and reason as the state file shows them.
    void PublishChannel(int i);
    // A failed log-in: its reason on every channel, and a line as RepeatedFailure says.
    void NoteLoginFailure(const char* what);
    void NoteLoginSuccess(const char* what);

    RepeatedFailure m_loginFailures;

    mutable std::mutex m_csLife;
    std::thread m_hDeviceThread;  // guarded by m_csLife
    bool m_bThreadAlive = false;  // a thread of this device runs (here or with the reaper)
    bool m_bStartPending = false;
    std::string m_strRefused;
};

// Publishes the channels of theApp.m_mapDevice in the state file (tessly::StatePublisher): call
// on the GUI thread, the map's only writer, after every change of the map.
void PublishDeviceMap();
