/*
 * Exercises device_rows on a fresh copy of the delivered database. Devices are written, found by
 * IP, changed, listed and deleted. Each channel's plan is written as 28 rows and read back both by
 * device key and by IP. A plan insert that fails inside a SqliteTransaction must leave neither
 * table changed. numberedPlan gives every slot different values, so a row stored under the wrong
 * day or period fails the comparison.
 */
#include "common/device_rows.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/testsupport/temp_dir.h"

namespace {

// A plan whose every slot differs, so a row in the wrong place shows.
device_rows::WeekPlan numberedPlan(int startHour) {
    device_rows::WeekPlan plan{};
    for (int w = 0; w < device_rows::kPlanDays; ++w) {
        for (int k = 0; k < device_rows::kPlanPeriods; ++k)
            plan[static_cast<std::size_t>(w)][static_cast<std::size_t>(k)] = {
                startHour + k, w, 0, startHour + k, 30 + w, 59};
    }
    return plan;
}

// A device with its key left at 0, its IP as its name, two channels, user admin and an empty
// password.
device_rows::DeviceRow deviceOf(const char* ip) { return {0, ip, ip, 554, 2, "admin", "", 0}; }

// Rows on a copy of the delivered database, whose triggers give plan rows their DevID.
class DeviceRows : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test works on its own copy inside a temporary directory, so writes never reach the
        // delivered file.
        const auto path = dir_.path() / "Quillon.db";
        std::filesystem::copy_file(VELMO_TEST_DB, path);
        db_.open(path.c_str(), /*create=*/false);
    }
    int count(const char* sql) { return db_.execScalar(sql); }

    testsupport::TempDir dir_;
    CppSQLite3DB db_;
};

