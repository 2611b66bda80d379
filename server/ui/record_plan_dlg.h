// The device and plan dialog: adds devices to the server, found by a search of the local
// network or typed by hand, together with the weekly record plan of their channels.
//
// It changes the device map without the device-map lock, so it runs only while recording is
// stopped (the main window's guard). The search runs on a worker thread of the dialog that
// touches no widget: its result comes back as a posted event carrying the rows, and the dialog
// joins the worker before it goes.
#pragma once

#include <QEvent>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/core/channel.h"
#include "server/core/device_search.h"
#include "server/core/server_db.h"
#include "server/ui/dialog_frame.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTableWidget;
class QTimeEdit;
class CButtonST;
class CDevice;

// Control ids of the dialog.
inline constexpr int IDC_PLAN_TITLE = 1113;
inline constexpr int IDC_PLAN_DEVNAME_LABEL = 1014;
inline constexpr int IDC_PLAN_DEVNAME = 1017;
inline constexpr int IDC_PLAN_CHANNEL_LABEL = 1047;
inline constexpr int IDC_PLAN_CHANNEL = 1081;
inline constexpr int IDC_PLAN_IP_LABEL = 1045;
inline constexpr int IDC_PLAN_IP = 1023;
inline constexpr int IDC_PLAN_PORT_LABEL = 1015;
inline constexpr int IDC_PLAN_PORT = 1016;
inline constexpr int IDC_PLAN_USER_LABEL = 1048;
inline constexpr int IDC_PLAN_USER = 1049;
inline constexpr int IDC_PLAN_PASSWORD_LABEL = 1052;
inline constexpr int IDC_PLAN_PASSWORD = 1050;
inline constexpr int IDC_PLAN_PERIOD_GROUP = 1018;
inline constexpr int IDC_PLAN_WEEK_LABEL = 1030;
inline constexpr int IDC_PLAN_WEEK = 1028;
inline constexpr int IDC_PLAN_APPLY_LABEL = 1031;
inline constexpr int IDC_PLAN_APPLY = 1029;
inline constexpr int IDC_PLAN_LIST = 1032;
inline constexpr int IDC_PLAN_BULK_ADD = 1057;
inline constexpr int IDC_PLAN_ALL = 1006;
inline constexpr int IDC_PLAN_INVERSE = 1116;
inline constexpr int IDC_PLAN_SEARCH = 1055;
inline constexpr int IDC_PLAN_SAVE = 1012;
inline constexpr int IDC_PLAN_CANCEL = 1073;
// Start and end pickers of periods 1 to 4, and their labels.
inline constexpr int kPlanStartPickerIds[kPeriodsPerDay] = {1096, 1098, 1099, 1100};
inline constexpr int kPlanEndPickerIds[kPeriodsPerDay] = {1097, 1101, 1103, 1102};
inline constexpr int kPlanStartLabelIds[kPeriodsPerDay] = {1019, 1020, 1021, 1022};
inline constexpr int kPlanEndLabelIds[kPeriodsPerDay] = {1027, 1044, 1065, 1072};

// Columns of the result list.
enum PlanListColumn { kPlanColumnIp = 0, kPlanColumnPort, kPlanColumnName, kPlanColumnType };

// Positions of the apply-to combo: Today, Everyday, then the weekdays from Sunday.
inline constexpr int kPlanApplyToday = 0;
inline constexpr int kPlanApplyEveryday = 1;
inline constexpr int kPlanApplyFirstWeekday = 2;

// The device map holds at most this many devices.
inline constexpr int kMaxPlanDevices = 32;

// The search worker's result, posted to the dialog.
class SearchDoneQEvent : public QEvent {
public:
    static const QEvent::Type kType;
    SearchDoneQEvent(std::vector<SearchRow> rows, bool bindFailed)
        : QEvent(kType), m_rows(std::move(rows)), m_bBindFailed(bindFailed) {}
    std::vector<SearchRow> m_rows;
    bool m_bBindFailed;
};

class CRecordPlanDlg : public CServerDialog {
public:
    explicit CRecordPlanDlg(QWidget* parent = nullptr);
    // Ends and joins a search still running.
    ~CRecordPlanDlg() override;

    // The main window's device list rebuild (WM_UPDATE_DEVLIST), run before Save goes on.
    void SetUpdateDevList(std::function<void()> update) { m_updateDevList = std::move(update); }

