#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/prompt/prompt.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/app_state.h"
#include "server/core/device.h"
#include "server/core/server_db.h"
#include "server/language.h"
#include "server/tests/core_test_support.h"
#include "server/tests/dlgb_loopback_device.h"
#include "server/ui/image_button.h"
#include "server/ui/record_plan_dlg.h"
#include "tools/testsupport/temp_suite.h"
#include "tools/testsupport/wait_qt.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dlgbtest::devicePayload;
using dlgbtest::LoopbackDevice;
using dlgbtest::reply;
using testsupport::eventuallyPumping;

// Converts a path to the wide form that the language and database calls take.
std::wstring wide(const fs::path& p) { return *Utf8ToWide(p.string()); }
// Language string by index; prompts and titles are compared with these rather than with literal
// English.
std::wstring text(int index) { return CLanguage::GetInstance()->GetString(index); }

// The plan of period 1 covering the whole day, as the dialog opens.
bool isWholeDay(const __DaySchedule& d) {
    // Only period index 0 is checked here; the other periods are covered by isZero and by the
    // database queries.
    return d.start[0].nHour == 0 && d.start[0].nMinute == 0 && d.start[0].nSecond == 0 &&
           d.end[0].nHour == 23 && d.end[0].nMinute == 59 && d.end[0].nSecond == 59;
}
bool isZero(const __DaySchedule& d) {
    // Compares raw bytes with a value-initialised schedule, so every period of the day must be all
    // zero.
    const __DaySchedule zero{};
    return std::memcmp(&d, &zero, sizeof(d)) == 0;
}

// Weekday index as used by the week combo and the schedule arrays; SetUp asserts that the
// overridden clock falls on this day.
constexpr int kWednesday = 3;

class RecordPlanDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Shortens the timed waits of the code under test so that searches finish quickly;
        // TearDown restores 1.0.
        platform::setTimeScale(0.25);
        const fs::path lang = suite.root() / "VELMO" / "lang";
        fs::create_directories(lang);
        fs::copy_file(fs::path(SOURCE_DIR) / "data/lang/english_us.txt", lang / "english_us.txt");
        // Searches of these tests go to loopback only.
        std::ofstream(lang / "languageVELMO.ini")
            << "[LANGUAGE_PACK]\nEnglish=english_us.txt\n[SVRCONFIG]\nSEARCHADDR=127.0.0.1\n";
        // The language folder is given with a trailing slash, and English is loaded from the
        // copied pack, so text(n) resolves against the real strings.
        CLanguage::GetInstance()->SetLangDir(wide(lang) + L"/");
        CLanguage::GetInstance()->LoadLanguage(L"English");
        // Each test works on its own copy of the database in the suite folder. theApp.m_pDB points
        // at the fixture's object, so TearDown clears it before Close.
        dbPath = testsupport::copyDatabase(suite.root() / "VELMO");
        ASSERT_TRUE(db.Open(wide(dbPath)));
        theApp.m_pDB = &db;
        // theApp is shared by every test, so the device map and the recording flag are reset here.
        theApp.m_mapDevice.clear();
        theApp.m_bRecording = 0;
        // Every prompt the dialog shows goes to this object, which records its text and answers in
        // the order answers were pushed.
        prompt = std::make_shared<platform::ScriptedPrompt>();
        platform::setPrompt(prompt);
        // The last accepted user name and address are static and would otherwise carry from one
        // test into the next.
        CRecordPlanDlg::s_strLastUserName.clear();
        CRecordPlanDlg::s_strLastIPAddr.clear();
        // The clock member is initialised before SetUp runs, so this weekday check already sees
        // the override.
        ASSERT_EQ(platform::localNow().weekday, kWednesday);
    }
    void TearDown() override {
        // The dialog goes first, while the prompt and database it uses still exist.
        dlg.reset();
        theApp.m_mapDevice.clear();
        platform::setPrompt(nullptr);
        theApp.m_pDB = nullptr;
        db.Close();
        platform::setTimeScale(1.0);
    }

    CRecordPlanDlg& open() {
        // Opening again replaces, and so destroys, the previous dialog. The update callback only
        // counts calls, which the tests compare through listRebuilds.
        dlg = std::make_unique<CRecordPlanDlg>();
        dlg->SetUpdateDevList([this] { ++listRebuilds; });
        dlg->OnInitDialog();
        // OnInitDialog takes the search address from SEARCHADDR; a local port of 0 lets the system
        // choose a free port.
        EXPECT_EQ(dlg->m_searchTarget.address, "127.0.0.1");
        dlg->m_searchTarget.localPort = 0;
        dlg->show();
        return *dlg;
    }

    void typeDevice(const QString& ip, const QString& name, const QString& port,
                    const QString& user, const QString& password) {
        dlg->m_edtIPAddr->setText(ip);
        dlg->m_edtDevName->setText(name);
        dlg->m_edtPort->setText(port);
        dlg->m_edtUserName->setText(user);
        dlg->m_edtPassword->setText(password);
    }

    // Rows as a finished search hands them over.
    void listRows(std::vector<SearchRow> rows) {
        // The event is sent synchronously, so the rows are in the table when the call returns.
        SearchDoneQEvent done(std::move(rows), false);
        QCoreApplication::sendEvent(dlg.get(), &done);
    }

    void checkRow(int row, bool on = true) {
        // The row's check box lives in its IP cell.
        dlg->m_listDevice->item(row, kPlanColumnIp)
            ->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
    bool rowChecked(int row) {
        return dlg->m_listDevice->item(row, kPlanColumnIp)->checkState() == Qt::Checked;
    }

    // A device of the database and of the map, as the start-up load leaves it.
    void knownDevice(const std::wstring& ip, int channels) {
        // The name, port, password and type here are the values the overwrite tests expect to be
        // kept or replaced.
        __DeviceInfo info;
        info.IPAddr = ip;
        info.DevName = L"old";
        info.Port = 5000;
        info.ChNum = channels;
        info.UserName = L"admin";
        info.Password = L"old";
        info.DevType = 5;
        ASSERT_TRUE(db.AddDevice(info));
        // One schedule row per channel, as a stored device has.
        for (int ch = 0; ch < channels; ++ch) {
            __ScheduleInfo plan;
            plan.IPAddr = ip;
            plan.Channel = ch;
            ASSERT_TRUE(db.AddSchedule(plan));
        }
        // The map is rebuilt from the database, so calling this twice leaves both devices in it.
        theApp.m_mapDevice.clear();
        ASSERT_TRUE(db.LoadAllDevices(theApp.m_mapDevice));
    }

    // Devices of the map only, up to the count.
    void fillMap(int count) {
        // Starts from the current map size, so it only tops the map up to count. These devices get
        // IDs from 1000 and addresses 10.9.0.x, and they are never written to the database.
        for (int i = static_cast<int>(theApp.m_mapDevice.size()); i < count; ++i) {
            __DeviceInfo info;
            info.DevID = 1000 + i;
            info.IPAddr = L"10.9.0." + std::to_wstring(i + 1);
            info.ChNum = 1;
            auto device = std::make_shared<CDevice>();
            device->SetDeviceInfo(info);
            theApp.m_mapDevice[info.DevID] = device;
        }
    }

    // Opens its own connection to the database file, so the counts see what the dialog has
    // committed.
    int rows(const std::string& sql) {
        CppSQLite3DB raw;
        raw.open(dbPath.c_str(), false);
        return raw.execScalar(sql.c_str());
    }
    // Log rows store the event code as text, so the code is compared as a quoted string.
    int events(int code) {
        return rows("select count(*) from LogInfo where Log_Content = '" + std::to_string(code) +
                    "'");
    }

    // Declared first so that the clock override is in place before the suite is built and before
    // SetUp runs.
    coretest::ClockOverride clock{coretest::at(2024, 5, 15, 10, 0, 0)};
    testsupport::TempSuite suite;
    fs::path dbPath;
    CServerDB db;
    std::shared_ptr<platform::ScriptedPrompt> prompt;
    std::unique_ptr<CRecordPlanDlg> dlg;
    int listRebuilds = 0;
};

