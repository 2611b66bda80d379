/*
 * Builds and runs the log search dialog. CreateControls lays the controls out from dialog-unit
 * rectangles, and the first DoModal fills their texts and the starting time range, while
 * OnDateTimeChange keeps start no later than end across the four pickers. A search turns the
 * filters into a parameterised SqlQuery via BuildLogQuery, reads records from theApp.m_pDB into
 * m_Logs and shows them kLogPageRows at a time through ShowPage. m_nRowCount and m_nPage are the
 * state that paging and export share. LogTypeText and LogDetailsText turn a record's numeric codes
 * into language-pack text for both the list and the UTF-16LE export file.
 */
#include "server/text_numbers.h"
#include "server/ui/log_search_dlg.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QTableWidget>
#include <algorithm>
#include <string_view>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/prompt/prompt.h"
#include "server/app_state.h"
#include "server/core/device.h"
#include "server/core/state_sink.h"
#include "server/language.h"
#include "server/ui/image_button.h"
#include "server/write_log.h"

namespace {

// In dialog units: with kDluX 1.5 and kDluY 1.625 the dialog is fixed at 712 × 544 pixels.
constexpr int kDialogWidthDlu = 475;
constexpr int kDialogHeightDlu = 335;

// Pictures: the title strip's icon, and each button's picture under the mouse and otherwise.
constexpr int kTitleIconBitmap = 227;
constexpr int kSearchOver = 178, kSearchNormal = 177;
constexpr int kExportOver = 224, kExportNormal = 223;
constexpr int kPrevOver = 231, kPrevNormal = 230;
constexpr int kNextOver = 229, kNextNormal = 228;

// The list's columns: number, type, time, details.
constexpr int kListColumns = 4;
// Pixel widths in column order, 630 in all.
constexpr int kColumnWidths[kListColumns] = {70, 120, 170, 270};
constexpr int kColumnTextFirst[kListColumns] = {kTextNumber, kTextLogType, kTextTime,
                                                kTextDetails};

// The export file: UTF-16LE text with a byte-order mark, lines ending in CR LF, fixed columns.
constexpr char kExportBom[] = "\xFF\xFE";
constexpr char16_t kExportLineEnd[] = u"\r\n";
// An export line is the number right-aligned in 10, two spaces, the type right-aligned in 20, four
// spaces, the time in 24 (22 on the header line), four spaces, then the details left-aligned in
// 160.
constexpr int kExportNumberWidth = 10;
constexpr int kExportTypeWidth = 20;
constexpr int kExportHeaderTimeWidth = 22;
constexpr int kExportTimeWidth = 24;
constexpr int kExportDetailsWidth = 160;
constexpr char kExportFilter[] = "Binary File(*.txt)";
// QFileDialog adds this suffix to a name typed without one.
constexpr char kExportSuffix[] = "txt";

constexpr char kDateFormat[] = "yyyy/MM/dd";
constexpr char kTimeFormat[] = "HH:mm:ss";

std::wstring textW(int index) { return CLanguage::GetInstance()->GetString(index); }
QString text(int index) { return QString::fromStdWString(textW(index)); }

// A box with the language text of that index under the program's caption.
void message(int index) { platform::messageBox(textW(index), tessly::kMessageCaption); }

// The record's texts come in the ANSI code page (UTF-8 here).
std::wstring fromAnsi(const std::string& s) { return Utf8ToWideLenient(s); }

// "%s[%s]%s[%d]" and its ":%s" form of the device events.
std::wstring deviceEvent(int what, const __LogInfo& r, std::optional<int> after) {
    std::wstring s = textW(what) + L"[" + fromAnsi(r.IPAddr) + L"]" + textW(kTextChannel) + L"[" +
                     std::to_wstring(r.Channel) + L"]";
    if (after) s += L":" + textW(*after);
    return s;
}

// printf's "%Ns" (right-aligned) and "%-Ns" (left-aligned): padded, never cut.
QString field(const QString& s, int width, bool leftAligned = false) {
    // A string at or over the width comes back whole, so a long text widens its line. field("ab",
    // 5) is "   ab", and with leftAligned it is "ab   ".
    if (s.size() >= width) return s;
    const QString pad(width - s.size(), u' ');
    return leftAligned ? s + pad : pad + s;
}

QDateTime toQDateTime(const platform::LocalTime& t) {
    // A local-time QDateTime built from the fields, to the second.
    return QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
}

// The export's last file for the run of the program.
QString& lastExportFile() {
    // A function-local static, shared by every log search dialog in the run. It stays empty until
    // the first accepted save, and is then offered as the save dialog's starting file.
    static QString last;
    return last;
}

}  // namespace

