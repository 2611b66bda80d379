/*
 * Builds the recording-settings dialog and moves data between its controls, the disk manager
 * singleton and theApp's video config. CreateControls lays out the widgets in dialog units.
 * OnInitDialog must run once before exec: it sets the texts and fixed list items, moves the
 * handed-over local disks into their list, reads the selected disks, and loads the config in force
 * into the controls. The disk buttons save the disk file immediately. Save checks the minimum free
 * space and only then writes the database row, the disk manager's limit and theApp's copy.
 */
#include "server/ui/config_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpressionValidator>
#include <charconv>
#include <string>

#include "platform/prompt/prompt.h"
#include "server/app_state.h"
#include "server/core/server_db.h"
#include "server/core/state_sink.h"
#include "server/language.h"
#include "server/ui/image_button.h"
#include "server/write_log.h"

namespace {

// The size uses DluRect's default scale, unlike the About box, which passes its own.
constexpr int kDialogWidthDlu = 316;
constexpr int kDialogHeightDlu = 302;

// Pictures of the dialog's buttons: mouse over, otherwise.
constexpr int kTitleIconBitmap = 211;
constexpr int kAddOver = 219;
constexpr int kAddNormal = 218;
constexpr int kDeleteOver = 217;
constexpr int kDeleteNormal = 220;
constexpr int kSaveOver = 157;
constexpr int kSaveNormal = 156;
constexpr int kCancelOver = 172;
constexpr int kCancelNormal = 171;

// The fixed items of the lists: their positions are the stored values.
const char* const kMinuteItems[] = {"5", "10", "20"};
constexpr char kFileTypeAvi[] = "AVI";
// Position 1, the "10" item, is the default until the stored config is applied.
constexpr int kDefaultMinutePosition = 1;
// Enough digits for any sensible size in MB, few enough never to overflow an int.
constexpr int kMinSpaceMaxDigits = 9;

QString text(int index) {
    return QString::fromStdWString(CLanguage::GetInstance()->GetString(index));
}

// The edit's text as a decimal number; empty or not a number gives 0.
int parseDecimal(const QString& s) {
    // The whole trimmed text must parse: " 250 " gives 250, while "" and "12a" give 0. A number
    // too large for int also reports an error and gives 0.
    const std::string digits = s.trimmed().toStdString();
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

// MFC's CComboBox::SetCurSel: a position outside the list leaves no selection.
void selectPosition(QComboBox* combo, int position) {
    // Example: a stored 5 in a three-item list gives index -1, and Save would then store -1.
    combo->setCurrentIndex(position >= 0 && position < combo->count() ? position : -1);
}

}  // namespace

CConfigDlg::CConfigDlg(QWidget* parent) : CServerDialog(parent, kDialogStripHeight) {
    setFixedSize(DluRect(0, 0, kDialogWidthDlu, kDialogHeightDlu).size());
    CreateControls();
}

CConfigDlg::~CConfigDlg() = default;

void CConfigDlg::SetLocalDisks(std::unique_ptr<__DiskInfo[]> disks, int count) {
    m_pLocalDisks = std::move(disks);
    // A null array forces the count to 0. Otherwise the count must not exceed the array's length,
    // because OnInitDialog reads that many entries.
    m_nLocalDiskCount = m_pLocalDisks ? count : 0;
}

void CConfigDlg::CreateControls() {
    // Group boxes first, so the controls inside them lie above them.
    AddControl<QGroupBox>(IDC_CFG_STRATEGY_GROUP, 19, 19, 280, 127);
    AddControl<QGroupBox>(IDC_CFG_DISK_GROUP, 20, 149, 278, 120);

    AddTitle(kTitleIconBitmap, IDC_CFG_TITLE, 29, 4, 50, 10);

    // The three check boxes share their row as their longest texts need.
    m_chkAutoRun = AddControl<QCheckBox>(IDC_CFG_AUTORUN, 23, 32, 57, 10);
    m_chkAutoRecord = AddControl<QCheckBox>(IDC_CFG_AUTORECORD, 84, 32, 88, 10);
    m_chkOverwrite = AddControl<QCheckBox>(IDC_CFG_OVERWRITE, 176, 31, 119, 12);

    AddStatic(IDC_CFG_MINSPACE_LABEL, 23, 52, 160, 13, true);
    m_edtMinSpace = AddControl<QLineEdit>(IDC_CFG_MINSPACE, 188, 49, 61, 14);
    // Nine digits at most, and digits only, caps the value at 999,999,999, which fits in an int.
    m_edtMinSpace->setMaxLength(kMinSpaceMaxDigits);
    m_edtMinSpace->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));

    auto combo = [this](int id, int x, int y, int w) {
        return AddControl<QComboBox>(id, x, y, w, kComboHeightDlu);
    };
    AddStatic(IDC_CFG_SWITCH_LABEL, 23, 72, 160, 13, true);
    m_cmbSwitchTime = combo(IDC_CFG_SWITCH, 188, 69, 81);
    AddStatic(IDC_CFG_FILETYPE_LABEL, 23, 91, 160, 13, true);
    m_cmbFileType = combo(IDC_CFG_FILETYPE, 188, 87, 81);
    AddStatic(IDC_CFG_CALIBRATION_LABEL, 34, 108, 149, 12, true);
    m_cmbCalibration = combo(IDC_CFG_CALIBRATION, 188, 105, 81);
    AddStatic(IDC_CFG_STREAM_LABEL, 34, 127, 149, 12, true);
    m_cmbStreamType = combo(IDC_CFG_STREAM, 188, 124, 81);

    AddStatic(IDC_CFG_RECORD_DISK_LABEL, 32, 169, 70, 12);
    auto list = [this](int id, int x, int y) {
        auto* box = AddControl<QListWidget>(id, x, y, 78, 78);
        // Both lists sort by root text, so their order is alphabetical, not the order in which
        // disks were added.
        box->setSortingEnabled(true);
        return box;
    };
    m_lstRecordDisk = list(IDC_CFG_RECORD_DISKS, 29, 186);
    AddStatic(IDC_CFG_LOCAL_DISK_LABEL, 189, 171, 84, 12, true);
    m_lstLocalDisk = list(IDC_CFG_LOCAL_DISKS, 212, 187);

    m_btnAdd = AddControl<CButtonST>(IDC_CFG_ADD, 136, 199, 48, 16);
    m_btnDelete = AddControl<CButtonST>(IDC_CFG_DELETE, 135, 229, 48, 16);
    m_btnSave = AddControl<CButtonST>(IDC_CFG_SAVE, 81, 278, 82, 16);
    m_btnCancel = AddControl<CButtonST>(IDC_CFG_CANCEL, 184, 278, 82, 16);

    connect(m_btnAdd, &QAbstractButton::clicked, this, [this] { OnBnClickedAdd(); });
    connect(m_btnDelete, &QAbstractButton::clicked, this, [this] { OnBnClickedDelete(); });
    connect(m_btnSave, &QAbstractButton::clicked, this, [this] { OnBnClickedSave(); });
    // Cancel closes the dialog as a close of the window does: ended as cancelled.
    connect(m_btnCancel, &QAbstractButton::clicked, this, [this] { close(); });
}

