// A device of two channels against the loopback test camera through the real device library:
// it records both channels into the recording tree, survives the camera going silent and
// coming back, and every file it leaves is one that ffprobe reads.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/kwnet/tests/test_support.h"
#include "platform/paths/paths.h"
#include "server/app_state.h"
#include "server/core/device.h"
#include "server/core/device_reaper.h"
#include "server/core/state_sink.h"
#include "server/tests/core_test_support.h"
#include "tools/testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using coretest::allDay;

// Ticks of 250 ms: the loop notices the lost camera within seconds of the library.
constexpr double kTimeScale = 0.25;
constexpr auto kLimit = 60s;
constexpr auto kRecordFor = 3s;

class DeviceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The library keeps its own copy of the drive map's settings: it learns the suite
        // folder from the environment.
        ::setenv(platform::kSuiteDirEnv, suite_.root().c_str(), 1);
        platform::setTimeScale(kTimeScale);
        theApp.m_hStopEvent.reset();
        theApp.m_VideoConfig = __VideoConfig{};
        dbPath_ = testsupport::copyDatabase(dir_.path());
        ASSERT_TRUE(CServerDB::GetInstance()->Open(dbPath_.wstring()));
        tessly::setChannelStateSink([this](const tessly::ChannelStateEvent& e) {
            std::lock_guard lock(mutex_);
            states_[e.channel].push_back(e.state);
        });
    }
    void TearDown() override {
        if (device_) device_->Stop();
        EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
        device_.reset();
        tessly::setChannelStateSink(nullptr);
        CServerDB::GetInstance()->Close();
        platform::setTimeScale(1.0);
        ::unsetenv(platform::kSuiteDirEnv);
    }

    // Whether the channel's states, in order, went through every one given.
    bool wentThrough(int channel, std::vector<int> wanted) {
        std::lock_guard lock(mutex_);
        std::size_t next = 0;
        for (int s : states_[channel]) {
            if (next < wanted.size() && s == wanted[next]) ++next;
        }
        return next == wanted.size();
    }

    std::vector<fs::path> recordings() {
        std::vector<fs::path> files;
        const fs::path tree = suite_.driveD() / "RecordFiles";
        for (const auto& rel : coretest::filesBelow(tree)) files.push_back(tree / rel);
        return files;
    }

    // A device of the test camera on loopback, with the camera's credentials.
    void makeDevice(int port, int chNum) {
        __DeviceInfo info;
        info.DevID = 1;
        info.DevName = L"testcam";
        info.IPAddr = L"127.0.0.1";
        info.Port = port;
        info.ChNum = chNum;
        info.UserName = L"admin";
        info.Password = L"secret";
        device_ = std::make_shared<CDevice>();
        device_->SetDeviceInfo(info);
    }

    std::size_t recordingsOf(int channel) {
        const std::string folder = channel == 0 ? "-CH_00" : "-CH_01";
        std::size_t n = 0;
        for (const auto& f : recordings()) {
            n += f.parent_path().filename().string().ends_with(folder);
        }
        return n;
    }

    coretest::TempSuite suite_;
    testsupport::TempDir dir_;
    fs::path dbPath_;
    std::mutex mutex_;
    std::map<int, std::vector<int>> states_;
    std::shared_ptr<CDevice> device_;
};

TEST_F(DeviceEndToEnd, records_both_channels_and_resumes_after_the_camera_returns) {
    kwnet::test::TestCam cam;
    ASSERT_TRUE(cam.ready());

    makeDevice(cam.port(), 2);
    for (auto& ch : device_->m_pChannels) ch->m_Schedule = allDay();
    device_->Start();

    const auto running = [&] {
        return wentThrough(0, {CHANNEL_RECORDING}) && wentThrough(1, {CHANNEL_RECORDING});
    };
    ASSERT_TRUE(testsupport::eventually(running, kLimit));
    std::this_thread::sleep_for(kRecordFor);
    EXPECT_EQ(recordingsOf(0), 1u);
    EXPECT_EQ(recordingsOf(1), 1u);

    cam.freeze();
    const auto offline = [&] {
        return wentThrough(0, {CHANNEL_RECORDING, CHANNEL_OFFLINE}) &&
               wentThrough(1, {CHANNEL_RECORDING, CHANNEL_OFFLINE});
    };
    ASSERT_TRUE(testsupport::eventually(offline, kLimit));

    cam.thaw();
    const auto resumed = [&] {
        return wentThrough(0, {CHANNEL_RECORDING, CHANNEL_OFFLINE, CHANNEL_RECORDING}) &&
               wentThrough(1, {CHANNEL_RECORDING, CHANNEL_OFFLINE, CHANNEL_RECORDING});
    };
    ASSERT_TRUE(testsupport::eventually(resumed, kLimit));
    // Every file holds frames before the stop (the library refreshes the header as it records).
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const auto files = recordings();
            return std::all_of(files.begin(), files.end(), [](const fs::path& f) {
                return kwnet::test::framesInHeader(f) > 0;
            });
        },
        kLimit));
    device_->Stop();
    // At this time scale the stop waits only 750 ms; the files are finished once the thread is.
    EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(kLimit));

    EXPECT_EQ(recordingsOf(0), 2u) << "recording resumed into a new file";
    EXPECT_EQ(recordingsOf(1), 2u);
    for (const auto& file : recordings()) {
        const auto probe = kwnet::test::ffprobe(file);
        ASSERT_TRUE(probe.has_value()) << file;
        EXPECT_TRUE(probe->clean) << file;
        EXPECT_GT(probe->duration, 0.0) << file;
        EXPECT_EQ(file.extension(), ".avi");
        EXPECT_EQ(file.parent_path().filename().string().substr(0, 13), "IP_127.0.0.1-");
    }
}

