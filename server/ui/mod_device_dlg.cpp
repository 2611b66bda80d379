/*
 * Runs the modal dialog that edits one device of the application's device map: its name, user
 * name, password, and the four daily periods of its week plan. RunModDeviceDlg sets m_pDevice and
 * m_nChannel before DoModal. DoModal then calls OnInitDialog, which fills the controls from the
 * device and from the plan of the shown channel. The edit handlers check text as it changes and
 * cut it back or restore it. Choosing another week day reloads the pickers from the device. Save
 * reads the plan and the record back and checks them. It refuses while recording or device threads
 * run, or when the device has left the map. Otherwise it writes the database and the live device.
 */
#include "server/ui/mod_device_dlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QTimeEdit>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/prompt/prompt.h"
#include "server/app_state.h"
#include "server/core/device.h"
#include "server/core/state_sink.h"
#include "server/language.h"
#include "server/ui/image_button.h"
#include "server/ui/valid_text.h"
#include "server/write_log.h"

namespace {

constexpr int kDialogWidthDlu = 370;
constexpr int kDialogHeightDlu = 276;

// Pictures of the buttons: mouse over, otherwise.
constexpr int kSaveOver = 157;
constexpr int kSaveNormal = 156;
constexpr int kCancelOver = 172;
constexpr int kCancelNormal = 171;

constexpr char kTimeFormat[] = "HH:mm:ss";
constexpr int kSecondsPerHour = 3600;
constexpr int kSecondsPerMinute = 60;

// Characters that the device name refuses: those of IsValidText and the single quote.
constexpr char16_t kNameRefused[] = u"\"*/:'<>?\\|";
constexpr char16_t kSingleQuote = u'\'';
constexpr char16_t kFirstNarrow = 0x20;
constexpr char16_t kLastNarrow = 0x7E;
constexpr int kNarrowUnits = 1;
constexpr int kWideUnits = 2;

// Looks the index up in the current language's string table; text() gives the same string as a
// QString.
std::wstring textW(int index) { return CLanguage::GetInstance()->GetString(index); }
QString text(int index) { return QString::fromStdWString(textW(index)); }

void message(const std::wstring& s) { platform::messageBox(s, tessly::kMessageCaption); }

// Seconds since midnight, so periods compare as single numbers: 01:30:15 gives 3600 + 1800 + 15 =
// 5415.
int secondsOf(const __PeriodTime& t) {
    return t.nHour * kSecondsPerHour + t.nMinute * kSecondsPerMinute + t.nSecond;
}

// A picker shows the time of day only; a stored time that is no time of day shows as midnight.
QTime pickerTime(const __PeriodTime& t) {
    // QTime refuses out-of-range fields, so a stored 25:00:00 is invalid and the picker shows
    // 00:00:00.
    const QTime time(t.nHour, t.nMinute, t.nSecond);
    return time.isValid() ? time : QTime(0, 0, 0);
}

__PeriodTime periodTime(const QTimeEdit* picker) {
    const QTime t = picker->time();
    return {t.hour(), t.minute(), t.second()};
}

// All three fields must match; 01:00:00 and 00:60:00 count as different even though secondsOf
// gives both 3600.
bool samePeriod(const __PeriodTime& a, const __PeriodTime& b) {
    return a.nHour == b.nHour && a.nMinute == b.nMinute && a.nSecond == b.nSecond;
}

bool sameDay(const __DaySchedule& a, const __DaySchedule& b) {
    if (a.nWeek != b.nWeek) return false;
    for (int k = 0; k < kPeriodsPerDay; ++k) {
        if (!samePeriod(a.start[k], b.start[k]) || !samePeriod(a.end[k], b.end[k])) return false;
    }
    return true;
}

// Compares every day, its nWeek included, so the week numbers GetSchedule writes make a plan
// differ from one whose days hold other numbers.
bool samePlan(const WeekSchedule& a, const WeekSchedule& b) {
    for (int d = 0; d < kDaysPerWeek; ++d) {
        if (!sameDay(a[static_cast<std::size_t>(d)], b[static_cast<std::size_t>(d)])) return false;
    }
    return true;
}

// Of these fields, GetDeviceInfo copies DevID, IPAddr, ChNum and DevType from the device, so only
// the name, port, user name and password can make the records differ.
bool sameRecord(const __DeviceInfo& a, const __DeviceInfo& b) {
    return a.DevID == b.DevID && a.DevName == b.DevName && a.IPAddr == b.IPAddr &&
           a.Port == b.Port && a.ChNum == b.ChNum && a.UserName == b.UserName &&
           a.Password == b.Password && a.DevType == b.DevType;
}

// The text as a port: decimal digits only, 0 to 65535.
std::optional<int> parsePort(const QString& s) {
    // The whole text must be digits: "" fails, "80a" stops early so end falls short and fails,
    // "70000" passes from_chars but exceeds kMaxPort, and a digit run too long for 32 bits fails
    // with result_out_of_range.
    const std::string digits = s.toStdString();
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        value > static_cast<std::uint32_t>(kMaxPort)) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// Replaces the edit's text with the corrected one and puts the caret at its end.
void writeBack(QLineEdit* edit, const QString& corrected) {
    // setText fires textChanged, so a handler that calls this runs again on the corrected text.
    edit->setText(corrected);
    edit->setCursorPosition(static_cast<int>(corrected.size()));
}

}  // namespace

