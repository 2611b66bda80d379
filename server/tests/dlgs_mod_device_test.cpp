/*
 * Tests of the device-modify dialog. Each test puts one device into the database with periods 1
 * and 2 set on every day and channel, loads it into the application's device map as start-up does,
 * and opens the dialog on that device and a channel while recording the result it finishes with.
 * Tests change the edits, time edits and combos, press Save, and then check the DeviceInfo and
 * Schedule rows, the code-17 modify events read through a second connection, and the device object
 * in memory. The last two tests go through RunModDeviceDlg and the main window's double-click on
 * the device list.
 */
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/device.h"
#include "server/core/device_fleet.h"
#include "server/tests/dlgs_fixture.h"
#include "server/tests/list_fleet.h"
#include "server/ui/image_button.h"
#include "server/ui/main_window.h"
#include "server/ui/mod_device_dlg.h"

namespace {

using dlgstest::kTodayWeekday;

constexpr wchar_t kIp[] = L"192.168.1.10";

// The active language's text for an index, so expected messages can be named by their index.
std::wstring text(int index) { return CLanguage::GetInstance()->GetString(index); }

class ModDeviceDlgTest : public dlgstest::DialogTest {
protected:
    // The last accepted user name is static and outlives every dialog, so it is cleared here;
    // otherwise a name accepted in one test would come back in the next.
    void SetUp() override {
        DialogTest::SetUp();
        ModDeviceDlg::LastAcceptedUserName().clear();
    }

    // A device of the database with every day's periods 1 (08:00-12:00) and 2 (13:00-18:00),
    // loaded into the device map as the server does at start-up.
    std::shared_ptr<CDevice> addDevice(int channels = 2, int port = 8000) {
        // The database assigns the DevID; tests read it back from m_DeviceInfo. Periods 3 and 4
        // are left unset and are stored as 00:00:00, as the period test reads them.
        __DeviceInfo info;
        info.DevName = L"Gate";
        info.IPAddr = kIp;
        info.Port = port;
        info.ChNum = channels;
        info.UserName = L"admin";
        info.Password = L"secret";
        EXPECT_TRUE(db.AddDevice(info));
        for (int ch = 0; ch < channels; ++ch) {
            __ScheduleInfo plan;
            plan.IPAddr = kIp;
            plan.Channel = ch;
            for (int d = 0; d < kDaysPerWeek; ++d) {
                __DaySchedule& day = plan.day[static_cast<std::size_t>(d)];
                // Day index 0 is Sunday and 3 is Wednesday, the fixture's today.
                day.nWeek = d;
                day.start[0] = {8, 0, 0};
                day.end[0] = {12, 0, 0};
                day.start[1] = {13, 0, 0};
                day.end[1] = {18, 0, 0};
            }
            EXPECT_TRUE(db.AddSchedule(plan));
        }
        // Rebuilt from the database, so the map holds exactly this one device with its channels
        // and week plans.
        theApp.m_mapDevice.clear();
        EXPECT_TRUE(db.LoadAllDevices(theApp.m_mapDevice));
        EXPECT_EQ(theApp.m_mapDevice.size(), 1u);
        return theApp.m_mapDevice.begin()->second;
    }

    // Device and channel are set before OnInitDialog, which reads them to fill the edits. ended
    // records every finished result.
    std::unique_ptr<ModDeviceDlg> open(const std::shared_ptr<CDevice>& device, int channel = 0) {
        auto dlg = std::make_unique<ModDeviceDlg>();
        dlg->m_pDevice = device;
        dlg->m_nChannel = channel;
        QObject::connect(dlg.get(), &QDialog::finished, [this](int result) { ended = result; });
        dlg->OnInitDialog();
        return dlg;
    }

    static void setTime(QTimeEdit* edit, int h, int m, int s) { edit->setTime(QTime(h, m, s)); }

    // The end of a period as stored: "hh:mm:ss".
    std::string storedEnd(int devId, int channel, int week, int period) {
        auto conn = raw();
        auto stmt = conn->compileStatement(
            "select EndHour, EndMin, EndSec from Schedule "
            "where DevID = ? and Channel = ? and Week = ? and TimeIndex = ?");
        stmt.bind(1, devId);
        stmt.bind(2, channel);
        stmt.bind(3, week);
        stmt.bind(4, period);
        auto q = stmt.execQuery();
        if (q.eof()) return "none";
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", q.getIntField(0), q.getIntField(1),
                      q.getIntField(2));
        return buf;
    }

