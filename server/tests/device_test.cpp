/*
 * Runs CDevice's worker thread against a scripted fake of the network library (kwnet_fake), with a
 * tick scaled down to 20 ms and a manual clock, and checks the library calls it makes, the channel
 * states it posts, the rows it writes to a copied SQLite database and the rows the state publisher
 * carries. Each test builds devices through makeDevice, scripts the fake, calls Start, polls with
 * eventually and ends with stopAndJoin or TearDown. The fixture shares the global theApp, the
 * state sink callback and the fake's call log with the device threads, so captured events and
 * ticks sit behind one mutex. TearDown stops every device and waits for the reaper before it
 * clears the device map and closes the database.
 */
#include "server/core/device.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/kwnet_fake/kwnet_fake.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/app_state.h"
#include "server/core/device_reaper.h"
#include "server/core/state_file.h"
#include "server/core/state_sink.h"
#include "server/tests/core_test_support.h"
#include "server/write_log.h"
#include "tools/testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using coretest::allDay;
using coretest::at;
using testsupport::eventually;

// A tick of 20 ms instead of a second; the stop wait becomes 60 ms.
constexpr double kTimeScale = 0.02;
// Upper bound for every poll; the device thread runs on real time, so a slow machine needs this
// margin, while a passing test returns as soon as its condition holds.
constexpr auto kEventually = 20s;

// Fixture that resets the fake and the global app state around each test and collects what the
// device threads post.
class DeviceLoop : public ::testing::Test {
protected:
    // The fake is reset and the time scale set before any device exists, so no thread sees the
    // previous test's script or a one-second tick.
    void SetUp() override {
        kwnet_fake::reset();
        platform::setTimeScale(kTimeScale);
        // Clears the shared app state that an earlier test may have left set, since theApp is
        // global to the process.
        theApp.m_hStopEvent.reset();
        theApp.m_bRecording = 0;
        theApp.m_VideoConfig = __VideoConfig{};
        // Each test opens its own copy of the database in its temporary folder, so dbEvents counts
        // only the rows that this test wrote.
        dbPath_ = testsupport::copyDatabase(dir_.path());
        ASSERT_TRUE(CServerDB::GetInstance()->Open(dbPath_.wstring()));
        // The sink is called on device threads, so every event is appended under mutex_; readers
        // take copies through events().
        tessly::setChannelStateSink([this](const tessly::ChannelStateEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        });
        tessly::StatePublisher::Instance().Open("");
    }

    // Devices are stopped and their threads drained by the reaper before the map, the sink and the
    // database are torn down, so no late call reaches a closed database or a destroyed fixture.
    void TearDown() override {
        for (auto& d : devices_) d->Stop();
        EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
        {
            // The same lock that tests take when they put a device in the map.
            std::lock_guard lock(theApp.m_csDeviceMap);
            theApp.m_mapDevice.clear();
        }
        devices_.clear();
        theApp.m_bRecording = 0;
        // Without this, a callback fired after the fixture is gone would push into a destroyed
        // vector.
        tessly::setChannelStateSink(nullptr);
        CServerDB::GetInstance()->Close();
        kwnet_fake::reset();
        platform::setTimeScale(1.0);
    }

    // Every channel gets the all-day schedule, so recording is wanted at any clock time a test
    // sets; the device is kept in devices_, so the returned reference stays valid and TearDown
    // stops it. The default IP is the one that appears in the expected record paths.
    CDevice& makeDevice(int chNum, int devId = 1, const wchar_t* ip = L"192.168.1.64") {
        __DeviceInfo info;
        info.DevID = devId;
        info.DevName = L"camera";
        info.IPAddr = ip;
        info.Port = 5000;
        info.ChNum = chNum;
        info.UserName = L"admin";
        info.Password = L"secret";
        auto device = std::make_shared<CDevice>();
        device->SetDeviceInfo(info);
        for (auto& ch : device->m_pChannels) ch->m_Schedule = allDay();
        devices_.push_back(device);
        return *device;
    }

