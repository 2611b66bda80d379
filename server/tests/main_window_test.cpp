/*
 * Tests the Qt main window CTesslyDlg in a temporary suite with drive D, using a counting fake
 * fleet, a scripted prompt and injected services. The fixture sets the process-wide theApp fields,
 * copies three language packs and a language choice into the suite, and builds the window on
 * demand; open() runs its start-up and shows it. Tests click controls found by their idc_<id>
 * object names and post channel-state events. They then read back table cells, the flag file, the
 * recorded event codes and the prompt texts. Several tests run the window's own event loop, with
 * timers that answer the first modal box by a signal or a close.
 */
#include "server/ui/main_window.h"

#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/ini/ini_file.h"
#include "platform/process/process.h"
#include "platform/prompt/prompt.h"
#include "server/app_state.h"
#include "server/core/disk_manager.h"
#include "server/core/record_control.h"
#include "server/core/state_sink.h"
#include "server/flag_file.h"
#include "server/language.h"
#include "server/ui/document_open.h"
#include "server/ui/image_button.h"
#include "server/ui/qt_prompt.h"
#include "server/ui/tessly_app.h"
#include "tools/testsupport/temp_suite.h"
#include "tools/testsupport/wait_qt.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventuallyPumping;

// Counts StartAll, StopAll and Clear calls, and the counters are atomic so the test thread can
// read them without a lock. Rows gives the window's list its contents.
class FakeFleet : public DeviceFleet {
public:
    bool Empty() override { return rows.empty(); }
    void StartAll() override { ++starts; }
    void StopAll() override { ++stops; }
    void RequestRestart() override {}
    bool RequestSync() override { return true; }
    std::vector<DeviceChannelRow> Rows() override { return rows; }
    void Clear() override { ++clears; }
    std::vector<DeviceChannelRow> rows;
    std::atomic<int> starts{0}, stops{0}, clears{0};
};