// ---- Controls and closing ----

TEST_F(RecordPlanDlgTest, opens_with_a_whole_day_plan_for_today) {
    // The dialog opens on today's weekday with the plan applied to today. Period 1 ends at
    // 23:59:59 and period 2 is empty. The type column exists but is hidden, and bulk add is not
    // shown.
    open();
    EXPECT_EQ(dlg->windowTitle().toStdWString(), text(4));
    EXPECT_EQ(dlg->m_cmbWeek->currentIndex(), kWednesday);
    EXPECT_EQ(dlg->m_cmbApplyTo->currentIndex(), kPlanApplyToday);
    EXPECT_EQ(dlg->m_cmbApplyTo->count(), 9);
    EXPECT_EQ(dlg->m_cmbApplyTo->itemText(1).toStdWString(), text(31));
    EXPECT_EQ(dlg->m_dtEnd1->time(), QTime(23, 59, 59));
    EXPECT_EQ(dlg->m_dtEnd2->time(), QTime(0, 0, 0));
    EXPECT_EQ(dlg->m_cmbChannel->currentText(), "1");
    EXPECT_EQ(dlg->m_listDevice->columnCount(), 4);
    EXPECT_TRUE(dlg->m_listDevice->isColumnHidden(kPlanColumnType));
    EXPECT_FALSE(dlg->m_chkBulkAdd->isVisible());
}

// Escape, Return and a close request all leave the dialog visible. Only Cancel, which rejects, and
// the close button hide it. The second open replaces the first dialog.
TEST_F(RecordPlanDlgTest, enter_esc_and_the_close_request_leave_it_open_cancel_and_x_close_it) {
    open();
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    QTest::keyClick(dlg.get(), Qt::Key_Return);
    dlg->close();
    EXPECT_TRUE(dlg->isVisible());
    dlg->m_btnCancel->click();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);

    open();
    dlg->m_btnClose->click();
    EXPECT_FALSE(dlg->isVisible());
}