// A function-local static, so the value outlives each dialog and a refused name can be restored to
// one accepted in an earlier dialog.
std::wstring& ModDeviceDlg::LastAcceptedUserName() {
    static std::wstring last;
    return last;
}

ModDeviceDlg::ModDeviceDlg(QWidget* parent) : CServerDialog(parent, kDialogStripHeight) {
    // The size is given in dialog units and turned into pixels by DluRect.
    setFixedSize(DluRect(0, 0, kDialogWidthDlu, kDialogHeightDlu).size());
    CreateControls();
}

ModDeviceDlg::~ModDeviceDlg() = default;

std::array<QTimeEdit*, kPeriodsPerDay> ModDeviceDlg::Starts() const {
    return {m_dtStart1, m_dtStart2, m_dtStart3, m_dtStart4};
}

std::array<QTimeEdit*, kPeriodsPerDay> ModDeviceDlg::Ends() const {
    return {m_dtEnd1, m_dtEnd2, m_dtEnd3, m_dtEnd4};
}

void ModDeviceDlg::CreateControls() {
    auto combo = [this](int id, int x, int y, int w) {
        return AddControl<QComboBox>(id, x, y, w, kComboHeightDlu);
    };
    auto picker = [this](int id, int x, int y) {
        // All eight pickers share the same 89 by 15 unit size; only their positions differ.
        auto* t = AddControl<QTimeEdit>(id, x, y, 89, 15);
        t->setDisplayFormat(QString::fromLatin1(kTimeFormat));
        return t;
    };

    // The group box first, so the controls inside it lie above it.
    AddControl<QGroupBox>(IDC_MOD_PLAN_GROUP, 7, 98, 355, 123);

    // The labels start a little left of the template's, so the longest keeps a gap to its field.
    AddStatic(IDC_MOD_NAME_LABEL, 4, 24, 72, 12, true);
    // The controls get their texts in OnInitDialog, not here.
    m_edtName = AddControl<QLineEdit>(IDC_MOD_NAME, 77, 22, 87, 15);
    AddStatic(IDC_MOD_CHANNEL_LABEL, 168, 25, 76, 13);
    m_cbChannel = combo(IDC_MOD_CHANNEL, 247, 23, 88);
    AddStatic(IDC_MOD_IP_LABEL, 4, 44, 72, 11);
    m_edtIp = AddControl<QLineEdit>(IDC_MOD_IP, 77, 41, 87, 15);
    m_edtIp->setReadOnly(true);
    AddStatic(IDC_MOD_PORT_LABEL, 168, 43, 76, 13);
    m_edtPort = AddControl<QLineEdit>(IDC_MOD_PORT, 247, 41, 87, 14);
    m_edtPort->setReadOnly(true);
    AddStatic(IDC_MOD_USER_LABEL, 4, 64, 72, 11);
    m_edtUser = AddControl<QLineEdit>(IDC_MOD_USER, 77, 62, 87, 14);
    AddStatic(IDC_MOD_PASSWORD_LABEL, 168, 62, 76, 13);
    m_edtPassword = AddControl<QLineEdit>(IDC_MOD_PASSWORD, 247, 59, 87, 14);
    m_edtPassword->setEchoMode(QLineEdit::Password);

    // The read-only edits paint as labels do: grey, black text.
    for (QLineEdit* e : {m_edtIp, m_edtPort}) {
        // The Base role is swapped for the dialog's Window colour, so the edit's background
        // matches the dialog behind it.
        QPalette pal = e->palette();
        pal.setColor(QPalette::Base, palette().color(QPalette::Window));
        pal.setColor(QPalette::Text, Qt::black);
        e->setPalette(pal);
    }

    AddStatic(IDC_MOD_WEEK_LABEL, 17, 115, 61, 12);
    m_cbWeek = combo(IDC_MOD_WEEK, 87, 114, 71);
    AddStatic(IDC_MOD_APPLY_LABEL, 182, 114, 85, 13);
    m_cbApply = combo(IDC_MOD_APPLY, 268, 112, 69);

    // Per-period coordinates in dialog units; index k is period k + 1, and the small differences
    // in the end-label positions are kept as given.
    const int periodY[kPeriodsPerDay] = {134, 157, 180, 202};
    const int endLabelX[kPeriodsPerDay] = {185, 187, 187, 186};
    const int endLabelY[kPeriodsPerDay] = {136, 157, 181, 200};
    const int pickerY[kPeriodsPerDay] = {132, 154, 176, 198};
    // Pointers to the members let one loop fill m_dtStart1..4 and m_dtEnd1..4, which Starts() and
    // Ends() later read back in the same order.
    QTimeEdit** starts[kPeriodsPerDay] = {&m_dtStart1, &m_dtStart2, &m_dtStart3, &m_dtStart4};
    QTimeEdit** ends[kPeriodsPerDay] = {&m_dtEnd1, &m_dtEnd2, &m_dtEnd3, &m_dtEnd4};
    for (int k = 0; k < kPeriodsPerDay; ++k) {
        AddStatic(IDC_MOD_PERIOD_LABELS[k], 9, periodY[k], 76, 12);
        AddStatic(IDC_MOD_END_LABELS[k], endLabelX[k], endLabelY[k], 40, 12);
        *starts[k] = picker(IDC_MOD_STARTS[k], 87, pickerY[k]);
        *ends[k] = picker(IDC_MOD_ENDS[k], 250, pickerY[k]);
    }

    m_btnSave = AddControl<CButtonST>(IDC_MOD_SAVE, 75, 235, 86, 16);
    m_btnCancel = AddControl<CButtonST>(IDC_MOD_CANCEL, 199, 235, 86, 16);

    connect(m_btnSave, &QAbstractButton::clicked, this, [this] { OnBnClickedSave(); });
    // Cancel rejects directly; no data is read back.
    connect(m_btnCancel, &QAbstractButton::clicked, this, &QDialog::reject);
    // activated fires only on a user choice, not on setCurrentIndex, so ShowWeekPeriods setting
    // the index does not call itself.
    connect(m_cbWeek, &QComboBox::activated, this, [this] { OnCbnSelchangeWeek(); });
    // textChanged also fires on setText from code, so ShowDeviceInfo and writeBack run these
    // handlers too.
    connect(m_edtUser, &QLineEdit::textChanged, this, [this] { OnEnChangeUserName(); });
    connect(m_edtName, &QLineEdit::textChanged, this, [this] { OnEnChangeDeviceName(); });
    connect(m_edtPassword, &QLineEdit::textChanged, this, [this] { OnEnChangePassword(); });
}

