/*
 * A modal dialog that sets a week of recording periods and stores them, with the device they
 * belong to, in the database and in theApp.m_mapDevice. A search runs on its own std::thread,
 * which passes its results back to the GUI thread as a posted SearchDoneQEvent; event() hands that
 * to OnSearchDone, which joins the thread, fills the table and re-enables the controls. Save reads
 * the plan with GetSchedule, then stores each checked row, overwriting devices that already have
 * the same IP after one question per Save. With no row checked it stores the typed device instead
 * (SaveManual); FinishSave closes the dialog. Esc, Enter and the window's close are swallowed, so
 * the dialog ends only through EndDialog.
 */
#include "server/text_numbers.h"
#include "server/ui/record_plan_dlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTableWidget>
#include <QTimeEdit>
#include <QValidator>
#include <algorithm>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/net/socket.h"
#include "platform/prompt/prompt.h"
#include "server/app_state.h"
#include "server/core/device.h"
#include "server/core/state_sink.h"
#include "server/language.h"
#include "server/ui/image_button.h"
#include "server/ui/valid_text.h"
#include "server/write_log.h"

namespace {

// The size in dialog units; the constructor turns it into pixels through DluRect.
constexpr int kDialogWidthDlu = 383;
constexpr int kDialogHeightDlu = 346;

// Pictures: mouse over, otherwise.
constexpr int kTitleIconBitmap = 209;
constexpr int kSaveOver = 157;
constexpr int kSaveNormal = 156;
constexpr int kCancelOver = 172;
constexpr int kCancelNormal = 171;
constexpr int kSearchOver = 178;
constexpr int kSearchNormal = 177;

// There is no language text for a search that cannot listen: it is told in English.
constexpr wchar_t kSearchPortTaken[] =
    L"The device search cannot use UDP port 18153: another program holds it.";

// Every edit built by CreateControls' edit lambda refuses text longer than kEditChars, and
// CheckedTextChange cuts to it; the port edit's validator is replaced by one that admits at most
// kPortDigits digits.
constexpr int kEditChars = 31;
constexpr int kPortDigits = 5;
// Relative widths that OnInitDialog scales to the list's view: with a total of 340 and a view of
// 600 pixels the columns get 194, 141, 264 and 0. The last one belongs to the hidden type column.
constexpr int kListColumnWidths[] = {110, 80, 150, 0};
constexpr wchar_t kChannelEntry[] = L"1";
constexpr wchar_t kDefaultUserName[] = L"admin";
// Written into the State of every schedule row that deviceWithPlans stores.
constexpr int kScheduleStateSaved = 1;

// A device for the record; each channel whose plan rows writeRow stored follows the plans.
std::shared_ptr<CDevice> deviceWithPlans(
    const __DeviceInfo& record, const WeekSchedule& plans,
    const std::function<bool(const __ScheduleInfo&)>& writeRow) {
    // The channel loop runs over the channels the device reports once the record is set; a channel
    // whose row fails to store keeps the state the fresh device gave it.
    auto device = std::make_shared<CDevice>();
    device->SetDeviceInfo(record);
    for (int ch = 0; ch < device->ChannelCount(); ++ch) {
        __ScheduleInfo info;
        info.DevID = record.DevID;
        info.IPAddr = record.IPAddr;
        info.Channel = ch;
        info.State = kScheduleStateSaved;
        info.day = plans;
        if (writeRow(info)) {
            CChannel& channel = *device->m_pChannels[static_cast<std::size_t>(ch)];
            channel.m_nChannelState = CHANNEL_IDLE;
            channel.m_Schedule = plans;
        }
    }
    return device;
}

// The name edit admits more characters than the record holds: the stored row and the device in
// memory both keep the first kDevNameChars.
void cutDeviceName(__DeviceInfo& record) {
    // A name kDevNameChars + 5 characters long keeps its first kDevNameChars; a shorter name is
    // left alone.
    if (record.DevName.size() > kDevNameChars) record.DevName.resize(kDevNameChars);
}

std::wstring wtext(int index) { return CLanguage::GetInstance()->GetString(index); }
QString text(int index) { return QString::fromStdWString(wtext(index)); }

void messageBox(const std::wstring& s) { platform::messageBox(s, tessly::kMessageCaption); }
void messageBox(int index) { messageBox(wtext(index)); }

// Refuses an insertion that would make the text longer than the limit, rather than cutting it:
// a pasted password that does not fit is never stored shortened.
class LengthValidator : public QValidator {
public:
    // One instance per edit, owned by that edit through the QObject parent.
    LengthValidator(int maxChars, QObject* parent) : QValidator(parent), m_maxChars(maxChars) {}
    // Invalid makes QLineEdit drop the whole edit: with a limit of 31 and 30 characters typed,
    // pasting 5 leaves the 30 as they were.
    State validate(QString& input, int&) const override {
        return input.size() <= m_maxChars ? Acceptable : Invalid;
    }

private:
    int m_maxChars;
};

// The first of the nine characters that IsValidText refuses among printable ASCII, or npos.
std::size_t firstRefusedCharacter(const std::wstring& s) {
    // Each character is tested on its own, so only characters inside printable ASCII can be
    // reported; others are passed over. If the third character is the first refused one, the
    // result is 2.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const wchar_t c = s[i];
        if (c >= 0x20 && c <= 0x7E && !IsValidText(std::wstring(1, c))) return i;
    }
    return std::wstring::npos;
}