// With recording on, RunRecordPlanDlg shows nothing. The zero-delay timer would fire inside any
// modal loop and hide that modal, so the test cannot hang. When no modal appeared, processEvents
// runs the timer instead.
TEST_F(RecordPlanDlgTest, is_not_opened_while_recording) {
    theApp.m_bRecording = 1;
    bool shown = false;
    QTimer::singleShot(0, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            shown = true;
            modal->hide();
        }
    });
    RunRecordPlanDlg(nullptr, {});
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown);
    theApp.m_bRecording = 0;
}

// ---- Plans ----

TEST_F(RecordPlanDlgTest, a_period_ending_before_its_start_is_refused_with_its_number) {
    // A period whose end is before its start stops the save with one prompt naming that period.
    // The dialog stays open and no device is written.
    open();
    dlg->m_dtStart3->setTime(QTime(10, 0, 0));
    dlg->m_dtEnd3->setTime(QTime(9, 59, 59));
    typeDevice("10.1.2.3", "cam", "5000", "admin", "pw");
    dlg->OnBnClickedSave();
    ASSERT_EQ(prompt->texts().size(), 1u);
    EXPECT_EQ(prompt->texts()[0], L"Period 3 end time can not be less than start time!");
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(rows("select count(*) from DeviceInfo"), 0);

    // An end equal to its start is an empty period, not an error.
    dlg->m_dtEnd3->setTime(QTime(10, 0, 0));
    WeekSchedule plans{};
    // GetSchedule returns 0 when every period is valid.
    EXPECT_EQ(dlg->GetSchedule(plans), 0);
}

// "Today" plans the shown weekday plus today. "Everyday" plans all seven days. A weekday entry
// plans the shown weekday plus that one: week 1 with weekday 5 gives days 1 and 5, while week 6
// with weekday 6 gives only day 6.
TEST_F(RecordPlanDlgTest, apply_to_copies_the_weekday_plan) {
    struct Case {
        int week;
        int applyTo;
        std::vector<int> planned;  // weekdays that get the plan; the rest stay zero
    };
    const Case cases[] = {
        {kWednesday, kPlanApplyToday, {kWednesday}},    {1, kPlanApplyToday, {1, kWednesday}},
        {1, kPlanApplyEveryday, {0, 1, 2, 3, 4, 5, 6}}, {1, kPlanApplyFirstWeekday + 5, {1, 5}},
        {6, kPlanApplyFirstWeekday + 6, {6}},
    };
    // One dialog serves every case, and each case starts GetSchedule from a zeroed plan.
    open();
    for (const Case& c : cases) {
        dlg->m_cmbWeek->setCurrentIndex(c.week);
        dlg->m_cmbApplyTo->setCurrentIndex(c.applyTo);
        WeekSchedule plans{};
        ASSERT_EQ(dlg->GetSchedule(plans), 0);
        for (int d = 0; d < kDaysPerWeek; ++d) {
            const bool planned =
                std::find(c.planned.begin(), c.planned.end(), d) != c.planned.end();
            EXPECT_EQ(isWholeDay(plans[static_cast<std::size_t>(d)]), planned)
                << "week " << c.week << " apply " << c.applyTo << " day " << d;
            if (!planned) {
                EXPECT_TRUE(isZero(plans[static_cast<std::size_t>(d)])) << "day " << d;
            }
        }
    }
}

// ---- Typed devices ----

TEST_F(RecordPlanDlgTest, typed_fields_are_checked_in_order) {
    struct Case {
        const char* ip;
        const char* user;
        const char* port;
        const char* name;
        int message;
        int focus;
    };
    const Case cases[] = {
        {"", "", "", "", 144, IDC_PLAN_IP},
        {"", "admin", "80", "cam", 144, IDC_PLAN_IP},
        {"10.0.0.1", "", "80", "cam", 72, IDC_PLAN_USER},
        {"10.0.0.1", "admin", "", "cam", 71, IDC_PLAN_PORT},
        {"10.0.0.1", "admin", "80", "", 69, IDC_PLAN_DEVNAME},
        {"10.0.0", "admin", "80", "cam", 70, IDC_PLAN_IP},
        {"cam.local", "admin", "80", "cam", 70, IDC_PLAN_IP},
        {"10.0.0.1", "admin", "65536", "cam", 132, IDC_PLAN_PORT},
    };
    for (const Case& c : cases) {
        open();
        typeDevice(c.ip, c.name, c.port, c.user, "");
        // A new prompt per case, so only this save's message is counted.
        prompt = std::make_shared<platform::ScriptedPrompt>();
        platform::setPrompt(prompt);
        dlg->OnBnClickedSave();
        ASSERT_EQ(prompt->texts().size(), 1u) << c.ip;
        EXPECT_EQ(prompt->texts()[0], text(c.message)) << c.ip;
        const QWidget* focus = dlg->focusWidget();
        EXPECT_EQ(focus ? focus->objectName() : QString(), QStringLiteral("idc_%1").arg(c.focus))
            << c.ip;
        EXPECT_TRUE(dlg->isVisible());
    }
    EXPECT_EQ(rows("select count(*) from DeviceInfo"), 0);
}