// Makes the parent folders first. Binary mode writes the text byte for byte, including the zero
// bytes of the disk file.
void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() : suite({'D'}) {
        platform::setTimeScale(0.01);
        suite.enableLog();
        // theApp is process-wide. Its program folder and flag file point into this test's suite,
        // and the fields below are reset so no earlier test's recording, overwrite, stop event or
        // video settings carry over.
        theApp.m_strAppDir = suite.programDir();
        theApp.m_strFlagIniPath = suite.programDir() + kFlagFileName;
        // A watchdog name of this test's own: tests running beside it never see it.
        protectName = "ProtectW" + std::to_string(::getpid());
        // The window looks for the watchdog program at this path. startWatchdog and the auto-start
        // test put a copy there.
        theApp.m_strProtectPath = suite.programDir() + Utf8ToWide(protectName).value() + L".exe";
        theApp.m_bRecording = 0;
        theApp.m_bOverwrite = 0;
        theApp.m_hStopEvent.reset();
        theApp.m_VideoConfig = {};
        const std::filesystem::path lang = suite.root() / "VELMO/lang";
        std::filesystem::create_directories(lang);
        // Three packs are copied, so the language box lists three names.
        for (const char* pack : {"english_us.txt", "portuguese_pt.txt", "russian_ru.txt"}) {
            std::filesystem::copy_file(std::filesystem::path(VELMO_DATA_DIR) / "lang" / pack,
                                       lang / pack);
        }
        // English is first in the list, and start-up selects it for a name it does not match.
        writeText(lang / "languageVELMO.ini",
                  "[LANGUAGE_PACK]\nEnglish=english_us.txt\nPortuguese=portuguese_pt.txt\n"
                  "Russian=russian_ru.txt\n");
        writeText(suite.root() / "config/lang/language.ini", "[CURLANGUAGE]\nLANGUAGE=English\n");
        prompt = std::make_shared<platform::ScriptedPrompt>();
        platform::setPrompt(prompt);
        fleet.rows = {{7, L"10.0.0.1", 5000, 0, 1}, {7, L"10.0.0.1", 5000, 1, 1},
                      {9, L"10.0.0.2", 6000, 0, 1}, {9, L"10.0.0.2", 6000, 1, 1},
                      {9, L"10.0.0.2", 6000, 2, 1}, {9, L"10.0.0.2", 6000, 3, 1}};
    }
    // Destroys the window before ending any watchdog started under this test's name, then drops
    // the scripted prompt and clears the global recording flag.
    ~MainWindowTest() override {
        dlg.reset();
        for (pid_t pid : platform::findProcesses(protectName)) ::kill(pid, SIGTERM);
        platform::setPrompt(nullptr);
        theApp.m_bRecording = 0;
    }

    // Builds the window, runs its start-up and shows it. Tests that run the window's own event
    // loop call makeWindow alone.
    CTesslyDlg& open() {
        makeWindow();
        dlg->OnInitDialog();
        dlg->show();
        return *dlg;
    }
    // The window before its start-up.
    CTesslyDlg& makeWindow() {
        MainWindowServices services;
        // Events are kept under eventMutex because eventsNow reads the list from the test thread.
        services.writeEvent = [this](const LogEventType& event) {
            std::lock_guard lock(eventMutex);
            events.push_back(event.code);
        };
        // The control port has tests of its own; these windows leave its ports to them.
        services.startListen = [] {};
        // Hands the window the fixture's config, so a test sets IsAutoRecord or remainMinSpace
        // before making the window.
        services.getVideoConfig = [this](__VideoConfig& c) {
            c = config;
            return true;
        };
        // The control port has tests of its own on private loopback addresses.
        services.startListen = [] {};
        // The window's shell opens are collected here, so the F1 test can read the path it chose.
        services.openDocument = [this](const std::string& path) { opened.push_back(path); };
        // The old window is destroyed before the new one is built, so loops that call makeWindow
        // never hold two windows.
        dlg.reset();
        dlg = std::make_unique<CTesslyDlg>(fleet, services);
        return *dlg;
    }
    // Chooses D: as recording disk in the disk file before the window starts.
    void chooseDiskD() {
        // The length 14 is given explicitly because the literal holds zero bytes, where a plain
        // const char* constructor would stop.
        writeText(suite.root() / "VELMO/LogFile/diskCfg.ini",
                  std::string("\x01\x00\x01\x00\x00\x00"
                              "D\x00:\x00\\\x00\x00\x00",
                              14));
    }
    template <typename T>
    T* control(int id) {
        // Each control carries the object name idc_<id>, and null is returned when no child has
        // that id.
        return dlg->findChild<T*>(QStringLiteral("idc_%1").arg(id));
    }
    QString cell(int row, int column) {
        const auto* item = control<QTableWidget>(IDC_DEVICE_LIST)->item(row, column);
        // A cell without an item, such as the state column before any report, reads as empty.
        return item ? item->text() : QString();
    }
    std::wstring flag() {
        // Returns ? when the key is missing. Tests write ? before a run to see that the run wrote
        // its own value.
        return platform::iniReadString(theApp.m_strFlagIniPath, kFlagFileSection, kFlagFileKey,
                                       L"?");
    }
    std::vector<int> eventsNow() {
        std::lock_guard lock(eventMutex);
        return events;
    }
    void startWatchdog() {
        const auto program = suite.programPath(protectName);
        // The stub runs under this test's own name, so IsProtectRunning sees it and the destructor
        // can find and end it.
        std::filesystem::copy_file(PROTECT_STUB, program);
        ASSERT_TRUE(platform::startProcess(program.string(), {}, ""));
        ASSERT_TRUE(eventuallyPumping([] { return IsProtectRunning(); }));
    }
    void startRecording() {
        control<CButtonST>(IDC_START)->click();
        // Recording has begun only once the flag is 1 and the start worker has finished.
        ASSERT_TRUE(eventuallyPumping(
            [&] { return theApp.m_bRecording == 1 && !dlg->RecordControl().IsWorkerRunning(); }));
    }

    testsupport::TempSuite suite;
    std::string protectName;
    std::shared_ptr<platform::ScriptedPrompt> prompt;
    FakeFleet fleet;
    __VideoConfig config;
    std::mutex eventMutex;
    std::vector<int> events;
    // What the window asked the shell to open.
    std::vector<std::string> opened;
    std::unique_ptr<CTesslyDlg> dlg;
};

// Every control is found through its idc_ name. Plan and about exist but stay hidden, and start-up
// records a single event.
TEST_F(MainWindowTest, gives_every_control_its_id_and_hides_plan_and_about) {
    open();
    for (int id : {IDC_START, IDC_CONFIG, IDC_RECORD_SEARCH, IDC_LOG_SEARCH, IDC_EXIT, IDC_CLOSE,
                   IDC_MINIMIZE}) {
        ASSERT_NE(control<CButtonST>(id), nullptr) << id;
        EXPECT_TRUE(control<CButtonST>(id)->isVisible()) << id;
    }
    EXPECT_FALSE(control<CButtonST>(IDC_RECORD_PLAN)->isVisible());
    EXPECT_FALSE(control<CButtonST>(IDC_ABOUT)->isVisible());
    EXPECT_FALSE(control<CButtonST>(IDC_CLOSE)->DrawsCaption());
    EXPECT_FALSE(control<CButtonST>(IDC_START)->CurrentPicture().isNull());
    EXPECT_EQ(control<QLabel>(IDC_TITLE)->text(), "VELMO Server");
    EXPECT_EQ(control<QLabel>(IDC_STATUS)->text(),
              "Please add device, then click the start button for recording!");
    EXPECT_EQ(dlg->windowTitle(), "VELMO Server");
    EXPECT_EQ(eventsNow(), std::vector<int>{7});
}