    // Stops the device and waits for its thread's last call: at this time scale the stop itself
    // waits only 60 ms, which a busy machine may outlast.
    void stopAndJoin(CDevice& dev) {
        dev.Stop();
        // Fails the expectation if the reaper still holds a thread after 20 s.
        EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(kEventually));
    }

    // Returns a copy so callers can iterate without holding mutex_ while device threads keep
    // posting.
    std::vector<tessly::ChannelStateEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // States posted for the channel, in order.
    std::vector<int> statesOf(int channel) {
        std::vector<int> states;
        for (const auto& e : events()) {
            if (e.channel == channel) states.push_back(e.state);
        }
        return states;
    }

    // True if the state was posted at any time, not only as the last one.
    bool posted(int channel, int state) {
        const auto s = statesOf(channel);
        return std::find(s.begin(), s.end(), state) != s.end();
    }

    // Records the device's tick at every call of the library, read by the calling thread itself.
    void watchTicks(const CDevice& dev) {
        // The hook runs on the thread that called the library, so the tick it reads is the
        // device's tick at that very call.
        kwnet_fake::setCallHook([this, &dev](const kwnet_fake::Call& c) {
            std::lock_guard lock(mutex_);
            ticks_.emplace_back(c.fn, dev.m_nTickCount.load());
        });
    }

    // The device's tick at the n-th call of fn (watchTicks must run before the device starts).
    int tickAtCall(const char* fn, int n) {
        int tick = -1;
        eventually(
            [&] {
                std::lock_guard lock(mutex_);
                int seen = 0;
                for (const auto& [f, t] : ticks_) {
                    if (f == fn && ++seen == n) {
                        tick = t;
                        return true;
                    }
                }
                return false;
            },
            30s);
        return tick;
    }

    // Collects the file path of each startRecord call on the channel in call order, including
    // calls the fake answered with an error, which is why a not-ready switch shows one path per
    // attempt.
    std::vector<std::string> recordPaths(int channel) {
        std::vector<std::string> paths;
        for (const auto& c : kwnet_fake::calls()) {
            if (c.fn == "startRecord" && c.channel == channel) paths.push_back(c.text);
        }
        return paths;
    }

    // Opens a second connection to the test's database file and counts the LogInfo rows of major
    // type 1 with the given content; the tests expect one "5" row after the first log-in and one
    // "6" row after the stop.
    int dbEvents(const char* code) {
        CppSQLite3DB raw;
        raw.open(dbPath_.c_str(), false);
        CppSQLite3Statement s = raw.compileStatement(
            "select count(*) from LogInfo where Log_Content = ? and Log_Major_Type = 1");
        s.bind(1, code);
        CppSQLite3Query q = s.execQuery();
        return q.getIntField(0);
    }

    // suite_ supplies the root folder under which the drive folders and drives.ini of the restart
    // test live.
    coretest::TempSuite suite_;
    // The clock moves only when a test sets or advances it, which is why the first file of each
    // channel is named 100000.avi under 20150202.
    coretest::ClockOverride clock_{at(2015, 2, 2, 10, 0, 0)};  // a Monday
    testsupport::TempDir dir_;
    std::filesystem::path dbPath_;
    // Guards events_ and ticks_, which device threads write through the sink and the call hook.
    std::mutex mutex_;
    std::vector<tessly::ChannelStateEvent> events_;
    std::vector<std::pair<std::string, int>> ticks_;
    std::vector<std::shared_ptr<CDevice>> devices_;
};

// The device thread stays inside a call of fn for this long, so the test can act while the
// thread cannot move on.
constexpr auto kHold = 1s;

// Two channels each start one file named by the clock's HHMMSS under a date folder and an
// IP-and-channel folder; the stop then closes both channels, logs out once and deinitialises once.
TEST_F(DeviceLoop, logs_in_records_and_logs_out) {
    CDevice& dev = makeDevice(2);
    dev.Start();
    ASSERT_TRUE(eventually([&] { return recordPaths(0).size() == 1 && recordPaths(1).size() == 1; },
                           kEventually));
    EXPECT_EQ(recordPaths(0)[0], "D:\\RecordFiles\\20150202\\IP_192.168.1.64-CH_00\\100000.avi");
    EXPECT_EQ(recordPaths(1)[0], "D:\\RecordFiles\\20150202\\IP_192.168.1.64-CH_01\\100000.avi");
    EXPECT_TRUE(eventually(
        [&] { return posted(0, CHANNEL_RECORDING) && posted(1, CHANNEL_RECORDING); }, kEventually));
    EXPECT_EQ(events()[0].ip, L"192.168.1.64");
    EXPECT_EQ(events()[0].devId, 1);
    EXPECT_EQ(dbEvents("5"), 1);

    stopAndJoin(dev);
    EXPECT_FALSE(dev.IsThreadRunning());
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 2);
    EXPECT_EQ(kwnet_fake::count("closeChannelStream"), 2);
    EXPECT_EQ(kwnet_fake::count("userLogout"), 1);
    EXPECT_EQ(kwnet_fake::count("deinitServerInfo"), 1);
    EXPECT_EQ(statesOf(0).back(), CHANNEL_IDLE);
    EXPECT_EQ(dbEvents("6"), 1);
}

// The link check first runs on tick 6 and then every third tick: 9, 12.
TEST_F(DeviceLoop, checks_the_link_on_tick_six_and_every_third_after) {
    CDevice& dev = makeDevice(1);
    watchTicks(dev);
    dev.Start();
    EXPECT_EQ(tickAtCall("getHeartbeatStatus", 1), 6);
    EXPECT_EQ(tickAtCall("getHeartbeatStatus", 2), 9);
    EXPECT_EQ(tickAtCall("getHeartbeatStatus", 3), 12);
}