// A new typed device saves without a prompt, closes the dialog, rebuilds the list once and logs
// one plan event. Its name is cut to 25 characters, 65535 is accepted as a port, one channel is
// stored and the type is a fixed value.
TEST_F(RecordPlanDlgTest, saves_a_typed_device_with_its_plan_rows_and_key) {
    open();
    dlg->m_cmbWeek->setCurrentIndex(1);  // Monday, applied to today as well
    typeDevice("10.1.2.3", "a name longer than twenty-five", "65535", "operator", "se cret");
    dlg->OnBnClickedSave();
    EXPECT_TRUE(prompt->texts().empty());
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(listRebuilds, 1);
    EXPECT_EQ(events(LOG_ADD_PLAN), 1);

    CppSQLite3DB raw;
    raw.open(dbPath.c_str(), false);
    CppSQLite3Query row = raw.execQuery("select * from DeviceInfo");
    ASSERT_FALSE(row.eof());
    const int devId = row.getIntField("DevID");
    EXPECT_STREQ(row.getStringField("IPAddr"), "10.1.2.3");
    EXPECT_STREQ(row.getStringField("DevName"), "a name longer than twenty");
    EXPECT_EQ(row.getIntField("Port"), 65535);
    EXPECT_EQ(row.getIntField("ChNum"), 1);
    EXPECT_STREQ(row.getStringField("UserName"), "operator");
    EXPECT_STREQ(row.getStringField("Password"), "se cret");
    EXPECT_EQ(row.getIntField("DevType"), 0x574B0001);
    row.finalize();
    // 28 plan rows for the one channel, all under the new DevID.
    EXPECT_EQ(rows("select count(*) from Schedule"), 28);
    EXPECT_EQ(rows("select count(*) from Schedule where DevID = " + std::to_string(devId)), 28);
    // Monday and Wednesday record all day; every other row is empty.
    EXPECT_EQ(rows("select count(*) from Schedule where EndHour = 23 and EndMin = 59 and "
                   "EndSec = 59 and TimeIndex = 0 and Week in (1, 3)"),
              2);
    // Only the two full-day rows have a non-zero end hour.
    EXPECT_EQ(rows("select count(*) from Schedule where EndHour <> 0"), 2);

    // The map gets the device under its database ID, not refused, with one idle channel that holds
    // the plan: Monday whole, Tuesday empty.
    ASSERT_EQ(theApp.m_mapDevice.count(devId), 1u);
    const auto& device = theApp.m_mapDevice[devId];
    EXPECT_EQ(device->m_DeviceInfo.DevID, devId);
    EXPECT_FALSE(device->IsRefused());
    ASSERT_EQ(device->ChannelCount(), 1);
    EXPECT_EQ(device->m_pChannels[0]->m_nChannelState, CHANNEL_IDLE);
    EXPECT_TRUE(isWholeDay(device->m_pChannels[0]->m_Schedule[1]));
    EXPECT_TRUE(isZero(device->m_pChannels[0]->m_Schedule[2]));

    // What the dialog wrote loads again at the next start.
    DeviceMap loaded;
    EXPECT_TRUE(db.LoadAllDevices(loaded));
    ASSERT_EQ(loaded.count(devId), 1u);
    EXPECT_TRUE(isWholeDay(loaded[devId]->m_pChannels[0]->m_Schedule[kWednesday]));
}

// Overwriting asks text 133 once. On OK, the row takes the typed name, port, user and password,
// while ChNum 2 and DevType 5 stay from the old row.
TEST_F(RecordPlanDlgTest, overwriting_a_two_channel_device_writes_its_row_and_56_plan_rows) {
    knownDevice(L"10.0.0.8", 2);
    const int devId = theApp.m_mapDevice.begin()->first;
    const auto before = theApp.m_mapDevice.begin()->second;
    open();
    dlg->m_cmbApplyTo->setCurrentIndex(kPlanApplyEveryday);
    typeDevice("10.0.0.8", "hall", "6000", "op", "pw");
    prompt->push(platform::PromptAnswer::ok);
    dlg->OnBnClickedSave();
    ASSERT_EQ(prompt->texts().size(), 1u);
    EXPECT_EQ(prompt->texts()[0], text(133));
    EXPECT_FALSE(dlg->isVisible());

    EXPECT_EQ(rows("select count(*) from DeviceInfo where DevName = 'hall' and Port = 6000 and "
                   "UserName = 'op' and Password = 'pw' and ChNum = 2 and DevType = 5"),
              1);
    // 56 is 28 rows for each of the two channels. 14 is 7 days times 2 channels, each with a
    // full-day first period, because Everyday was chosen.
    EXPECT_EQ(rows("select count(*) from Schedule where DevID = " + std::to_string(devId)), 56);
    EXPECT_EQ(rows("select count(*) from Schedule where TimeIndex = 0 and EndHour = 23"), 14);

    ASSERT_EQ(theApp.m_mapDevice.size(), 1u);
    const auto& device = theApp.m_mapDevice[devId];
    EXPECT_NE(device, before);  // a fresh object: nothing is rebuilt under an ending thread
    ASSERT_EQ(device->ChannelCount(), 2);
    EXPECT_EQ(device->m_DeviceInfo.DevName, L"hall");
    for (int ch = 0; ch < 2; ++ch) {
        for (const __DaySchedule& day :
             device->m_pChannels[static_cast<std::size_t>(ch)]->m_Schedule) {
            EXPECT_TRUE(isWholeDay(day));
        }
    }
    EXPECT_EQ(events(LOG_ADD_PLAN), 1);
}