bool ModDeviceDlg::OnInitDialog() {
    // Tests may call this before DoModal calls it again; without the guard the combo items and the
    // close button would be added twice.
    if (m_bInitDone) return true;
    m_bInitDone = true;

    m_btnClose = AddCloseButton();
    SetFaceButton(m_btnSave, kSaveOver, kSaveNormal, kTextSave);
    SetFaceButton(m_btnCancel, kCancelOver, kCancelNormal, kTextCancel);

    SetLabelText(IDC_MOD_NAME_LABEL, kTextDeviceName);
    SetLabelText(IDC_MOD_CHANNEL_LABEL, kTextRecordChannel);
    SetLabelText(IDC_MOD_IP_LABEL, kTextIpAddress);
    SetLabelText(IDC_MOD_PORT_LABEL, kTextPort);
    SetLabelText(IDC_MOD_USER_LABEL, kTextUserName);
    SetLabelText(IDC_MOD_PASSWORD_LABEL, kTextPassword);
    SetLabelText(IDC_MOD_WEEK_LABEL, kTextWeek);
    SetLabelText(IDC_MOD_APPLY_LABEL, kTextApplyTo);
    for (int k = 0; k < kPeriodsPerDay; ++k) {
        // The four period labels use consecutive text indexes starting at kTextPeriodStart.
        SetLabelText(IDC_MOD_PERIOD_LABELS[k], kTextPeriodStart + k);
        SetLabelText(IDC_MOD_END_LABELS[k], kTextEnd);
    }
    // Controls made by AddControl can be found by the object name "idc_" followed by their id.
    findChild<QGroupBox*>(QStringLiteral("idc_%1").arg(IDC_MOD_PLAN_GROUP))
        ->setTitle(text(kTextPeriodSet));
    setWindowTitle(text(kTextModifyDeviceInfo));

    // The read-only IP and port edits take whatever the record holds: a stored port that is no
    // port must reach the check of Save whole, not cut to the typing limit.
    m_edtName->setMaxLength(kModNameChars);
    m_edtUser->setMaxLength(kModUserChars);
    m_edtPassword->setMaxLength(kModPasswordChars);
    // Only digits can be typed into the port edit; parsePort still checks the range.
    m_edtPort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));

    m_cbChannel->addItem(QStringLiteral("1"));
    m_cbChannel->setCurrentIndex(0);
    // The first list has a single fixed item "1" and cannot be changed; ShowDeviceInfo may add the
    // device's count.
    m_cbChannel->setEnabled(false);

    for (int d = 0; d < kDaysPerWeek; ++d) m_cbWeek->addItem(text(kTextSunday + d));
    m_cbApply->addItem(text(kTextToday));
    m_cbApply->addItem(text(kTextEveryday));
    for (int d = 0; d < kDaysPerWeek; ++d) m_cbApply->addItem(text(kTextSunday + d));
    // Apply-to starts at Today, so a plain Save copies the shown day onto the current weekday as
    // well.
    m_cbApply->setCurrentIndex(kApplyToday);

    // Today's weekday is shown first; this needs m_pDevice and m_nChannel to be set already, as
    // RunModDeviceDlg does.
    ShowWeekPeriods(platform::localNow().weekday);
    ShowDeviceInfo();
    // Reset after ShowDeviceInfo, whose setText of the user name has just run the user-name check.
    m_bInUserCheck = 0;
    return true;
}