TEST_F(MainWindowTest, lists_each_channel_and_shows_states_as_events_arrive) {
    open();
    auto* list = control<QTableWidget>(IDC_DEVICE_LIST);
    ASSERT_EQ(list->rowCount(), 6);
    ASSERT_EQ(list->columnCount(), 6);
    EXPECT_TRUE(list->isColumnHidden(kColumnDevId));
    // The number column is the row number plus one, padded to two digits. The channel column shows
    // the channel plus one, so channel 3 gives 4.
    EXPECT_EQ(cell(0, kColumnNumber), "01");
    EXPECT_EQ(cell(5, kColumnNumber), "06");
    EXPECT_EQ(cell(2, kColumnIp), "10.0.0.2");
    EXPECT_EQ(cell(2, kColumnPort), "6000");
    EXPECT_EQ(cell(5, kColumnChannel), "4");
    EXPECT_EQ(cell(5, kColumnDevId), "9");
    EXPECT_EQ(cell(4, kColumnState), "");

    struct Case {
        std::wstring ip;
        int channel;
        int state;
        int row;
        QString text;
        bool diskFault = false;
    };
    // A disk fault turns state 2's Ready into the open-file failure text, and the next report
    // without a fault gives Ready again. State 1 empties the cell.
    const std::vector<Case> cases = {{L"10.0.0.2", 2, 3, 4, "Recording"},
                                     {L"10.0.0.1", 0, 2, 0, "Ready"},
                                     {L"10.0.0.1", 0, 2, 0, "Open file failed!", true},
                                     {L"10.0.0.1", 0, 2, 0, "Ready"},
                                     {L"10.0.0.1", 1, 4, 1, "Connection Error"},
                                     {L"10.0.0.2", 2, 1, 4, ""}};
    for (const Case& c : cases) {
        QCoreApplication::postEvent(dlg.get(),
                                    new ChannelStateQEvent(c.ip, c.channel, c.state, c.diskFault));
        // Delivers the posted event before the cell is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(cell(c.row, kColumnState), c.text) << c.row;
    }
    // A report for no shown row changes nothing.
    QCoreApplication::postEvent(dlg.get(), new ChannelStateQEvent(L"10.0.0.9", 0, 3));
    // Device 7 has no channel 5, so this report also matches no row.
    QCoreApplication::postEvent(dlg.get(), new ChannelStateQEvent(L"10.0.0.1", 5, 3));
    QCoreApplication::processEvents();
    for (int row = 0; row < 6; ++row) EXPECT_NE(cell(row, kColumnState), "Recording") << row;
    // Row 1 still shows the report it got before the unmatched ones.
    EXPECT_EQ(cell(1, kColumnState), "Connection Error");
}

TEST_F(MainWindowTest, device_threads_reach_the_list_through_the_state_sink) {
    open();
    std::thread device([] {
        tessly::postChannelState({L"10.0.0.2", 3, 3, 9});
        tessly::postChannelState({L"10.0.0.2", 3, 4, 9});
    });
    device.join();
    EXPECT_TRUE(eventuallyPumping([&] { return cell(5, kColumnState) == "Connection Error"; }));
    dlg.reset();
    // With the window gone, a late report goes nowhere.
    tessly::postChannelState({L"10.0.0.2", 3, 3, 9});
}

TEST_F(MainWindowTest, record_states_switch_the_controls) {
    open();
    auto* start = control<CButtonST>(IDC_START);
    auto* status = control<QLabel>(IDC_STATUS);
    start->setEnabled(false);
    // OnRecordState is called directly, with no recording running, to check only the controls each
    // state sets.
    dlg->OnRecordState(RECORD_RUNNING);
    EXPECT_FALSE(start->isEnabled()) << "running leaves the button as it was";
    EXPECT_EQ(start->text(), "Stop");
    EXPECT_FALSE(control<CButtonST>(IDC_CONFIG)->isEnabled());
    EXPECT_FALSE(control<QComboBox>(IDC_LANGUAGE)->isEnabled());
    EXPECT_EQ(status->text(), "Recording according to the plan ......");
    start->setEnabled(true);
    dlg->OnRecordState(RECORD_STOPPING);
    // Stopping disables Start, so it cannot be pressed again until the window is idle.
    EXPECT_FALSE(start->isEnabled());
    EXPECT_EQ(status->text(), "Stopping device recording, please wait ...");
    dlg->OnRecordState(RECORD_IDLE);
    EXPECT_TRUE(start->isEnabled());
    EXPECT_EQ(start->text(), "Start");
    EXPECT_TRUE(control<CButtonST>(IDC_CONFIG)->isEnabled());
    EXPECT_TRUE(control<QComboBox>(IDC_LANGUAGE)->isEnabled());
    EXPECT_EQ(status->text(), "Please add device, then click the start button for recording!");
}