// The 25-character cut applies to an overwrite as well: a 31-character name comes back as its
// first 25 characters.
TEST_F(RecordPlanDlgTest, an_overwritten_device_keeps_the_first_25_characters_of_its_name) {
    knownDevice(L"10.0.0.8", 1);
    const int devId = theApp.m_mapDevice.begin()->first;
    open();
    const QString name = QStringLiteral("a name of thirty-one characters");
    ASSERT_EQ(name.size(), 31);
    typeDevice("10.0.0.8", name, "6000", "op", "pw");
    prompt->push(platform::PromptAnswer::ok);
    dlg->OnBnClickedSave();
    ASSERT_FALSE(dlg->isVisible());
    EXPECT_EQ(rows("select count(*) from DeviceInfo where DevName = 'a name of thirty-one char'"),
              1);
    EXPECT_EQ(theApp.m_mapDevice[devId]->m_DeviceInfo.DevName, L"a name of thirty-one char");
}

// Cancel on the overwrite question closes the dialog and leaves the old row, with no plan event
// and no list rebuild.
TEST_F(RecordPlanDlgTest, refusing_the_overwrite_of_a_typed_device_closes_without_saving) {
    knownDevice(L"10.0.0.8", 1);
    open();
    typeDevice("10.0.0.8", "hall", "6000", "op", "pw");
    prompt->push(platform::PromptAnswer::cancel);
    dlg->OnBnClickedSave();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(rows("select count(*) from DeviceInfo where DevName = 'old'"), 1);
    EXPECT_EQ(events(LOG_ADD_PLAN), 0);
    EXPECT_EQ(listRebuilds, 0);
}

// With the map already holding kMaxPlanDevices, a typed device is refused with text 35. The dialog
// closes and neither the database nor the map grows.
TEST_F(RecordPlanDlgTest, a_typed_device_beyond_32_is_refused_with_text_35) {
    fillMap(kMaxPlanDevices);
    open();
    typeDevice("10.1.2.3", "cam", "5000", "admin", "");
    dlg->OnBnClickedSave();
    ASSERT_EQ(prompt->texts().size(), 1u);
    EXPECT_EQ(prompt->texts()[0], text(35));
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(rows("select count(*) from DeviceInfo"), 0);
    EXPECT_EQ(theApp.m_mapDevice.size(), static_cast<std::size_t>(kMaxPlanDevices));
}

// The address is in the database but not in the map. The save fails without a prompt, the dialog
// stays open and the map stays empty.
TEST_F(RecordPlanDlgTest, an_address_already_in_the_database_keeps_the_dialog_open) {
    __DeviceInfo info;
    info.IPAddr = L"10.1.2.3";
    info.ChNum = 1;
    ASSERT_TRUE(db.AddDevice(info));  // in the database, not in the map
    open();
    typeDevice("10.1.2.3", "cam", "5000", "admin", "");
    dlg->OnBnClickedSave();
    EXPECT_TRUE(prompt->texts().empty());
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(theApp.m_mapDevice.empty());
}

// ---- Listed devices ----

TEST_F(RecordPlanDlgTest, checked_rows_are_saved_and_question_133_comes_once) {
    // Three rows are checked, two of them known, and text 133 is asked only once for all known
    // rows. Saved rows take the user admin and the typed password, and the unchecked row is not
    // saved. One plan event covers the whole save.
    knownDevice(L"10.0.0.1", 1);
    knownDevice(L"10.0.0.2", 1);
    open();
    listRows({{L"10.0.0.1", 5001, L"one", 21},
              {L"10.0.0.2", 5002, L"two", 22},
              {L"10.0.0.3", 5003, L"10.0.0.3", 23},
              {L"10.0.0.4", 5004, L"four", 24}});
    checkRow(0);
    checkRow(1);
    checkRow(2);
    dlg->m_edtPassword->setText("pw");
    prompt->push(platform::PromptAnswer::ok);
    dlg->OnBnClickedSave();
    ASSERT_EQ(prompt->texts().size(), 1u);
    EXPECT_EQ(prompt->texts()[0], text(133));
    EXPECT_FALSE(dlg->isVisible());

    EXPECT_EQ(rows("select count(*) from DeviceInfo where IPAddr in ('10.0.0.1', '10.0.0.2') and "
                   "UserName = 'admin' and Password = 'pw' and Port in (5001, 5002)"),
              2);
    // A device without a name is stored under its address; the row's type is kept.
    EXPECT_EQ(rows("select count(*) from DeviceInfo where IPAddr = '10.0.0.3' and "
                   "DevName = '10.0.0.3' and Port = 5003 and DevType = 23 and ChNum = 1"),
              1);
    EXPECT_EQ(rows("select count(*) from DeviceInfo where IPAddr = '10.0.0.4'"), 0);
    // The new device gets 28 plan rows tied to its assigned ID.
    EXPECT_EQ(rows("select count(*) from Schedule where IPAddr = '10.0.0.3' and DevID > 0"), 28);
    EXPECT_EQ(theApp.m_mapDevice.size(), 3u);
    EXPECT_EQ(events(LOG_ADD_PLAN), 1);
}