int ModDeviceDlg::DoModal() {
    OnInitDialog();
    return exec();
}

void ModDeviceDlg::keyPressEvent(QKeyEvent* event) {
    // Enter and Esc leave the dialog open: only Save, Cancel and X end it.
    switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->accept();
            return;
        default:
            CServerDialog::keyPressEvent(event);
    }
}

const CChannel* ModDeviceDlg::ShownChannel() const {
    // A device with 4 channels accepts 0 to 3; -1, the member's default, or 4 gives null, and then
    // the pickers show an empty plan.
    if (!m_pDevice || m_nChannel < 0 || m_nChannel >= m_pDevice->ChannelCount()) return nullptr;
    return m_pDevice->m_pChannels[static_cast<std::size_t>(m_nChannel)].get();
}

void ModDeviceDlg::ShowDeviceInfo() {
    if (!m_pDevice) return;
    const __DeviceInfo& info = m_pDevice->m_DeviceInfo;
    m_edtName->setText(QString::fromStdWString(info.DevName));

    // A sorted list: the channel count goes in at its place, once.
    const QString channels = QString::number(info.ChNum);
    // With ChNum 4, "4" is not found; the loop passes "1", which compares lower as text, and
    // inserts "4" at index 1.
    int found = m_cbChannel->findText(channels);
    if (found < 0) {
        found = 0;
        while (found < m_cbChannel->count() && m_cbChannel->itemText(found) < channels) ++found;
        m_cbChannel->insertItem(found, channels);
    }
    m_cbChannel->setCurrentIndex(found);

    // Setting the name and user texts runs their handlers; a valid stored user name becomes the
    // last accepted one.
    m_edtIp->setText(QString::fromStdWString(info.IPAddr));
    m_edtPort->setText(QString::number(info.Port));
    m_edtUser->setText(QString::fromStdWString(info.UserName));
    m_edtPassword->setText(QString::fromStdWString(info.Password));
}

