// The control port as the main window serves it: a loopback client, the server database, the
// device map and the device library double.
#include <QTableWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "oxa/device_store.h"
#include "platform/clock/clock.h"
#include "platform/ini/ini_file.h"
#include "platform/kwnet_fake/kwnet_fake.h"
#include "platform/prompt/prompt.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/app_state.h"
#include "server/core/device.h"
#include "server/core/device_fleet.h"
#include "server/core/device_reaper.h"
#include "server/core/server_db.h"
#include "server/flag_file.h"
#include "server/language.h"
#include "server/tests/core_test_support.h"
#include "server/ui/main_window.h"
#include "tools/testsupport/ctl_loopback.h"
#include "tools/testsupport/temp_suite.h"
#include "tools/testsupport/wait_qt.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using coretest::inMap;
using testsupport::eventuallyPumping;
using testsupport::frameOf;

// Loopback address of the camera the outside client adds; it goes into both the database rows and
// the command frames.
constexpr char kCameraIp[] = "127.0.0.31";

// Each test opens the main window over a copied database, a scripted prompt and the fake device
// library. TearDown stops every device and waits for the reaper before it closes the window and
// the database.
class ControlPortWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting clears the call counts that kwnet_fake::count reads, so each test counts from
        // zero.
        kwnet_fake::reset();
        // Scales the platform clock down so timed steps finish quickly; TearDown restores 1.0.
        platform::setTimeScale(0.02);
        suite.enableLog();
        theApp.m_strAppDir = suite.programDir();
        theApp.m_strFlagIniPath = suite.programDir() + kFlagFileName;
        theApp.m_strProtectPath = suite.programDir() + L"NoWatchdog.exe";
        theApp.m_bRecording = 0;
        theApp.m_hStopEvent.reset();
        theApp.m_VideoConfig = {};
        const fs::path lang = suite.root() / "VELMO" / "lang";
        fs::create_directories(lang);
        fs::copy_file(fs::path(SOURCE_DIR) / "data/lang/english_us.txt", lang / "english_us.txt");
        // BINDADDR names the private loopback address the window must listen on; the first test
        // reads the chosen port back from this same file.
        std::ofstream(lang / "languageVELMO.ini")
            << "[LANGUAGE_PACK]\nEnglish=english_us.txt\n[SVRCONFIG]\nBINDADDR=" << address << "\n";
        langIni = suite.programDir() + L"lang/languageVELMO.ini";
        dbPath = testsupport::copyDatabase(suite.root() / "VELMO");
        ASSERT_TRUE(db.Open(*Utf8ToWide(dbPath.string())));
        // The services built in open() reach the database through theApp.m_pDB, so they work on
        // this copy.
        theApp.m_pDB = &db;
        prompt = std::make_shared<platform::ScriptedPrompt>();
        platform::setPrompt(prompt);
        // Drive D matches the drive that suite creates.
        theApp.SetCurDisk(L"D:\\");
    }

    void TearDown() override {
        if (dlg) {
            // Devices are stopped and drained by the reaper before OnCancel, and the database is
            // closed only after the window is gone.
            theApp.m_hStopEvent.set();
            {
                // m_csDeviceMap guards theApp.m_mapDevice, so Stop is called on each device under
                // that lock.
                std::lock_guard lock(theApp.m_csDeviceMap);
                for (auto& [id, d] : theApp.m_mapDevice) d->Stop();
            }
            EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
            theApp.m_bRecording = 0;
            dlg->OnCancel();
            dlg.reset();
        }
        platform::setPrompt(nullptr);
        theApp.m_pDB = nullptr;
        theApp.SetCurDisk(L"");
        db.Close();
        kwnet_fake::reset();
        platform::setTimeScale(1.0);
    }

    // OnInitDialog is where the window starts listening; ListenPort is non-zero only after it.
    CTesslyDlg& open() {
        MainWindowServices services;
        services.writeEvent = [](const LogEventType& event) {
            theApp.m_pDB->WriteEvent(event);
        };
        services.getVideoConfig = [](__VideoConfig& c) { return theApp.m_pDB->GetVideoConfig(c); };
        services.loadAllDevices = [] { theApp.m_pDB->LoadAllDevices(theApp.m_mapDevice); };
        dlg = std::make_unique<CTesslyDlg>(*fleet, services);
        dlg->OnInitDialog();
        return *dlg;
    }

    // The outside client: rows first, then the command.
    int addRows(const char* ip, const char* password = "old") {
        oxa::DeviceRows rows;
        rows.ip = ip;
        rows.port = 8554;
        rows.channels = 2;
        rows.userName = "admin";
        rows.password = password;
        oxa::Failure failure;
        // The rows go straight into the database file, as an outside client would write them. On
        // failure the test reports the message and returns id 0.
        const auto id = oxa::AddDeviceRows(dbPath.string(), rows, failure);
        EXPECT_TRUE(id) << failure.message;
        return id.value_or(0);
    }
    void send(const ControlFrame& frame) {
        // Each send uses a new connection; the last test sends several frames on a single
        // connection instead.
        auto client = testsupport::connectTo(address, dlg->ListenPort());
        ASSERT_TRUE(client);
        ASSERT_TRUE(testsupport::sendBytes(client.get(), frame.data(), frame.size()));
    }
    // Rows of the device list; the two-channel device the tests add shows as 2 rows.
    int listRows() { return dlg->findChild<QTableWidget*>("idc_1032")->rowCount(); }
    int events(int code, const std::string& ip) {
        // A separate connection sees only what the window has already written to the file.
        CppSQLite3DB raw;
        raw.open(dbPath.c_str(), false);
        auto stmt = raw.compileStatement(
            "select count(*) from LogInfo where Log_Content = ? and IPAddr = ?");
        stmt.bind(1, std::to_string(code));
        stmt.bind(2, ip);
        return stmt.execQuery().getIntField(0);
    }

    testsupport::TempSuite suite{{'D'}};
    std::string address = testsupport::privateLoopback();
    std::wstring langIni;
    fs::path dbPath;
    CServerDB db;
    std::shared_ptr<platform::ScriptedPrompt> prompt;
    // Built before dlg, which takes it by reference in open().
    std::unique_ptr<DeviceFleet> fleet = MakeDeviceMapFleet();
    std::unique_ptr<CTesslyDlg> dlg;
};