// Cancel on 133 leaves the known row untouched, still saves the new row, and the dialog closes.
TEST_F(RecordPlanDlgTest, refusing_133_skips_known_rows_and_saves_the_new_ones) {
    knownDevice(L"10.0.0.1", 1);
    open();
    listRows({{L"10.0.0.1", 5001, L"one", 21}, {L"10.0.0.3", 5003, L"three", 23}});
    checkRow(0);
    checkRow(1);
    prompt->push(platform::PromptAnswer::cancel);
    dlg->OnBnClickedSave();
    EXPECT_EQ(rows("select count(*) from DeviceInfo where DevName = 'old'"), 1);
    EXPECT_EQ(rows("select count(*) from DeviceInfo where IPAddr = '10.0.0.3'"), 1);
    EXPECT_FALSE(dlg->isVisible());
}

// One slot is left. All checks the three rows, and the first is saved. The second reaches the
// limit, so the walk stops and text 35 follows. The plan event and the list rebuild still happen
// once for the saved device.
TEST_F(RecordPlanDlgTest, rows_beyond_32_devices_stop_the_walk_and_text_35_follows) {
    fillMap(kMaxPlanDevices - 1);
    open();
    listRows({{L"10.0.0.1", 1, L"a", 1}, {L"10.0.0.2", 1, L"b", 1}, {L"10.0.0.3", 1, L"c", 1}});
    dlg->m_chkAll->click();
    dlg->OnBnClickedSave();
    ASSERT_EQ(prompt->texts().size(), 1u);
    EXPECT_EQ(prompt->texts()[0], text(35));
    EXPECT_EQ(rows("select count(*) from DeviceInfo"), 1);
    EXPECT_EQ(rows("select count(*) from DeviceInfo where IPAddr = '10.0.0.1'"), 1);
    EXPECT_EQ(theApp.m_mapDevice.size(), static_cast<std::size_t>(kMaxPlanDevices));
    EXPECT_EQ(events(LOG_ADD_PLAN), 1);
    EXPECT_EQ(listRebuilds, 1);
    EXPECT_FALSE(dlg->isVisible());
}

// Rows that are listed but unchecked do not block a save: the typed device is stored and the row
// is not.
TEST_F(RecordPlanDlgTest, with_no_row_checked_save_takes_the_typed_device) {
    open();
    listRows({{L"10.0.0.1", 1, L"a", 1}});
    typeDevice("10.1.2.3", "cam", "5000", "admin", "");
    dlg->OnBnClickedSave();
    EXPECT_EQ(rows("select count(*) from DeviceInfo where IPAddr = '10.1.2.3'"), 1);
    EXPECT_EQ(rows("select count(*) from DeviceInfo"), 1);
}

// A row click fills the name, address and port from the row, sets the user to admin and keeps the
// typed password; the channel combo then holds two entries. A click on an index past the last row
// changes nothing.
TEST_F(RecordPlanDlgTest, a_row_click_fills_the_edits_with_admin_and_keeps_the_password) {
    open();
    listRows({{L"10.0.0.7", 8000, L"gate", 1}});
    typeDevice("", "", "", "someone", "secret");
    dlg->OnNMClickDeviceList(0);
    EXPECT_EQ(dlg->m_edtDevName->text(), "gate");
    EXPECT_EQ(dlg->m_edtIPAddr->text(), "10.0.0.7");
    EXPECT_EQ(dlg->m_edtPort->text(), "8000");
    EXPECT_EQ(dlg->m_edtUserName->text(), "admin");
    EXPECT_EQ(dlg->m_edtPassword->text(), "secret");
    EXPECT_EQ(dlg->m_cmbChannel->count(), 2);
    dlg->OnNMClickDeviceList(5);  // beside the rows
    EXPECT_EQ(dlg->m_cmbChannel->count(), 2);
}

