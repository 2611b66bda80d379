// The server's main window: the list of device channels with their states, the buttons that
// start and stop recording and open the other dialogs, the language selector and the status line.
// It owns the recording control and learns of changes only through events posted to it.
#pragma once

#include <QEvent>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/app_state.h"
#include "server/core/device_fleet.h"
#include "server/core/disk_manager.h"
#include "server/core/record_control.h"
#include "server/ui/dialog_frame.h"

class QComboBox;
class QLabel;
class QLocalServer;
class QMenu;
class QTableWidget;
class CButtonST;
class ControlPortWatch;

// Control ids of the main window.
inline constexpr int IDC_START = 1000;
inline constexpr int IDC_CONFIG = 1001;
inline constexpr int IDC_RECORD_PLAN = 1002;
inline constexpr int IDC_ABOUT = 1003;
inline constexpr int IDC_EXIT = 1004;
inline constexpr int IDC_LOG_SEARCH = 1005;
inline constexpr int IDC_LANGUAGE = 1024;
inline constexpr int IDC_DEVICE_LIST = 1032;
inline constexpr int IDC_RECORD_SEARCH = 1055;
inline constexpr int IDC_STATUS = 1095;
inline constexpr int IDC_LANGUAGE_LABEL = 1098;
inline constexpr int IDC_TITLE = 1113;
inline constexpr int ID_MENU_DELETE_CHANNEL = 32772;
inline constexpr int ID_MENU_MODIFY_DEVICE = 32777;
inline constexpr int IDM_ABOUTBOX = 16;

// The columns of the device list.
enum DeviceListColumn {
    kColumnNumber = 0,
    kColumnIp,
    kColumnPort,
    kColumnChannel,
    kColumnState,
    kColumnDevId,
    kDeviceListColumns
};

// WM_CHANNEL_STATE as a Qt event: one channel's new state, carried by value.
class ChannelStateQEvent : public QEvent {
public:
    static constexpr QEvent::Type kType =
        static_cast<QEvent::Type>(QEvent::User + WM_CHANNEL_STATE);
    ChannelStateQEvent(std::wstring ip, int channel, int state, bool diskFault = false)
        : QEvent(kType),
          m_ip(std::move(ip)),
          m_channel(channel),
          m_state(state),
          m_diskFault(diskFault) {}
    std::wstring m_ip;
    int m_channel;
    int m_state;
    bool m_diskFault;
};

// What the window uses of the rest of the server besides the devices. Each is optional: a piece
// that has not been wired does nothing.
struct MainWindowServices {
    // The event log: one event of the event-log table (empty IP, channel 0).
    EventWriter writeEvent;
    // The VideoConfig row into the argument; false on a database error.
    std::function<bool(__VideoConfig&)> getVideoConfig;
    // Fills theApp.m_mapDevice from the database.
    std::function<void()> loadAllDevices;
    // Opens the control port (its own issue).
    std::function<void()> startListen;
    // Dialogs reached from the window.
    std::function<void()> openConfig;
    std::function<void()> openRecordPlan;
    std::function<void()> openLogSearch;
    std::function<void()> openAbout;
    // ModDeviceDlg on a device's 0-based channel; the device's port when it ended with OK.
    std::function<std::optional<int>(int devId, int channel)> modifyDevice;
    // Deletes a device's DeviceInfo and Schedule rows and writes its deletion event.
    std::function<void(const std::wstring& ip, int channel)> deleteDevice;
    // The shell's open action on a document (the user manual), with its native path.
    std::function<void(const std::string& nativePath)> openDocument;
};

class CTesslyDlg : public CServerDialog, private RecordWindow {
    Q_OBJECT

public:
    CTesslyDlg(DeviceFleet& fleet, MainWindowServices services, QWidget* parent = nullptr);
    ~CTesslyDlg() override;

    // The start-up order of the window; call once before showing it.
    bool OnInitDialog();

    // Handlers of the message map.
    void OnSysCommand(int id);
    void OnBnClickedConfig();
    void OnBnClickedRecordPlan();
    void OnBnClickedRecordSearch();
    // automatic: recording starts because automatic recording is on (CRecordControl).
    void OnBnClickedStart(bool automatic = false);
    void OnUpdateDevList();
    void OnChannelState(const std::wstring& ip, int channel, int state, bool diskFault = false);
    void OnRecordState(int state);
    void OnHelp();
    void OnNMRclickDeviceList(const QPoint& pos);
    void OnMenuDeleteChannel();
    void OnBnClickedAbout();
    void OnBnClickedExit();
    void OnCbnSelchangeLanguage();
    // The window menu's Minimize and Close, in Qt's own words.
    void LabelSystemMenu();
    void OnBnClickedMinimize();
    void OnMenuModifyDevice();
    void OnTimer(int id);
    void OnBnClickedLogSearch();
    void OnNMDblclkDeviceList(int row);
    void SetStartButton(bool idle);
    void ClearDevices();
    void ResetCalibrationTimer();