// Seconds since midnight: 23:59:59 gives 86399 and 00:00:00 gives 0.
int secondsOf(const __PeriodTime& t) { return t.nHour * 3600 + t.nMinute * 60 + t.nSecond; }

__PeriodTime periodTime(const QTimeEdit* picker) {
    const QTime t = picker->time();
    return {t.hour(), t.minute(), t.second()};
}

}  // namespace

// Registered once at static initialisation; event() recognises the search result by this type.
const QEvent::Type SearchDoneQEvent::kType = static_cast<QEvent::Type>(QEvent::registerEventType());

// Static, so the last accepted user name and IP outlive one dialog and are what CheckedTextChange
// restores in the next one opened in the same process.
std::wstring CRecordPlanDlg::s_strLastUserName;
std::wstring CRecordPlanDlg::s_strLastIPAddr;

// Only the controls are built here; their texts and the list's columns are set in OnInitDialog.
CRecordPlanDlg::CRecordPlanDlg(QWidget* parent) : CServerDialog(parent, kDialogStripHeight) {
    setFixedSize(DluRect(0, 0, kDialogWidthDlu, kDialogHeightDlu).size());
    CreateControls();
}

// A search still running is told to stop through the flag SearchDevices polls and is joined, since
// destroying a joinable std::thread ends the process.
CRecordPlanDlg::~CRecordPlanDlg() {
    if (m_searchThread.joinable()) {
        m_bCancelSearch = true;
        m_searchThread.join();
    }
}

void CRecordPlanDlg::CreateControls() {
    // The group box first, so the controls inside it lie above it.
    AddControl<QGroupBox>(IDC_PLAN_PERIOD_GROUP, 10, 84, 363, 104);

    m_stcTitle = AddTitle(kTitleIconBitmap, IDC_PLAN_TITLE, 29, 4, 120, 10);

    // Each line edit gets the length limit; the port edit's validator below replaces it.
    auto edit = [this](int id, int x, int y, int w) {
        auto* e = AddControl<QLineEdit>(id, x, y, w, 13);
        e->setValidator(new LengthValidator(kEditChars, e));
        return e;
    };
    auto combo = [this](int id, int x, int y, int w) {
        return AddControl<QComboBox>(id, x, y, w, 13);
    };
    // The labels start a little left of the template's, so the longest keeps a gap to its field.
    AddStatic(IDC_PLAN_DEVNAME_LABEL, 7, 30, 72, 10);
    m_edtDevName = edit(IDC_PLAN_DEVNAME, 80, 28, 100);
    AddStatic(IDC_PLAN_CHANNEL_LABEL, 195, 30, 72, 10);
    m_cmbChannel = combo(IDC_PLAN_CHANNEL, 270, 28, 100);
    // Editable, so a channel can be typed as well as picked.
    m_cmbChannel->setEditable(true);
    AddStatic(IDC_PLAN_IP_LABEL, 7, 48, 72, 10);
    m_edtIPAddr = edit(IDC_PLAN_IP, 80, 46, 100);
    AddStatic(IDC_PLAN_PORT_LABEL, 195, 48, 72, 10);
    m_edtPort = edit(IDC_PLAN_PORT, 270, 46, 100);
    m_edtPort->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(kPortDigits)), m_edtPort));
    AddStatic(IDC_PLAN_USER_LABEL, 7, 66, 72, 10);
    m_edtUserName = edit(IDC_PLAN_USER, 80, 64, 100);
    AddStatic(IDC_PLAN_PASSWORD_LABEL, 195, 66, 72, 10);
    m_edtPassword = edit(IDC_PLAN_PASSWORD, 270, 64, 100);
    m_edtPassword->setEchoMode(QLineEdit::Password);

    AddStatic(IDC_PLAN_WEEK_LABEL, 20, 98, 55, 10);
    m_cmbWeek = combo(IDC_PLAN_WEEK, 80, 96, 100);
    AddStatic(IDC_PLAN_APPLY_LABEL, 195, 98, 72, 10);
    m_cmbApplyTo = combo(IDC_PLAN_APPLY, 270, 96, 100);

    // Pointers to the member fields, so the loop can store each picker in its own member.
    QTimeEdit** starts[kPeriodsPerDay] = {&m_dtStart1, &m_dtStart2, &m_dtStart3, &m_dtStart4};
    QTimeEdit** ends[kPeriodsPerDay] = {&m_dtEnd1, &m_dtEnd2, &m_dtEnd3, &m_dtEnd4};
    auto picker = [this](int id, int x, int y) {
        auto* p = AddControl<QTimeEdit>(id, x, y, 90, 13);
        p->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        return p;
    };
    for (int k = 0; k < kPeriodsPerDay; ++k) {
        // The four rows start at 116 and lie 18 dialog units apart.
        const int y = 116 + 18 * k;
        AddStatic(kPlanStartLabelIds[k], 20, y + 2, 75, 10);
        *starts[k] = picker(kPlanStartPickerIds[k], 95, y);
        AddStatic(kPlanEndLabelIds[k], 210, y + 2, 40, 10);
        *ends[k] = picker(kPlanEndPickerIds[k], 255, y);
    }

    m_listDevice = AddControl<QTableWidget>(IDC_PLAN_LIST, 10, 194, 363, 108);
    m_listDevice->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listDevice->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listDevice->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_listDevice->verticalHeader()->hide();
    m_listDevice->setShowGrid(true);

    auto check = [this](int id, int x, int y, int w) {
        return AddControl<QCheckBox>(id, x, y, w, 10);
    };
    // Created and labelled but hidden.
    m_chkBulkAdd = check(IDC_PLAN_BULK_ADD, 10, 306, 50);
    m_chkBulkAdd->hide();
    m_chkAll = check(IDC_PLAN_ALL, 10, 308, 45);
    m_chkInverse = check(IDC_PLAN_INVERSE, 58, 308, 70);

    auto button = [this](int id, int x) { return AddControl<CButtonST>(id, x, 322, 70, 18); };
    m_btnSearch = button(IDC_PLAN_SEARCH, 120);
    m_btnSave = button(IDC_PLAN_SAVE, 204);
    m_btnCancel = button(IDC_PLAN_CANCEL, 288);

    connect(m_btnSearch, &QAbstractButton::clicked, this, [this] { OnBnClickedSearch(); });
    connect(m_btnSave, &QAbstractButton::clicked, this, [this] { OnBnClickedSave(); });
    connect(m_listDevice, &QTableWidget::cellClicked, this,
            [this](int row, int) { OnNMClickDeviceList(row); });
    connect(m_btnCancel, &QAbstractButton::clicked, this, [this] { OnBnClickedCancel(); });
    connect(m_chkAll, &QAbstractButton::clicked, this, [this] { OnBnClickedSelectAll(); });
    connect(m_chkInverse, &QAbstractButton::clicked, this, [this] { OnBnClickedInverse(); });
    connect(m_edtUserName, &QLineEdit::textChanged, this, [this] { OnEnChangeUserName(); });
    connect(m_edtIPAddr, &QLineEdit::textChanged, this, [this] { OnEnChangeIPAddr(); });
    connect(m_edtDevName, &QLineEdit::textChanged, this, [this] { OnEnChangeDeviceName(); });
}

