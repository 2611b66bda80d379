/*
 * Tests how the server handles the control commands ControlAddDevice, ControlDeleteDevice and
 * ControlSetUserPassword. These act on the shared theApp device map under m_csDeviceMap, read
 * device rows through hooks.db, and report through the hooks updateDevList and startRecording. The
 * device network library is kwnet_fake, whose call counts show which logins and recordings took
 * place. SetUp resets the globals, scales time, copies the database and writes one two-channel
 * camera through oxa::AddDeviceRows. TearDown ends every device and waits for DeviceReaper before
 * restoring the globals, because theApp and the fake are shared by all tests.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "oxa/device_store.h"
#include "platform/clock/clock.h"
#include "platform/kwnet_fake/kwnet_fake.h"
#include "server/app_state.h"
#include "server/core/control_port_commands.h"
#include "server/core/device.h"
#include "server/core/device_reaper.h"
#include "server/core/server_db.h"
#include "server/tests/core_test_support.h"
#include "tools/testsupport/wait.h"

namespace {

using namespace std::chrono_literals;

// Device ticks of 20 ms; the restart pause of command 4 becomes 20 ms.
constexpr double kTimeScale = 0.02;
constexpr char kCameraIp[] = "127.0.0.21";
// Upper bound for each poll on the asynchronous device threads.
constexpr auto kEventually = 20s;

using coretest::inMap;
using testsupport::eventually;

class ControlCommands : public ::testing::Test {
protected:
    void SetUp() override {
        kwnet_fake::reset();
        platform::setTimeScale(kTimeScale);
        // TearDown leaves the stop event set, so it is cleared here before any device thread can
        // start.
        theApp.m_hStopEvent.reset();
        theApp.m_bRecording = 0;
        dbPath = testsupport::copyDatabase(dir.path());
        ASSERT_TRUE(db.Open(dbPath.wstring()));
        // The outside client's rows, as the real client writes them.
        oxa::DeviceRows rows;
        rows.ip = kCameraIp;
        rows.port = 8554;
        rows.channels = 2;
        rows.userName = "admin";
        rows.password = "old";
        oxa::Failure failure;
        // The store assigns its own devId. Tests that add under ids such as 77 show that the
        // command loads the rows by IP and takes the command's devId.
        const auto id = oxa::AddDeviceRows(dbPath.string(), rows, failure);
        ASSERT_TRUE(id) << failure.message;
        rowDevId = *id;
        hooks.db = &db;
        // Counts device-list rebuilds, so tests can tell whether a command changed the map.
        hooks.updateDevList = [this] { ++listRebuilds; };
    }

    void TearDown() override {
        // The stop event is set first, so running device threads end, and then every device is
        // stopped under the map lock.
        theApp.m_hStopEvent.set();
        {
            std::lock_guard lock(theApp.m_csDeviceMap);
            for (auto& [id, d] : theApp.m_mapDevice) d->Stop();
            theApp.m_mapDevice.clear();
        }
        // Waits for reaped device threads to finish before the database closes and the fake is
        // reset beneath them.
        EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
        theApp.m_hStopEvent.reset();
        theApp.m_bRecording = 0;
        theApp.m_VideoConfig.IsAutoRecord = false;
        db.Close();
        kwnet_fake::reset();
        platform::setTimeScale(1.0);
    }

    coretest::TempSuite suite;
    testsupport::TempDir dir;
    std::filesystem::path dbPath;
    CServerDB db;
    int rowDevId = 0;
    ControlCommandHooks hooks;
    int listRebuilds = 0;
};

TEST_F(ControlCommands, add_loads_the_device_by_ip_under_the_commands_devid) {
    // Recording is off, so the device is only listed: its thread is not running and no userLogin
    // reaches the fake.
    ControlAddDevice(hooks, 77, kCameraIp);
    const auto device = inMap(77);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->m_DeviceInfo.DevID, 77);
    EXPECT_EQ(device->ChannelCount(), 2);
    EXPECT_EQ(listRebuilds, 1);
    // Recording is stopped: the device is only listed.
    EXPECT_FALSE(device->IsThreadRunning());
    EXPECT_EQ(kwnet_fake::count("userLogin"), 0);
}

// The startRecording hook runs only when auto-record is on, recording is off and the map was empty
// before the add; each row of the table breaks one of these conditions.
TEST_F(ControlCommands, first_device_starts_recording_only_when_it_is_automatic_and_off) {
    struct Case {
        const char* name;
        bool autoRecord;
        bool recording;
        bool deviceBefore;
        int starts;
    };
    const Case cases[] = {
        {"automatic, idle, no device before", true, false, false, 1},
        {"not automatic", false, false, false, 0},
        {"a device was there before", true, false, true, 0},
        {"already recording", true, true, false, 0},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(theApp.m_csDeviceMap);
            theApp.m_mapDevice.clear();
        }
        theApp.m_VideoConfig.IsAutoRecord = c.autoRecord;
        theApp.m_bRecording = 0;
        int starts = 0;
        hooks.startRecording = [&] { ++starts; };
        // The earlier device goes in under devId 40, and starts is then cleared, so only the add
        // of 41 is counted.
        if (c.deviceBefore) ControlAddDevice(hooks, 40, kCameraIp);
        starts = 0;
        // m_bRecording is raised only for this add and lowered afterwards, so the Stop calls below
        // run with recording off.
        theApp.m_bRecording = c.recording ? 1 : 0;
        ControlAddDevice(hooks, 41, kCameraIp);
        theApp.m_bRecording = 0;
        EXPECT_TRUE(inMap(41)) << c.name;
        EXPECT_EQ(starts, c.starts) << c.name;
        std::lock_guard lock(theApp.m_csDeviceMap);
        for (auto& [id, d] : theApp.m_mapDevice) d->Stop();
    }
}

TEST_F(ControlCommands, add_leaves_a_devid_already_present_alone) {
    // A second add with an existing devId, with another IP or the same one, keeps the first object
    // and triggers no second rebuild.
    ControlAddDevice(hooks, 5, kCameraIp);
    const auto first = inMap(5);
    ControlAddDevice(hooks, 5, "127.0.0.99");
    ControlAddDevice(hooks, 5, kCameraIp);
    EXPECT_EQ(inMap(5), first);
    EXPECT_EQ(listRebuilds, 1);
}

TEST_F(ControlCommands, add_of_an_ip_without_rows_adds_and_starts_nothing) {
    // Even with recording on, an IP without rows adds nothing, rebuilds nothing and never calls
    // initServerInfo.
    theApp.m_bRecording = 1;
    ControlAddDevice(hooks, 9, "127.0.0.99");
    EXPECT_FALSE(inMap(9));
    EXPECT_EQ(listRebuilds, 0);
    EXPECT_EQ(kwnet_fake::count("initServerInfo"), 0);
}

TEST_F(ControlCommands, add_while_recording_starts_the_device_and_delete_ends_it) {
    theApp.m_bRecording = 1;
    ControlAddDevice(hooks, rowDevId, kCameraIp);
    std::weak_ptr<CDevice> device = inMap(rowDevId);
    ASSERT_FALSE(device.expired());
    // At least 2 startRecord calls, one for each channel of the two-channel row.
    EXPECT_TRUE(eventually([] { return kwnet_fake::count("startRecord") >= 2; }, kEventually));

    ControlDeleteDevice(hooks, rowDevId);
    EXPECT_FALSE(inMap(rowDevId));
    EXPECT_EQ(listRebuilds, 2);
    // After the delete, the list was rebuilt twice in all; the weak_ptr expiring once the reaper
    // is idle shows that no reference outlives the device thread.
    EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
    // Nothing holds the device once its thread has ended.
    EXPECT_TRUE(device.expired());
    EXPECT_GE(kwnet_fake::count("userLogout"), 1);
}

TEST_F(ControlCommands, delete_of_an_absent_devid_only_rebuilds_the_list) {
    ControlAddDevice(hooks, 3, kCameraIp);
    // The delete of an absent devId still rebuilds the list (count 2) and leaves devId 3 in place.
    // The thread at 304 would block if the delete left the map lock held.
    ControlDeleteDevice(hooks, 4);
    EXPECT_TRUE(inMap(3));
    EXPECT_EQ(listRebuilds, 2);
    // The lock is free again: another thread can take it.
    std::thread other([] { std::lock_guard lock(theApp.m_csDeviceMap); });
    other.join();
}

TEST_F(ControlCommands, credentials_while_stopped_only_change_the_device) {
    ControlAddDevice(hooks, 3, kCameraIp);
    // A user of nullopt is stored as an empty name. The command for the absent devId 4 changes
    // nothing and triggers no rebuild.
    ControlSetUserPassword(hooks, 3, std::nullopt, L"new");
    const auto device = inMap(3);
    EXPECT_EQ(device->m_DeviceInfo.UserName, L"");
    EXPECT_EQ(device->m_DeviceInfo.Password, L"new");
    EXPECT_FALSE(device->IsThreadRunning());
    ControlSetUserPassword(hooks, 4, L"x", L"y");  // absent: nothing
    EXPECT_EQ(listRebuilds, 1);
}

TEST_F(ControlCommands, credentials_while_recording_log_in_again_with_the_new_ones) {
    theApp.m_bRecording = 1;
    ControlAddDevice(hooks, rowDevId, kCameraIp);
    ASSERT_TRUE(eventually([] { return kwnet_fake::count("userLogin") >= 1; }, kEventually));
    const int loginsBefore = kwnet_fake::count("initServerInfo");

    // While recording, the new user and password land in the narrow login fields, and a rise in
    // the initServerInfo count shows a fresh login. The device is then either running or waiting
    // for its scaled restart pause.
    ControlSetUserPassword(hooks, rowDevId, L"operator", L"fresh");
    const auto device = inMap(rowDevId);
    EXPECT_EQ(device->m_szLoginUser, "operator");
    EXPECT_EQ(device->m_szLoginPassword, "fresh");
    EXPECT_TRUE(eventually([&] { return kwnet_fake::count("initServerInfo") > loginsBefore; },
                           kEventually));
    EXPECT_TRUE(device->IsThreadRunning() || device->IsStartPending());
}

}  // namespace