// The script answers dead, dead, alive; the 1 s delay holds the thread inside the first check at
// tick 6, so the sync flag is set while the link counts as lost.
TEST_F(DeviceLoop, heartbeat_lost_twice_pauses_the_plan_without_reconnecting) {
    CDevice& dev = makeDevice(1);
    kwnet_fake::script("getHeartbeatStatus", {0, 0, 1});
    kwnet_fake::setDelay("getHeartbeatStatus", kHold);
    watchTicks(dev);
    dev.Start();
    // A clock sync requested at the first loss waits for the link to come back.
    ASSERT_EQ(tickAtCall("getHeartbeatStatus", 1), 6);
    // Set while the thread is still held inside the first check.
    dev.m_bSyncTime = 1;
    // Later checks run at tick speed, so the sync and the third check come within the poll.
    kwnet_fake::setDelay("getHeartbeatStatus", 0ms);
    ASSERT_TRUE(eventually([&] { return kwnet_fake::count("setSystemTime") == 1; }, kEventually));
    ASSERT_TRUE(
        eventually([&] { return kwnet_fake::count("getHeartbeatStatus") >= 4; }, kEventually));
    // Of the first four calls, three are the checks and the fourth must be the sync, which shows
    // that it waited for the check that found the link alive.
    std::vector<std::string> order;
    for (const auto& c : kwnet_fake::calls()) {
        if (c.fn == "getHeartbeatStatus" || c.fn == "setSystemTime") order.push_back(c.fn);
    }
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[3], "setSystemTime") << "the sync waits for the third check, which is alive";
    EXPECT_EQ(kwnet_fake::count("userLogout"), 0);
    EXPECT_EQ(kwnet_fake::count("userLogin"), 1);
    EXPECT_EQ(kwnet_fake::count("closeChannelStream"), 0);
    EXPECT_FALSE(posted(0, CHANNEL_OFFLINE));
}

// Three dead checks in a row make the device log out, close both streams and log in again: the
// script gives one good log-in, two failures and then the default, so four log-ins in all. Four
// opens are the two first opens plus the two reopens, and initServerInfo runs only once.
TEST_F(DeviceLoop, heartbeat_lost_three_times_reconnects_and_reopens) {
    CDevice& dev = makeDevice(2);
    kwnet_fake::script("getHeartbeatStatus", {0, 0, 0});
    kwnet_fake::script("userLogin", {0, 1, 1});  // log-in, then two failed log-ins again
    dev.Start();
    ASSERT_TRUE(
        eventually([&] { return kwnet_fake::count("openChannelStream") == 4; }, kEventually));
    ASSERT_TRUE(eventually(
        [&] {
            return statesOf(0).back() == CHANNEL_RECORDING &&
                   statesOf(1).back() == CHANNEL_RECORDING;
        },
        kEventually));
    EXPECT_EQ(kwnet_fake::count("closeChannelStream"), 2);
    EXPECT_EQ(kwnet_fake::count("userLogout"), 1);
    EXPECT_EQ(kwnet_fake::count("userLogin"), 4);
    EXPECT_EQ(kwnet_fake::count("initServerInfo"), 1);
    // For each channel an OFFLINE state must come first and a RECORDING state after it.
    for (int ch = 0; ch < 2; ++ch) {
        const auto s = statesOf(ch);
        const auto offline = std::find(s.begin(), s.end(), CHANNEL_OFFLINE);
        ASSERT_NE(offline, s.end());
        EXPECT_NE(std::find(offline, s.end(), CHANNEL_RECORDING), s.end());
    }
    EXPECT_EQ(dbEvents("5"), 1) << "a reconnection writes no event";
}

// Case one, two failures then a good status, leaves the stream open (no close, one open); case
// two, three failures, closes it once and opens it again (one close, two opens).
TEST_F(DeviceLoop, channel_status_reopens_after_three_failures_in_a_row) {
    struct Case {
        std::vector<int> statuses;
        int closes;
        int opens;
    };
    const Case cases[] = {{{0, 0, 1}, 0, 1}, {{0, 0, 0}, 1, 2}};
    for (const Case& c : cases) {
        // Counts are cumulative, so each case starts from a reset fake; the previous case's device
        // has already been joined.
        kwnet_fake::reset();
        CDevice& dev = makeDevice(1);
        kwnet_fake::script("getChannelStatus", c.statuses);
        dev.Start();
        ASSERT_TRUE(
            eventually([&] { return kwnet_fake::count("getChannelStatus") >= 4; }, kEventually));
        ASSERT_TRUE(eventually([&] { return kwnet_fake::count("openChannelStream") >= c.opens; },
                               kEventually));
        EXPECT_EQ(kwnet_fake::count("closeChannelStream"), c.closes);
        EXPECT_EQ(kwnet_fake::count("openChannelStream"), c.opens);
        stopAndJoin(dev);
    }
}

// The first initServerInfo answers 0, which the test name calls a failed log-in: channel 0's first
// state is OFFLINE, the init runs a second time, and then both channels open and record.
TEST_F(DeviceLoop, first_failed_login_is_retried_and_opens_the_channels) {
    CDevice& dev = makeDevice(2);
    kwnet_fake::script("initServerInfo", {0});
    dev.Start();
    ASSERT_TRUE(
        eventually([&] { return kwnet_fake::count("openChannelStream") == 2; }, kEventually));
    ASSERT_TRUE(eventually(
        [&] { return posted(0, CHANNEL_RECORDING) && posted(1, CHANNEL_RECORDING); }, kEventually));
    EXPECT_EQ(statesOf(0).front(), CHANNEL_OFFLINE);
    EXPECT_EQ(kwnet_fake::count("initServerInfo"), 2);
}