TEST_F(MainWindowTest, start_and_stop_buttons_record_and_switch_the_controls) {
    // The disk file must choose D before start-up, or Start only asks for a disk.
    chooseDiskD();
    open();
    startRecording();
    EXPECT_EQ(fleet.starts, 1);
    EXPECT_EQ(control<CButtonST>(IDC_START)->text(), "Stop");
    EXPECT_TRUE(control<CButtonST>(IDC_START)->isEnabled());
    EXPECT_FALSE(control<CButtonST>(IDC_CONFIG)->isEnabled());
    // The flag file holds 1 while recording and 0 after a stop; a close writes 2, as the tests
    // below show.
    EXPECT_EQ(flag(), L"1");
    control<CButtonST>(IDC_START)->click();
    ASSERT_TRUE(eventuallyPumping(
        [&] { return theApp.m_bRecording == 0 && !dlg->RecordControl().IsWorkerRunning(); }));
    EXPECT_EQ(fleet.stops, 1);
    EXPECT_EQ(control<CButtonST>(IDC_START)->text(), "Start");
    EXPECT_TRUE(control<CButtonST>(IDC_CONFIG)->isEnabled());
    EXPECT_EQ(flag(), L"0");
}

TEST_F(MainWindowTest, start_without_a_recording_disk_asks_for_one) {
    open();
    // Without the disk file no recording begins, and the prompt's last text asks for a disk.
    control<CButtonST>(IDC_START)->click();
    ASSERT_FALSE(prompt->texts().empty());
    EXPECT_EQ(prompt->texts().back(), L"Please configure the recording disk!");
    EXPECT_EQ(theApp.m_bRecording, 0);
}

TEST_F(MainWindowTest, a_language_change_relabels_every_control) {
    open();
    auto* combo = control<QComboBox>(IDC_LANGUAGE);
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->currentText(), "English");
    CLanguage* lang = CLanguage::GetInstance();
    // Changing the box's text alone relabels the window. Each control must carry the loaded pack's
    // text of the number checked, and Start must differ from the English label.
    for (const char* name : {"Portuguese", "Russian"}) {
        combo->setCurrentText(name);
        const auto t = [&](int i) { return QString::fromStdWString(lang->GetString(i)); };
        ASSERT_FALSE(t(0).isEmpty());
        EXPECT_NE(t(0), "Start") << name;
        EXPECT_EQ(control<QLabel>(IDC_LANGUAGE_LABEL)->text(), t(2)) << name;
        EXPECT_EQ(control<CButtonST>(IDC_START)->text(), t(0)) << name;
        EXPECT_EQ(control<CButtonST>(IDC_CONFIG)->text(), t(3)) << name;
        EXPECT_EQ(control<CButtonST>(IDC_RECORD_PLAN)->text(), t(4)) << name;
        EXPECT_EQ(control<CButtonST>(IDC_RECORD_SEARCH)->text(), t(5)) << name;
        EXPECT_EQ(control<CButtonST>(IDC_ABOUT)->text(), t(6)) << name;
        EXPECT_EQ(control<CButtonST>(IDC_EXIT)->text(), t(7)) << name;
        EXPECT_EQ(control<CButtonST>(IDC_LOG_SEARCH)->text(), t(113)) << name;
        EXPECT_EQ(control<QLabel>(IDC_STATUS)->text(), t(15)) << name;
        EXPECT_EQ(control<QLabel>(IDC_TITLE)->text(), t(67)) << name;
        EXPECT_EQ(dlg->PopupMenu()->actions().front()->text(), t(92)) << name;
        auto* list = control<QTableWidget>(IDC_DEVICE_LIST);
        ASSERT_EQ(list->columnCount(), 6) << name;
        // Only the five visible headers are checked, texts 8 to 12. The sixth column is the hidden
        // device id.
        for (int c = 0; c < 5; ++c) {
            EXPECT_EQ(list->horizontalHeaderItem(c)->text(), t(8 + c)) << name << c;
        }
        EXPECT_EQ(list->rowCount(), 6) << name;
    }
    // The window keeps the title of the language it started with.
    EXPECT_EQ(dlg->windowTitle(), "VELMO Server");
}

TEST_F(MainWindowTest, start_up_selects_the_shared_language_exactly_or_the_first_name) {
    struct Case {
        const char* shared;
        const char* selected;
    };
    // Russian matches its entry. Both "english" and "Klingon" end on English, the list's first
    // name, so these cases cannot tell an exact match from one that ignores case.
    for (const Case& c :
         {Case{"Russian", "Russian"}, Case{"english", "English"}, Case{"Klingon", "English"}}) {
        writeText(suite.root() / "config/lang/language.ini",
                  std::string("[CURLANGUAGE]\nLANGUAGE=") + c.shared + "\n");
        // open makes a fresh window each time, and that window reads the rewritten language.ini.
        open();
        EXPECT_EQ(control<QComboBox>(IDC_LANGUAGE)->currentText(), c.selected) << c.shared;
    }
}

