// The control port end to end: the main window, the real device network library and the
// loopback test camera, which checks the credentials. The client adds a device whose password is
// wrong, corrects it by command, and removes the device again, all while recording runs; and a
// camera added while another local program floods the port records.
#include <QTableWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "oxa/cli.h"
#include "oxa/device_store.h"
#include "oxa/failure.h"
#include "platform/clock/clock.h"
#include "platform/instance/instance_lock.h"
#include "platform/kwnet/tests/test_support.h"
#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"
#include "server/app_state.h"
#include "server/core/device.h"
#include "server/core/device_fleet.h"
#include "server/core/device_reaper.h"
#include "server/core/server_db.h"
#include "server/core/state_file.h"
#include "server/flag_file.h"
#include "server/tests/core_test_support.h"
#include "server/ui/main_window.h"
#include "tools/testsupport/ctl_flood.h"
#include "tools/testsupport/ctl_loopback.h"
#include "tools/testsupport/temp_suite.h"
#include "tools/testsupport/wait_qt.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::eventuallyPumping;

// Device ticks of 250 ms: a log-in failure and a reconnect show within seconds.
constexpr double kTimeScale = 0.25;
constexpr auto kLimit = 60s;
constexpr char kCameraIp[] = "127.0.0.1";
constexpr char kPassword[] = "secret";

class ControlPortEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The library reads the drive map itself: it learns the suite folder from here.
        ::setenv(platform::kSuiteDirEnv, suite.root().c_str(), 1);
        platform::setTimeScale(kTimeScale);
        velmo = suite.root() / "VELMO";
        fs::create_directories(velmo / "lang");
        fs::create_directories(velmo / "db");
        fs::copy_file(fs::path(SOURCE_DIR) / "data/lang/english_us.txt",
                      velmo / "lang" / "english_us.txt");
        std::ofstream(velmo / "lang" / "languageVELMO.ini")
            << "[LANGUAGE_PACK]\nEnglish=english_us.txt\n[SVRCONFIG]\nBINDADDR=" << address
            << "\n";
        dbPath = testsupport::copyDatabase(velmo / "db");
        // The client tells a server that holds its instance lock, as the running program does.
        instanceLock = std::make_unique<platform::InstanceLock>((velmo / "Tessly.lock").string());
        ASSERT_TRUE(instanceLock->acquired());
        theApp.m_strAppDir = *Utf8ToWide(velmo.string() + "/");
        theApp.m_strFlagIniPath = theApp.m_strAppDir + kFlagFileName;
        theApp.m_strProtectPath = theApp.m_strAppDir + L"NoWatchdog.exe";
        theApp.m_hStopEvent.reset();
        theApp.m_VideoConfig = {};
        ASSERT_TRUE(db.Open(*Utf8ToWide(dbPath.string())));
        theApp.m_pDB = &db;
        platform::setPrompt(std::make_shared<platform::ScriptedPrompt>());
    }

    void TearDown() override {
        theApp.m_hStopEvent.set();
        {
            std::lock_guard lock(theApp.m_csDeviceMap);
            for (auto& [id, d] : theApp.m_mapDevice) d->Stop();
        }
        EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
        theApp.m_bRecording = 0;
        if (dlg) dlg->OnCancel();
        dlg.reset();
        theApp.SetCurDisk(L"");
        theApp.m_pDB = nullptr;
        db.Close();
        platform::setPrompt(nullptr);
        platform::setTimeScale(1.0);
        ::unsetenv(platform::kSuiteDirEnv);
    }

    // Runs the client program's command, the password coming on its standard input; its exit
    // code.
    // The client waits for the server's state of the camera, which this window's thread
    // publishes: it runs on a thread of its own while the window's events are pumped, with the
    // whole wait it has in production (the scale goes back afterwards).
    int client(const std::vector<std::string>& args, const std::string& password = {}) {
        std::istringstream in(password + "\n");
        std::atomic<int> result{-1};
        platform::setTimeScale(1.0);
        std::thread run([&] { result = oxa::Run(args, in); });
        const bool done = eventuallyPumping([&] { return result.load() != -1; }, kLimit);
        run.join();
        platform::setTimeScale(kTimeScale);
        EXPECT_TRUE(done);
        return result;
    }
    QString state(int row) {
        const auto* item = dlg->findChild<QTableWidget*>("idc_1032")->item(row, kColumnState);
        return item ? item->text() : QString();
    }
    int rows() { return dlg->findChild<QTableWidget*>("idc_1032")->rowCount(); }
    std::size_t recordings() {
        const fs::path tree = suite.drive('D') / "RecordFiles";
        return fs::exists(tree) ? coretest::filesBelow(tree).size() : 0;
    }

    testsupport::TempSuite suite{{'D'}};
    fs::path velmo;
    fs::path dbPath;
    std::string address = testsupport::privateLoopback();
    CServerDB db;
    std::unique_ptr<DeviceFleet> fleet = MakeDeviceMapFleet();
    std::unique_ptr<CTesslyDlg> dlg;
    std::unique_ptr<platform::InstanceLock> instanceLock;
};