TEST_F(DeviceLoop, a_failed_channel_does_not_stop_file_switching_of_the_other) {
    CDevice& dev = makeDevice(2);
    // The scope limits the script to channel 1's calls, so channel 0 opens normally.
    kwnet_fake::Scope channel1;
    channel1.channel = 1;
    kwnet_fake::script("openChannelStream", {1}, channel1);  // channel 1 fails to open
    dev.Start();
    ASSERT_TRUE(eventually([&] { return recordPaths(0).size() == 1; }, kEventually));
    ASSERT_TRUE(eventually([&] { return posted(1, CHANNEL_OFFLINE); }, kEventually));

    // At 10:05:00 channel 0 switches to a file named 100500.avi.
    clock_.clock().set(at(2015, 2, 2, 10, 5, 0));  // the 5-minute file length
    ASSERT_TRUE(eventually([&] { return recordPaths(0).size() == 2; }, kEventually));
    EXPECT_EQ(recordPaths(0)[1], "D:\\RecordFiles\\20150202\\IP_192.168.1.64-CH_00\\100500.avi");

    // At 00:00:01 on the next day the file moves to the 20150203 folder and is named 000001.avi,
    // while channel 1 never starts a file.
    clock_.clock().set(at(2015, 2, 3, 0, 0, 1));  // midnight
    ASSERT_TRUE(eventually([&] { return recordPaths(0).size() == 3; }, kEventually));
    EXPECT_EQ(recordPaths(0)[2], "D:\\RecordFiles\\20150203\\IP_192.168.1.64-CH_00\\000001.avi");
    EXPECT_TRUE(recordPaths(1).empty());
    // Both are switches: the library hands over at a key frame, nothing is stopped.
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 0);
}

TEST_F(DeviceLoop, midnight_starts_the_new_file_in_the_same_pass) {
    CDevice& dev = makeDevice(1);
    clock_.clock().set(at(2015, 2, 2, 23, 58, 0));
    watchTicks(dev);
    dev.Start();
    ASSERT_TRUE(eventually([&] { return recordPaths(0).size() == 1; }, kEventually));
    clock_.clock().set(at(2015, 2, 3, 0, 0, 2));
    // The new file is a switch: the old one records until the new one takes over.
    tickAtCall("startRecord", 2);
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 0) << "no stop before the new start";
    ASSERT_EQ(recordPaths(0).size(), 2u);
    EXPECT_EQ(recordPaths(0)[1], "D:\\RecordFiles\\20150203\\IP_192.168.1.64-CH_00\\000002.avi");
}

// Under the plan that runs to 23:59:59, the last second of the day is inactive. A stop there and
// a start at 00:00:00 would lose the pictures up to the camera's next key frame (a whole key
// frame interval); the file records on instead, and the change of day switches it: the library
// answers "not ready" until the key frame has come, and the call after it names the new file.
TEST_F(DeviceLoop, the_inactive_last_second_of_the_day_loses_no_key_frame_interval) {
    CDevice& dev = makeDevice(1);
    clock_.clock().set(at(2015, 2, 2, 23, 59, 58));
    dev.Start();
    ASSERT_TRUE(eventually([&] { return recordPaths(0).size() == 1; }, kEventually));
    ASSERT_TRUE(eventually([&] { return posted(0, CHANNEL_RECORDING); }, kEventually));
    // From here on each startRecord is answered as not ready, so every attempt adds a path but
    // none completes a switch.
    kwnet_fake::setDefault("startRecord", KW_NET_ERR_NOT_READY);

    clock_.clock().set(at(2015, 2, 2, 23, 59, 59));
    const int ticks = dev.m_nTickCount.load();
    // Three ticks at 23:59:59 show that the inactive second makes no call at all: still one path
    // and no stop.
    ASSERT_TRUE(eventually([&] { return dev.m_nTickCount.load() >= ticks + 3; }, kEventually));
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 0);
    EXPECT_EQ(recordPaths(0).size(), 1u);

    clock_.clock().set(at(2015, 2, 3, 0, 0, 0));
    // On the new day the switch is tried each tick while not ready; the first attempt names
    // 000000.avi from the clock at the call.
    ASSERT_TRUE(eventually([&] { return recordPaths(0).size() >= 3; }, kEventually));
    EXPECT_EQ(recordPaths(0)[1], "D:\\RecordFiles\\20150203\\IP_192.168.1.64-CH_00\\000000.avi");
    // With the clock at 00:00:04 and the answer OK, the next attempt names 000004.avi, because
    // each attempt takes its name from the current time.
    clock_.clock().set(at(2015, 2, 3, 0, 0, 4));  // the camera's key frame came
    kwnet_fake::setDefault("startRecord", KW_NET_OK);
    ASSERT_TRUE(eventually(
        [&] {
            return recordPaths(0).back() ==
                   "D:\\RecordFiles\\20150203\\IP_192.168.1.64-CH_00\\000004.avi";
        },
        kEventually));
    // The switch is made: no further call, no stop.
    const std::size_t made = recordPaths(0).size();
    const int after = dev.m_nTickCount.load();
    ASSERT_TRUE(eventually([&] { return dev.m_nTickCount.load() >= after + 3; }, kEventually));
    EXPECT_EQ(recordPaths(0).size(), made);
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 0);
    const auto states = statesOf(0);
    // The channel keeps RECORDING through the whole change of day and never posts READY.
    EXPECT_EQ(std::count(states.begin(), states.end(), CHANNEL_READY), 0);
    stopAndJoin(dev);
}