bool CRecordPlanDlg::OnInitDialog() {
    // Guarded so a second DoModal on the same dialog adds no second close button and no duplicate
    // combo entries.
    if (m_bInitDone) return false;
    m_bInitDone = true;

    m_btnClose = AddCloseButton();
    // Clicks of the close button are taken from this dialog's other handlers and sent to
    // OnBnClickedCancel, because reject() does nothing here.
    disconnect(m_btnClose, &QAbstractButton::clicked, this, nullptr);
    connect(m_btnClose, &QAbstractButton::clicked, this, [this] { OnBnClickedCancel(); });

    m_stcTitle->setText(text(kTextRecordPlan));
    SetFaceButton(m_btnSave, kSaveOver, kSaveNormal, kTextSave);
    SetFaceButton(m_btnCancel, kCancelOver, kCancelNormal, kTextCancel);
    SetFaceButton(m_btnSearch, kSearchOver, kSearchNormal, kTextSearch);

    setWindowTitle(text(kTextRecordPlan));
    SetLabelText(IDC_PLAN_DEVNAME_LABEL, kTextDeviceName);
    SetLabelText(IDC_PLAN_CHANNEL_LABEL, kTextRecordChannel);
    SetLabelText(IDC_PLAN_IP_LABEL, kTextIpAddress);
    SetLabelText(IDC_PLAN_PORT_LABEL, kTextPort);
    SetLabelText(IDC_PLAN_USER_LABEL, kTextUserName);
    SetLabelText(IDC_PLAN_PASSWORD_LABEL, kTextPassword);
    SetLabelText(IDC_PLAN_WEEK_LABEL, kTextWeek);
    SetLabelText(IDC_PLAN_APPLY_LABEL, kTextApplyTo);
    for (int k = 0; k < kPeriodsPerDay; ++k) {
        SetLabelText(kPlanStartLabelIds[k], kTextPeriodStart + k);
        SetLabelText(kPlanEndLabelIds[k], kTextEnd);
    }
    // The group box is found by the object name idc_<id>, which it carries from AddControl.
    findChild<QGroupBox*>(QStringLiteral("idc_%1").arg(IDC_PLAN_PERIOD_GROUP))
        ->setTitle(text(kTextPeriodSet));
    m_chkBulkAdd->setText(text(kTextBulkAdd));
    m_chkAll->setText(text(kTextAll));
    m_chkInverse->setText(text(kTextInverse));

    m_listDevice->setColumnCount(static_cast<int>(std::size(kListColumnWidths)));
    m_listDevice->setHorizontalHeaderLabels(
        {text(kTextIpAddress), text(kTextPort), text(kTextDeviceName), text(kTextDeviceType)});
    // The columns keep their proportions within the view, with room for the vertical scroll
    // bar; the name takes what is left, so the columns fill the list and never scroll sideways.
    const int view = m_listDevice->width() - 2 * m_listDevice->frameWidth() -
                     m_listDevice->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    int total = 0;
    for (int width : kListColumnWidths) total += width;
    for (int c = 0; c < m_listDevice->columnCount(); ++c) {
        // Integer division; the name column is stretched below, so it takes whatever rounding
        // leaves.
        m_listDevice->setColumnWidth(c, kListColumnWidths[c] * view / total);
        m_listDevice->horizontalHeaderItem(c)->setTextAlignment(Qt::AlignCenter);
    }
    m_listDevice->horizontalHeader()->setSectionResizeMode(kPlanColumnName, QHeaderView::Stretch);
    // A selected row leaves the headings as they are (Qt would draw them bold).
    m_listDevice->horizontalHeader()->setHighlightSections(false);
    // Hidden, yet Save still reads the device type from this column.
    m_listDevice->setColumnHidden(kPlanColumnType, true);

    // The channel list holds the single entry "1".
    m_cmbChannel->addItem(QString::fromWCharArray(kChannelEntry));
    m_cmbChannel->setCurrentIndex(0);

    // Both re-entry guards of CheckedTextChange start released.
    m_bInUserNameChange = 0;
    m_bInIPAddrChange = 0;
    InitWeekControls();

    // Read from the language directory's ini file; OnBnClickedSearch hands a copy of
    // m_searchTarget to each search.
    m_searchTarget.address =
        ReadSearchAddress(CLanguage::GetInstance()->GetLangDir() + L"languageVELMO.ini");
    return false;
}