std::wstring LogTypeText(int majorType) {
    switch (majorType) {
        case LOG_TYPE_DEVICE:
            return textW(kTextDeviceLog);
        case LOG_TYPE_SYSTEM:
            return textW(kTextSystemLog);
        case LOG_TYPE_OPERATION:
            return textW(kTextOperationLog);
        default:
            // An unknown major type yields an empty text, shown as a blank cell in the list and in
            // the export.
            return {};
    }
}

std::wstring LogDetailsText(const __LogInfo& r) {
    // Log_Content holds the event code as decimal text. Only one or two digits with no leading
    // zero on a two-digit code are accepted: "7" is 7, while "07", " 5" and "123" give empty. A
    // lone "0" still passes.
    const std::string& code = r.Log_Content;
    // The code is matched as its exact text: " 5" or "05" is no code.
    if (code.empty() || code.size() > 2 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return {};
    }
    if (code.size() == 2 && code[0] == '0') return {};
    // stoi cannot fail here, since the text is one or two digits.
    switch (std::stoi(code)) {
        case LOG_DISK_CONFIG:
            return textW(kTextDiskConfiguration);
        case LOG_LOG_SEARCH:
            return textW(kTextLogSearch);
        case LOG_EXPORT_LOG:
            return textW(kTextExportLog);
        case LOG_SEARCH_DEVICES:
            return textW(kTextSearchDevices);
        case LOG_ADD_PLAN:
            return textW(kTextAddPlan);
        case LOG_CONNECTED:
            // Connection events put the record's IP before the text, followed by a space.
            return fromAnsi(r.IPAddr) + L" " + textW(kTextConnected);
        case LOG_DISCONNECTED:
            return fromAnsi(r.IPAddr) + L" " + textW(kTextDisconnected);
        case LOG_SYSTEM_START:
            return textW(kTextSystemStart);
        case LOG_SYSTEM_EXIT:
            return textW(kTextSystemExit);
        case LOG_OPEN_VIDEO_OK:
            return textW(kTextOpenVideoOk);
        case LOG_OPEN_VIDEO_FAILED:
            return textW(kTextOpenVideoFailed);
        case LOG_CLOSE_VIDEO:
            return textW(kTextCloseVideo);
        case LOG_DISK_FULL_OVERWRITE:
            return textW(kTextDiskFullOverwrite);
        case LOG_VIEW_VERSION:
            return textW(kTextViewVersion);
        // The device events name a channel; without one they have no text.
        case LOG_DELETE_DEVICE:
            return r.Channel ? deviceEvent(kTextDeleteDevice, r, std::nullopt) : std::wstring();
        case LOG_PLAYBACK:
            return r.Channel ? deviceEvent(kTextDevice, r, kTextPlayBack) : std::wstring();
        case LOG_RECORD_SEARCH:
            return r.Channel ? deviceEvent(kTextDevice, r, kTextRecordSearch) : std::wstring();
        case LOG_MODIFY_DEVICE:
            return r.Channel ? deviceEvent(kTextModifyDevice, r, kTextRecordPlan) : std::wstring();
        case LOG_DISK_NOT_ENOUGH:
            return textW(kTextDiskNotEnough);
        default:
            return {};
    }
}

SqlQuery BuildLogQuery(const std::wstring& start, const std::wstring& end, int typeFilter,
                       const std::optional<std::wstring>& deviceIp) {
    SqlQuery query;
    query.sql = L"select * from LogInfo where Log_Time >= ? and Log_Time <= ?";
    query.values = {start, end};
    // kLogFilterAll, or any other index, adds no condition on type; the IP counts only under the
    // device filter.
    if (typeFilter == kLogFilterDevice || typeFilter == kLogFilterSystem ||
        typeFilter == kLogFilterOperation) {
        // The filter's position is the major type it selects.
        query.sql += L" and Log_Major_Type = ?";
        query.values.emplace_back(typeFilter);
        if (typeFilter == kLogFilterDevice && deviceIp) {
            query.sql += L" and IPAddr = ?";
            query.values.emplace_back(*deviceIp);
        }
    }
    // Newest first, so page one holds the latest events and number 1 is the newest.
    query.sql += L" order by Log_Time desc";
    return query;
}