TEST_F(ControlPortWindow, listens_at_start_up_on_the_configured_address) {
    open();
    EXPECT_EQ(dlg->ListenPort(), kControlPortFirst);
    EXPECT_EQ(platform::iniReadInt(langIni, kSvrConfigSection, kSvrPortKey, 0), kControlPortFirst);
    // Cancelling closes the listener, so the port reads 0 and a connection is refused; TearDown's
    // second OnCancel runs on a closed window.
    dlg->OnCancel();
    EXPECT_EQ(dlg->ListenPort(), 0);
    EXPECT_FALSE(testsupport::connectTo(address, kControlPortFirst));
}

TEST_F(ControlPortWindow, writes_event_11_bind_when_all_three_ports_are_taken) {
    std::vector<platform::UniqueFd> taken;
    // Takes kControlBindAttempts ports from kControlPortFirst up, so every port the window tries
    // is already taken.
    for (int i = 0; i < kControlBindAttempts; ++i) {
        taken.push_back(
            platform::listenTcp(address, static_cast<std::uint16_t>(kControlPortFirst + i)));
        ASSERT_TRUE(taken.back());
    }
    open();
    EXPECT_EQ(dlg->ListenPort(), 0);
    // The failure is logged once, under LOG_CLOSE_VIDEO with "Bind" in the IP field.
    EXPECT_EQ(events(LOG_CLOSE_VIDEO, "Bind"), 1);
}

TEST_F(ControlPortWindow, add_command_lists_the_device_while_idle) {
    open();
    const int devId = addRows(kCameraIp);
    send(frameOf(CMD_ADD_DEVICE, devId, kCameraIp));
    ASSERT_TRUE(eventuallyPumping([&] { return listRows() == 2; }));
    // While idle, the device is listed but no thread runs and the library sees no login.
    EXPECT_FALSE(inMap(devId)->IsThreadRunning());
    EXPECT_EQ(kwnet_fake::count("initServerInfo"), 0);
}