void ModDeviceDlg::ShowWeekPeriods(int week) {
    // An index outside 0..6, such as -1 from an empty list, falls back to day 0.
    if (week < 0 || week >= kDaysPerWeek) week = 0;
    m_cbWeek->setCurrentIndex(week);
    // Every display starts again from the plan the device holds: edits of the day shown before
    // and not saved are dropped.
    const CChannel* channel = ShownChannel();
    m_WeekSchedule = channel ? channel->m_Schedule : WeekSchedule{};
    const __DaySchedule& day = m_WeekSchedule[static_cast<std::size_t>(week)];
    const auto starts = Starts();
    const auto ends = Ends();
    for (int k = 0; k < kPeriodsPerDay; ++k) {
        // Each period shows its stored start and end, with invalid times shown as midnight by
        // pickerTime.
        starts[static_cast<std::size_t>(k)]->setTime(pickerTime(day.start[k]));
        ends[static_cast<std::size_t>(k)]->setTime(pickerTime(day.end[k]));
    }
}

void ModDeviceDlg::OnCbnSelchangeWeek() { ShowWeekPeriods(m_cbWeek->currentIndex()); }

int ModDeviceDlg::GetSchedule(WeekSchedule& schedule) {
    // Reads the week from the combo rather than a member, so it matches the day whose pickers were
    // last loaded.
    int week = m_cbWeek->currentIndex();
    if (week < 0 || week >= kDaysPerWeek) week = 0;
    // The other six days come from the device's plan as loaded by ShowWeekPeriods; only the shown
    // day takes the pickers' values.
    schedule = m_WeekSchedule;
    __DaySchedule& shown = schedule[static_cast<std::size_t>(week)];
    const auto starts = Starts();
    const auto ends = Ends();
    for (int k = 0; k < kPeriodsPerDay; ++k) {
        shown.start[k] = periodTime(starts[static_cast<std::size_t>(k)]);
        shown.end[k] = periodTime(ends[static_cast<std::size_t>(k)]);
    }
    // Every day is renumbered by its position, whatever nWeek the device stored.
    for (int d = 0; d < kDaysPerWeek; ++d) schedule[static_cast<std::size_t>(d)].nWeek = d;

    for (int k = 0; k < kPeriodsPerDay; ++k) {
        // A period with start 08:00:00 and end 07:59:59 returns its number, here k + 1; equal
        // start and end pass.
        if (secondsOf(shown.end[k]) < secondsOf(shown.start[k])) return k + 1;
    }

    auto copyTo = [&schedule, week](int d) {
        // Copying a day onto itself, or onto an index outside 0..6, is skipped.
        if (d == week || d < 0 || d >= kDaysPerWeek) return;
        schedule[static_cast<std::size_t>(d)] = schedule[static_cast<std::size_t>(week)];
        schedule[static_cast<std::size_t>(d)].nWeek = d;
    };
    const int apply = m_cbApply->currentIndex();
    if (apply == kApplyToday) {
        copyTo(platform::localNow().weekday);
    } else if (apply == kApplyEveryday) {
        for (int d = 0; d < kDaysPerWeek; ++d) copyTo(d);
    } else if (apply >= kApplyFirstWeekday) {
        // Index 2 is the first weekday, day 0; index 8 is day 6.
        copyTo(apply - kApplyFirstWeekday);
    }
    return 0;
}