TEST_F(MainWindowTest, exit_and_esc_are_refused_while_recording) {
    chooseDiskD();
    open();
    startRecording();
    // The exit button, Esc and the close button each give one refusal, three in all, and recording
    // goes on.
    control<CButtonST>(IDC_EXIT)->click();
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    control<CButtonST>(IDC_CLOSE)->click();
    const auto texts = prompt->texts();
    ASSERT_EQ(texts.size(), 3u);
    for (const auto& t : texts) EXPECT_EQ(t, L"Please first close the record!");
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(theApp.m_bRecording, 1);
}

TEST_F(MainWindowTest, close_while_recording_stops_first_and_leaves_no_thread) {
    chooseDiskD();
    open();
    startRecording();
    // close asks for a stop and returns while the stop is still running.
    dlg->close();
    EXPECT_TRUE(dlg->isVisible()) << "the window waits for the stop";
    ASSERT_TRUE(eventuallyPumping([&] { return !dlg->isVisible(); }));
    EXPECT_EQ(theApp.m_bRecording, 0);
    EXPECT_EQ(fleet.stops, 1);
    // A close writes flag 2 and records event 8 last, as the idle close below does.
    EXPECT_EQ(flag(), L"2");
    EXPECT_EQ(eventsNow().back(), 8);
    dlg.reset();
    // At least one Clear has run once the window is gone.
    EXPECT_GE(fleet.clears, 1);
}

TEST_F(MainWindowTest, closing_while_idle_writes_flag_2_and_the_exit_event) {
    // Writes a key of its own into the flag section; the close must rewrite only the flag key.
    platform::iniWriteString(theApp.m_strFlagIniPath, kFlagFileSection, L"other", L"kept");
    open();
    control<CButtonST>(IDC_EXIT)->click();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(flag(), L"2");
    EXPECT_EQ(platform::iniReadString(theApp.m_strFlagIniPath, kFlagFileSection, L"other"),
              L"kept");
    EXPECT_EQ(eventsNow(), (std::vector<int>{7, 8}));
}

// Counts the times a widget is shown.
class ShowCounter : public QObject {
public:
    int shown = 0;

protected:
    // Returns false so every event still reaches the window.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Show) ++shown;
        return false;
    }
};

TEST_F(MainWindowTest, a_close_or_signal_during_a_start_up_box_ends_the_program) {
    struct Case {
        const char* name;
        std::function<void(CTesslyDlg&)> ask;
    };
    const Case cases[] = {
        {"SIGTERM", [](CTesslyDlg&) { ::raise(SIGTERM); }},
        {"SIGINT", [](CTesslyDlg&) { ::raise(SIGINT); }},
        {"close", [](CTesslyDlg& d) { d.close(); }},
    };
    // Automatic recording without devices: the start-up stops in "Please add equipment".
    fleet.rows.clear();
    // Automatic recording with no devices stops start-up in the box asking for equipment, and each
    // case ends the program there.
    config.IsAutoRecord = true;
    platform::setPrompt(std::make_shared<QtPrompt>());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag and the event list are reset so each case checks only its own run.
        platform::iniWriteString(theApp.m_strFlagIniPath, kFlagFileSection, kFlagFileKey, L"?");
        {
            std::lock_guard lock(eventMutex);
            events.clear();
        }
        CTesslyDlg& window = makeWindow();
        ShowCounter counter;
        window.installEventFilter(&counter);
        QString boxText;
        QTimer watch;
        // Every 5 ms the timer looks for a modal message box. An empty boxText makes each case's
        // action run only once.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box && boxText.isEmpty()) {
                boxText = box->text();
                c.ask(window);
            }
        });
        watch.start(5);
        // Should the box never come, the window is closed from its event loop all the same.
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, [&] {
            ADD_FAILURE() << "no start-up box";
            window.close();
        });
        giveUp.start(60000);

        // Runs the window's event loop until the program ends; the box appears and is answered
        // inside it.
        RunMainWindow(*qApp, window);
        watch.stop();
        giveUp.stop();

        EXPECT_EQ(boxText,
                  QString::fromStdWString(CLanguage::GetInstance()->GetString(kTextAddEquipment)));
        EXPECT_TRUE(window.IsShutDown());
        // The window must never have been shown while its start-up was held in the box.
        EXPECT_EQ(counter.shown, 0) << "a half-started window was shown";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(window.RecordControl().IsDiskCheckStopped()) << "the disk check still runs";
        EXPECT_EQ(theApp.m_bRecording, 0);
        EXPECT_EQ(flag(), L"2");
        EXPECT_EQ(eventsNow(), (std::vector<int>{7, 8}));
        window.removeEventFilter(&counter);
        dlg.reset();
    }
}

