// The state that the server's pieces share: the device map, the stop event, the recording flags,
// the settings in force, the program's paths and the current recording disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync/event.h"

class CDevice;
class CServerDB;
class CLanguage;
class CTesslyDlg;

// A setting that one thread writes while others read it: an atomic that still copies as a value,
// so the row that holds it is copied and assigned whole as before.
template <class T>
class SharedSetting {
public:
    SharedSetting(T value = T{}) : m_value(value) {}  // converts as the plain field did
    SharedSetting(const SharedSetting& other) : m_value(other.load()) {}
    SharedSetting& operator=(const SharedSetting& other) {
        m_value.store(other.load());
        return *this;
    }
    SharedSetting& operator=(T value) {
        m_value.store(value);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return m_value.load(); }

private:
    std::atomic<T> m_value;
};

// The one row of table VideoConfig. theApp.m_VideoConfig is written on the GUI thread only (the
// read at start-up, the settings dialog). Device threads read nStreamType and switchDiskTime and
// the recording worker nTimeCalibration while the dialog may replace the row, so those three are
// shared settings; each reader takes one field, never two that must agree. The other fields are
// the GUI thread's alone.
struct __VideoConfig {
    bool IsOver = false;
    std::int32_t remainMinSpace = 0;
    SharedSetting<std::int32_t> switchDiskTime = 0;
    std::int32_t nFileType = 0;
    SharedSetting<std::int32_t> nTimeCalibration = 0;
    bool IsAutoRun = false;
    bool IsAutoRecord = false;
    SharedSetting<std::int32_t> nStreamType = 0;
};

// Window messages of the main window; the Qt events that carry them keep these numbers.
inline constexpr int WM_USER = 0x0400;
inline constexpr int WM_UPDATE_DEVLIST = WM_USER + 100;
inline constexpr int WM_CHANNEL_STATE = WM_USER + 101;
inline constexpr int WM_RECORD_STATE = WM_USER + 102;

enum RecordState { RECORD_RUNNING = 0, RECORD_IDLE = 1, RECORD_STOPPING = 2 };

inline constexpr std::size_t kDiskRootChars = 8;

class CTesslyApp {
public:
    CTesslyApp() = default;
    CTesslyApp(const CTesslyApp&) = delete;
    CTesslyApp& operator=(const CTesslyApp&) = delete;

    // Devices are shared-owned: a device thread or a queued state event may outlive the entry.
    std::map<int, std::shared_ptr<CDevice>> m_mapDevice;
    __VideoConfig m_VideoConfig;
    std::wstring m_strAppDir;
    std::wstring m_strDBPath;
    std::wstring m_strProtectPath;
    std::wstring m_strFlagIniPath;
    CServerDB* m_pDB = nullptr;
    CLanguage* m_pLanguage = nullptr;
    CTesslyDlg* m_pMainDlg = nullptr;
    std::atomic<int> m_bRecording{0};
    platform::Event m_hStopEvent{/*manualReset=*/true};
    std::atomic<int> m_bOverwrite{0};
    platform::CriticalSection m_csDeviceMap;

    // The current recording disk ("D:\"), published whole: device threads read it while the
    // disk check switches it.
    void SetCurDisk(const std::wstring& root);
    std::wstring GetCurDisk() const;
    std::string GetCurDiskA() const;

private:
    mutable std::mutex m_csCurDisk;
    wchar_t m_szCurDisk[kDiskRootChars] = {};
    char m_szCurDiskA[kDiskRootChars] = {};
};

extern CTesslyApp theApp;