TEST_F(ControlPortWindow, add_change_and_remove_while_recording) {
    open();
    theApp.m_bRecording = 1;
    const int devId = addRows(kCameraIp);
    send(frameOf(CMD_ADD_DEVICE, devId, kCameraIp));
    // Two channels, so at least two startRecord calls show that both began recording.
    ASSERT_TRUE(eventuallyPumping([] { return kwnet_fake::count("startRecord") >= 2; }));
    EXPECT_EQ(listRows(), 2);

    // Taking the count first means only the re-login triggered by the password change is counted.
    const int loginsBefore = kwnet_fake::count("initServerInfo");
    send(frameOf(CMD_SET_USER_PASSWORD, devId, "", "", "fresh"));
    ASSERT_TRUE(
        eventuallyPumping([&] { return kwnet_fake::count("initServerInfo") > loginsBefore; }));
    EXPECT_EQ(inMap(devId)->m_szLoginUser, "");
    EXPECT_EQ(inMap(devId)->m_szLoginPassword, "fresh");

    // A weak pointer keeps the test from holding the device alive, so expiry after the reaper
    // drains shows nothing else still owns it.
    std::weak_ptr<CDevice> device = inMap(devId);
    send(frameOf(CMD_DELETE_DEVICE, devId));
    ASSERT_TRUE(eventuallyPumping([&] { return listRows() == 0; }));
    EXPECT_FALSE(inMap(devId));
    EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
    EXPECT_TRUE(device.expired());
}

TEST_F(ControlPortWindow, refused_and_unknown_frames_change_nothing) {
    open();
    const int devId = addRows(kCameraIp);
    ControlFrame noNul = frameOf(CMD_ADD_DEVICE, devId, kCameraIp);
    // Fills the whole IP field with 'A', leaving no terminating NUL inside kCmdIpAddrBytes.
    std::fill(noNul.begin() + kCmdIpAddrOffset, noNul.begin() + kCmdIpAddrOffset + kCmdIpAddrBytes,
              'A');
    send(noNul);
    send(frameOf(0, devId, kCameraIp));
    send(frameOf(5, devId, kCameraIp));
    send(frameOf(-1, devId, kCameraIp));
    // A last good command shows that the ones before it were read and dropped.
    send(frameOf(CMD_ADD_DEVICE, devId + 1, "127.0.0.99"));
    // The stop is waited on as a marker before checking that none of the earlier frames added a
    // device.
    send(frameOf(CMD_STOP_DISK_CHECK, 0));
    ASSERT_TRUE(eventuallyPumping([&] { return dlg->RecordControl().IsDiskCheckStopped(); }));
    EXPECT_EQ(listRows(), 0);
    EXPECT_FALSE(inMap(devId));
    EXPECT_NE(suite.logText().find("start no command dropped"), std::string::npos);
}

TEST_F(ControlPortWindow, commands_after_stray_bytes_on_one_connection_still_run) {
    open();
    const int devId = addRows(kCameraIp);
    auto client = testsupport::connectTo(address, dlg->ListenPort());
    ASSERT_TRUE(client);
    std::string stray = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Pads the HTTP-like head to 100 bytes with 'x'.
    stray.resize(100, 'x');
    ASSERT_TRUE(testsupport::sendBytes(client.get(), stray.data(), stray.size()));
    // Waiting for the drop log ensures the stray bytes were handled before the real frames are
    // written.
    ASSERT_TRUE(eventuallyPumping(
        [&] { return suite.logText().find("start no command dropped") != std::string::npos; }));

    // Two commands, each in a write of its own, on the same connection.
    const ControlFrame add = frameOf(CMD_ADD_DEVICE, devId, kCameraIp);
    ASSERT_TRUE(testsupport::sendBytes(client.get(), add.data(), add.size()));
    const ControlFrame stop = frameOf(CMD_STOP_DISK_CHECK, 0);
    ASSERT_TRUE(testsupport::sendBytes(client.get(), stop.data(), stop.size()));

    ASSERT_TRUE(eventuallyPumping([&] { return dlg->RecordControl().IsDiskCheckStopped(); }));
    EXPECT_TRUE(inMap(devId));
    EXPECT_EQ(listRows(), 2);
}

}  // namespace