int CRecordPlanDlg::DoModal() {
    // The controls get their texts and defaults before the modal loop starts.
    OnInitDialog();
    return exec();
}

void CRecordPlanDlg::InitWeekControls() {
    m_cmbWeek->clear();
    for (int d = 0; d < kDaysPerWeek; ++d) m_cmbWeek->addItem(text(kTextSunday + d));
    // The day combo follows kTextSunday order, so weekday 0 selects Sunday.
    m_cmbWeek->setCurrentIndex(platform::localNow().weekday);

    // By default the first period covers the whole day, 00:00:00 to 23:59:59, and the other three
    // are empty, 00:00:00 to 00:00:00.
    const QTime midnight(0, 0, 0);
    for (QTimeEdit* p :
         {m_dtStart1, m_dtStart2, m_dtStart3, m_dtStart4, m_dtEnd2, m_dtEnd3, m_dtEnd4}) {
        p->setTime(midnight);
    }
    m_dtEnd1->setTime(QTime(23, 59, 59));

    m_cmbApplyTo->clear();
    m_cmbApplyTo->addItem(text(kTextToday));
    m_cmbApplyTo->addItem(text(kTextEveryday));
    for (int d = 0; d < kDaysPerWeek; ++d) m_cmbApplyTo->addItem(text(kTextSunday + d));
    // The apply list is Today, Everyday, then the seven weekdays starting at
    // kPlanApplyFirstWeekday.
    m_cmbApplyTo->setCurrentIndex(kPlanApplyToday);
}

int CRecordPlanDlg::GetSchedule(WeekSchedule& plans) {
    // Clamped, so an empty combo's index of -1 reads as day 0.
    const int d = std::clamp(m_cmbWeek->currentIndex(), 0, kDaysPerWeek - 1);
    __DaySchedule& day = plans[static_cast<std::size_t>(d)];
    const QTimeEdit* starts[kPeriodsPerDay] = {m_dtStart1, m_dtStart2, m_dtStart3, m_dtStart4};
    const QTimeEdit* ends[kPeriodsPerDay] = {m_dtEnd1, m_dtEnd2, m_dtEnd3, m_dtEnd4};
    for (int k = 0; k < kPeriodsPerDay; ++k) {
        day.start[k] = periodTime(starts[k]);
        day.end[k] = periodTime(ends[k]);
    }
    // Returns the 1-based number of the first period that ends before it starts (equal times are
    // allowed): start 10:00:00 and end 09:00:00 in the third period gives 3, and plans stays
    // partly filled.
    for (int k = 0; k < kPeriodsPerDay; ++k) {
        if (secondsOf(day.end[k]) < secondsOf(day.start[k])) return k + 1;
    }

    // The chosen day is copied to other days: with Monday (1) chosen and Today applied on a
    // Wednesday (3), days 1 and 3 match. Everyday copies it to all seven, and a weekday entry
    // copies it to that one day only. Every other day keeps what the caller passed in.
    const int a = m_cmbApplyTo->currentIndex();
    if (a == kPlanApplyToday) {
        const int w = platform::localNow().weekday;
        if (w != d && w >= 0 && w < kDaysPerWeek) plans[static_cast<std::size_t>(w)] = day;
    } else if (a == kPlanApplyEveryday) {
        for (int w = 0; w < kDaysPerWeek; ++w) {
            if (w != d) plans[static_cast<std::size_t>(w)] = day;
        }
    } else if (a >= kPlanApplyFirstWeekday && a < kPlanApplyFirstWeekday + kDaysPerWeek) {
        plans[static_cast<std::size_t>(a - kPlanApplyFirstWeekday)] = day;
    }
    return 0;
}