// m_Logs is sized to kLogSearchCapacity up front, and a search that finds nothing does not replace
// it.
CLogSearchDlg::CLogSearchDlg(QWidget* parent)
    : CServerDialog(parent, kDialogStripHeight),
      m_chooseExportFile([this] { return AskExportFile(); }),
      m_Logs(kLogSearchCapacity) {
    setFixedSize(DluRect(0, 0, kDialogWidthDlu, kDialogHeightDlu).size());
    CreateControls();
}

CLogSearchDlg::~CLogSearchDlg() = default;

// Places every control at its template rectangle and wires the signals. Texts, list columns, times
// and the close button are left to OnInitDialog.
void CLogSearchDlg::CreateControls() {
    auto combo = [this](int id, int x, int y, int w) {
        return AddControl<QComboBox>(id, x, y, w, kComboHeightDlu);
    };
    auto picker = [this](int id, int x, int y, const char* format) {
        // Every picker takes the same 64 × 13 dialog units; the format alone makes it a date or a
        // time field.
        auto* p = AddControl<QDateTimeEdit>(id, x, y, 64, 13);
        p->setDisplayFormat(QString::fromLatin1(format));
        return p;
    };
    auto button = [this](int id, int x, int y, int w) {
        return AddControl<CButtonST>(id, x, y, w, 16);
    };

    QLabel* title = AddTitle(kTitleIconBitmap, IDC_LOG_TITLE, 30, 3, 40, 9);
    title->resize(title->width() * 2, title->height());  // room for longer languages

    // The labels start a little left of the template's, so the longest keeps a gap to its field.
    AddStatic(IDC_LOG_TYPE_LABEL, 4, 23, 70, 12, true);
    // The lists, and the times beside them, are wider than the template's: their longest items.
    m_cbLogType = combo(IDC_LOG_TYPE, 77, 20, 90);
    m_stcDevice = AddStatic(IDC_LOG_DEVICE_LABEL, 4, 42, 70, 12);
    m_cbDevice = combo(IDC_LOG_DEVICE, 77, 39, 90);
    AddStatic(IDC_LOG_START_LABEL, 168, 22, 65, 12);
    AddStatic(IDC_LOG_END_LABEL, 168, 40, 65, 12);
    m_dtStartDate = picker(IDC_LOG_START_DATE, 233, 20, kDateFormat);
    m_dtStartTime = picker(IDC_LOG_START_TIME, 300, 20, kTimeFormat);
    m_dtEndDate = picker(IDC_LOG_END_DATE, 233, 38, kDateFormat);
    m_dtEndTime = picker(IDC_LOG_END_TIME, 300, 39, kTimeFormat);
    m_btnSearch = button(IDC_LOG_SEARCH_BUTTON, 380, 19, 71);
    m_btnExport = button(IDC_LOG_EXPORT, 380, 40, 71);

    m_listLog = AddControl<QTableWidget>(IDC_LOG_LIST, 19, 63, 437, 238);
    m_listLog->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listLog->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_listLog->setShowGrid(true);
    m_listLog->setWordWrap(false);
    m_listLog->verticalHeader()->hide();

    m_btnPrev = button(IDC_LOG_PREV, 122, 308, 81);
    m_btnNext = button(IDC_LOG_NEXT, 216, 308, 81);
    m_stcPage = AddStatic(IDC_LOG_PAGE, 306, 310, 69, 10);

    // This is gated by m_bInitDone because adding the type items in OnInitDialog emits
    // currentIndexChanged before the dialog is ready.
    connect(m_cbLogType, &QComboBox::currentIndexChanged, this, [this] {
        if (m_bInitDone) OnCbnSelchangeLogType();
    });
    connect(m_btnSearch, &QAbstractButton::clicked, this, [this] { OnBnClickedSearch(); });
    connect(m_btnExport, &QAbstractButton::clicked, this, [this] { OnBnClickedExport(); });
    connect(m_btnPrev, &QAbstractButton::clicked, this, [this] { OnBnClickedPrevPage(); });
    connect(m_btnNext, &QAbstractButton::clicked, this, [this] { OnBnClickedNextPage(); });
    // Each picker's change is judged together with its partner picker of the same end of the
    // range.
    connect(m_dtStartDate, &QDateTimeEdit::dateTimeChanged, this,
            [this] { OnDtnDatetimechangeStartDate(); });
    connect(m_dtStartTime, &QDateTimeEdit::dateTimeChanged, this,
            [this] { OnDtnDatetimechangeStartTime(); });
    connect(m_dtEndDate, &QDateTimeEdit::dateTimeChanged, this,
            [this] { OnDtnDatetimechangeEndDate(); });
    connect(m_dtEndTime, &QDateTimeEdit::dateTimeChanged, this,
            [this] { OnDtnDatetimechangeEndTime(); });
}