TEST_F(DeviceRows, device_row_reads_back_as_written_and_changes_by_its_key) {
    // The quotes in the name and the semicolon and dashes in the password must come back
    // unchanged.
    const device_rows::DeviceRow written{0, "gate 'east'", "10.0.0.1", 8554,
                                         3, "admin",       "p@ss;--",  7};
    const int devId = device_rows::InsertDevice(db_, written);
    const int other = device_rows::InsertDevice(db_, {0, "yard", "10.0.0.2", 554, 1, "", "", 0});
    EXPECT_GT(devId, 0);
    // Keys are expected to be above 0 and to grow with each insert.
    EXPECT_GT(other, devId);

    auto read = device_rows::FindDevice(db_, "10.0.0.1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->devId, devId);
    EXPECT_EQ(read->name, written.name);
    EXPECT_EQ(read->ip, written.ip);
    EXPECT_EQ(read->port, written.port);
    EXPECT_EQ(read->channels, written.channels);
    EXPECT_EQ(read->userName, written.userName);
    EXPECT_EQ(read->password, written.password);
    EXPECT_EQ(read->devType, written.devType);
    // An IP carrying an injected condition must match no row.
    EXPECT_FALSE(device_rows::FindDevice(db_, "10.0.0.1' or '1'='1"));

    device_rows::DeviceRow changed = *read;
    changed.name = "gate";
    changed.port = 9000;
    changed.channels = 9;  // the key, IP, channel count and type never change
    changed.ip = "10.0.0.9";
    // UpdateDevice and SetCredentials return the number of rows changed: 1 here, and 0 for key
    // 999, which no device has.
    EXPECT_EQ(device_rows::UpdateDevice(db_, changed), 1);
    EXPECT_EQ(device_rows::SetCredentials(db_, devId, "viewer", "new"), 1);
    EXPECT_EQ(device_rows::SetCredentials(db_, 999, "viewer", "new"), 0);
    std::vector<device_rows::DeviceRow> devices;
    device_rows::ForEachDevice(db_,
                               [&](const device_rows::DeviceRow& row) { devices.push_back(row); });
    // The first-written device is expected first. Its name and port took the update, while its IP
    // and channel count kept their written values.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "gate");
    EXPECT_EQ(devices[0].port, 9000);
    EXPECT_EQ(devices[0].ip, "10.0.0.1");
    EXPECT_EQ(devices[0].channels, 3);
    EXPECT_EQ(devices[0].userName, "viewer");
    EXPECT_EQ(devices[0].password, "new");
    EXPECT_EQ(devices[1].devId, other);

    // A second delete of the same IP finds nothing and returns 0, leaving only the other device.
    EXPECT_EQ(device_rows::DeleteDevice(db_, "10.0.0.1"), 1);
    EXPECT_EQ(device_rows::DeleteDevice(db_, "10.0.0.1"), 0);
    EXPECT_EQ(count("select count(*) from DeviceInfo"), 1);
}

TEST_F(DeviceRows, each_channel_plan_is_28_rows_carrying_the_device_key) {
    const struct {
        const char* ip;
        bool keyed;  // written with the DevID, as the client does, or without, as the server does
        bool deviceFirst;
    } cases[] = {{"10.0.0.1", true, true}, {"10.0.0.2", false, true}, {"10.0.0.3", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        int devId = 0;
        if (c.deviceFirst) devId = device_rows::InsertDevice(db_, deviceOf(c.ip));
        for (int ch = 0; ch < 2; ++ch) {
            device_rows::InsertPlan(db_, c.ip, c.keyed ? std::optional<int>(devId) : std::nullopt,
                                    ch, numberedPlan(8 + ch));
        }
        if (!c.deviceFirst) devId = device_rows::InsertDevice(db_, deviceOf(c.ip));
        // Channels 0 and 1 were written, so channel 1 has rows and channel 2 has none.
        EXPECT_TRUE(device_rows::HasPlanRows(db_, c.ip, 1));
        EXPECT_FALSE(device_rows::HasPlanRows(db_, c.ip, 2));
        for (int ch = 0; ch < 2; ++ch) {
            const auto byKey = device_rows::ReadPlanRows(db_, devId, ch);
            const auto byIp = device_rows::ReadPlanRows(db_, c.ip, ch);
            ASSERT_EQ(byKey.size(), std::size_t{device_rows::kPlanRowsPerChannel});
            ASSERT_EQ(byIp.size(), byKey.size());
            const auto plan = numberedPlan(8 + ch);
            for (std::size_t i = 0; i < byKey.size(); ++i) {
                // Rows come back ordered by day, then by period: row i is day i / kPlanPeriods and
                // period i % kPlanPeriods.
                EXPECT_EQ(byKey[i].week, static_cast<int>(i) / device_rows::kPlanPeriods);
                EXPECT_EQ(byKey[i].timeIndex, static_cast<int>(i) % device_rows::kPlanPeriods);
                EXPECT_EQ(byKey[i].period, plan[static_cast<std::size_t>(byKey[i].week)]
                                               [static_cast<std::size_t>(byKey[i].timeIndex)]);
                EXPECT_EQ(byIp[i].period, byKey[i].period);
            }
        }
        // Rewriting channel 1 must leave channel 0 alone. Row 27 is the last slot, [6][3].
        device_rows::UpdatePlan(db_, devId, 1, numberedPlan(14));
        EXPECT_EQ(device_rows::ReadPlanRows(db_, devId, 1)[27].period, numberedPlan(14)[6][3]);
        EXPECT_EQ(device_rows::ReadPlanRows(db_, devId, 0)[27].period, numberedPlan(8)[6][3]);
    }
    // 3 IPs by 2 channels by 28 rows gives 168, all with State 1. Deleting one IP's plans removes
    // 56 and leaves 112.
    EXPECT_EQ(count("select count(*) from Schedule where State = 1"), 3 * 2 * 28);
    EXPECT_EQ(device_rows::DeletePlans(db_, "10.0.0.2"), 2 * 28);
    EXPECT_EQ(count("select count(*) from Schedule"), 2 * 2 * 28);
}

TEST_F(DeviceRows, a_failed_step_in_a_transaction_leaves_nothing_half_written) {
    // The trigger aborts any Schedule insert for week 3, so InsertPlan throws while writing the
    // plan, after InsertDevice has written its row.
    db_.execDML(
        "create trigger refuse_wednesday before insert on Schedule when NEW.Week = 3 "
        "begin select raise(abort, 'refused'); end");
    try {
        platform::SqliteTransaction tx(db_);
        const int devId = device_rows::InsertDevice(db_, deviceOf("10.0.0.1"));
        device_rows::InsertPlan(db_, "10.0.0.1", devId, 0, numberedPlan(8));
        // This is reached only if nothing threw. Otherwise tx leaves scope uncommitted, and both
        // tables are expected to be empty afterwards.
        tx.commit();
        FAIL() << "the plan was written";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_NE(std::string(e.errorMessage()).find("refused"), std::string::npos);
    }
    EXPECT_EQ(count("select count(*) from DeviceInfo"), 0);
    EXPECT_EQ(count("select count(*) from Schedule"), 0);
}

}  // namespace
