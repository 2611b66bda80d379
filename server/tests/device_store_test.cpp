/*
 * Exercises CServerDB's device and plan tables on a copied database, checking each add, modify,
 * delete and load by counting rows through a second raw sqlite connection on the same file. planOf
 * fills plans with a fixed pattern per weekday and period, so a loaded value can be traced back to
 * the row that made it. Notices the store raises are gathered through the notice sink and counted.
 * Triggers added on the raw connection make one insert or update fail, to show a plan is written
 * whole or not at all.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sqlite/cppsqlite3.h"
#include "server/core/device.h"
#include "server/core/server_db.h"
#include "server/core/state_sink.h"
#include "server/tests/core_test_support.h"

namespace {

// Every weekday w and period k gets start {startHour + k, w, 0} and end {startHour + k, 30, 0}, so
// the start minute holds the weekday. For example, startHour 8, w = 5, k = 3 gives a start hour of
// 11, a start minute of 5 and an end minute of 30.
__ScheduleInfo planOf(const wchar_t* ip, int channel, int startHour) {
    __ScheduleInfo info;
    info.IPAddr = ip;
    info.Channel = channel;
    for (int w = 0; w < kDaysPerWeek; ++w) {
        for (int k = 0; k < kPeriodsPerDay; ++k) {
            info.day[static_cast<std::size_t>(w)].start[k] = {startHour + k, w, 0};
            info.day[static_cast<std::size_t>(w)].end[k] = {startHour + k, 30, 0};
        }
    }
    return info;
}

// DevID stays at its default; tests that need the store's key read it back with devId().
__DeviceInfo deviceOf(const wchar_t* ip, int chNum) {
    __DeviceInfo info;
    info.DevName = L"camera";
    info.IPAddr = ip;
    info.Port = 5000;
    info.ChNum = chNum;
    info.UserName = L"admin";
    info.Password = L"secret";
    return info;
}

// db_ is the holder under test. raw_ is a separate connection to the same file, used for checks
// and for creating triggers or dropping tables behind the holder's back.
class DeviceStore : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = testsupport::copyDatabase(dir_.path());
        ASSERT_TRUE(db_.Open(path_.wstring()));
        raw_.open(path_.c_str(), false);
        // Notices are pushed and counted under mutex_, so the count stays consistent even if the
        // store raises them from another thread.
        tessly::setNoticeSink([this](const std::wstring& text) {
            std::lock_guard lock(mutex_);
            notices_.push_back(text);
        });
    }
    // Clearing the sink keeps later tests from pushing into this fixture after it is destroyed.
    void TearDown() override { tessly::setNoticeSink(nullptr); }

    // Returns the first column of the first row, which is enough for the count and single-value
    // queries below.
    int scalar(const std::string& sql) { return raw_.execScalar(sql.c_str()); }
    int devId(const char* ip) {
        return scalar(std::string("select DevID from DeviceInfo where IPAddr = '") + ip + "'");
    }
    int notices() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(notices_.size());
    }
    // A device with plans for every channel, as the plan dialog writes it.
    void addWithPlans(const wchar_t* ip, int chNum) {
        ASSERT_TRUE(db_.AddDevice(deviceOf(ip, chNum)));
        // Every channel gets the same plan starting at hour 8.
        for (int ch = 0; ch < chNum; ++ch) ASSERT_TRUE(db_.AddSchedule(planOf(ip, ch, 8)));
    }

    testsupport::TempDir dir_;
    std::filesystem::path path_;
    CServerDB db_;
    CppSQLite3DB raw_;
    std::mutex mutex_;
    std::vector<std::wstring> notices_;
};

// The refused second add must not overwrite the first row: ChNum stays 1, not 4.
TEST_F(DeviceStore, second_device_with_the_same_ip_is_refused) {
    EXPECT_TRUE(db_.AddDevice(deviceOf(L"10.0.0.1", 1)));
    EXPECT_FALSE(db_.AddDevice(deviceOf(L"10.0.0.1", 4)));
    EXPECT_EQ(scalar("select count(*) from DeviceInfo"), 1);
    EXPECT_EQ(scalar("select ChNum from DeviceInfo"), 1);
}

// 56 rows is 28 per channel times two channels; the one-channel case further down counts 28.
TEST_F(DeviceStore, two_channel_device_gets_56_plan_rows_with_its_key) {
    addWithPlans(L"10.0.0.1", 2);
    EXPECT_EQ(scalar("select count(*) from Schedule"), 56);
    // Every row carries the DevID the store assigned and State 1.
    EXPECT_EQ(scalar("select count(*) from Schedule where DevID = " +
                     std::to_string(devId("10.0.0.1")) + " and State = 1"),
              56);
    // Counting distinct (Channel, Week, TimeIndex) triples at 56 shows no slot was written twice.
    EXPECT_EQ(scalar("select count(*) from (select distinct Channel, Week, TimeIndex from "
                     "Schedule)"),
              56);
    // StartMin equals the week (5) because planOf puts the weekday into the start minute.
    EXPECT_EQ(scalar("select StartMin from Schedule where Channel = 1 and Week = 5 and "
                     "TimeIndex = 2"),
              5);
    // Rows of that IP and channel exist: nothing is written, and that counts as success.
    EXPECT_TRUE(db_.AddSchedule(planOf(L"10.0.0.1", 1, 20)));
    EXPECT_EQ(scalar("select count(*) from Schedule"), 56);
    EXPECT_EQ(scalar("select count(*) from Schedule where StartHour >= 20"), 0);
}

TEST_F(DeviceStore, failing_statement_leaves_no_partial_plan) {
    raw_.execDML(
        "create trigger refuse_wednesday before insert on Schedule when NEW.Week = 3 "
        "begin select raise(abort, 'refused'); end");
    // The trigger aborts only the Week 3 insert, so a count of zero shows rows already written for
    // other weeks were rolled back.
    EXPECT_FALSE(db_.AddSchedule(planOf(L"10.0.0.1", 0, 8)));
    EXPECT_EQ(scalar("select count(*) from Schedule"), 0);

    raw_.execDML("drop trigger refuse_wednesday");
    addWithPlans(L"10.0.0.1", 1);
    raw_.execDML(
        "create trigger refuse_update before update on Schedule when NEW.Week = 6 "
        "begin select raise(abort, 'refused'); end");
    // The update trigger aborts on Week 6, and no row may keep hour 14 afterwards.
    __ScheduleInfo changed = planOf(L"10.0.0.1", 0, 14);
    changed.DevID = devId("10.0.0.1");
    EXPECT_FALSE(db_.ModifySchedule(changed));
    EXPECT_EQ(scalar("select count(*) from Schedule where StartHour >= 14"), 0);
}

TEST_F(DeviceStore, plan_rollback_keeps_events_written_meanwhile) {
    raw_.execDML(
        "create trigger refuse_saturday before insert on Schedule when NEW.Week = 6 "
        "begin select raise(abort, 'refused'); end");
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    // Events are written on the same holder while 50 plan adds fail. Every event must survive, so
    // a plan rollback undoes only its own rows.
    std::thread writer([&] {
        while (!done) {
            db_.WriteEvent(kLogConnected, L"10.0.0.1", 0);
            ++written;
        }
    });
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(db_.AddSchedule(planOf(L"10.0.0.1", 0, 8)));
    done = true;
    writer.join();
    EXPECT_EQ(scalar("select count(*) from Schedule"), 0);
    // written is bumped only after WriteEvent returns, and join comes first, so the two counts
    // match exactly.
    EXPECT_EQ(scalar("select count(*) from LogInfo"), written.load());
}

TEST_F(DeviceStore, updates_match_by_key_and_succeed_without_rows) {
    addWithPlans(L"10.0.0.1", 1);
    addWithPlans(L"10.0.0.2", 1);
    __DeviceInfo info = deviceOf(L"10.0.0.1", 1);
    info.DevID = devId("10.0.0.1");
    info.DevName = L"gate";
    info.Port = 6000;
    // ChNum 9 must not reach the row; the check below reads 1.
    info.ChNum = 9;  // not changed by a modify
    EXPECT_TRUE(db_.ModifyDevice(info));
    EXPECT_EQ(scalar("select count(*) from DeviceInfo where DevName = 'gate'"), 1);
    EXPECT_EQ(scalar("select Port from DeviceInfo where IPAddr = '10.0.0.1'"), 6000);
    EXPECT_EQ(scalar("select ChNum from DeviceInfo where IPAddr = '10.0.0.1'"), 1);

    // DevID 0 matches no row, yet the modify still reports success.
    info.DevID = 0;
    info.DevName = L"nobody";
    EXPECT_TRUE(db_.ModifyDevice(info));
    EXPECT_EQ(scalar("select count(*) from DeviceInfo where DevName = 'nobody'"), 0);

    __ScheduleInfo plan = planOf(L"10.0.0.1", 0, 14);
    plan.DevID = devId("10.0.0.1");
    EXPECT_TRUE(db_.ModifySchedule(plan));
    EXPECT_EQ(scalar("select count(*) from Schedule where StartHour >= 14"), 28);
    // An unknown DevID also succeeds, with no rows touched.
    plan.DevID = 999;
    EXPECT_TRUE(db_.ModifySchedule(plan));

    // Deleting an IP that has no rows succeeds as well.
    EXPECT_TRUE(db_.DeleteDevice(L"10.9.9.9"));
    EXPECT_TRUE(db_.DeleteSchedule(L"10.9.9.9"));
    EXPECT_TRUE(db_.DeleteSchedule(L"10.0.0.1"));
    EXPECT_TRUE(db_.DeleteDevice(L"10.0.0.1"));
    EXPECT_EQ(scalar("select count(*) from Schedule"), 28);
    EXPECT_EQ(scalar("select count(*) from DeviceInfo"), 1);
}

TEST_F(DeviceStore, loads_every_device_with_its_plans) {
    addWithPlans(L"10.0.0.1", 2);
    addWithPlans(L"10.0.0.2", 1);
    DeviceMap devices;
    EXPECT_TRUE(db_.LoadAllDevices(devices));
    ASSERT_EQ(devices.size(), 2u);
    // The map is keyed by the DevID the store assigned.
    const auto& dev = devices.at(devId("10.0.0.1"));
    EXPECT_EQ(dev->m_DeviceInfo.IPAddr, L"10.0.0.1");
    EXPECT_EQ(dev->m_DeviceInfo.UserName, L"admin");
    EXPECT_EQ(dev->m_szLoginPassword, "secret");
    ASSERT_EQ(dev->ChannelCount(), 2);
    // Index 5 is Friday, and period 3 starts at 8 + 3 = 11 with minute 5 from planOf.
    const __DaySchedule& friday = dev->m_pChannels[1]->m_Schedule[5];
    EXPECT_EQ(friday.nWeek, 5);
    EXPECT_EQ(friday.start[3].nHour, 11);
    EXPECT_EQ(friday.start[3].nMinute, 5);
    EXPECT_EQ(friday.end[3].nMinute, 30);
    EXPECT_EQ(dev->m_pChannels[1]->m_nChannelState.load(), CHANNEL_IDLE);
    EXPECT_EQ(notices(), 0);
}

TEST_F(DeviceStore, load_skips_a_bad_device_and_loads_the_next) {
    ASSERT_TRUE(db_.AddDevice(deviceOf(L"10.0.0.1", 2)));
    ASSERT_TRUE(db_.AddSchedule(planOf(L"10.0.0.1", 1, 8)));  // channel 0 has no plan
    addWithPlans(L"10.0.0.2", 1);
    ASSERT_TRUE(db_.AddDevice(deviceOf(L"10.0.0.3", 1)));  // no plan at all
    addWithPlans(L"10.0.0.4", 1);
    DeviceMap devices;
    EXPECT_FALSE(db_.LoadAllDevices(devices));
    EXPECT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices.count(devId("10.0.0.2")));
    EXPECT_TRUE(devices.count(devId("10.0.0.4")));
    EXPECT_EQ(notices(), 1) << "one No data! per load";
}

TEST_F(DeviceStore, rows_outside_the_record_limits_are_skipped) {
    addWithPlans(L"10.0.0.1", 1);
    // A path-like IP, ChNum 0 and ChNum 100 are all rejected as devices.
    raw_.execDML("insert into DeviceInfo (IPAddr, ChNum) values ('10.0.0.1/../..', 1)");
    raw_.execDML("insert into DeviceInfo (IPAddr, ChNum) values ('10.0.0.5', 0)");
    raw_.execDML("insert into DeviceInfo (IPAddr, ChNum) values ('10.0.0.6', 100)");
    // Week 7, TimeIndex 4 and Week -1 fall outside the plan slots, so these rows are ignored while
    // the device keeps its planOf rows.
    raw_.execDML(
        "insert into Schedule (IPAddr, Channel, Week, TimeIndex, StartHour, EndHour) "
        "values ('10.0.0.1', 0, 7, 0, 1, 2), ('10.0.0.1', 0, 0, 4, 1, 2), "
        "('10.0.0.1', 0, -1, 0, 1, 2)");
    DeviceMap devices;
    // Skipping these rows makes the load return false, yet no notice is raised.
    EXPECT_FALSE(db_.LoadAllDevices(devices));
    ASSERT_EQ(devices.size(), 1u);
    const auto& dev = devices.begin()->second;
    EXPECT_EQ(dev->m_DeviceInfo.IPAddr, L"10.0.0.1");
    EXPECT_EQ(dev->m_pChannels[0]->m_Schedule[0].start[0].nHour, 8);
    EXPECT_EQ(notices(), 0);
}

TEST_F(DeviceStore, device_with_credentials_too_long_loads_refused) {
    __DeviceInfo info = deviceOf(L"10.0.0.1", 1);
    // A 32-character password is stored without complaint, but loading marks the device refused
    // and its channel offline, and the load still returns true.
    info.Password = std::wstring(32, L'p');
    ASSERT_TRUE(db_.AddDevice(info));
    ASSERT_TRUE(db_.AddSchedule(planOf(L"10.0.0.1", 0, 8)));
    DeviceMap devices;
    EXPECT_TRUE(db_.LoadAllDevices(devices));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices.begin()->second->IsRefused());
    EXPECT_EQ(devices.begin()->second->m_pChannels[0]->m_nChannelState.load(), CHANNEL_OFFLINE);
}

TEST_F(DeviceStore, empty_device_table_loads_nothing) {
    DeviceMap devices;
    // An empty table reports false without raising a notice.
    EXPECT_FALSE(db_.LoadAllDevices(devices));
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(notices(), 0);
}

TEST_F(DeviceStore, loads_one_device_by_ip_for_the_control_port) {
    // The outside client writes plans keyed only by IP, and the device row later.
    raw_.execDML(
        "insert into Schedule (IPAddr, Channel, Week, TimeIndex, StartHour, EndHour) "
        "values ('10.0.0.7', 0, 2, 1, 9, 10), ('10.0.0.7', 1, 3, 0, 7, 8)");
    raw_.execDML(
        "insert into DeviceInfo (IPAddr, ChNum, UserName, Password) values "
        "('10.0.0.7', 2, 'u', 'p')");
    auto dev = db_.LoadDeviceByIP("10.0.0.7");
    ASSERT_TRUE(dev);
    // The loaded device carries DevID 0.
    EXPECT_EQ(dev->m_DeviceInfo.DevID, 0);
    EXPECT_EQ(dev->m_pChannels[0]->m_Schedule[2].start[1].nHour, 9);
    EXPECT_EQ(dev->m_pChannels[1]->m_Schedule[3].end[0].nHour, 8);

    EXPECT_FALSE(db_.LoadDeviceByIP("10.0.0.8"));
    // A quoted IP that tries to widen the match finds nothing.
    EXPECT_FALSE(db_.LoadDeviceByIP("10.0.0.7' or '1'='1"));
    EXPECT_EQ(notices(), 0);
    raw_.execDML("delete from Schedule where Channel = 1");
    // Once channel 1 has no plan, the lookup fails and raises exactly one notice.
    EXPECT_FALSE(db_.LoadDeviceByIP("10.0.0.7"));
    EXPECT_EQ(notices(), 1);
}

// With both tables dropped, every add, modify, delete and load reports failure, and nothing is
// loaded.
TEST_F(DeviceStore, missing_tables_fail_every_operation) {
    raw_.execDML("drop table Schedule");
    raw_.execDML("drop table DeviceInfo");
    EXPECT_FALSE(db_.AddDevice(deviceOf(L"10.0.0.1", 1)));
    EXPECT_FALSE(db_.ModifyDevice(deviceOf(L"10.0.0.1", 1)));
    EXPECT_FALSE(db_.DeleteDevice(L"10.0.0.1"));
    EXPECT_FALSE(db_.AddSchedule(planOf(L"10.0.0.1", 0, 8)));
    EXPECT_FALSE(db_.ModifySchedule(planOf(L"10.0.0.1", 0, 8)));
    EXPECT_FALSE(db_.DeleteSchedule(L"10.0.0.1"));
    DeviceMap devices;
    EXPECT_FALSE(db_.LoadAllDevices(devices));
    EXPECT_TRUE(devices.empty());
    EXPECT_FALSE(db_.LoadDeviceByIP("10.0.0.1"));
}

// A holder that was never opened fails each operation instead of acting.
TEST(DeviceStoreClosed, closed_holder_fails_every_operation) {
    CServerDB db;
    EXPECT_FALSE(db.AddDevice(deviceOf(L"10.0.0.1", 1)));
    EXPECT_FALSE(db.AddSchedule(planOf(L"10.0.0.1", 0, 8)));
    DeviceMap devices;
    EXPECT_FALSE(db.LoadAllDevices(devices));
    EXPECT_FALSE(db.LoadDeviceByIP("10.0.0.1"));
}

}  // namespace