TEST_F(DeviceLoop, restart_pass_starts_new_files_on_the_current_disk) {
    // Creates drive E as a folder with a .drive marker, and a drives.ini that maps D and E to
    // folders below the suite root.
    std::filesystem::create_directories(suite_.root() / "disks" / "E");
    std::ofstream(suite_.root() / "disks" / "E" / ".drive");
    std::ofstream(suite_.root() / "config" / "drives.ini") << "[Drives]\nD=disks/D\nE=disks/E\n";
    CDevice& dev = makeDevice(2);
    dev.Start();
    ASSERT_TRUE(eventually([&] { return recordPaths(0).size() == 1 && recordPaths(1).size() == 1; },
                           kEventually));
    ASSERT_TRUE(eventually([&] { return posted(1, CHANNEL_RECORDING); }, kEventually));
    const std::size_t postedBefore = events().size();

    // With E as the current disk and the restart flag set, each channel starts a second file on E
    // with the same 100000 name, because the clock has not moved; the folder is created on E and
    // the flag drops back to 0.
    theApp.SetCurDisk(L"E:\\");
    dev.m_bRestartRecord = 1;
    ASSERT_TRUE(eventually([&] { return recordPaths(0).size() == 2 && recordPaths(1).size() == 2; },
                           kEventually));
    EXPECT_EQ(recordPaths(1)[1], "E:\\RecordFiles\\20150202\\IP_192.168.1.64-CH_01\\100000.avi");
    EXPECT_TRUE(std::filesystem::is_directory(suite_.root() / "disks" / "E" / "RecordFiles" /
                                              "20150202" / "IP_192.168.1.64-CH_01"));
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 0) << "switches, not stops";
    EXPECT_EQ(events().size(), postedBefore) << "a restart pass posts no state";
    EXPECT_EQ(dev.m_bRestartRecord.load(), 0);
}

// Every link check fails and only the first log-in succeeds, so after the link is lost the device
// loops on log-ins; three of them show that it is inside that loop when Stop comes.
TEST_F(DeviceLoop, stop_while_reconnecting_reports_idle_and_logs_out_once) {
    CDevice& dev = makeDevice(2);
    kwnet_fake::setDefault("getHeartbeatStatus", 0);
    kwnet_fake::script("userLogin", {0});
    kwnet_fake::setDefault("userLogin", 1);
    dev.Start();
    ASSERT_TRUE(eventually([&] { return kwnet_fake::count("userLogin") >= 3; }, kEventually));
    ASSERT_TRUE(posted(0, CHANNEL_OFFLINE));
    stopAndJoin(dev);
    EXPECT_EQ(statesOf(0).back(), CHANNEL_IDLE);
    EXPECT_EQ(statesOf(1).back(), CHANNEL_IDLE);
    // Both streams were closed when the link went; the stop closes nothing more, logs out once and
    // posts IDLE on both channels.
    EXPECT_EQ(kwnet_fake::count("closeChannelStream"), 2) << "closed once, when the link went";
    EXPECT_EQ(kwnet_fake::count("userLogout"), 1);
    EXPECT_EQ(kwnet_fake::count("deinitServerInfo"), 1);
    EXPECT_FALSE(dev.IsThreadRunning());
}

// A 5 s hang in the link check outlasts the 60 ms stop wait, so Stop returns with the thread still
// running.
TEST_F(DeviceLoop, stop_while_the_library_hangs_hands_the_thread_on) {
    CDevice& dev = makeDevice(1);
    // Taken before the fixture drops its pointer, so the test can see when the device is
    // destroyed.
    std::weak_ptr<CDevice> weak = devices_.back();
    kwnet_fake::setDelay("getHeartbeatStatus", 5s);
    dev.Start();
    ASSERT_TRUE(
        eventually([&] { return kwnet_fake::count("getHeartbeatStatus") == 1; }, kEventually));
    ASSERT_FALSE(events().empty()) << "a state event waits in the window's queue";
    dev.Stop();
    EXPECT_TRUE(dev.IsThreadRunning());
    // The window drops the device while its thread still hangs in the library.
    devices_.clear();
    EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
    EXPECT_TRUE(weak.expired());
    for (const auto& e : events()) EXPECT_EQ(e.ip, L"192.168.1.64");
}