    // Reads the first DeviceInfo row, which is the only one in these tests. The column name goes
    // into the statement's text.
    std::string storedText(const char* column) {
        auto conn = raw();
        const std::string sql = std::string("select ") + column + " from DeviceInfo";
        auto q = conn->execQuery(sql.c_str());
        return q.eof() ? "none" : q.getStringField(0);
    }

    // Code 17 is the modify-plan event the dialog writes when a plan changes.
    int modifyEvents() { return count("select count(*) from LogInfo where Log_Content = '17'"); }

    // Empty until the dialog emits finished, so EXPECT_FALSE(ended) means it is still open.
    std::optional<int> ended;
};

// Opened on channel 0 of a two-channel device, yet the fixed channel combo shows "2". The week
// combo opens on Wednesday (index 3), and Apply to opens on "Today" with nine entries. The unset
// period 4 shows 00:00.
TEST_F(ModDeviceDlgTest, shows_the_device_and_the_periods_of_today) {
    auto device = addDevice();
    auto dlg = open(device);
    EXPECT_EQ(dlg->m_edtName->text(), "Gate");
    EXPECT_EQ(dlg->m_edtIp->text(), "192.168.1.10");
    EXPECT_EQ(dlg->m_edtPort->text(), "8000");
    EXPECT_EQ(dlg->m_edtUser->text(), "admin");
    EXPECT_EQ(dlg->m_edtPassword->text(), "secret");
    EXPECT_TRUE(dlg->m_edtIp->isReadOnly());
    EXPECT_TRUE(dlg->m_edtPort->isReadOnly());
    EXPECT_EQ(dlg->m_cbChannel->currentText(), "2");
    EXPECT_FALSE(dlg->m_cbChannel->isEnabled());
    EXPECT_EQ(dlg->m_cbWeek->currentIndex(), kTodayWeekday);
    EXPECT_EQ(dlg->m_cbWeek->currentText(), "Wednesday");
    EXPECT_EQ(dlg->m_cbApply->currentText(), "Today");
    EXPECT_EQ(dlg->m_cbApply->count(), 9);
    EXPECT_EQ(dlg->m_dtStart1->time(), QTime(8, 0, 0));
    EXPECT_EQ(dlg->m_dtEnd2->time(), QTime(18, 0, 0));
    EXPECT_EQ(dlg->m_dtEnd4->time(), QTime(0, 0, 0));
    EXPECT_TRUE(takeMessages().empty());
}

// With nothing changed, Save gives its message, keeps the dialog open and writes no event.
TEST_F(ModDeviceDlgTest, save_at_once_says_data_has_not_changed_and_stays_open) {
    auto dlg = open(addDevice());
    dlg->OnBnClickedSave();
    EXPECT_EQ(takeMessages(), std::vector<std::wstring>{L"Data has not changed!"});
    EXPECT_FALSE(ended);
    EXPECT_EQ(modifyEvents(), 0);
}

// id is the control's resource id; the edit is found by the object name "idc_<id>". message is a
// language index, or -1.
struct EditCase {
    const char* name;
    int id;
    QString typed;
    QString shown;
    int message;  // language text shown, -1 for none
};

class ModDeviceEditTest : public ModDeviceDlgTest,
                          public ::testing::WithParamInterface<EditCase> {};

// Each setText is checked as it arrives. A refused text is rolled back or cut, and the cursor ends
// after the text either way.
TEST_P(ModDeviceEditTest, checks_each_change_of_its_edit) {
    auto dlg = open(addDevice());
    takeMessages();
    auto* edit = dlg->findChild<QLineEdit*>(QStringLiteral("idc_%1").arg(GetParam().id));
    ASSERT_NE(edit, nullptr);
    edit->setText(GetParam().typed);
    EXPECT_EQ(edit->text(), GetParam().shown);
    EXPECT_EQ(edit->cursorPosition(), edit->text().size());
    const auto messages = takeMessages();
    if (GetParam().message < 0) {
        EXPECT_TRUE(messages.empty());
    } else {
        EXPECT_EQ(messages, std::vector<std::wstring>{text(GetParam().message)});
    }
}