// Inverse flips every row: checking row 1 and then Inverse leaves rows 0 and 2 checked. All checks
// every row and clears Inverse. Inverse pressed after All clears every row and clears All.
TEST_F(RecordPlanDlgTest, all_and_inverse_set_the_row_checks) {
    open();
    listRows({{L"10.0.0.1", 1, L"a", 1}, {L"10.0.0.2", 1, L"b", 1}, {L"10.0.0.3", 1, L"c", 1}});
    checkRow(1);
    dlg->m_chkInverse->click();
    EXPECT_TRUE(rowChecked(0));
    EXPECT_FALSE(rowChecked(1));
    EXPECT_TRUE(rowChecked(2));
    dlg->m_chkAll->click();
    EXPECT_FALSE(dlg->m_chkInverse->isChecked());
    EXPECT_TRUE(rowChecked(0) && rowChecked(1) && rowChecked(2));
    dlg->m_chkInverse->click();
    EXPECT_FALSE(dlg->m_chkAll->isChecked());
    EXPECT_FALSE(rowChecked(0) || rowChecked(1) || rowChecked(2));
    dlg->m_chkInverse->click();  // cleared: nothing happens
    EXPECT_FALSE(rowChecked(0) || rowChecked(1) || rowChecked(2));
    dlg->m_chkAll->click();
    dlg->m_chkAll->click();  // cleared: every check cleared
    EXPECT_FALSE(rowChecked(0) || rowChecked(1) || rowChecked(2));
}

// ---- Change handlers ----

TEST_F(RecordPlanDlgTest, refused_user_names_and_addresses_bring_the_last_accepted_text_back) {
    struct Case {
        int edit;
        QString typed;
        QString shown;
        int message;  // 0: accepted
    };
    const Case cases[] = {
        {IDC_PLAN_USER, "ad", "ad", 0},
        {IDC_PLAN_USER, "ad:", "ad", 125},
        {IDC_PLAN_USER, QString::fromUtf8("ad\xc3\xa9"), "ad", 125},
        {IDC_PLAN_USER, "ad min", "ad min", 0},
        {IDC_PLAN_IP, "10.0.0.1", "10.0.0.1", 0},
        {IDC_PLAN_IP, "10.0.0.1?", "10.0.0.1", 126},
        {IDC_PLAN_IP, "10.0.0.1|", "10.0.0.1", 126},
    };
    open();
    for (const Case& c : cases) {
        prompt = std::make_shared<platform::ScriptedPrompt>();
        platform::setPrompt(prompt);
        auto* edit = dlg->findChild<QLineEdit*>(QStringLiteral("idc_%1").arg(c.edit));
        edit->setText(c.typed);
        EXPECT_EQ(edit->text(), c.shown) << c.typed.toStdString();
        if (c.message) {
            ASSERT_EQ(prompt->texts().size(), 1u) << c.typed.toStdString();
            EXPECT_EQ(prompt->texts()[0], text(c.message));
        } else {
            EXPECT_TRUE(prompt->texts().empty()) << c.typed.toStdString();
        }
    }
    EXPECT_EQ(dlg->m_strUserName, L"ad min");
    EXPECT_EQ(dlg->m_strIPAddr, L"10.0.0.1");

    // The last accepted text outlives the dialog.
    open();
    // The new dialog restores "ad min" from the static value the previous dialog left.
    dlg->m_edtUserName->setText("x*");
    EXPECT_EQ(dlg->m_edtUserName->text(), "ad min");
}

// Only the edit with the refused character is restored, here to the empty user name set in SetUp;
// the other edits keep their text.
TEST_F(RecordPlanDlgTest, a_refused_character_puts_back_only_its_own_edit) {
    open();
    typeDevice("", "cam", "80", "", "pw");
    dlg->m_edtUserName->setText("a/b");
    EXPECT_EQ(dlg->m_edtUserName->text(), "");
    EXPECT_EQ(dlg->m_edtDevName->text(), "cam");
    EXPECT_EQ(dlg->m_edtPassword->text(), "pw");
}

// A device name is cut before the first refused character instead of being restored, and text 127
// is shown. Non-ASCII letters and spaces pass without a prompt.
TEST_F(RecordPlanDlgTest, a_device_name_is_cut_before_a_refused_character_other_text_stays) {
    open();
    dlg->m_edtDevName->setText("cam:01");
    EXPECT_EQ(dlg->m_edtDevName->text(), "cam");
    ASSERT_EQ(prompt->texts().size(), 1u);
    EXPECT_EQ(prompt->texts()[0], text(127));
    dlg->m_edtDevName->setText(QString::fromUtf8("c\xc3\xa2mera 2"));
    EXPECT_EQ(dlg->m_edtDevName->text(), QString::fromUtf8("c\xc3\xa2mera 2"));
    EXPECT_EQ(prompt->texts().size(), 1u);
}

// Text past an edit's limit is refused, not cut: the password takes 31 characters and ignores the
// 32nd, and the port edit keeps 5 of the 7 keys typed.
TEST_F(RecordPlanDlgTest, text_longer_than_the_edit_is_refused_not_cut) {
    open();
    dlg->m_edtPassword->setFocus();
    QTest::keyClicks(dlg->m_edtPassword, QString(31, 'p'));
    EXPECT_EQ(dlg->m_edtPassword->text().size(), 31);
    QTest::keyClicks(dlg->m_edtPassword, "q");
    EXPECT_EQ(dlg->m_edtPassword->text(), QString(31, 'p'));
    QTest::keyClicks(dlg->m_edtPort, "1234567");
    EXPECT_EQ(dlg->m_edtPort->text(), "12345");
}

// ---- Search ----