bool CConfigDlg::OnInitDialog() {
    // The guard stops a repeat call from duplicating list items and the close button.
    if (m_bInitDone) return true;
    m_bInitDone = true;

    m_btnClose = AddCloseButton();
    m_btnAdd->SetIcons(Picture(kAddOver), Picture(kAddNormal));
    m_btnDelete->SetIcons(Picture(kDeleteOver), Picture(kDeleteNormal));
    SetFaceButton(m_btnSave, kSaveOver, kSaveNormal, kTextSave);
    SetFaceButton(m_btnCancel, kCancelOver, kCancelNormal, kTextCancel);

    // Sets the text according to the widget's kind: a label's text, a group box's title or a
    // button's text. An id with no matching child is ignored.
    auto setText = [this](int id, int index) {
        if (auto* w = findChild<QWidget*>(QStringLiteral("idc_%1").arg(id))) {
            if (auto* label = qobject_cast<QLabel*>(w))
                label->setText(text(index));
            else if (auto* group = qobject_cast<QGroupBox*>(w))
                group->setTitle(text(index));
            else if (auto* b = qobject_cast<QAbstractButton*>(w))
                b->setText(text(index));
        }
    };
    setText(IDC_CFG_TITLE, kTextConfig);
    setText(IDC_CFG_STRATEGY_GROUP, kTextRecordStrategy);
    setText(IDC_CFG_MINSPACE_LABEL, kTextMinSpace);
    setText(IDC_CFG_SWITCH_LABEL, kTextSwitchTime);
    setText(IDC_CFG_FILETYPE_LABEL, kTextFileFormat);
    setText(IDC_CFG_OVERWRITE, kTextOverwrite);
    setText(IDC_CFG_AUTORUN, kTextStartup);
    setText(IDC_CFG_AUTORECORD, kTextAutoRecording);
    setText(IDC_CFG_DISK_GROUP, kTextDiskConfiguration);
    setText(IDC_CFG_LOCAL_DISK_LABEL, kTextLocalDisks);
    setText(IDC_CFG_RECORD_DISK_LABEL, kTextRecordDisks);
    // Add and Delete carry their texts but draw their pictures alone.
    setText(IDC_CFG_ADD, kTextAdd);
    setText(IDC_CFG_DELETE, kTextDelete);
    setText(IDC_CFG_CALIBRATION_LABEL, kTextCalibration);
    setWindowTitle(text(kTextConfig));

    for (const char* item : kMinuteItems) m_cmbCalibration->addItem(QString::fromLatin1(item));
    m_cmbCalibration->setCurrentIndex(kDefaultMinutePosition);
    // AVI is the only item, at position 0, so any other stored file type leaves no selection.
    m_cmbFileType->addItem(QString::fromLatin1(kFileTypeAvi));
    for (const char* item : kMinuteItems) m_cmbSwitchTime->addItem(QString::fromLatin1(item));
    m_cmbSwitchTime->setCurrentIndex(kDefaultMinutePosition);
    setText(IDC_CFG_STREAM_LABEL, kTextStreamId);
    m_cmbStreamType->addItem(text(kTextMasterStream));
    m_cmbStreamType->addItem(text(kTextSubStream));
    m_cmbStreamType->setCurrentIndex(0);

    m_pDiskManager = CDiskManager::GetInstance();
    // The loop reads exactly the count given to SetLocalDisks.
    for (int i = 0; i < m_nLocalDiskCount; ++i) {
        m_lstLocalDisk->addItem(QString::fromStdWString(m_pLocalDisks[i].szRoot));
    }
    FillRecordDiskList();
    // The array is released once its roots are copied into the list; from then on they live only
    // as list texts.
    m_pLocalDisks.reset();

    const __VideoConfig& cfg = theApp.m_VideoConfig;
    // A stored value below the floor is shown as the floor, so the edit never opens with a value
    // that Save would refuse.
    m_edtMinSpace->setText(QString::number(
        cfg.remainMinSpace >= kMinFreeSpaceFloorMB ? cfg.remainMinSpace : kMinFreeSpaceFloorMB));
    m_chkOverwrite->setChecked(cfg.IsOver);
    m_chkAutoRun->setChecked(cfg.IsAutoRun);
    m_chkAutoRecord->setChecked(cfg.IsAutoRecord);
    selectPosition(m_cmbFileType, cfg.nFileType);
    selectPosition(m_cmbSwitchTime, cfg.switchDiskTime);
    selectPosition(m_cmbCalibration, cfg.nTimeCalibration);
    selectPosition(m_cmbStreamType, cfg.nStreamType);
    return true;
}