bool ModDeviceDlg::GetDeviceInfo(__DeviceInfo& info) {
    // Starting from a default record means any field not set below keeps its default value.
    info = __DeviceInfo{};
    const __DeviceInfo& current = m_pDevice->m_DeviceInfo;
    info.DevID = current.DevID;
    info.DevName = m_edtName->text().toStdWString();
    const std::optional<int> port = parsePort(m_edtPort->text());
    // A port that fails parsePort shows the range message and stops the save before anything is
    // written.
    if (!port) {
        message(textW(kTextPortRange));
        return false;
    }
    info.Port = *port;
    info.UserName = m_edtUser->text().toStdWString();
    info.Password = m_edtPassword->text().toStdWString();
    info.IPAddr = current.IPAddr;
    info.ChNum = current.ChNum;
    info.DevType = current.DevType;
    return true;
}

void ModDeviceDlg::OnBnClickedSave() {
    if (!m_pDevice) return;
    // The period check runs before the record check, so a bad period is reported even when the
    // port is also bad.
    WeekSchedule plan{};
    if (const int period = GetSchedule(plan); period != 0) {
        std::wstring s = textW(kTextPeriodEndBeforeStart);
        // Only the first "%d" in the text is replaced, by the period number, for example 2; a text
        // without one is shown as it is.
        if (const auto mark = s.find(L"%d"); mark != std::wstring::npos) {
            s.replace(mark, 2, std::to_wstring(period));
        }
        message(s);
        return;
    }
    __DeviceInfo info;
    if (!GetDeviceInfo(info)) return;

    const bool planChanged = !samePlan(plan, m_WeekSchedule);
    const bool recordChanged = !sameRecord(info, m_pDevice->m_DeviceInfo);
    // A Save that changes nothing shows a message and leaves the dialog open.
    if (!planChanged && !recordChanged) {
        message(textW(kTextNotChanged));
        return;
    }

    // The channels are rebuilt and their plans replaced below: never while a thread of the
    // device still runs (one handed to the reaper outlives the stop of recording).
    if (theApp.m_bRecording != 0 || m_pDevice->IsThreadRunning()) {
        message(textW(kTextCloseRecordFirst));
        return;
    }
    // A control-port command may have removed or replaced the device while the dialog was open.
    const auto it = theApp.m_mapDevice.find(m_pDevice->m_DeviceInfo.DevID);
    if (it == theApp.m_mapDevice.end() || it->second != m_pDevice) {
        WriteLog(
            "modify device: device %d left the device map while its dialog was open; "
            "nothing saved",
            m_pDevice->m_DeviceInfo.DevID);
        reject();
        return;
    }

    CServerDB* db = theApp.m_pDB;
    CDevice& device = *m_pDevice;
    if (recordChanged) {
        // Without a database the live device is still changed.
        if (db) db->ModifyDevice(info);
        // Replacing the record rebuilds the channels with empty plans: each gets its own back.
        std::vector<WeekSchedule> kept;
        // Plans are saved by channel index: when the new record has more channels, the extra ones
        // keep the plans SetDeviceInfo gave them, and when it has fewer, the surplus plans are
        // dropped.
        for (const auto& channel : device.m_pChannels) kept.push_back(channel->m_Schedule);
        device.SetDeviceInfo(info);
        for (std::size_t i = 0; i < device.m_pChannels.size(); ++i) {
            CChannel& channel = *device.m_pChannels[i];
            if (i < kept.size()) channel.m_Schedule = kept[i];
            // Each rebuilt channel restarts as idle, or as offline when the device is refused.
            channel.m_nChannelState = device.IsRefused() ? CHANNEL_OFFLINE : CHANNEL_IDLE;
        }
    }
    if (planChanged) {
        // Only channels both counted by the record and present on the device get the new plan.
        const int channels = std::min(info.ChNum, device.ChannelCount());
        for (int i = 0; i < channels; ++i) {
            CChannel& channel = *device.m_pChannels[static_cast<std::size_t>(i)];
            channel.m_Schedule = plan;
            __ScheduleInfo schedule;
            schedule.DevID = device.m_DeviceInfo.DevID;
            schedule.IPAddr = device.m_DeviceInfo.IPAddr;
            schedule.Channel = i;
            schedule.State = 0;
            schedule.day = channel.m_Schedule;
            if (db) {
                db->ModifySchedule(schedule);
                // The event records the channel 1-based, while the schedule row stores it 0-based.
                db->WriteEvent(kLogModifyDevice, device.m_DeviceInfo.IPAddr, i + 1);
            }
        }
    }
    message(textW(kTextModifySaved));
    // Copies the edited name and password into m_strName and m_strPassword before the dialog
    // closes.
    UpdateData();
    accept();
}

