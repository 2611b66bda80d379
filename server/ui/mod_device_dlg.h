// The modify-device dialog: one device's name, user name and password, and the weekly plan of its
// channels. Opened from the device list while recording is stopped; Save writes the DeviceInfo
// row, the plan of every channel of the device and the live device of the device map.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "server/core/channel.h"
#include "server/core/server_db.h"
#include "server/text_numbers.h"
#include "server/ui/dialog_frame.h"

class QComboBox;
class QLineEdit;
class QTimeEdit;
class CButtonST;
class CDevice;

// Control ids of the dialog.
inline constexpr int IDC_MOD_NAME_LABEL = 1014;
inline constexpr int IDC_MOD_NAME = 1017;
inline constexpr int IDC_MOD_CHANNEL_LABEL = 1047;
inline constexpr int IDC_MOD_CHANNEL = 1081;
inline constexpr int IDC_MOD_IP_LABEL = 1045;
inline constexpr int IDC_MOD_IP = 1119;
inline constexpr int IDC_MOD_PORT_LABEL = 1015;
inline constexpr int IDC_MOD_PORT = 1016;
inline constexpr int IDC_MOD_USER_LABEL = 1048;
inline constexpr int IDC_MOD_USER = 1049;
inline constexpr int IDC_MOD_PASSWORD_LABEL = 1052;
inline constexpr int IDC_MOD_PASSWORD = 1050;
inline constexpr int IDC_MOD_PLAN_GROUP = 1018;
inline constexpr int IDC_MOD_WEEK_LABEL = 1030;
inline constexpr int IDC_MOD_WEEK = 1028;
inline constexpr int IDC_MOD_APPLY_LABEL = 1031;
inline constexpr int IDC_MOD_APPLY = 1029;
inline constexpr int IDC_MOD_SAVE = 1012;
inline constexpr int IDC_MOD_CANCEL = 1073;
inline constexpr int IDC_MOD_PERIOD_LABELS[kPeriodsPerDay] = {1019, 1020, 1021, 1022};
inline constexpr int IDC_MOD_END_LABELS[kPeriodsPerDay] = {1027, 1044, 1065, 1072};
inline constexpr int IDC_MOD_STARTS[kPeriodsPerDay] = {1096, 1098, 1099, 1100};
inline constexpr int IDC_MOD_ENDS[kPeriodsPerDay] = {1097, 1101, 1103, 1102};

// Positions of the "Apply to" list: Today, Everyday, then Sunday to Saturday.
inline constexpr int kApplyToday = 0;
inline constexpr int kApplyEveryday = 1;
inline constexpr int kApplyFirstWeekday = 2;

// The limits of the edits, in characters; the device name is measured in width units too.
inline constexpr int kModNameChars = 25;
inline constexpr int kModNameUnits = 25;
inline constexpr int kModIpChars = 31;
inline constexpr int kModPortChars = 5;
inline constexpr int kModUserChars = 31;
inline constexpr int kModPasswordChars = 31;
inline constexpr int kMaxPort = 65535;

class ModDeviceDlg : public CServerDialog {
public:
    explicit ModDeviceDlg(QWidget* parent = nullptr);
    ~ModDeviceDlg() override;

    // Fills the controls; called once by DoModal (tests call it without running the dialog).
    bool OnInitDialog();
    // QDialog::Accepted after a save, QDialog::Rejected after Cancel or X.
    int DoModal();

    void OnBnClickedSave();
    void OnCbnSelchangeWeek();
    void OnEnChangeUserName();
    void OnEnChangeDeviceName();
    void OnEnChangePassword();

    void ShowDeviceInfo();
    void ShowWeekPeriods(int week);
    // 0 with the new plan filled, else the number (1 to 4) of the first period that ends before
    // it starts.
    int GetSchedule(WeekSchedule& schedule);
    bool GetDeviceInfo(__DeviceInfo& info);

    // The last user name that passed the check, for the whole run of the program.
    static std::wstring& LastAcceptedUserName();

    int m_bInUserCheck = 0;
    QComboBox* m_cbChannel = nullptr;
    WeekSchedule m_WeekSchedule{};
    int m_nChannel = -1;
    CButtonST* m_btnSave = nullptr;
    CButtonST* m_btnCancel = nullptr;
    CButtonST* m_btnClose = nullptr;
    QTimeEdit* m_dtStart1 = nullptr;
    QTimeEdit* m_dtStart2 = nullptr;
    QTimeEdit* m_dtStart3 = nullptr;
    QTimeEdit* m_dtStart4 = nullptr;
    QTimeEdit* m_dtEnd1 = nullptr;
    QTimeEdit* m_dtEnd2 = nullptr;
    QTimeEdit* m_dtEnd3 = nullptr;
    QTimeEdit* m_dtEnd4 = nullptr;
    std::wstring m_strName;
    std::wstring m_strPassword;
    // Shared with the device map: a control-port command that removes the device while the dialog
    // is open cannot free it under the dialog.
    std::shared_ptr<CDevice> m_pDevice;

    QLineEdit* m_edtName = nullptr;
    QLineEdit* m_edtIp = nullptr;
    QLineEdit* m_edtPort = nullptr;
    QLineEdit* m_edtUser = nullptr;
    QLineEdit* m_edtPassword = nullptr;
    QComboBox* m_cbWeek = nullptr;
    QComboBox* m_cbApply = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreateControls();
    std::array<QTimeEdit*, kPeriodsPerDay> Starts() const;
    std::array<QTimeEdit*, kPeriodsPerDay> Ends() const;
    // The channel whose plan the dialog shows; none when the device has no such channel.
    const CChannel* ShownChannel() const;
    // The data exchange from the controls into the members.
    void UpdateData();

    bool m_bInitDone = false;
};

// The main window's modify command: runs the dialog on the device of the map with that DevID and
// its 0-based channel. The device's port when the dialog ended with a save; none when the device
// is not in the map, recording runs, or the dialog was cancelled.
std::optional<int> RunModDeviceDlg(int devId, int channel, QWidget* parent);