// A user name with ':' or a non-ASCII letter returns to the loaded "admin", while 40 letters are
// cut to 31 with no message. A name is cut just before a ':' or '\''. For names, 12 wide
// characters fit but 13 do not, and "abc" with 11 of them fits but not with 12, so a wide
// character counts for more than one. A quote in the password is refused with the device-name
// text.
const QString k13Wide = QString(13, QChar(0x6444));
INSTANTIATE_TEST_SUITE_P(
    Edits, ModDeviceEditTest,
    ::testing::Values(
        EditCase{"user_plain", IDC_MOD_USER, "operator-2", "operator-2", -1},
        EditCase{"user_colon", IDC_MOD_USER, "op:erator", "admin", kTextUserNameRefused},
        EditCase{"user_non_ascii", IDC_MOD_USER, QString::fromUtf8("us\u00e9r"), "admin",
                 kTextUserNameRefused},
        EditCase{"user_too_long", IDC_MOD_USER, QString(40, 'u'), QString(31, 'u'), -1},
        EditCase{"user_empty", IDC_MOD_USER, "", "", -1},
        EditCase{"name_colon", IDC_MOD_NAME, "Cam:era", "Cam", kTextDeviceNameRefused},
        EditCase{"name_quote", IDC_MOD_NAME, "Cam'era", "Cam", kTextDeviceNameRefused},
        EditCase{"name_plain", IDC_MOD_NAME, "Back door 2", "Back door 2", -1},
        EditCase{"name_13_wide", IDC_MOD_NAME, k13Wide, k13Wide.left(12), -1},
        EditCase{"name_mixed_width", IDC_MOD_NAME, "abc" + QString(12, QChar(0x6444)),
                 "abc" + QString(11, QChar(0x6444)), -1},
        EditCase{"password_quote", IDC_MOD_PASSWORD, "pa'ss", "pa", kTextDeviceNameRefused},
        EditCase{"password_others", IDC_MOD_PASSWORD, "p:a\"s*s", "p:a\"s*s", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// "viewer" is accepted and then "view|er" is refused, so the last accepted name comes back.
TEST_F(ModDeviceDlgTest, a_refused_user_name_brings_back_the_last_accepted_one) {
    auto dlg = open(addDevice());
    dlg->m_edtUser->setText("viewer");
    dlg->m_edtUser->setText("view|er");
    EXPECT_EQ(dlg->m_edtUser->text(), "viewer");
    // The last accepted name outlives the dialog.
    EXPECT_EQ(ModDeviceDlg::LastAcceptedUserName(), L"viewer");
}

// Empty name, user and password pass the checks, are saved as empty strings and accept the dialog.
TEST_F(ModDeviceDlgTest, empty_name_user_and_password_are_saved_like_any_value) {
    auto dlg = open(addDevice());
    dlg->m_edtName->setText("");
    dlg->m_edtUser->setText("");
    dlg->m_edtPassword->setText("");
    takeMessages();
    dlg->OnBnClickedSave();
    EXPECT_EQ(takeMessages(), std::vector<std::wstring>{L"Modify the video successfully!"});
    EXPECT_EQ(ended, QDialog::Accepted);
    EXPECT_EQ(storedText("DevName"), "");
    EXPECT_EQ(storedText("UserName"), "");
    EXPECT_EQ(storedText("Password"), "");
}

struct PortCase {
    const char* name;
    QString port;
    bool saved;
};

class ModDevicePortTest : public ModDeviceDlgTest,
                          public ::testing::WithParamInterface<PortCase> {};

// The password change gives Save something to write; otherwise it would stop at "Data has not
// changed!". A refused port leaves the stored password at "secret", so nothing is written at all.
TEST_P(ModDevicePortTest, saves_only_a_port_from_0_to_65535) {
    auto dlg = open(addDevice());
    dlg->m_edtPassword->setText("changed");
    dlg->m_edtPort->setText(GetParam().port);
    takeMessages();
    dlg->OnBnClickedSave();
    if (GetParam().saved) {
        EXPECT_EQ(ended, QDialog::Accepted);
        EXPECT_EQ(storedText("Port"), GetParam().port.toStdString());
    } else {
        EXPECT_EQ(takeMessages(), std::vector<std::wstring>{L"The port is between 0 and 65535!"});
        EXPECT_FALSE(ended);
        EXPECT_EQ(storedText("Password"), "secret");
    }
}

// A trailing space, a sign or an empty field is refused, and so is a twenty-digit value far beyond
// an int.
INSTANTIATE_TEST_SUITE_P(
    Ports, ModDevicePortTest,
    ::testing::Values(PortCase{"zero", "0", true}, PortCase{"p8000", "8000", true},
                      PortCase{"max", "65535", true}, PortCase{"above_max", "65536", false},
                      PortCase{"empty", "", false}, PortCase{"negative", "-1", false},
                      PortCase{"trailing_space", "80 ", false},
                      PortCase{"huge", "99999999999999999999", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A port above 65535 that is already stored is shown as is, but it blocks every save until it is
// changed.
TEST_F(ModDeviceDlgTest, a_stored_port_above_65535_cannot_be_saved) {
    auto dlg = open(addDevice(1, 70000));
    EXPECT_EQ(dlg->m_edtPort->text(), "70000");
    dlg->m_edtPassword->setText("changed");
    takeMessages();
    dlg->OnBnClickedSave();
    EXPECT_EQ(takeMessages(), std::vector<std::wstring>{L"The port is between 0 and 65535!"});
    EXPECT_EQ(storedText("Password"), "secret");
}

// The message names the period counting from 1, and the stored end of that period (index 2) stays
// 00:00:00. An end equal to its start is accepted and stored.
TEST_F(ModDeviceDlgTest, a_period_ending_before_its_start_is_named_and_nothing_is_written) {
    auto device = addDevice();
    auto dlg = open(device);
    setTime(dlg->m_dtStart3, 9, 0, 0);
    setTime(dlg->m_dtEnd3, 8, 0, 0);
    dlg->OnBnClickedSave();
    EXPECT_EQ(takeMessages(),
              std::vector<std::wstring>{L"Period 3 end time can not be less than start time!"});
    EXPECT_FALSE(ended);
    EXPECT_EQ(storedEnd(device->m_DeviceInfo.DevID, 0, kTodayWeekday, 2), "00:00:00");

    setTime(dlg->m_dtEnd3, 9, 0, 0);  // equal to the start: accepted
    dlg->OnBnClickedSave();
    EXPECT_EQ(ended, QDialog::Accepted);
    EXPECT_EQ(storedEnd(device->m_DeviceInfo.DevID, 0, kTodayWeekday, 2), "09:00:00");
}

struct ApplyCase {
    const char* name;
    int shownWeek;
    int apply;
    std::vector<int> changedDays;
};

class ModDeviceApplyTest : public ModDeviceDlgTest,
                           public ::testing::WithParamInterface<ApplyCase> {};

// The weekday handler is called after the index change to load that day's periods. Only period 1's
// end moves, to 12:30, so changed days read 12:30:00 and the others keep 12:00:00 on both
// channels, in the database and in memory alike. Every day keeps its own nWeek.
TEST_P(ModDeviceApplyTest, puts_the_shown_days_periods_where_apply_to_says) {
    auto device = addDevice();
    const int devId = device->m_DeviceInfo.DevID;
    auto dlg = open(device);
    dlg->m_cbWeek->setCurrentIndex(GetParam().shownWeek);
    dlg->OnCbnSelchangeWeek();
    dlg->m_cbApply->setCurrentIndex(GetParam().apply);
    setTime(dlg->m_dtEnd1, 12, 30, 0);
    dlg->OnBnClickedSave();
    ASSERT_EQ(ended, QDialog::Accepted);
    for (int ch = 0; ch < 2; ++ch) {
        for (int d = 0; d < kDaysPerWeek; ++d) {
            const bool changed =
                std::count(GetParam().changedDays.begin(), GetParam().changedDays.end(), d) > 0;
            EXPECT_EQ(storedEnd(devId, ch, d, 0), changed ? "12:30:00" : "12:00:00")
                << "channel " << ch << " day " << d;
            const auto& day = device->m_pChannels[static_cast<std::size_t>(ch)]
                                  ->m_Schedule[static_cast<std::size_t>(d)];
            EXPECT_EQ(day.end[0].nMinute, changed ? 30 : 0);
            EXPECT_EQ(day.nWeek, d);
        }
    }
}

// The shown day always gets the edit, and the Apply to choice adds its days: Monday shown with
// "Today" changes Monday and Wednesday. Sunday shown with Sunday chosen changes only Sunday.
INSTANTIATE_TEST_SUITE_P(
    Apply, ModDeviceApplyTest,
    ::testing::Values(ApplyCase{"today", kTodayWeekday, kApplyToday, {kTodayWeekday}},
                      ApplyCase{"today_from_monday", 1, kApplyToday, {1, kTodayWeekday}},
                      ApplyCase{"everyday", kTodayWeekday, kApplyEveryday, {0, 1, 2, 3, 4, 5, 6}},
                      ApplyCase{
                          "friday", kTodayWeekday, kApplyFirstWeekday + 5, {kTodayWeekday, 5}},
                      ApplyCase{"shown_sunday", 0, kApplyFirstWeekday + 0, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Opened on channel 1, yet the edited period 4 reaches channels 0 and 1 alike. The two events
// record channels 1 and 2, counting from 1, each with the device's IP, the operation type and
// minor type 6.
TEST_F(ModDeviceDlgTest, a_changed_plan_goes_to_every_channel_with_one_event_each) {
    auto device = addDevice(2);
    auto dlg = open(device, 1);
    setTime(dlg->m_dtStart4, 20, 0, 0);
    setTime(dlg->m_dtEnd4, 21, 15, 0);
    dlg->OnBnClickedSave();
    EXPECT_EQ(takeMessages(), std::vector<std::wstring>{L"Modify the video successfully!"});
    EXPECT_EQ(ended, QDialog::Accepted);
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(storedEnd(device->m_DeviceInfo.DevID, ch, kTodayWeekday, 3), "21:15:00");
        EXPECT_EQ(device->m_pChannels[static_cast<std::size_t>(ch)]
                      ->m_Schedule[kTodayWeekday]
                      .start[3]
                      .nHour,
                  20);
    }
    auto conn = raw();
    auto q = conn->execQuery(
        "select IPAddr, Channel, Log_Major_Type, Log_Minor_Type from LogInfo "
        "where Log_Content = '17' order by Channel");
    for (int expected : {1, 2}) {
        ASSERT_FALSE(q.eof());
        EXPECT_STREQ(q.getStringField(0), "192.168.1.10");
        EXPECT_EQ(q.getIntField(1), expected);
        EXPECT_EQ(q.getIntField(2), LOG_TYPE_OPERATION);
        EXPECT_EQ(q.getIntField(3), 6);
        q.nextRow();
    }
    EXPECT_TRUE(q.eof());
}

// A new password reaches the row, the device info, the device's narrow login password and the
// dialog's field. The schedule is byte-for-byte unchanged and no modify event is written.
TEST_F(ModDeviceDlgTest, a_changed_password_alone_updates_row_and_device_but_no_plan_or_event) {
    auto device = addDevice(2);
    const WeekSchedule before = device->m_pChannels[1]->m_Schedule;
    auto dlg = open(device);
    dlg->m_edtPassword->setText("n3w-pass");
    dlg->OnBnClickedSave();
    EXPECT_EQ(takeMessages(), std::vector<std::wstring>{L"Modify the video successfully!"});
    EXPECT_EQ(ended, QDialog::Accepted);
    EXPECT_EQ(storedText("Password"), "n3w-pass");
    EXPECT_EQ(device->m_DeviceInfo.Password, L"n3w-pass");
    EXPECT_EQ(device->m_szLoginPassword, "n3w-pass");
    EXPECT_EQ(dlg->m_strPassword, L"n3w-pass");
    ASSERT_EQ(device->ChannelCount(), 2);
    EXPECT_EQ(std::memcmp(&device->m_pChannels[1]->m_Schedule, &before, sizeof(before)), 0);
    EXPECT_EQ(modifyEvents(), 0);
}

// Going to Friday and back reloads Wednesday's saved periods, so the unsaved 11:11:11 is gone.
TEST_F(ModDeviceDlgTest, choosing_another_weekday_drops_unsaved_edits) {
    auto dlg = open(addDevice());
    setTime(dlg->m_dtEnd1, 11, 11, 11);
    dlg->m_cbWeek->setCurrentIndex(5);
    dlg->OnCbnSelchangeWeek();
    dlg->m_cbWeek->setCurrentIndex(kTodayWeekday);
    dlg->OnCbnSelchangeWeek();
    EXPECT_EQ(dlg->m_dtEnd1->time(), QTime(12, 0, 0));
}

// Escape and Return do not end this dialog; only Cancel rejects it.
TEST_F(ModDeviceDlgTest, enter_and_esc_leave_the_dialog_open_cancel_ends_it) {
    auto dlg = open(addDevice());
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    QTest::keyClick(dlg.get(), Qt::Key_Return);
    EXPECT_FALSE(ended);
    dlg->m_btnCancel->click();
    EXPECT_EQ(ended, QDialog::Rejected);
}

// Recording starts after the dialog opened, so the refusal comes at Save: neither the password nor
// the period reaches the database or the device.
TEST_F(ModDeviceDlgTest, refuses_to_save_while_recording) {
    auto device = addDevice();
    auto dlg = open(device);
    theApp.m_bRecording = 1;
    dlg->m_edtPassword->setText("changed");
    setTime(dlg->m_dtEnd1, 12, 30, 0);
    dlg->OnBnClickedSave();
    EXPECT_EQ(takeMessages(), std::vector<std::wstring>{L"Please first close the record!"});
    EXPECT_FALSE(ended);
    EXPECT_EQ(storedText("Password"), "secret");
    EXPECT_EQ(device->m_DeviceInfo.Password, L"secret");
    EXPECT_EQ(storedEnd(device->m_DeviceInfo.DevID, 0, kTodayWeekday, 0), "12:00:00");
}

// The map no longer holds the device, so Save ends the dialog as rejected and the stored password
// stays "secret".
TEST_F(ModDeviceDlgTest, a_device_removed_while_the_dialog_is_open_is_not_saved) {
    auto device = addDevice();
    auto dlg = open(device);
    theApp.m_mapDevice.clear();  // as the control port's remove command does
    dlg->m_edtPassword->setText("changed");
    dlg->OnBnClickedSave();
    EXPECT_EQ(ended, QDialog::Rejected);
    EXPECT_EQ(storedText("Password"), "secret");
}

// An unknown id and a running recording both return no value. Once the modal dialog runs, the
// zero-delay timer finds it as the active modal widget, renames the device and saves, which ends
// the dialog. The result is the unchanged port 8000.
TEST_F(ModDeviceDlgTest, the_main_windows_command_returns_the_saved_port) {
    auto device = addDevice();
    const int devId = device->m_DeviceInfo.DevID;
    EXPECT_FALSE(RunModDeviceDlg(devId + 1, 0, nullptr));
    theApp.m_bRecording = 1;
    EXPECT_FALSE(RunModDeviceDlg(devId, 0, nullptr));
    theApp.m_bRecording = 0;

    QTimer::singleShot(0, [] {
        auto* dlg = dynamic_cast<ModDeviceDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dlg, nullptr);
        dlg->m_edtName->setText("Yard");
        dlg->OnBnClickedSave();
    });
    EXPECT_EQ(RunModDeviceDlg(devId, 0, nullptr), 8000);
    EXPECT_EQ(storedText("DevName"), "Yard");
}

// Each row is a device id, its IP, port, channel and one more value. Row 2 is channel 1 of the
// device. The callback removes the first row and rebuilds the list through the main window before
// it returns port 8100, so both remaining rows of the device, now at 0 and 1, must show the new
// port. m_pMainDlg points at this window only while the command runs, so it never outlives the
// window.
TEST_F(ModDeviceDlgTest, the_window_shows_the_saved_port_on_every_row_of_the_device) {
    auto device = addDevice(2);
    const int devId = device->m_DeviceInfo.DevID;
    dlgstest::ListFleet fleet;
    fleet.rows = {
        {devId + 1, L"10.0.0.1", 5000, 0, 1}, {devId, kIp, 8000, 0, 1}, {devId, kIp, 8000, 1, 1}};
    MainWindowServices services;
    int askedChannel = -1;
    services.modifyDevice = [&](int id, int channel) -> std::optional<int> {
        askedChannel = channel;
        // The control port rebuilt the list while the dialog was open: the device's rows moved.
        fleet.rows.erase(fleet.rows.begin());
        theApp.m_pMainDlg->OnUpdateDevList();
        return id == devId ? std::optional<int>(8100) : std::nullopt;
    };
    CTesslyDlg window(fleet, services);
    theApp.m_pMainDlg = &window;
    window.OnCbnSelchangeLanguage();
    window.OnNMDblclkDeviceList(2);
    theApp.m_pMainDlg = nullptr;
    EXPECT_EQ(askedChannel, 1);
    auto* list = window.findChild<QTableWidget*>(QStringLiteral("idc_%1").arg(IDC_DEVICE_LIST));
    ASSERT_EQ(list->rowCount(), 2);
    EXPECT_EQ(list->item(0, kColumnPort)->text(), "8100");
    EXPECT_EQ(list->item(1, kColumnPort)->text(), "8100");
}

}  // namespace