TEST_F(DeviceEndToEnd, a_file_switch_inside_a_camera_outage_leaves_no_frameless_file) {
    kwnet::test::TestCam cam;
    ASSERT_TRUE(cam.ready());
    makeDevice(cam.port(), 1);
    device_->m_pChannels[0]->m_Schedule = allDay();
    device_->Start();
    ASSERT_TRUE(
        testsupport::eventually([&] { return wentThrough(0, {CHANNEL_RECORDING}); }, kLimit));
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            const auto files = recordings();
            return files.size() == 1 && kwnet::test::framesInHeader(files[0]) > 0;
        },
        kLimit));

    // The camera falls silent and, before the device notices, the file switch comes: it waits
    // for a key frame that cannot come, and no file is made while no frame can reach it.
    cam.freeze();
    const std::wstring first = device_->m_pChannels[0]->m_szRecordFile;
    std::this_thread::sleep_for(1s);  // a new file name needs a new second
    device_->m_bRestartRecord = 1;
    ASSERT_TRUE(testsupport::eventually([&] { return wentThrough(0, {CHANNEL_OFFLINE}); }, kLimit));

    cam.thaw();
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            return wentThrough(0, {CHANNEL_RECORDING, CHANNEL_OFFLINE, CHANNEL_RECORDING});
        },
        kLimit));
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            const auto files = recordings();
            return std::any_of(files.begin(), files.end(), [&](const fs::path& f) {
                return f.wstring().find(first.substr(first.size() - 10)) == std::wstring::npos &&
                       kwnet::test::framesInHeader(f) > 0;
            });
        },
        kLimit));
    device_->Stop();
    EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(kLimit));

    // The file before the outage and the one after it play, and no file is without a frame
    // (a key frame still on its way at the freeze may have opened one more).
    const auto files = recordings();
    EXPECT_GE(files.size(), 2u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        EXPECT_GT(kwnet::test::ffprobeDecodedFrames(file), 0);
    }
}

TEST_F(DeviceEndToEnd, clock_request_sets_the_camera_clock_to_now) {
    const fs::path log = dir_.path() / "clock.log";
    kwnet::test::TestCam cam(
        {1, "admin", "secret", "digest", {"--onvif-port", "0", "--clock-log", log.string()}});
    ASSERT_TRUE(cam.ready());
    std::ofstream(suite_.root() / "config" / "kwnet.ini")
        << "[Default]\nDeviceService=http://{ip}:" << cam.onvifPort() << "/onvif/device_service\n";

    makeDevice(cam.port(), 1);
    device_->Start();
    // The stream opens once the device is logged in (no plan: the channel stays ready).
    ASSERT_TRUE(testsupport::eventually([&] { return wentThrough(0, {CHANNEL_READY}); }, kLimit));

    const std::time_t before = std::time(nullptr);
    device_->m_bSyncTime = 1;  // as the calibration timer asks
    // The camera creates the file before it writes the line: wait for the whole line.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return kwnet::test::readFileBytes(log).find('\n') != std::string::npos; }, kLimit));
    const std::time_t after = std::time(nullptr);
    std::tm set{};
    const std::string line = kwnet::test::readFileBytes(log);
    ASSERT_NE(::strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &set), nullptr) << line;
    // The clock was read between the request and the camera's note of it.
    EXPECT_GE(::timegm(&set), before) << line;
    EXPECT_LE(::timegm(&set), after) << line;
}

}  // namespace