TEST_F(MainWindowTest, a_close_or_signal_during_a_worker_box_ends_the_program) {
    struct Box {
        const char* name;
        // The minimum free space of the start; the disk check's box comes once it is raised
        // past the drive's size while recording.
        std::int32_t startMinFreeMB;
        bool squeezeWhileRecording;
        std::vector<int> events;
    };
    // No drive has this many megabytes free, so any check against this value fails.
    constexpr std::int32_t kLargerThanAnyDrive = std::numeric_limits<std::int32_t>::max();
    // Automatic recording on drive D: the start worker fails on a drive smaller than the
    // minimum free space; the disk check stops a recording whose drive has no more room. Both
    // wait on "Disk space is not enough!".
    const Box boxes[] = {
        {"start worker", kLargerThanAnyDrive, false, {7, 18, 8}},
        {"disk check", 0, true, {7, 9, 11, 8}},
    };
    struct Ask {
        const char* name;
        std::function<void(CTesslyDlg&)> ask;
    };
    const Ask asks[] = {
        {"SIGTERM", [](CTesslyDlg&) { ::raise(SIGTERM); }},
        {"SIGINT", [](CTesslyDlg&) { ::raise(SIGINT); }},
        {"close", [](CTesslyDlg& d) { d.close(); }},
    };
    // Both boxes need a chosen disk and automatic recording.
    chooseDiskD();
    config.IsAutoRecord = true;
    for (const Box& b : boxes) {
        for (const Ask& a : asks) {
            SCOPED_TRACE(std::string(b.name) + ", " + a.name);
            // makeWindow reads the config while building the window, so the minimum is set before
            // it is called.
            config.remainMinSpace = b.startMinFreeMB;
            platform::setPrompt(std::make_shared<QtPrompt>());
            platform::iniWriteString(theApp.m_strFlagIniPath, kFlagFileSection, kFlagFileKey, L"?");
            {
                std::lock_guard lock(eventMutex);
                events.clear();
            }
            CTesslyDlg& window = makeWindow();
            QString boxText;
            QTimer watch;
            QObject::connect(&watch, &QTimer::timeout, [&] {
                // For the disk check, the minimum is raised only once recording runs and the start
                // worker has finished. The start therefore succeeds and a later disk check fails.
                if (b.squeezeWhileRecording && theApp.m_bRecording == 1 &&
                    !window.RecordControl().IsWorkerRunning()) {
                    window.m_pDiskManager->SetMinFreeMB(kLargerThanAnyDrive);
                }
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (box && boxText.isEmpty()) {
                    boxText = box->text();
                    a.ask(window);
                }
            });
            watch.start(5);
            // Should the close not end the program, the box is answered and the window closed
            // from its event loop all the same.
            QTimer giveUp;
            giveUp.setSingleShot(true);
            QObject::connect(&giveUp, &QTimer::timeout, [&] {
                ADD_FAILURE() << "still running";
                // Dismisses a box that is still open so the close can go through.
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    box->reject();
                }
                window.close();
            });
            giveUp.start(60000);

            RunMainWindow(*qApp, window);
            watch.stop();
            giveUp.stop();

            EXPECT_EQ(boxText, QString::fromStdWString(
                                   CLanguage::GetInstance()->GetString(kTextDiskNotEnough)));
            EXPECT_TRUE(window.IsShutDown());
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
            EXPECT_FALSE(window.RecordControl().IsWorkerRunning());
            EXPECT_TRUE(window.RecordControl().IsDiskCheckStopped()) << "the disk check runs";
            EXPECT_EQ(theApp.m_bRecording, 0);
            EXPECT_EQ(flag(), L"2");
            // Each box leaves its own event sequence, which is checked whole.
            EXPECT_EQ(eventsNow(), b.events);
            dlg.reset();
        }
    }
}

TEST_F(MainWindowTest, a_worker_box_asked_for_after_a_close_is_answered_without_showing) {
    struct Case {
        platform::PromptButtons buttons;
        platform::PromptAnswer defaultAnswer;
        platform::PromptAnswer escAnswer;
    };
    using B = platform::PromptButtons;
    using A = platform::PromptAnswer;
    const Case cases[] = {
        {B::ok, A::ok, A::ok}, {B::okCancel, A::ok, A::cancel}, {B::yesNo, A::yes, A::no}};
    platform::setPrompt(std::make_shared<QtPrompt>());
    // EndWorkerPrompts reports no open box here. After it, a box a worker asks for is answered at
    // once without being shown, as the loop checks.
    EXPECT_FALSE(EndWorkerPrompts()) << "no box was open";
    for (const Case& c : cases) {
        int shown = 0;
        QTimer watch;
        // Counts and dismisses any box that does get shown.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                ++shown;
                box->reject();
            }
        });
        watch.start(5);
        std::atomic<bool> answered{false};
        // Because answer starts at the default, the okCancel and yesNo checks pass only if the
        // returned answer differs from that default.
        A answer = c.defaultAnswer;
        std::thread worker([&] {
            answer = platform::messageBox(L"shown?", L"Tessly", c.buttons, c.defaultAnswer);
            answered = true;
        });
        EXPECT_TRUE(eventuallyPumping([&] { return answered.load(); }));
        worker.join();
        EXPECT_EQ(shown, 0);
        EXPECT_EQ(answer, c.escAnswer);
    }
}