TEST_F(ControlPortEndToEnd, a_device_added_with_a_wrong_password_records_once_corrected) {
    kwnet::test::TestCam::Options options;
    options.channels = 1;
    options.password = kPassword;
    kwnet::test::TestCam cam(options);
    ASSERT_TRUE(cam.ready());

    MainWindowServices services;
    dlg = std::make_unique<CTesslyDlg>(*fleet, services);
    dlg->OnInitDialog();
    ASSERT_NE(dlg->ListenPort(), 0);
    // Recording runs (with no device yet) on drive D, and the state file says so.
    theApp.SetCurDisk(L"D:\\");
    theApp.m_bRecording = 1;
    tessly::StatePublisher::Instance().SetPhase(tessly::ServerPhase::recording);
    WriteFlagFile(theApp.m_strFlagIniPath, kFlagRecording);

    // The camera refuses the password: the client says it is not recorded.
    ASSERT_EQ(client({"device", "add", kCameraIp, "--port", std::to_string(cam.port()),
                      "--channels", "1", "--user", "admin", "--password-stdin"},
                     "wrong"),
              oxa::kExitNotRecorded);
    ASSERT_TRUE(
        eventuallyPumping([&] { return rows() == 1 && state(0) == "Connection Error"; }, kLimit));
    EXPECT_EQ(recordings(), 0u);

    ASSERT_EQ(client({"device", "credentials", kCameraIp, "--password-stdin"}, kPassword), 0);
    ASSERT_TRUE(
        eventuallyPumping([&] { return state(0) == "Recording" && recordings() == 1; }, kLimit));

    oxa::Failure failure;
    const auto row = oxa::FindDevice(dbPath.string(), kCameraIp, failure);
    ASSERT_TRUE(row) << failure.message;
    const int devId = row->devId;
    std::weak_ptr<CDevice> device;
    {
        std::lock_guard lock(theApp.m_csDeviceMap);
        device = theApp.m_mapDevice.at(devId);
    }
    ASSERT_EQ(client({"device", "remove", kCameraIp}), 0);
    ASSERT_TRUE(eventuallyPumping([&] { return rows() == 0; }, kLimit));
    EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
    EXPECT_TRUE(device.expired());
}

// A local program floods the port: it keeps connections open, opens a new one as soon as the
// server closes one, and sends nothing on them or pours junk on each without a pause. A camera
// added meanwhile by the client reaches the server and records, and the flood leaves a short
// diagnostic log.
struct FloodCase {
    const char* name;
    std::size_t connections;
    testsupport::ControlFlood::Kind kind;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class ControlPortFlood : public ControlPortEndToEnd,
                         public ::testing::WithParamInterface<FloodCase> {};

// Lines about the port's connections: at most the budget of each period begun, and the line that
// sums up what was left out of it.
std::size_t portLines(const std::string& log) {
    std::size_t n = 0;
    for (std::size_t at = log.find("control port:"); at != std::string::npos;
         at = log.find("control port:", at + 1)) {
        ++n;
    }
    return n;
}

TEST_P(ControlPortFlood, a_camera_added_during_the_flood_records_and_the_log_stays_short) {
    suite.enableLog();
    kwnet::test::TestCam::Options options;
    options.channels = 1;
    options.password = kPassword;
    kwnet::test::TestCam cam(options);
    ASSERT_TRUE(cam.ready());
    MainWindowServices services;
    dlg = std::make_unique<CTesslyDlg>(*fleet, services);
    dlg->OnInitDialog();
    ASSERT_NE(dlg->ListenPort(), 0);
    theApp.SetCurDisk(L"D:\\");
    theApp.m_bRecording = 1;
    tessly::StatePublisher::Instance().SetPhase(tessly::ServerPhase::recording);
    WriteFlagFile(theApp.m_strFlagIniPath, kFlagRecording);

    const auto began = std::chrono::steady_clock::now();
    {
        testsupport::ControlFlood flood(address, dlg->ListenPort(), GetParam().connections,
                                        GetParam().kind);
        // Every place taken and the flood well under way: idle connections closed to make room
        // many times, or the server dropping what is poured.
        ASSERT_TRUE(eventuallyPumping(
            [&] {
                return GetParam().kind == testsupport::ControlFlood::Kind::idle
                           ? flood.renewed() > static_cast<long>(kControlMaxConnections)
                           : flood.poured() > kControlMaxConnections * kControlMaxUnjudged;
            },
            kLimit));

        // The client runs beside the window's thread, which serves the port meanwhile.
        auto added = std::async(std::launch::async, [&] {
            return client({"device", "add", kCameraIp, "--port", std::to_string(cam.port()),
                           "--channels", "1", "--user", "admin", "--password-stdin"},
                          kPassword);
        });
        ASSERT_TRUE(eventuallyPumping(
            [&] { return added.wait_for(0s) == std::future_status::ready; }, kLimit));
        EXPECT_EQ(added.get(), oxa::kExitOk);
        EXPECT_TRUE(eventuallyPumping(
            [&] { return rows() == 1 && state(0) == "Recording" && recordings() == 1; },
            kLimit));
    }
    const auto periods =
        static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / kControlLogPeriod) +
        1;
    EXPECT_LE(portLines(suite.logText()), periods * (kControlLogLines + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ControlPortFlood,
    ::testing::Values(
        FloodCase{"renewed_idle", 200, testsupport::ControlFlood::Kind::idle},
        FloodCase{"renewed_pouring", kControlMaxConnections,
                  testsupport::ControlFlood::Kind::pouring}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