TEST_F(RecordPlanDlgTest, a_search_lists_the_answering_devices_and_gives_the_buttons_back) {
    LoopbackDevice device({reply(devicePayload("10.0.0.20", 5000, "gate", 3)),
                           reply(devicePayload("10.0.0.3", 6001, "", 4)),
                           reply(devicePayload("10.0.0.3", 6002, "again", 4)),
                           reply(devicePayload("10.0.0.9", 1, "untagged", 5, 0))});
    open();
    dlg->m_searchTarget = device.target();
    typeDevice("10.1.1.1", "typed", "1", "user", "pw");
    dlg->m_chkAll->setChecked(true);
    // While the search runs, Close is hidden and Search, Save and Cancel are disabled. Search
    // shows text 33, and the address and password edits are cleared.
    dlg->OnBnClickedSearch();
    EXPECT_TRUE(dlg->IsSearching());
    EXPECT_FALSE(dlg->m_btnClose->isVisible());
    EXPECT_FALSE(dlg->m_btnSearch->isEnabled());
    EXPECT_FALSE(dlg->m_btnSave->isEnabled());
    EXPECT_FALSE(dlg->m_btnCancel->isEnabled());
    EXPECT_EQ(dlg->m_btnSearch->text().toStdWString(), text(33));
    EXPECT_TRUE(dlg->m_edtIPAddr->text().isEmpty());
    EXPECT_TRUE(dlg->m_edtPassword->text().isEmpty());
    dlg->close();  // the dialog stays for the search
    EXPECT_TRUE(dlg->isVisible());

    // Once the search is done the buttons come back and Search shows text 32; the device saw three
    // requests from this one search.
    ASSERT_TRUE(eventuallyPumping([&] { return !dlg->IsSearching(); }));
    EXPECT_TRUE(dlg->m_btnClose->isVisible());
    EXPECT_TRUE(dlg->m_btnSearch->isEnabled());
    EXPECT_TRUE(dlg->m_btnSave->isEnabled());
    EXPECT_TRUE(dlg->m_btnCancel->isEnabled());
    EXPECT_EQ(dlg->m_btnSearch->text().toStdWString(), text(32));
    EXPECT_EQ(device.requests().size(), 3u);

    ASSERT_EQ(dlg->m_listDevice->rowCount(), 2);
    auto cell = [&](int r, int c) { return dlg->m_listDevice->item(r, c)->text(); };
    EXPECT_EQ(cell(0, kPlanColumnIp), "10.0.0.3");
    EXPECT_EQ(cell(0, kPlanColumnName), "10.0.0.3");
    EXPECT_EQ(cell(0, kPlanColumnType), "4");
    EXPECT_EQ(cell(1, kPlanColumnIp), "10.0.0.20");
    EXPECT_EQ(cell(1, kPlanColumnPort), "5000");
    EXPECT_EQ(cell(1, kPlanColumnName), "gate");
    EXPECT_TRUE(rowChecked(0) && rowChecked(1));  // All was checked before the search
    EXPECT_EQ(dlg->m_listDevice->currentRow(), 0);
    // The search writes one log event and shows no prompt.
    EXPECT_EQ(events(LOG_SEARCH_DEVICES), 1);
    EXPECT_TRUE(prompt->texts().empty());
}

TEST_F(RecordPlanDlgTest, a_search_that_cannot_bind_says_so_and_still_logs) {
    // This socket is bound to port 0, so the system gives it a free local port and it holds that
    // port. The search is then told to use the same port, so the search's own bind fails.
    platform::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    LoopbackDevice device({reply(devicePayload("10.0.0.20", 5000, "gate"))});
    open();
    dlg->m_searchTarget = device.target();
    dlg->m_searchTarget.localPort = platform::localPort(holder.get());
    dlg->OnBnClickedSearch();
    // The failure shows as one prompt carrying the number checked below. No request reaches the
    // device, the buttons come back and the search is still logged.
    ASSERT_TRUE(eventuallyPumping([&] { return !dlg->IsSearching(); }));
    EXPECT_EQ(dlg->m_listDevice->rowCount(), 0);
    ASSERT_EQ(prompt->texts().size(), 1u);
    EXPECT_NE(prompt->texts()[0].find(L"18153"), std::wstring::npos);
    EXPECT_TRUE(dlg->m_btnSearch->isEnabled());
    EXPECT_EQ(events(LOG_SEARCH_DEVICES), 1);
    EXPECT_TRUE(device.requests().empty());
}

// With time scaled up, a silent device leaves the search waiting. The test waits until the request
// arrives, so the search is known to be running, and then destroys the dialog. Its destruction has
// to end and join the search before the log count is read.
TEST_F(RecordPlanDlgTest, a_dialog_destroyed_during_a_search_ends_and_joins_it) {
    platform::setTimeScale(100.0);  // a five-minute wait that only the cancel can cut short
    LoopbackDevice silent({});
    open();
    dlg->m_searchTarget = silent.target();
    dlg->OnBnClickedSearch();
    ASSERT_TRUE(eventuallyPumping([&] { return !silent.requests().empty(); }));
    dlg.reset();
    EXPECT_EQ(events(LOG_SEARCH_DEVICES), 1);
}

}  // namespace