    // The control port. Socket notifiers on this window's thread stand in for WM_SOCKET_ACCEPT
    // (OnSocketAccept) and WM_SOCKET_DATA (OnSocketData, with the connection's descriptor).
    int StartListen();
    void OnSocketAccept();
    void OnSocketData(int fd);
    // One whole 128-byte command; anything else is dropped.
    void HandleCommand(const std::uint8_t* data, std::size_t count);
    void OnCmdAddDevice(int devId, const std::string& ip);
    void OnCmdDeleteDevice(int devId);
    void OnCmdSetUserPassword(int devId, const std::optional<std::wstring>& userName,
                              const std::optional<std::wstring>& password);
    // Closes the port and its connections (the shut-down's step).
    void CloseListen();
    // The port in use while listening, else 0.
    int ListenPort() const;

    // The window's part of the shut-down: ends the disk check, writes flag "2" and event 8.
    void OnCancel();
    // The display went away under the window (its X server died, or the link to it broke): no
    // widget may be touched and no event loop run from here on. Recording stops as at a stop, so
    // every file is closed whole, and the flag file keeps saying whether the server recorded
    // (CRecordControl::StopForRestart). GUI thread; the caller ends the process. True when the
    // next server is to record; none when the window was closing anyway (a clean exit).
    std::optional<bool> StopForLostDisplay();
    // The shut-down has run: the program may end.
    bool IsShutDown() const { return m_bShutDown; }

    CRecordControl& RecordControl() { return *m_pRecordControl; }
    // The system menu that a right click on the title strip or Alt+Space opens.
    QMenu* SystemMenu() const { return m_menuSystem; }
    QMenu* PopupMenu() const { return m_menuPopup; }
    // The folder and program that the record-search button starts.
    std::wstring PlayerFolder() const;
    std::wstring ManualPath() const;
    // The socket of the window mark that a second start of the server asks to raise the window.
    static std::wstring WindowMarkPath();

signals:
    // Emitted once, when the shut-down has run.
    void shutDown();

public:
    std::map<std::wstring, std::wstring> m_mapLanguage;
    std::wstring m_strDiskCfgPath;
    DiskArray m_LocalDisk;
    int m_nLocalDisk = 0;
    CDiskManager* m_pDiskManager = nullptr;
    std::wstring m_strLangIni;
    std::wstring m_strLangDir;
    std::wstring m_strSharedLangIni;
    int m_nListenPort = 20011;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void reject() override;

private:
    // RecordWindow: calls from the recording control's threads.
    void SendRecordState(RecordState state) override;
    void EnableStartButton(bool enable) override;
    void SetCalibrationTimer(std::chrono::milliseconds period) override;
    void KillCalibrationTimer() override;
    void ShowStatus(int textIndex) override;
    void RecordWorkerDone() override;

    void CreateControls();
    void SetUpButtons();
    void SetStaticText(QLabel* label, int textIndex);
    void InstallSinks();
    void StartWindowMark();
    void RaiseFromSecondStart();
    // Runs on the GUI thread; from another thread as a queued call (blocking when asked).
    void RunOnGui(std::function<void()> fn, bool wait);
    int RowAt(const QPoint& pos) const;
    void Shutdown();

    DeviceFleet& m_fleet;
    MainWindowServices m_services;
    // The control port's listener and connections; none while the port is closed.
    std::unique_ptr<ControlPortWatch> m_pControlPort;
    std::unique_ptr<CRecordControl> m_pRecordControl;

    CButtonST* m_btnClose = nullptr;
    CButtonST* m_btnMinimize = nullptr;
    CButtonST* m_btnStart = nullptr;
    CButtonST* m_btnConfig = nullptr;
    CButtonST* m_btnRecordPlan = nullptr;
    CButtonST* m_btnRecordSearch = nullptr;
    CButtonST* m_btnAbout = nullptr;
    CButtonST* m_btnExit = nullptr;
    CButtonST* m_btnLogSearch = nullptr;
    QComboBox* m_cmbLanguage = nullptr;
    QTableWidget* m_listDevice = nullptr;
    QLabel* m_stcLanguage = nullptr;
    QLabel* m_stcStatus = nullptr;
    QLabel* m_stcTitle = nullptr;
    QLabel* m_picLogo = nullptr;
    QMenu* m_menuPopup = nullptr;
    QMenu* m_menuSystem = nullptr;
    QAction* m_actModify = nullptr;
    QAction* m_actAbout = nullptr;
    QAction* m_actMinimize = nullptr;
    QAction* m_actClose = nullptr;
    QTimer m_timerCalibration;
    QLocalServer* m_windowMark = nullptr;

    // The row under the last right click or double click (the list's hot item).
    int m_nHotRow = -1;
    bool m_bInitDone = false;
    // A close asked for while the start-up ran (from inside a message box of it): the window
    // closes as soon as the start-up is over, and starts no recording on the way.
    bool m_bCloseAfterInit = false;
    bool m_bClosePending = false;
    bool m_bShutDown = false;
    // Set on the GUI thread when the display is gone; read by the recording control's calls.
    std::atomic<bool> m_bDisplayGone{false};
};