// A Start made while the old thread hangs stays pending until that thread is joined; it then runs
// only when recording is on and the device is still in the map (two initServerInfo calls), and in
// the other two cases it is dropped (one call).
TEST_F(DeviceLoop, start_during_a_hang_runs_once_the_old_thread_is_joined) {
    struct Case {
        bool recording;
        bool inMap;
        int initsAfter;
    };
    const Case cases[] = {{true, true, 2}, {false, true, 1}, {true, false, 1}};
    for (const Case& c : cases) {
        kwnet_fake::reset();
        CDevice& dev = makeDevice(1, 7);
        theApp.m_bRecording = c.recording ? 1 : 0;
        if (c.inMap) {
            std::lock_guard lock(theApp.m_csDeviceMap);
            theApp.m_mapDevice[7] = devices_.back();
        }
        // Far longer than the scaled stop wait, so the old thread still hangs at the new start.
        kwnet_fake::setDelay("getHeartbeatStatus", 3s);
        dev.Start();
        ASSERT_TRUE(
            eventually([&] { return kwnet_fake::count("getHeartbeatStatus") == 1; }, kEventually));
        dev.Stop();
        kwnet_fake::setDelay("getHeartbeatStatus", 0ms);
        dev.Start();
        EXPECT_TRUE(dev.IsStartPending());
        // A pending start that runs shows up as the second init; for a pending start that is
        // dropped, the test waits for the reaper instead.
        if (c.initsAfter == 2) {
            ASSERT_TRUE(
                eventually([&] { return kwnet_fake::count("initServerInfo") == 2; }, kEventually));
        } else {
            ASSERT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
        }
        EXPECT_EQ(kwnet_fake::count("initServerInfo"), c.initsAfter);
        EXPECT_FALSE(dev.IsStartPending());
        dev.Stop();
        EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
        // The lock is held to the end of the iteration, so the map is empty before the next case
        // puts a device in it.
        std::lock_guard lock(theApp.m_csDeviceMap);
        theApp.m_mapDevice.clear();
    }
}

// Each case breaks one limit of SetDeviceInfo; the device is refused, its reason does not contain
// the password, every channel is OFFLINE and Start runs no thread, so the fake sees no call at
// all.
TEST_F(DeviceLoop, refused_device_is_never_started) {
    const std::wstring longText(32, L'x');
    struct Case {
        const char* why;
        std::wstring ip;
        int chNum;
        std::wstring user;
        std::wstring password;
    };
    const Case cases[] = {
        {"password over 31 characters", L"10.0.0.1", 1, L"admin", longText},
        {"user name over 31 characters", L"10.0.0.1", 1, longText, L"pw"},
        {"IP that would leave RecordFiles", L"..\\..\\x", 1, L"admin", L"pw"},
        {"IP longer than 15 characters", L"010.000.000.0001", 1, L"admin", L"pw"},
        {"no channels", L"10.0.0.1", 0, L"admin", L"pw"},
        {"100 channels", L"10.0.0.1", 100, L"admin", L"pw"},
    };
    for (const Case& c : cases) {
        __DeviceInfo info;
        info.DevID = 3;
        info.IPAddr = c.ip;
        info.ChNum = c.chNum;
        info.UserName = c.user;
        info.Password = c.password;
        auto device = std::make_shared<CDevice>();
        device->SetDeviceInfo(info);
        EXPECT_TRUE(device->IsRefused()) << c.why;
        EXPECT_EQ(device->RefusalReason().find(WideToUtf8(c.password)), std::string::npos);
        for (auto& ch : device->m_pChannels) {
            EXPECT_EQ(ch->m_nChannelState.load(), CHANNEL_OFFLINE) << c.why;
        }
        device->Start();
        EXPECT_FALSE(device->IsThreadRunning()) << c.why;
    }
    EXPECT_TRUE(kwnet_fake::calls().empty());
    EXPECT_TRUE(posted(0, CHANNEL_OFFLINE));
}

// The limit counts characters, not bytes: 31 Cyrillic letters take 2 bytes each in UTF-8, 62
// bytes, and are accepted.
TEST_F(DeviceLoop, credentials_of_31_characters_fit_in_any_script) {
    const std::wstring cyrillic(31, L'ж');
    __DeviceInfo info;
    info.IPAddr = L"10.0.0.1";
    info.ChNum = 1;
    info.UserName = cyrillic;
    info.Password = cyrillic;
    CDevice device;
    device.SetDeviceInfo(info);
    EXPECT_FALSE(device.IsRefused());
    EXPECT_EQ(device.m_szLoginPassword, WideToUtf8(cyrillic));
    EXPECT_EQ(device.m_szLoginPassword.size(), 62u);

    // A null user name clears both the stored name and the login name while the password is still
    // set.
    EXPECT_TRUE(device.SetUserPassword(nullptr, L"pw"));
    EXPECT_TRUE(device.m_DeviceInfo.UserName.empty());
    EXPECT_TRUE(device.m_szLoginUser.empty());
    EXPECT_EQ(device.m_szLoginPassword, "pw");
    // A 40-character password is rejected, the device becomes refused and the stored password is
    // emptied.
    EXPECT_FALSE(device.SetUserPassword(L"admin", std::wstring(40, L'p').c_str()));
    EXPECT_TRUE(device.IsRefused());
    EXPECT_TRUE(device.m_szLoginPassword.empty());
}