// Runs once per dialog object: a second DoModal returns at the guard, so items, headings and the
// close button are never added twice.
bool CLogSearchDlg::OnInitDialog() {
    if (m_bInitDone) return true;

    SetLabelText(IDC_LOG_TITLE, kTextDeviceLog);
    SetLabelText(IDC_LOG_TYPE_LABEL, kTextLogType);
    SetLabelText(IDC_LOG_DEVICE_LABEL, kTextDeviceLog);
    SetLabelText(IDC_LOG_START_LABEL, kTextStartTime);
    SetLabelText(IDC_LOG_END_LABEL, kTextEndTime);
    setWindowTitle(text(kTextDeviceLog));
    for (int index :
         {kTextAllType, kTextDeviceLog, kTextSystemLog, kTextOperationLog}) {
        m_cbLogType->addItem(text(index));
    }
    m_cbLogType->setCurrentIndex(kLogFilterAll);

    // The close button is placed from width(), which the constructor has already fixed.
    m_btnClose = AddCloseButton();
    SetFaceButton(m_btnSearch, kSearchOver, kSearchNormal, kTextSearch);
    SetFaceButton(m_btnExport, kExportOver, kExportNormal, kTextExport);
    SetFaceButton(m_btnPrev, kPrevOver, kPrevNormal, kTextPrevPage);
    SetFaceButton(m_btnNext, kNextOver, kNextNormal, kTextNextPage);

    // The range opens at midnight today and ends now, so the first search covers today up to the
    // moment the dialog opened.
    const QDateTime now = toQDateTime(platform::localNow());
    m_timeEnd = now;
    m_timeStart = QDateTime(now.date(), QTime(0, 0, 0));
    // m_bSettingTime makes OnDateTimeChange ignore these four settings; otherwise a half-set range
    // would be judged and undone.
    m_bSettingTime = true;
    m_dtStartDate->setDateTime(m_timeStart);
    m_dtStartTime->setDateTime(m_timeStart);
    m_dtEndDate->setDateTime(m_timeEnd);
    m_dtEndTime->setDateTime(m_timeEnd);
    m_bSettingTime = false;

    // The device filter stays hidden until the device type is chosen.
    m_stcDevice->hide();
    m_cbDevice->hide();
    m_listLog->setColumnCount(kListColumns);
    QStringList headings;
    for (int c = 0; c < kListColumns; ++c) headings << text(kColumnTextFirst[c]);
    m_listLog->setHorizontalHeaderLabels(headings);
    for (int c = 0; c < kListColumns; ++c) {
        m_listLog->setColumnWidth(c, kColumnWidths[c]);
        m_listLog->horizontalHeaderItem(c)->setTextAlignment(Qt::AlignCenter);
    }
    // A selected row leaves the headings as they are (Qt would draw them bold).
    m_listLog->horizontalHeader()->setHighlightSections(false);
    m_bInitDone = true;
    return true;
}

int CLogSearchDlg::DoModal() {
    // The dialog is filled before exec, so it shows complete.
    OnInitDialog();
    return exec();
}

void CLogSearchDlg::keyPressEvent(QKeyEvent* event) {
    // Enter ends the dialog as OK does; Esc as cancel (the dialog's own handling).
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    CServerDialog::keyPressEvent(event);
}

// Leaving the device type only hides its controls. Choosing it rebuilds the device list from
// theApp.m_mapDevice each time, so devices added since then appear.
void CLogSearchDlg::OnCbnSelchangeLogType() {
    if (m_cbLogType->currentIndex() != kLogFilterDevice) {
        m_stcDevice->hide();
        m_cbDevice->hide();
        return;
    }
    m_cbDevice->clear();
    m_stcDevice->show();
    m_cbDevice->show();
    // Item 0 means all devices and carries no data; each device item carries its id, and its text
    // is the IP that the search filters on.
    m_cbDevice->addItem(text(kTextAllDevice));
    // The map is only changed on this thread: reading it here needs no lock.
    for (const auto& [devId, device] : theApp.m_mapDevice) {
        if (!device) continue;
        m_cbDevice->addItem(QString::fromStdWString(device->m_DeviceInfo.IPAddr), devId);
    }
    m_cbDevice->setCurrentIndex(0);
}