void CRecordPlanDlg::UpdateData(bool save) {
    // The port edit is not among these four; its text is read directly where it is needed.
    QLineEdit* edits[] = {m_edtUserName, m_edtIPAddr, m_edtDevName, m_edtPassword};
    std::wstring* members[] = {&m_strUserName, &m_strIPAddr, &m_strDevName, &m_strPassword};
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        if (save) {
            *members[i] = edits[i]->text().toStdWString();
        } else {
            const QString value = QString::fromStdWString(*members[i]);
            // Only a changed text is written back, so a field that already matches emits no
            // textChanged.
            if (edits[i]->text() != value) edits[i]->setText(value);
        }
    }
}

// ---- Search ----

void CRecordPlanDlg::OnBnClickedSearch() {
    // A second click while the worker or its unjoined thread exists is ignored; OnSearchDone or
    // the destructor joins it.
    if (m_searchThread.joinable()) return;
    m_btnSearch->setEnabled(false);
    m_btnSearch->setText(text(kTextSearching));
    m_listDevice->setRowCount(0);

    // The worker touches no widget: the search state is set up here, before it starts.
    m_btnClose->hide();
    // Save, Cancel and the close button are off until OnSearchDone, so the dialog cannot end while
    // the worker runs.
    m_btnSave->setEnabled(false);
    m_btnCancel->setEnabled(false);
    for (QLineEdit* e : {m_edtDevName, m_edtIPAddr, m_edtPort, m_edtUserName, m_edtPassword}) {
        e->clear();
    }

    m_bCancelSearch = false;
    // The worker gets this, a copy of the target and the database pointer; besides its own locals
    // it shares only m_bCancelSearch with the dialog.
    m_searchThread =
        std::thread(&CRecordPlanDlg::SearchThreadProc, this, m_searchTarget, theApp.m_pDB);
}

void CRecordPlanDlg::SearchThreadProc(CRecordPlanDlg* dlg, SearchTarget target, CServerDB* db) {
    // A static entry point for std::thread that moves straight into the member function.
    dlg->SearchThread(target, db);
}

void CRecordPlanDlg::SearchThread(const SearchTarget& target, CServerDB* db) {
    std::vector<SearchRow> rows;
    int found = 0;
    {
        // The raw buffer is freed before posting. A negative count means the search failed and
        // yields no rows; OnSearchDone reports it as a taken port.
        std::vector<__SearchDevInfo> records(kSearchMaxDevices);
        found = SearchDevices(records.data(), kSearchMaxDevices, target, &m_bCancelSearch);
        rows = ListSearchResults(records.data(), std::max(found, 0));
    }
    // The search is logged even when it was cancelled.
    if (db) db->WriteEvent(kLogSearchDevices);
    // A cancelled search (the destructor's) posts nothing, so no event reaches a dialog that is
    // going away.
    if (m_bCancelSearch) return;
    // Qt takes the event and delivers it on the dialog's thread to event().
    QCoreApplication::postEvent(this, new SearchDoneQEvent(std::move(rows), found < 0));
}

void CRecordPlanDlg::OnSearchDone(const SearchDoneQEvent& done) {
    // The worker returns right after posting, so this join waits only briefly, and it leaves the
    // thread free for the next search.
    if (m_searchThread.joinable()) m_searchThread.join();
    for (const SearchRow& r : done.m_rows) {
        const int row = m_listDevice->rowCount();
        m_listDevice->insertRow(row);
        const QString cells[] = {QString::fromStdWString(r.ip), QString::number(r.port),
                                 QString::fromStdWString(r.name), QString::number(r.devType)};
        for (int c = 0; c < static_cast<int>(std::size(cells)); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            item->setTextAlignment(Qt::AlignCenter);
            // Only the IP cell can be checked; its check state marks the row for Save.
            if (c == kPlanColumnIp) {
                item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
                item->setCheckState(Qt::Unchecked);
            }
            m_listDevice->setItem(row, c, item);
        }
    }
    // New rows take the current state of the All box.
    OnBnClickedSelectAll();
    m_btnSearch->setText(text(kTextSearch));
    m_btnClose->show();
    m_btnSearch->setEnabled(true);
    m_btnSave->setEnabled(true);
    m_btnCancel->setEnabled(true);
    if (m_listDevice->rowCount() > 0) {
        m_listDevice->setCurrentCell(0, kPlanColumnIp);
        m_listDevice->selectRow(0);
        m_listDevice->setFocus();
    }
    // Shown only after every control is usable again.
    if (done.m_bBindFailed) messageBox(kSearchPortTaken);
}