TEST_F(DeviceLoop, no_diagnostic_line_carries_a_password) {
    testsupport::TempDir logDir;
    // ISLOG=10 in the folder's Config.ini makes the diagnostic log write its files below
    // tovek_log.
    std::ofstream(logDir.path() / "Config.ini") << "[WRITELOG]\nISLOG=10\n";
    SetLogFolder(logDir.path().wstring() + L"/");
    CDevice& dev = makeDevice(1);
    dev.SetUserPassword(L"admin", L"Pa55-word-of-the-device");
    dev.Start();
    ASSERT_TRUE(eventually([&] { return recordPaths(0).size() == 1; }, kEventually));
    stopAndJoin(dev);
    // A second device is refused for a password that is too long; its refusal line must appear,
    // but without the password text.
    auto refused = std::make_shared<CDevice>();
    __DeviceInfo info;
    info.IPAddr = L"10.0.0.9";
    info.ChNum = 1;
    info.Password = L"Another-secret-that-is-far-too-long-to-fit";
    refused->SetDeviceInfo(info);
    refused->Start();
    SetLogFolder(L"");

    std::string log;
    for (const auto& f : coretest::filesBelow(logDir.path() / "tovek_log")) {
        std::ifstream in(logDir.path() / "tovek_log" / f);
        log.append(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(log.find("[192.168.1.64] Login success"), std::string::npos);
    EXPECT_NE(log.find("not started: password longer"), std::string::npos);
    EXPECT_EQ(log.find("Pa55-word"), std::string::npos);
    EXPECT_EQ(log.find("Another-secret"), std::string::npos);
}

// The published rows of the device's channel, as the state file carries them.
std::optional<tessly::PublishedChannel> publishedRow(int devId, int channel) {
    for (const auto& row : tessly::StatePublisher::Instance().Snapshot().channels) {
        if (row.devId == devId && row.channel == channel) return row;
    }
    return std::nullopt;
}

// Lines of the diagnostic log below the folder that hold the text.
int logLinesWith(const std::filesystem::path& folder, const std::string& needle) {
    int n = 0;
    for (const auto& f : coretest::filesBelow(folder / "tovek_log")) {
        std::ifstream in(folder / "tovek_log" / f);
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    }
    return n;
}

TEST_F(DeviceLoop, a_failed_login_publishes_its_reason_on_every_channel) {
    // A refused log-in needs the operator; no answer or a busy camera may pass on its own.
    using N = tessly::ChannelNote;
    struct Case {
        int code;
        const wchar_t* ip;
        const char* reason;
        N note;
    };
    // AUTH and NOT_RTSP are published as failures, UNREACHABLE and BUSY as retrying, each with its
    // own reason on both channels.
    const Case cases[] = {
        {KW_NET_ERR_AUTH, L"192.168.1.61", "login refused (user name or password)", N::failure},
        {KW_NET_ERR_UNREACHABLE, L"192.168.1.62", "no answer on port 5000", N::retrying},
        {KW_NET_ERR_BUSY, L"192.168.1.63", "the camera answers that it is busy (503)", N::retrying},
        {KW_NET_ERR_NOT_RTSP, L"192.168.1.64", "port 5000 answers, but not as an RTSP camera",
         N::failure},
    };
    // Pre-incremented per case to 11, 12, 13, 14; the poll captures devId by reference and reads
    // the current case's id.
    int devId = 10;
    for (const Case& c : cases) {
        // The default answer applies to log-ins made with this case's IP, so the cases do not
        // share it.
        kwnet_fake::setDefault("userLogin", c.code, {0, WideToUtf8(c.ip), -1});
        CDevice& dev = makeDevice(2, ++devId, c.ip);
        dev.Start();
        for (int channel = 0; channel < 2; ++channel) {
            ASSERT_TRUE(eventually(
                [&] {
                    const auto row = publishedRow(devId, channel);
                    return row && row->state == CHANNEL_OFFLINE && row->reason == c.reason;
                },
                kEventually))
                << c.reason;
            const auto row = publishedRow(devId, channel);
            EXPECT_EQ(row->note, c.note) << c.reason;
            EXPECT_EQ(row->ip, WideToUtf8(c.ip));
        }
        stopAndJoin(dev);
    }
}

// A FORMAT error on startRecord publishes OFFLINE with a reason that starts with the fixed text;
// with the clock standing still, the back-off allows only that first call over more than 20 ticks,
// and no READY is posted.
TEST_F(DeviceLoop, a_refused_start_shows_the_error_state_with_its_reason_and_never_ready) {
    kwnet_fake::setDefault("startRecord", KW_NET_ERR_FORMAT);
    CDevice& dev = makeDevice(1);
    dev.Start();
    ASSERT_TRUE(eventually(
        [&] {
            const auto row = publishedRow(1, 0);
            return row && row->state == CHANNEL_OFFLINE &&
                   row->reason.rfind("the stream cannot be recorded", 0) == 0;
        },
        kEventually));
    // Many ticks go by; the manual clock stands still, so the back-off asks no more.
    const int ticks = dev.m_nTickCount;
    ASSERT_TRUE(eventually([&] { return dev.m_nTickCount > ticks + 20; }, kEventually));
    EXPECT_EQ(kwnet_fake::count("startRecord"), 1);
    const auto states = statesOf(0);
    EXPECT_EQ(std::count(states.begin(), states.end(), CHANNEL_READY), 0)
        << "a channel that cannot record never says Ready";
    EXPECT_EQ(states.back(), CHANNEL_OFFLINE);

    // The stream can be recorded once the back-off has passed.
    kwnet_fake::setDefault("startRecord", 0);
    // Moving the clock by the longest back-off lets the next attempt run; it succeeds, the channel
    // records and its published reason is cleared.
    clock_.clock().advance(std::chrono::seconds(kStartRetryMaxSeconds));
    ASSERT_TRUE(eventually([&] { return posted(0, CHANNEL_RECORDING); }, kEventually));
    EXPECT_TRUE(eventually(
        [&] {
            const auto row = publishedRow(1, 0);
            return row && row->state == CHANNEL_RECORDING && row->reason.empty();
        },
        kEventually));
    stopAndJoin(dev);
}

// A FILE error on startRecord posts READY with the disk fault flag and publishes a failure that
// names disk D:\, and OFFLINE is never posted.
TEST_F(DeviceLoop, a_disk_that_refuses_the_file_shows_a_disk_fault_not_a_connection_error) {
    kwnet_fake::setDefault("startRecord", KW_NET_ERR_FILE);
    CDevice& dev = makeDevice(1);
    dev.Start();
    const auto faultShown = [&] {
        for (const auto& e : events()) {
            if (e.channel == 0 && e.state == CHANNEL_READY && e.diskFault) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(faultShown, kEventually));
    const auto row = publishedRow(1, 0);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->note, tessly::ChannelNote::failure);
    EXPECT_EQ(row->reason.rfind("the recording disk D:\\ refuses its file", 0), 0u) << row->reason;
    EXPECT_FALSE(posted(0, CHANNEL_OFFLINE)) << "the connection is not at fault";

    // The disk takes files again once the back-off has passed: the fault goes with the start.
    kwnet_fake::setDefault("startRecord", 0);
    // After the back-off the start succeeds and no RECORDING event carries the disk fault.
    clock_.clock().advance(std::chrono::seconds(kStartRetryMaxSeconds));
    ASSERT_TRUE(eventually([&] { return posted(0, CHANNEL_RECORDING); }, kEventually));
    for (const auto& e : events()) {
        EXPECT_FALSE(e.state == CHANNEL_RECORDING && e.diskFault);
    }
    stopAndJoin(dev);
}

TEST_F(DeviceLoop, a_new_start_of_the_device_tries_at_once_and_forgets_the_old_reason) {
    // A disk that refused the file, then the device starts again (new credentials, a start of
    // recording): the manual clock stands still, so a back-off kept from the last run would
    // keep the channel from starting and its old reason would be read as the new run's.
    kwnet_fake::setDefault("startRecord", KW_NET_ERR_FILE);
    CDevice& dev = makeDevice(1);
    dev.Start();
    ASSERT_TRUE(eventually(
        [&] {
            const auto row = publishedRow(1, 0);
            return row && row->note == tessly::ChannelNote::failure;
        },
        kEventually));
    stopAndJoin(dev);
    kwnet_fake::setDefault("startRecord", 0);
    // The row is read right after Start, so its empty reason shows that Start itself clears the
    // old one; recording then starts without moving the clock, so no back-off was kept.
    dev.Start();
    const auto row = publishedRow(1, 0);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->reason.empty()) << row->reason;
    ASSERT_TRUE(eventually([&] { return posted(0, CHANNEL_RECORDING); }, kEventually));
    EXPECT_FALSE(dev.m_pChannels[0]->HasDiskFault());
    stopAndJoin(dev);
}

TEST_F(DeviceLoop, a_stream_not_ready_yet_starts_its_file_at_the_first_ready_tick) {
    // The manual clock stands still: any back-off would keep the file from starting.
    kwnet_fake::script("startRecord", std::vector<int>(6, KW_NET_ERR_NOT_READY));
    CDevice& dev = makeDevice(1);
    dev.Start();
    ASSERT_TRUE(eventually([&] { return posted(0, CHANNEL_RECORDING); }, kEventually));
    EXPECT_EQ(kwnet_fake::count("startRecord"), 7);
    const auto states = statesOf(0);
    EXPECT_EQ(std::count(states.begin(), states.end(), CHANNEL_OFFLINE), 0);
    stopAndJoin(dev);
}

// After one good log-in every link check fails and every log-in answers busy; more than 300 failed
// log-ins may take up to 60 s.
TEST_F(DeviceLoop, a_camera_answering_busy_for_long_writes_a_bounded_number_of_lines) {
    testsupport::TempDir logDir;
    std::ofstream(logDir.path() / "Config.ini") << "[WRITELOG]\nISLOG=10\n";
    SetLogFolder(logDir.path().wstring() + L"/");
    // Logged in once, then the camera stops answering and refuses every log-in with 503.
    kwnet_fake::script("userLogin", {0});
    kwnet_fake::setDefault("userLogin", KW_NET_ERR_BUSY);
    kwnet_fake::setDefault("getHeartbeatStatus", 0);
    CDevice& dev = makeDevice(1);
    dev.Start();
    constexpr int kTries = 300;
    ASSERT_TRUE(eventually([&] { return kwnet_fake::count("userLogin") > kTries; }, 60s));
    const auto row = publishedRow(1, 0);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->reason, "the camera answers that it is busy (503)");
    stopAndJoin(dev);
    SetLogFolder(L"");
    // Lines are logged only at failures numbered by powers of two, 1 through 256, which is nine
    // lines for 300 failures, and each line carries the reason.
    const int lines = logLinesWith(logDir.path(), "ReLogin failed");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 10) << "the 1st, 2nd, 4th ... 256th of 300 failures";
    EXPECT_EQ(
        logLinesWith(logDir.path(), "ReLogin failed: the camera answers that it is busy (503)"),
        lines)
        << "each line says why";
}

}  // namespace