// A new start is kept only if it is not after the accepted end, and a new end only if it is not
// before the accepted start. Otherwise the picker is put back to its accepted value. For example,
// with the end at 12:00, setting the start time to 13:00 returns that picker to its previous
// start.
void CLogSearchDlg::OnDateTimeChange(QDateTimeEdit* changed, QDateTimeEdit* partner, bool start) {
    if (m_bSettingTime) return;
    const QDateTime candidate = changed->dateTime();
    QDateTime& accepted = start ? m_timeStart : m_timeEnd;
    const bool ok = start ? candidate <= m_timeEnd : candidate >= m_timeStart;
    // setDateTime emits dateTimeChanged again, and the flag keeps those echoes from re-entering
    // here.
    m_bSettingTime = true;
    if (ok) {
        accepted = candidate;
        // The date and time pickers of one end are kept holding the same full QDateTime.
        partner->setDateTime(candidate);
    } else {
        changed->setDateTime(accepted);
    }
    m_bSettingTime = false;
}

void CLogSearchDlg::OnDtnDatetimechangeStartDate() {
    OnDateTimeChange(m_dtStartDate, m_dtStartTime, true);
}

void CLogSearchDlg::OnDtnDatetimechangeStartTime() {
    OnDateTimeChange(m_dtStartTime, m_dtStartDate, true);
}

void CLogSearchDlg::OnDtnDatetimechangeEndDate() {
    OnDateTimeChange(m_dtEndDate, m_dtEndTime, false);
}

void CLogSearchDlg::OnDtnDatetimechangeEndTime() {
    OnDateTimeChange(m_dtEndTime, m_dtEndDate, false);
}

void CLogSearchDlg::OnBnClickedSearch() {
    // The list and paging are reset before the query, so a search that finds nothing leaves the
    // list empty.
    m_listLog->setRowCount(0);
    m_nPage = 0;
    // Only the date pickers are read: OnDateTimeChange keeps each one's full value equal to its
    // time partner's.
    const std::wstring start = FormatLogTime(m_dtStartDate->dateTime().toSecsSinceEpoch());
    const std::wstring end = FormatLogTime(m_dtEndDate->dateTime().toSecsSinceEpoch());
    const int type = m_cbLogType->currentIndex();
    std::optional<std::wstring> ip;
    // Item 0 is all devices; any other item's text is a device's IP address.
    if (type == kLogFilterDevice && m_cbDevice->currentIndex() > 0) {
        ip = m_cbDevice->currentText().toStdWString();
    }

    // QueryLog is given room for kLogSearchCapacity records.
    std::vector<__LogInfo> found(kLogSearchCapacity);
    CServerDB* db = theApp.m_pDB;
    // Without a database the search counts as finding nothing.
    const int count =
        db ? db->QueryLog(BuildLogQuery(start, end, type, ip), found.data(), kLogSearchCapacity)
           : 0;
    m_nRowCount = count;
    // With nothing found, m_Logs keeps the previous results, but m_nRowCount 0 keeps paging and
    // export from reaching them.
    if (count == 0) {
        message(kTextNoData);
    } else {
        m_Logs = std::move(found);
        ShowPage(0);
    }
    // The search is written to the event log whether it found anything or not.
    if (db) db->WriteEvent(kLogLogSearch);
}

void CLogSearchDlg::ShowPage(int page) {
    m_listLog->setRowCount(0);
    // Pages are rounded up. If kLogPageRows were 20, 45 rows would give (45 + 19) / 20 = 3 pages,
    // and the first would read "1/3".
    const int pages = (m_nRowCount + kLogPageRows - 1) / kLogPageRows;
    m_stcPage->setText(QString::asprintf("%d/%d", page + 1, pages));
    auto cell = [](const QString& s) {
        auto* item = new QTableWidgetItem(s);
        item->setTextAlignment(Qt::AlignCenter);
        return item;
    };
    // The page ends with the results: an event of no known type still shows.
    const int first = page * kLogPageRows;
    const int last = std::min(first + kLogPageRows, m_nRowCount);
    // i indexes all the results, so the number column shows a record's overall position, not its
    // row on the page.
    for (int i = first; i < last; ++i) {
        const __LogInfo& r = m_Logs[static_cast<std::size_t>(i)];
        const int row = m_listLog->rowCount();
        m_listLog->insertRow(row);
        m_listLog->setItem(row, 0, cell(QString::number(i + 1)));
        m_listLog->setItem(row, 1, cell(QString::fromStdWString(LogTypeText(r.Log_Major_Type))));
        m_listLog->setItem(row, 2, cell(QString::fromStdWString(fromAnsi(r.Log_Time))));
        m_listLog->setItem(row, 3, cell(QString::fromStdWString(LogDetailsText(r))));
    }
}