bool CRecordPlanDlg::event(QEvent* e) {
    if (e->type() == SearchDoneQEvent::kType) {
        OnSearchDone(static_cast<const SearchDoneQEvent&>(*e));
        return true;
    }
    return CServerDialog::event(e);
}

// ---- List, All and Inverse ----

void CRecordPlanDlg::OnNMClickDeviceList(int row) {
    // A click outside the rows changes nothing.
    if (row < 0 || row >= m_listDevice->rowCount()) return;
    m_cmbChannel->addItem(QString::fromWCharArray(kChannelEntry));
    m_cmbChannel->setCurrentIndex(0);
    // A missing item reads as an empty text.
    auto cell = [this, row](int column) {
        const QTableWidgetItem* item = m_listDevice->item(row, column);
        return item ? item->text() : QString();
    };
    m_edtDevName->setText(cell(kPlanColumnName));
    m_edtIPAddr->setText(cell(kPlanColumnIp));
    m_edtPort->setText(cell(kPlanColumnPort));
    // The user name edit is filled with the default name, since rows carry none.
    m_edtUserName->setText(QString::fromWCharArray(kDefaultUserName));
}

void CRecordPlanDlg::OnBnClickedSelectAll() {
    // Checking All clears Inverse and checks every row; unchecking it clears every row.
    const bool all = m_chkAll->isChecked();
    if (all) m_chkInverse->setChecked(false);
    for (int row = 0; row < m_listDevice->rowCount(); ++row) {
        m_listDevice->item(row, kPlanColumnIp)->setCheckState(all ? Qt::Checked : Qt::Unchecked);
    }
}