int CConfigDlg::DoModal() {
    OnInitDialog();
    return exec();
}

void CConfigDlg::FillRecordDiskList() {
    m_lstRecordDisk->clear();
    // Without a disk manager, the record list stays empty.
    if (!m_pDiskManager) return;
    DiskArray selected;
    const int n = m_pDiskManager->GetSelectedDisks(selected);
    // The loop is bounded by kMaxDiskCount as well as by the returned count.
    for (int i = 0; i < n && i < kMaxDiskCount; ++i) {
        m_lstRecordDisk->addItem(
            QString::fromStdWString(selected[static_cast<std::size_t>(i)].szRoot));
    }
}

void CConfigDlg::OnBnClickedAdd() {
    QListWidgetItem* item = m_lstLocalDisk->currentItem();
    // The current item must also be selected; a current item that has been deselected does
    // nothing.
    if (!item || !item->isSelected() || !m_pDiskManager) return;
    m_pDiskManager->SelectDisk(item->text().toStdWString());
    // The disk file is written at once, so neither Cancel nor a refused Save undoes the change.
    m_pDiskManager->SaveDiskCfg(m_strDiskCfgPath);
    FillRecordDiskList();
}

void CConfigDlg::OnBnClickedDelete() {
    QListWidgetItem* item = m_lstRecordDisk->currentItem();
    if (!item || !item->isSelected() || !m_pDiskManager) return;
    m_pDiskManager->UnselectDisk(item->text().toStdWString());
    m_pDiskManager->SaveDiskCfg(m_strDiskCfgPath);
    FillRecordDiskList();
}