void CLogSearchDlg::OnBnClickedPrevPage() {
    // m_nPage counts from 0; on the first page a message is shown instead.
    if (m_nPage == 0) {
        message(kTextFirstPage);
        return;
    }
    ShowPage(--m_nPage);
}

void CLogSearchDlg::OnBnClickedNextPage() {
    // A next page exists only while rows remain past this one. With 45 rows and 20 per page, page
    // index 1 goes on since 45 > 40, and page index 2 stops.
    if (m_nRowCount > (m_nPage + 1) * kLogPageRows) {
        ShowPage(++m_nPage);
        return;
    }
    message(kTextLastPage);
}

// Returns nullopt on cancel. A chosen file becomes the starting file of every later export in this
// run.
std::optional<QString> CLogSearchDlg::AskExportFile() {
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QString::fromLatin1(kExportFilter));
    dialog.setDefaultSuffix(QString::fromLatin1(kExportSuffix));
    if (!lastExportFile().isEmpty()) dialog.selectFile(lastExportFile());
    CentreOverOwner(&dialog, this);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    lastExportFile() = dialog.selectedFiles().constFirst();
    return lastExportFile();
}

// Writes the BOM, a header line, then every found record, not only the page shown. Each line is
// turned from wide text into UTF-16LE bytes with CR LF appended. The first failed conversion or
// short write returns false.
bool CLogSearchDlg::WriteExport(const QString& path) const {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    auto writeLine = [&file](const QString& line) {
        const QString withEnd = line + QString::fromUtf16(kExportLineEnd);
        const std::optional<std::string> bytes = WideToUtf16le(withEnd.toStdWString());
        return bytes && file.write(bytes->data(), static_cast<qint64>(bytes->size())) ==
                            static_cast<qint64>(bytes->size());
    };
    // The two BOM bytes are written raw, before any text.
    if (file.write(kExportBom, 2) != 2) return false;
    const QString header = field(text(kTextNumber), kExportNumberWidth) + "  " +
                           field(text(kTextLogType), kExportTypeWidth) + "    " +
                           field(text(kTextTime), kExportHeaderTimeWidth) + "    " +
                           field(text(kTextDetails), kExportDetailsWidth, true);
    if (!writeLine(header)) return false;
    for (int i = 0; i < m_nRowCount; ++i) {
        const __LogInfo& r = m_Logs[static_cast<std::size_t>(i)];
        const QString line =
            field(QString::number(i + 1), kExportNumberWidth) + "  " +
            field(QString::fromStdWString(LogTypeText(r.Log_Major_Type)), kExportTypeWidth) +
            "    " + field(QString::fromStdWString(fromAnsi(r.Log_Time)), kExportTimeWidth) +
            "    " + field(QString::fromStdWString(LogDetailsText(r)), kExportDetailsWidth, true);
        if (!writeLine(line)) return false;
    }
    // flush reports whether the buffered bytes reached the file; QFile closes as it leaves scope.
    return file.flush();
}

void CLogSearchDlg::OnBnClickedExport() {
    // There is nothing to export before a search that found something.
    if (m_nRowCount == 0) return;
    // m_chooseExportFile defaults to AskExportFile; an empty function or an empty path ends the
    // export quietly.
    const std::optional<QString> path = m_chooseExportFile ? m_chooseExportFile() : std::nullopt;
    if (!path || path->isEmpty()) return;
    // A file that cannot be written ends the export without a message and without an event.
    if (!WriteExport(*path)) {
        WriteLog("export log: %s could not be written", path->toUtf8().constData());
        return;
    }
    // Only a complete export is recorded as an event.
    if (theApp.m_pDB) theApp.m_pDB->WriteEvent(kLogExportLog);
}

void RunLogSearchDlg(QWidget* parent) {
    // A fresh dialog on each call, destroyed when DoModal returns, so OnInitDialog's guard never
    // keeps it unfilled.
    CLogSearchDlg dlg(parent);
    dlg.DoModal();
}