void CRecordPlanDlg::OnBnClickedInverse() {
    // Only checking Inverse acts: it clears All and flips each row's mark. Unchecking it leaves
    // the rows as they are.
    if (!m_chkInverse->isChecked()) return;
    m_chkAll->setChecked(false);
    for (int row = 0; row < m_listDevice->rowCount(); ++row) {
        QTableWidgetItem* item = m_listDevice->item(row, kPlanColumnIp);
        item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
}

// ---- Change handlers ----

void CRecordPlanDlg::CheckedTextChange(QLineEdit* edit, int& guard, std::wstring& member,
                                       std::wstring& lastAccepted, int refusalText) {
    // The guard stops re-entry while this handler itself changes the edit's text.
    if (guard) return;
    guard = 1;
    const std::wstring taken = edit->text().toStdWString();
    int length = static_cast<int>(taken.size());
    // Accepted text becomes the last accepted value and goes into the members; a cut made here
    // finds the guard still set and is not checked again.
    if (IsValidText(taken)) {
        if (length > kEditChars) {
            edit->setText(QString::fromStdWString(taken.substr(0, kEditChars)));
            length = kEditChars;
        }
        edit->setCursorPosition(length);
        lastAccepted = taken;
        guard = 0;
        UpdateData(true);
        return;
    }
    // With last accepted "admin", typing one refused character shows the box and puts "admin" back
    // in this edit.
    messageBox(refusalText);
    // Only this edit goes back to its last accepted text; what was typed in the others stays.
    UpdateData(true);
    member = lastAccepted;
    // The guard is released before the write-back, so the restored text passes through this
    // handler once more and is accepted.
    guard = 0;
    UpdateData(false);
    edit->setCursorPosition(length);
}

void CRecordPlanDlg::OnEnChangeUserName() {
    CheckedTextChange(m_edtUserName, m_bInUserNameChange, m_strUserName, s_strLastUserName,
                      kTextUserNameRefused);
}

void CRecordPlanDlg::OnEnChangeIPAddr() {
    CheckedTextChange(m_edtIPAddr, m_bInIPAddrChange, m_strIPAddr, s_strLastIPAddr, kTextIpRefused);
}

void CRecordPlanDlg::OnEnChangeDeviceName() {
    // A refused character cuts the name just before it: "abc" followed by one keeps "abc", with
    // the cursor at 3. The cut name has no refused character left, so the textChanged it raises
    // ends at the npos check.
    const std::wstring name = m_edtDevName->text().toStdWString();
    const std::size_t i = firstRefusedCharacter(name);
    if (i == std::wstring::npos) return;
    messageBox(kTextDeviceNameRefused);
    UpdateData(true);
    m_strDevName = name.substr(0, i);
    UpdateData(false);
    m_edtDevName->setCursorPosition(static_cast<int>(i));
}

// ---- Save ----

std::shared_ptr<CDevice> CRecordPlanDlg::FindMapDevice(const std::wstring& ip) const {
    // The first device in the map with this IP, skipping null entries; null when there is none.
    for (const auto& [devId, device] : theApp.m_mapDevice) {
        if (device && device->m_DeviceInfo.IPAddr == ip) return device;
    }
    return nullptr;
}

bool CRecordPlanDlg::AskOverwrite() const {
    // Ok is the default answer; Cancel, Esc or a shown-nothing prompt answering Cancel all count
    // as no.
    return platform::messageBox(wtext(kTextOverwritePlans), tessly::kMessageCaption,
                                platform::PromptButtons::okCancel,
                                platform::PromptAnswer::ok) == platform::PromptAnswer::ok;
}

bool CRecordPlanDlg::OverwriteDevice(const std::shared_ptr<CDevice>& existing, __DeviceInfo record,
                                     const WeekSchedule& plans, bool stopOnFailure) {
    // The row keeps its key, channel count and type; the device in memory matches the row.
    record.DevID = existing->m_DeviceInfo.DevID;
    record.ChNum = existing->m_DeviceInfo.ChNum;
    record.DevType = existing->m_DeviceInfo.DevType;
    cutDeviceName(record);
    CServerDB* db = theApp.m_pDB;
    // A missing database counts as a failed update. With stopOnFailure the map is then left
    // untouched; without it the entry is replaced anyway.
    const bool modified = db && db->ModifyDevice(record);
    if (!modified && stopOnFailure) return false;

    // A fresh device takes the entry: a thread of the old one that is still ending (handed to
    // the reaper) keeps the object it runs on, and no channel is rebuilt under it.
    theApp.m_mapDevice[record.DevID] = deviceWithPlans(
        record, plans, [db](const __ScheduleInfo& info) { return db && db->ModifySchedule(info); });
    return true;
}

bool CRecordPlanDlg::AddNewDevice(__DeviceInfo record, const WeekSchedule& plans) {
    CServerDB* db = theApp.m_pDB;
    if (!db) return false;
    cutDeviceName(record);
    // The key is cleared so the database assigns it.
    record.DevID = 0;
    if (!db->AddDevice(record)) return false;
    // The database chose the key; the map, the plan rows and later changes all go by it.
    record.DevID = db->GetDeviceID(record.IPAddr);
    // Zero means the key could not be read back: the map is not touched and false is returned.
    if (record.DevID == 0) {
        WriteLog("plan dialog: the new device's DevID could not be read back");
        return false;
    }
    theApp.m_mapDevice[record.DevID] = deviceWithPlans(
        record, plans, [db](const __ScheduleInfo& info) { return db->AddSchedule(info); });
    return true;
}

void CRecordPlanDlg::OnBnClickedSave() {
    UpdateData(true);
    // Starts at the number of devices already in the map; each device added raises it until
    // kMaxPlanDevices is reached.
    int count = static_cast<int>(theApp.m_mapDevice.size());
    WeekSchedule plans{};
    if (const int err = GetSchedule(plans)) {
        std::wstring message = wtext(kTextPeriodEndBeforeStart);
        // The first %d becomes the period number, so period 3 shows "3".
        if (const auto mark = message.find(L"%d"); mark != std::wstring::npos) {
            message.replace(mark, 2, std::to_wstring(err));
        }
        messageBox(message);
        return;
    }

    bool limitReached = false;
    bool anyChecked = false;
    int overwrite = -1;  // the answer to question 133 in this Save: -1 not asked, 0 no, 1 yes
    for (int row = 0; row < m_listDevice->rowCount(); ++row) {
        const QTableWidgetItem* ipItem = m_listDevice->item(row, kPlanColumnIp);
        if (!ipItem || ipItem->checkState() != Qt::Checked) continue;
        anyChecked = true;
        auto cell = [this, row](int column) {
            const QTableWidgetItem* item = m_listDevice->item(row, column);
            return item ? item->text() : QString();
        };
        __DeviceInfo record;
        record.DevName = cell(kPlanColumnName).toStdWString();
        record.IPAddr = cell(kPlanColumnIp).toStdWString();
        record.Port = cell(kPlanColumnPort).toInt();
        record.ChNum = 1;
        // An empty user name edit falls back to the default name for every row.
        record.UserName = m_strUserName.empty() ? kDefaultUserName : m_strUserName;
        record.Password = m_strPassword;
        record.DevType = cell(kPlanColumnType).toInt();
        // A row whose IP cell is not a dotted IPv4 address is passed over without a message.
        if (!platform::isDottedIpv4(WideToUtf8(record.IPAddr))) continue;

        if (const auto existing = FindMapDevice(record.IPAddr)) {
            // Asked at the first device that already exists; that answer holds for the rest of
            // this Save.
            if (overwrite < 0) overwrite = AskOverwrite() ? 1 : 0;
            if (overwrite == 1) OverwriteDevice(existing, record, plans, /*stopOnFailure=*/false);
            continue;
        }
        // Once the map is full, the loop stops unless overwriting was accepted; then it goes on,
        // so later rows for existing devices are still overwritten while new ones are skipped.
        if (count >= kMaxPlanDevices) {
            limitReached = true;
            if (overwrite != 1) break;
            continue;
        }
        if (AddNewDevice(record, plans)) ++count;
    }

    // With no row checked the typed device is stored. A refusal keeps the dialog open for a
    // correction, and a dialog already closed needs no FinishSave.
    if (!anyChecked) {
        bool ended = false;
        if (!SaveManual(count, plans, ended) || ended) return;
    }
    FinishSave(limitReached);
}

// The typed device; false when Save ends here (ended tells whether the dialog closed).
bool CRecordPlanDlg::SaveManual(int count, const WeekSchedule& plans, bool& ended) {
    const std::wstring ip = m_edtIPAddr->text().toStdWString();
    const std::wstring name = m_edtDevName->text().toStdWString();
    const std::wstring port = m_edtPort->text().toStdWString();
    const std::wstring user = m_edtUserName->text().toStdWString();
    const std::wstring password = m_edtPassword->text().toStdWString();
    auto refuse = [](int textIndex, QLineEdit* edit) {
        messageBox(textIndex);
        edit->setFocus();
        return false;
    };
    // Checked in this order; the first empty field is reported and gets the focus.
    if (ip.empty()) return refuse(kTextIpEmpty, m_edtIPAddr);
    if (user.empty()) return refuse(kTextUserNameEmpty, m_edtUserName);
    if (port.empty()) return refuse(kTextPortEmpty, m_edtPort);
    if (name.empty()) return refuse(kTextDeviceNameEmpty, m_edtDevName);
    // The address names the recording folders and the port must reach the device.
    if (!platform::isDottedIpv4(WideToUtf8(ip))) return refuse(kTextAddressWrong, m_edtIPAddr);
    const int portNumber = QString::fromStdWString(port).toInt();
    // The port edit admits up to five digits, so 99999 reaches this test and is refused when above
    // kSearchMaxPort.
    if (portNumber > kSearchMaxPort) return refuse(kTextPortRange, m_edtPort);
    // A user name or password over kDeviceTextChars ends Save with no message and the dialog still
    // open.
    if (user.size() > kDeviceTextChars || password.size() > kDeviceTextChars) return false;

    __DeviceInfo record;
    record.DevName = name;
    record.IPAddr = ip;
    record.Port = portNumber;
    record.ChNum = 1;
    record.UserName = user;
    record.Password = password;
    // A typed device is stored with kSearchDeviceTag as its type.
    record.DevType = static_cast<std::int32_t>(kSearchDeviceTag);

    if (const auto existing = FindMapDevice(ip)) {
        // Declining to overwrite closes the dialog with nothing stored and no FinishSave.
        if (!AskOverwrite()) {
            EndDialog();
            ended = true;
            return false;
        }
        // Here a failed database update ends Save before the map changes, and the dialog stays
        // open.
        return OverwriteDevice(existing, record, plans, /*stopOnFailure=*/true);
    }
    // A full list is reported and the dialog closes without storing the typed device.
    if (count >= kMaxPlanDevices) {
        messageBox(kTextListFull);
        EndDialog();
        ended = true;
        return false;
    }
    return AddNewDevice(record, plans);
}

void CRecordPlanDlg::FinishSave(bool limitReached) {
    // The save is logged, the caller's list is refreshed, a full list is reported, then the dialog
    // closes.
    if (theApp.m_pDB) theApp.m_pDB->WriteEvent(kLogAddPlan);
    if (m_updateDevList) m_updateDevList();
    if (limitReached) messageBox(kTextListFull);
    EndDialog();
}

// ---- Closing ----

void CRecordPlanDlg::OnBnClickedCancel() { EndDialog(); }

// Calls done directly, since reject() is empty and would not close the dialog.
void CRecordPlanDlg::EndDialog() { QDialog::done(QDialog::Rejected); }

// Empty: QDialog's own Esc handling calls reject, so it closes nothing and only EndDialog ends the
// dialog.
void CRecordPlanDlg::reject() {}

void CRecordPlanDlg::keyPressEvent(QKeyEvent* e) {
    // Esc, Return and Enter are consumed, so neither a default button nor reject fires.
    switch (e->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            e->accept();
            return;
        default:
            CServerDialog::keyPressEvent(e);
    }
}

// The window's close is always ignored; the strip's close button goes to OnBnClickedCancel
// instead.
void CRecordPlanDlg::closeEvent(QCloseEvent* e) { e->ignore(); }

void RunRecordPlanDlg(QWidget* parent, std::function<void()> updateDevList) {
    // The dialog changes the device map without its lock: never while devices record.
    if (theApp.m_bRecording != 0) return;
    // On the stack: after exec returns, its destructor stops and joins any search still running.
    CRecordPlanDlg dlg(parent);
    dlg.SetUpdateDevList(std::move(updateDevList));
    dlg.DoModal();
}