    // Fills the controls; called once by DoModal (tests call it without running the dialog).
    bool OnInitDialog();
    int DoModal();
    void InitWeekControls();
    // Fills the plans from the pickers and the apply-to choice; 0, or the number of the first
    // period that ends before it starts.
    int GetSchedule(WeekSchedule& plans);

    void OnBnClickedSearch();
    void OnBnClickedSave();
    void OnNMClickDeviceList(int row);
    void OnBnClickedCancel();
    void OnBnClickedSelectAll();
    void OnBnClickedInverse();
    void OnEnChangeUserName();
    void OnEnChangeIPAddr();
    void OnEnChangeDeviceName();

    bool IsSearching() const { return m_searchThread.joinable(); }

    // Where a search sends its request: the address from SEARCHADDR, the devices' port, the
    // local port. Tests point it at a loopback responder.
    SearchTarget m_searchTarget;

    int m_bInUserNameChange = 0;
    int m_bInIPAddrChange = 0;
    CButtonST* m_btnClose = nullptr;
    CButtonST* m_btnSave = nullptr;
    CButtonST* m_btnCancel = nullptr;
    QTableWidget* m_listDevice = nullptr;
    CButtonST* m_btnSearch = nullptr;
    QCheckBox* m_chkBulkAdd = nullptr;
    QComboBox* m_cmbChannel = nullptr;
    QTimeEdit* m_dtStart1 = nullptr;
    QTimeEdit* m_dtStart2 = nullptr;
    QTimeEdit* m_dtStart3 = nullptr;
    QTimeEdit* m_dtStart4 = nullptr;
    QTimeEdit* m_dtEnd1 = nullptr;
    QTimeEdit* m_dtEnd2 = nullptr;
    QTimeEdit* m_dtEnd3 = nullptr;
    QTimeEdit* m_dtEnd4 = nullptr;
    QCheckBox* m_chkAll = nullptr;
    QCheckBox* m_chkInverse = nullptr;
    std::wstring m_strUserName;
    std::wstring m_strIPAddr;
    std::wstring m_strDevName;
    std::wstring m_strPassword;

    QComboBox* m_cmbWeek = nullptr;
    QComboBox* m_cmbApplyTo = nullptr;
    QLineEdit* m_edtDevName = nullptr;
    QLineEdit* m_edtIPAddr = nullptr;
    QLineEdit* m_edtPort = nullptr;
    QLineEdit* m_edtUserName = nullptr;
    QLineEdit* m_edtPassword = nullptr;

    // The last accepted texts of the user-name and IP handlers, kept for the program's run.
    static std::wstring s_strLastUserName;
    static std::wstring s_strLastIPAddr;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Esc and the window's close request leave the dialog open.
    void reject() override;

private:
    void CreateControls();
    // DoDataExchange: true reads the four edits into their members, false writes them back
    // (an edit that already shows its member is left alone).
    void UpdateData(bool save);
    // The user-name and IP handlers share their steps.
    void CheckedTextChange(QLineEdit* edit, int& guard, std::wstring& member,
                           std::wstring& lastAccepted, int refusalText);
    void OnSearchDone(const SearchDoneQEvent& done);
    static void SearchThreadProc(CRecordPlanDlg* dlg, SearchTarget target, CServerDB* db);
    void SearchThread(const SearchTarget& target, CServerDB* db);

    // Save's steps.
    std::shared_ptr<CDevice> FindMapDevice(const std::wstring& ip) const;
    bool AskOverwrite() const;
    // The device of the map takes the record and the plans; false when the DeviceInfo update
    // failed and stopOnFailure asked to end there.
    bool OverwriteDevice(const std::shared_ptr<CDevice>& existing, __DeviceInfo record,
                         const WeekSchedule& plans, bool stopOnFailure);
    // A new device with its plans in the database and the map; false when it was not stored.
    bool AddNewDevice(__DeviceInfo record, const WeekSchedule& plans);
    bool SaveManual(int count, const WeekSchedule& plans, bool& ended);
    void FinishSave(bool limitReached);
    // The base dialog's cancel: the dialog ends with IDCANCEL.
    void EndDialog();

    std::function<void()> m_updateDevList;
    std::thread m_searchThread;
    std::atomic<bool> m_bCancelSearch{false};
    QLabel* m_stcTitle = nullptr;
    bool m_bInitDone = false;
};

// Runs the dialog modally while recording is stopped; updateDevList rebuilds the main window's
// device list after a save.
void RunRecordPlanDlg(QWidget* parent, std::function<void()> updateDevList);
