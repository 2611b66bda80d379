// The control port end to end: the main window, the real device network library and the
// loopback test camera, which checks the credentials. The client adds a device whose password is
// wrong, corrects it by command, and removes the device again, all while recording runs; and the
// client gets through while another local program keeps every connection taken.
#include <QTableWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A local program that keeps connections open on the port and opens a new one as soon as the
// server closes one; it sends nothing.
class RenewingFlood {
public:
    RenewingFlood(const std::string& address, int port, std::size_t count) {
        ::sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        m_thread = std::thread([this, to, count] { run(to, count); });
    }
    ~RenewingFlood() {
        m_stop = true;
        m_thread.join();
    }
    // Connections the server closed and the flood opened again.
    int renewed() const { return m_renewed; }

private:
    static int open(const ::sockaddr_in& to) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) ::connect(fd, reinterpret_cast<const ::sockaddr*>(&to), sizeof(to));
        return fd;
    }
    void run(const ::sockaddr_in& to, std::size_t count) {
        std::vector<::pollfd> fds(count);
        for (auto& p : fds) p = {open(to), POLLIN, 0};
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (auto& p : fds) {
                if (p.revents == 0) continue;
                char byte;
                if (p.fd >= 0 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
                if (p.fd >= 0) ::close(p.fd);
                p.fd = open(to);
                ++m_renewed;
            }
        }
        for (auto& p : fds)
            if (p.fd >= 0) ::close(p.fd);
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_renewed{0};
    std::thread m_thread;
};

TEST_F(ControlPortEndToEnd, the_client_gets_through_a_flood_of_renewed_idle_connections) {
    MainWindowServices services;
    dlg = std::make_unique<CTesslyDlg>(*fleet, services);
    dlg->OnInitDialog();
    ASSERT_NE(dlg->ListenPort(), 0);
    RenewingFlood flood(address, dlg->ListenPort(), 60);
    // Every place taken (the server closes connections only then, or when idle for 10 s), and the
    // flood has already been made room for many times.
    ASSERT_TRUE(eventuallyPumping(
        [&] { return flood.renewed() > static_cast<int>(kControlMaxConnections); }, kLimit));

    // The client runs beside the window's thread, which serves the port meanwhile; its command
    // lists the device (the client then goes on to report the server's state).
    auto added = std::async(std::launch::async, [&] {
        return client({"device", "add", kCameraIp, "--channels", "1", "--password-stdin"}, "pw");
    });
    EXPECT_TRUE(eventuallyPumping([&] { return rows() == 1; }, kLimit));
    ASSERT_TRUE(
        eventuallyPumping([&] { return added.wait_for(0s) == std::future_status::ready; }, kLimit));
    // The server was told; it records nothing here, as no recording disk is chosen.
    EXPECT_EQ(added.get(), oxa::kExitNotRecorded);
}

}  // namespace