TEST_F(MainWindowTest, a_running_watchdog_with_flag_1_resumes_recording) {
    chooseDiskD();
    startWatchdog();
    platform::iniWriteString(theApp.m_strFlagIniPath, kFlagFileSection, kFlagFileKey, L"1");
    open();
    // Start-up writes 0 as soon as the resume begins, and the resumed recording then writes 1.
    EXPECT_EQ(flag(), L"0") << "written right after the resume began";
    ASSERT_TRUE(eventuallyPumping([&] { return theApp.m_bRecording == 1 && flag() == L"1"; }));
}

TEST_F(MainWindowTest, a_missing_watchdog_is_started_and_auto_record_starts_recording) {
    chooseDiskD();
    // The watchdog program is in place but not running, so start-up must start it.
    std::filesystem::copy_file(PROTECT_STUB, suite.programPath(protectName));
    platform::iniWriteString(theApp.m_strFlagIniPath, kFlagFileSection, kFlagFileKey, L"1");
    config.IsAutoRecord = true;
    open();
    ASSERT_TRUE(eventuallyPumping([] { return IsProtectRunning(); }));
    ASSERT_TRUE(eventuallyPumping([&] { return theApp.m_bRecording == 1 && flag() == L"1"; }));
}

TEST_F(MainWindowTest, without_watchdog_or_auto_record_nothing_records) {
    chooseDiskD();
    platform::iniWriteString(theApp.m_strFlagIniPath, kFlagFileSection, kFlagFileKey, L"1");
    open();
    // No watchdog program exists here and auto record is off, so flag 1 starts nothing and no
    // start worker runs.
    EXPECT_EQ(flag(), L"0") << "the watchdog's start writes 0";
    EXPECT_FALSE(dlg->RecordControl().IsWorkerRunning());
    EXPECT_EQ(theApp.m_bRecording, 0);
}

TEST_F(MainWindowTest, pop_up_menu_only_on_a_row_while_idle) {
    open();
    auto* list = control<QTableWidget>(IDC_DEVICE_LIST);
    const QPoint onRow = list->visualItemRect(list->item(1, 0)).center();
    // This point is in the viewport's last pixels, below the six rows.
    const QPoint below(5, list->viewport()->height() - 2);
    dlg->OnNMRclickDeviceList(below);
    EXPECT_FALSE(dlg->PopupMenu()->isVisible());
    dlg->OnNMRclickDeviceList(onRow);
    EXPECT_TRUE(dlg->PopupMenu()->isVisible());
    dlg->PopupMenu()->hide();
    // Setting only the global recording flag is enough to refuse the menu.
    theApp.m_bRecording = 1;
    dlg->OnNMRclickDeviceList(onRow);
    EXPECT_FALSE(dlg->PopupMenu()->isVisible());
    theApp.m_bRecording = 0;
}

TEST_F(MainWindowTest, a_press_in_the_top_32_pixels_and_a_move_drags_the_window) {
    open();
    struct Case {
        int y;
        bool drags;
    };
    // The move is larger than Qt's drag distance, so a press in the strip turns into a drag.
    const int step = QApplication::startDragDistance() + 10;
    for (const Case& c : {Case{0, true}, Case{31, true}, Case{32, false}, Case{200, false}}) {
        const QPoint start = dlg->pos();
        QTest::mousePress(dlg.get(), Qt::LeftButton, {}, QPoint(300, c.y));
        EXPECT_FALSE(dlg->IsDragging()) << c.y;
        // Built by hand so the move carries the held left button in its buttons field.
        QMouseEvent move(QEvent::MouseMove, QPointF(300 + step, c.y),
                         dlg->mapToGlobal(QPointF(300 + step, c.y)), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(dlg.get(), &move);
        EXPECT_EQ(dlg->IsDragging(), c.drags) << c.y;
        EXPECT_EQ(dlg->pos() != start, c.drags) << c.y;
        QTest::mouseRelease(dlg.get(), Qt::LeftButton, {}, QPoint(300, c.y));
        EXPECT_FALSE(dlg->IsDragging()) << c.y;
    }
    // The strip covers y 0 to 31.
    EXPECT_TRUE(CServerDialog::IsInDragStrip(31));
    EXPECT_FALSE(CServerDialog::IsInDragStrip(32));
}

TEST_F(MainWindowTest, a_short_click_on_the_title_strip_leaves_the_window_in_place) {
    open();
    const QPoint start = dlg->pos();
    QTest::mouseClick(dlg.get(), Qt::LeftButton, {}, QPoint(300, 10));
    EXPECT_FALSE(dlg->IsDragging());
    // The pointer moves on with no button held: the window stays.
    QTest::mouseMove(dlg.get(), QPoint(400, 200));
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg->pos(), start);
}