void ModDeviceDlg::UpdateData() {
    m_strName = m_edtName->text().toStdWString();
    m_strPassword = m_edtPassword->text().toStdWString();
}

void ModDeviceDlg::OnEnChangeUserName() {
    // Set while this handler writes text back, so the textChanged of its own setText returns here
    // at once.
    if (m_bInUserCheck) return;
    QString typed = m_edtUser->text();
    std::wstring& last = LastAcceptedUserName();
    if (IsValidText(typed.toStdWString())) {
        // maxLength caps typing, but this check also cuts text set from code, for example to 31
        // characters.
        if (typed.size() > kModUserChars) {
            typed.truncate(kModUserChars);
            m_bInUserCheck = 1;
            writeBack(m_edtUser, typed);
            m_bInUserCheck = 0;
        } else {
            m_edtUser->setCursorPosition(static_cast<int>(typed.size()));
        }
        last = typed.toStdWString();
        return;
    }
    // A refused name is replaced by the last accepted one, which may be empty or from an earlier
    // dialog.
    message(textW(kTextUserNameRefused));
    m_bInUserCheck = 1;
    writeBack(m_edtUser, QString::fromStdWString(last));
    m_bInUserCheck = 0;
}

void ModDeviceDlg::OnEnChangeDeviceName() {
    const QString name = m_edtName->text();
    int units = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        // At the first refused character the text is cut just before it, and any text after it is
        // lost too.
        if (std::u16string_view(kNameRefused).find(c) != std::u16string_view::npos) {
            message(textW(kTextDeviceNameRefused));
            writeBack(m_edtName, name.left(i));
            return;
        }
        // Printable ASCII, space to tilde, counts one unit and anything else two: thirteen wide
        // characters make 26 units, over the 25 limit, so the text is cut to the first twelve.
        units += (c >= kFirstNarrow && c <= kLastNarrow) ? kNarrowUnits : kWideUnits;
        if (units > kModNameUnits) {
            writeBack(m_edtName, name.left(i));
            return;
        }
    }
}

void ModDeviceDlg::OnEnChangePassword() {
    const QString password = m_edtPassword->text();
    const qsizetype quote = password.indexOf(QChar(kSingleQuote));
    // Only the single quote is refused here; the name's other refused characters are allowed in a
    // password.
    if (quote < 0) return;
    // Uses the device-name message for a refused quote in the password.
    message(textW(kTextDeviceNameRefused));
    writeBack(m_edtPassword, password.left(quote));
}

std::optional<int> RunModDeviceDlg(int devId, int channel, QWidget* parent) {
    // The dialog rebuilds the device's channels: only while no device thread uses them.
    if (theApp.m_bRecording != 0) return std::nullopt;
    const auto it = theApp.m_mapDevice.find(devId);
    if (it == theApp.m_mapDevice.end() || !it->second) return std::nullopt;
    ModDeviceDlg dlg(parent);
    dlg.m_pDevice = it->second;
    dlg.m_nChannel = channel;
    if (dlg.DoModal() != QDialog::Accepted) return std::nullopt;
    // m_pDevice keeps the device alive, so its port can be read even if the map has dropped it.
    return dlg.m_pDevice->m_DeviceInfo.Port;
}