void CConfigDlg::OnBnClickedSave() {
    __VideoConfig cfg;
    // With nothing selected, index -1 is stored as it is.
    cfg.nFileType = m_cmbFileType->currentIndex();
    cfg.switchDiskTime = m_cmbSwitchTime->currentIndex();
    cfg.IsOver = m_chkOverwrite->isChecked();
    cfg.nStreamType = m_cmbStreamType->currentIndex();
    cfg.IsAutoRun = m_chkAutoRun->isChecked();

    // Applied before the check below, so a refused save still changes the log-on start.
    if (cfg.IsAutoRun) {
        // The current executable's path is registered for start at log-on.
        SetAutoRun(QCoreApplication::applicationFilePath().toStdWString());
    } else {
        RemoveAutoRun();
    }

    cfg.IsAutoRecord = m_chkAutoRecord->isChecked();
    // An empty edit gives 0, which falls below the floor, so the save is refused.
    cfg.remainMinSpace = parseDecimal(m_edtMinSpace->text());
    cfg.nTimeCalibration = m_cmbCalibration->currentIndex();

    if (cfg.remainMinSpace < kMinFreeSpaceFloorMB) {
        // The dialog stays open; apart from the log-on start, nothing has been written.
        platform::messageBox(CLanguage::GetInstance()->GetString(kTextMinSpaceTooSmall),
                             tessly::kMessageCaption);
        return;
    }

    if (theApp.m_pDB) theApp.m_pDB->SetVideoConfig(cfg);
    if (m_pDiskManager) m_pDiskManager->SetMinFreeMB(cfg.remainMinSpace);
    // The old period is captured before theApp's config is replaced, so a change can be detected.
    // For example, going from 1 ("10") to 2 ("20") calls the reset callback.
    const int calibrationBefore = theApp.m_VideoConfig.nTimeCalibration;
    theApp.m_VideoConfig = cfg;

    if (theApp.m_pDB) theApp.m_pDB->WriteEvent(kLogDiskConfig);

    // Without a callback set by SetResetCalibrationTimer, a changed period only takes effect
    // through the stored config.
    if (cfg.nTimeCalibration != calibrationBefore && m_resetCalibrationTimer) {
        m_resetCalibrationTimer();
    }
    // The overwrite flag is kept as 1 or 0 alongside the config.
    theApp.m_bOverwrite = cfg.IsOver ? 1 : 0;
    close();
}

void CConfigDlg::OnBnClickedClose() { reject(); }
