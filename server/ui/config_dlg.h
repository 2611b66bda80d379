// The recording settings dialog: the recording strategy (minimum free space, overwriting, file
// length and type, clock calibration period, stream type, start at log-on, recording at start)
// and the choice of recording disks.
//
// Disk choices take effect and are written to the disk file at once, button by button; the
// strategy reaches the VideoConfig row and the settings in force only through Save.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/core/disk_manager.h"
#include "server/text_numbers.h"
#include "server/ui/dialog_frame.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class CButtonST;

// Control ids of the dialog.
inline constexpr int IDC_CFG_TITLE = 1113;
inline constexpr int IDC_CFG_STRATEGY_GROUP = 1099;
inline constexpr int IDC_CFG_AUTORUN = 1132;
inline constexpr int IDC_CFG_AUTORECORD = 1133;
inline constexpr int IDC_CFG_OVERWRITE = 1006;
inline constexpr int IDC_CFG_MINSPACE_LABEL = 1100;
inline constexpr int IDC_CFG_MINSPACE = 1005;
inline constexpr int IDC_CFG_SWITCH_LABEL = 1078;
inline constexpr int IDC_CFG_SWITCH = 1007;
inline constexpr int IDC_CFG_FILETYPE_LABEL = 1101;
inline constexpr int IDC_CFG_FILETYPE = 1008;
inline constexpr int IDC_CFG_CALIBRATION_LABEL = 1080;
inline constexpr int IDC_CFG_CALIBRATION = 1025;
inline constexpr int IDC_CFG_STREAM_LABEL = 1082;
inline constexpr int IDC_CFG_STREAM = 1026;
inline constexpr int IDC_CFG_DISK_GROUP = 1102;
inline constexpr int IDC_CFG_RECORD_DISK_LABEL = 1104;
inline constexpr int IDC_CFG_RECORD_DISKS = 1081;
inline constexpr int IDC_CFG_ADD = 1010;
inline constexpr int IDC_CFG_DELETE = 1011;
inline constexpr int IDC_CFG_LOCAL_DISK_LABEL = 1103;
inline constexpr int IDC_CFG_LOCAL_DISKS = 1079;
inline constexpr int IDC_CFG_SAVE = 1012;
inline constexpr int IDC_CFG_CANCEL = 1013;

class CConfigDlg : public CServerDialog {
public:
    explicit CConfigDlg(QWidget* parent = nullptr);
    ~CConfigDlg() override;

    void SetDiskCfgPath(const std::wstring& path) { m_strDiskCfgPath = path; }
    // The main window's hand-over: a copy of its local-disk array, owned by the dialog.
    void SetLocalDisks(std::unique_ptr<__DiskInfo[]> disks, int count);
    // CTesslyDlg::ResetCalibrationTimer of the main window.
    void SetResetCalibrationTimer(std::function<void()> reset) {
        m_resetCalibrationTimer = std::move(reset);
    }

    // Fills the controls; called once by DoModal (tests call it without running the dialog).
    bool OnInitDialog();
    int DoModal();

    void FillRecordDiskList();
    void OnBnClickedAdd();
    void OnBnClickedDelete();
    void OnBnClickedSave();
    void OnBnClickedClose();

    int m_nLocalDiskCount = 0;
    CButtonST* m_btnClose = nullptr;
    CButtonST* m_btnAdd = nullptr;
    CButtonST* m_btnDelete = nullptr;
    CButtonST* m_btnSave = nullptr;
    CButtonST* m_btnCancel = nullptr;
    std::wstring m_strDiskCfgPath;
    QListWidget* m_lstLocalDisk = nullptr;
    QListWidget* m_lstRecordDisk = nullptr;
    CDiskManager* m_pDiskManager = nullptr;
    std::unique_ptr<__DiskInfo[]> m_pLocalDisks;
    QComboBox* m_cmbStreamType = nullptr;

    QLineEdit* m_edtMinSpace = nullptr;
    QCheckBox* m_chkAutoRun = nullptr;
    QCheckBox* m_chkAutoRecord = nullptr;
    QCheckBox* m_chkOverwrite = nullptr;
    QComboBox* m_cmbSwitchTime = nullptr;
    QComboBox* m_cmbFileType = nullptr;
    QComboBox* m_cmbCalibration = nullptr;

private:
    void CreateControls();

    std::function<void()> m_resetCalibrationTimer;
    bool m_bInitDone = false;
};