TEST_F(MainWindowTest, a_right_click_on_the_title_strip_opens_the_system_menu_with_about) {
    open();
    // A right press in the strip opens the system menu at once.
    QTest::mousePress(dlg.get(), Qt::RightButton, {}, QPoint(300, 10));
    ASSERT_TRUE(dlg->SystemMenu()->isVisible());
    const auto actions = dlg->SystemMenu()->actions();
    // The last action is the about entry, with its fixed label.
    EXPECT_EQ(actions.back()->text(), QString::fromUtf8("关于 Tessly(&A)..."));
    dlg->SystemMenu()->hide();
}

TEST_F(MainWindowTest, a_second_start_raises_the_first_window) {
    open();
    dlg->showMinimized();
    QCoreApplication::processEvents();
    // RaiseFirstInstance returns true when it finds this window, and the window is then restored
    // from minimized.
    ASSERT_TRUE(RaiseFirstInstance());
    ASSERT_TRUE(eventuallyPumping([&] { return !dlg->isMinimized(); }));
}

TEST_F(MainWindowTest, the_player_and_the_manual_are_found_beside_the_program) {
    open();
    // The player folder is looked for in the suite root, beside the VELMO program folder.
    EXPECT_EQ(dlg->PlayerFolder(), *Utf8ToWide((suite.root() / "Lumbrel").string()));
    EXPECT_EQ(dlg->ManualPath(), suite.programDir() + L"VELMO Server USER MANUAL-ENGLISH.pdf");
    control<QComboBox>(IDC_LANGUAGE)->setCurrentText("Russian");
    // The manual's name follows the language chosen in the box.
    EXPECT_EQ(dlg->ManualPath(), suite.programDir() + L"VELMO Server USER MANUAL-RUSSION.pdf");
}

TEST_F(MainWindowTest, f1_opens_the_installed_manual_of_the_language_through_the_shell) {
    // The manuals as an install puts them beside the program.
    const std::string install = std::string("\"") + CMAKE_PROGRAM + "\" --install \"" +
                                VELMO_BUILD_DIR + "\" --component Manuals --prefix \"" +
                                suite.root().string() + "\" >/dev/null";
    // Runs cmake --install for the Manuals component into the suite root, so the manuals sit where
    // an install puts them; the output is discarded.
    ASSERT_EQ(std::system(install.c_str()), 0);
    open();
    struct Case {
        std::uint16_t languageId;
        const char* file;
    };
    const Case cases[] = {{kLangIdChinese, "VELMO Server USER MANUAL-CHINESE.pdf"},
                          {kLangIdRussian, "VELMO Server USER MANUAL-RUSSION.pdf"},
                          {kLangIdEnglish, "VELMO Server USER MANUAL-ENGLISH.pdf"}};
    for (const Case& c : cases) {
        // The language id is set directly, so the manual follows the id rather than the box.
        CLanguage::GetInstance()->m_nLanguageId = c.languageId;
        opened.clear();
        QTest::keyClick(dlg.get(), Qt::Key_F1);
        ASSERT_EQ(opened.size(), 1u) << c.languageId;
        EXPECT_EQ(opened[0], (suite.root() / "VELMO" / c.file).string());
        // The file must exist, which shows that the install put it at the path the window chose.
        EXPECT_TRUE(std::filesystem::is_regular_file(opened[0])) << opened[0];
    }
}

// The log as delivered (ISLOG=1) is off: the line still reaches the log and standard error.
TEST_F(MainWindowTest, a_document_that_cannot_be_opened_leaves_a_line_naming_it_in_the_log) {
    open();
    // Both ISLOG=10 and ISLOG=1 must leave the line. Each run uses a file name of its own, so one
    // run's line cannot satisfy the other's check.
    for (const int islog : {10, 1}) {
        std::ofstream(suite.root() / "VELMO" / "Config.ini")
            << "[WRITELOG]\nISLOG=" << islog << "\n";
        const std::string missing =
            (suite.root() / "VELMO" / ("no such manual " + std::to_string(islog) + ".pdf")).string();
        // Standard error is captured around the open, and the log is waited on while events are
        // pumped.
        testing::internal::CaptureStderr();
        OpenDocumentWatched(missing, dlg.get());
        const bool logged = eventuallyPumping(
            [&] { return suite.logText().find(missing) != std::string::npos; });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(logged) << islog << ": " << suite.logText();
        EXPECT_NE(err.find("open document failed"), std::string::npos) << islog << ": " << err;
        EXPECT_NE(err.find(missing), std::string::npos) << islog << ": " << err;
    }
    // The log also keeps the failure text, not only the path.
    EXPECT_NE(suite.logText().find("open document failed"), std::string::npos);
}

}  // namespace
