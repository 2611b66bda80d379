/*
 * Tests CServerDB against a fresh copy of the delivered database. Each fixture test opens the copy
 * twice: once through the holder under test and once raw through CppSQLite3DB. The raw handle
 * seeds rows and checks what the holder wrote. fillLog seeds LogInfo with rows one second apart,
 * and count and countWhere read them back. Together the tests cover the event log's row cap and
 * its overwrite of the oldest second, concurrent and blocked writers, bound queries cut to their
 * record, the settings row, failure reports through the scripted prompt, failed opens, the
 * Schedule to DeviceInfo link and the log time format.
 */
#include "server/core/server_db.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/prompt/prompt.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/tests/core_test_support.h"

namespace {

using namespace std::chrono_literals;

class ServerDb : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = testsupport::copyDatabase(dir_.path());
        ASSERT_TRUE(db_.Open(path_.wstring()));
        raw_.open(path_.c_str(), false);
        // The prompt is installed per test and cleared in TearDown, so texts() holds only this
        // test's messages.
        platform::setPrompt(prompt_);
    }
    void TearDown() override { platform::setPrompt(nullptr); }

    // Rows with distinct times one second apart, the oldest first: "2015/01/01 00:00:00" on.
    void fillLog(int rows) {
        // The recursive CTE counts i from 0 to rows-1, and each i becomes 2015-01-01 plus i
        // seconds. For example, rows=3 gives 00:00:00, 00:00:01 and 00:00:02, each with
        // Log_Major_Type 3, an empty IPAddr and content '99'. With rows=0 the CTE still yields
        // i=0, but "i < ?" drops it, so nothing is inserted.
        CppSQLite3Statement s = raw_.compileStatement(
            "with recursive n(i) as (select 0 union all select i + 1 from n where i + 1 < ?) "
            "insert into LogInfo select strftime('%Y/%m/%d %H:%M:%S', '2015-01-01', i || "
            "' seconds'), 3, 0, '', 0, '99' from n where i < ?");
        s.bind(1, rows);
        s.bind(2, rows);
        s.execDML();
    }
    int count() { return raw_.execScalar("select count(*) from LogInfo"); }
    int countWhere(const char* where) {
        return raw_.execScalar(
            (std::string("select count(*) from LogInfo where ") + where).c_str());
    }

    testsupport::TempDir dir_;
    std::filesystem::path path_;
    CServerDB db_;
    CppSQLite3DB raw_;
    std::shared_ptr<platform::ScriptedPrompt> prompt_ =
        std::make_shared<platform::ScriptedPrompt>();
};

TEST_F(ServerDb, delivered_database_has_its_settings_row) {
    __VideoConfig config;
    ASSERT_TRUE(db_.GetVideoConfig(config));
    EXPECT_TRUE(config.IsOver);
    EXPECT_EQ(config.remainMinSpace, 1024);
    EXPECT_EQ(config.switchDiskTime, 0);
    EXPECT_TRUE(config.IsAutoRecord) << "a server nobody watches records by itself";
    EXPECT_EQ(db_.GetLogCount(), 0);
}

// The cases straddle the cap. An empty log grows to one row, one row below the cap grows to the
// cap, and at the cap the count holds while the 00:00:00 row disappears. Every case clears the
// table first and checks the new kLogConnected row's content '5' and types 1/1.
TEST_F(ServerDb, event_inserts_below_the_cap_and_overwrites_at_it) {
    struct Case {
        int before;
        int after;
        bool oldestOverwritten;
    };
    const Case cases[] = {{0, 1, false}, {51199, 51200, false}, {51200, 51200, true}};
    for (const Case& c : cases) {
        raw_.execDML("delete from LogInfo");
        fillLog(c.before);
        db_.WriteEvent(kLogConnected, L"192.168.1.64", 0);
        EXPECT_EQ(count(), c.after) << c.before;
        EXPECT_EQ(countWhere("Log_Content = '5' and IPAddr = '192.168.1.64' and "
                             "Log_Major_Type = 1 and Log_Minor_Type = 1"),
                  1)
            << c.before;
        // With no seeded rows, there is no oldest row to look for.
        if (c.before > 0) {
            EXPECT_EQ(countWhere("Log_Time = '2015/01/01 00:00:00'"), c.oldestOverwritten ? 0 : 1)
                << c.before;
        }
    }
}

TEST_F(ServerDb, overwrite_takes_every_row_of_the_oldest_second) {
    fillLog(kMaxLogRows);
    // Row 2 is moved into the first second, so two rows now share the oldest time. The single exit
    // event must remove both and fill both freed places with the same event. The count works out
    // as cap-2+2 = cap, with two identical '8' rows, which the distinct count confirms.
    raw_.execDML("update LogInfo set Log_Time = '2015/01/01 00:00:00' where rowid = 2");
    db_.WriteEvent(kLogSystemExit);
    EXPECT_EQ(count(), kMaxLogRows);
    EXPECT_EQ(countWhere("Log_Time = '2015/01/01 00:00:00'"), 0);
    EXPECT_EQ(countWhere("Log_Content = '8' and Log_Major_Type = 2 and Log_Minor_Type = 2"), 2);
    EXPECT_EQ(raw_.execScalar("select count(*) from (select distinct Log_Time, Log_Major_Type, "
                              "Log_Minor_Type, IPAddr, Channel, Log_Content from LogInfo "
                              "where Log_Content = '8')"),
              1);
}

// A NULL Log_Time must be removed, not skipped over, at the cap. Both following events land once
// each, and the count stays at the cap.
TEST_F(ServerDb, null_time_at_the_cap_does_not_swallow_events) {
    fillLog(kMaxLogRows);
    raw_.execDML("update LogInfo set Log_Time = NULL where rowid = 100");
    db_.WriteEvent(kLogSystemStart);
    db_.WriteEvent(kLogSystemExit);
    EXPECT_EQ(count(), kMaxLogRows);
    EXPECT_EQ(countWhere("Log_Time is NULL"), 0);
    EXPECT_EQ(countWhere("Log_Content = '7' and Log_Major_Type = 2 and Log_Minor_Type = 1"), 1);
    EXPECT_EQ(countWhere("Log_Content = '8'"), 1);
}

// The log starts 1000 rows below the cap. Eight threads writing 500 events each give 4000 writes,
// so the cap is crossed partway through.
TEST_F(ServerDb, threads_writing_at_the_cap_never_pass_it) {
    constexpr int kThreads = 8;
    constexpr int kEvents = 500;
    fillLog(kMaxLogRows - 1000);
    std::atomic<bool> done{false};
    std::atomic<int> highest{0};
    // The watcher samples the count every millisecond on its own connection and keeps the highest
    // value seen. A sample that throws, for example on a busy database, is dropped rather than
    // failing the test.
    std::thread watcher([&] {
        CppSQLite3DB other;
        other.open(path_.c_str(), false);
        while (!done) {
            try {
                highest =
                    std::max(highest.load(), other.execScalar("select count(*) from LogInfo"));
            } catch (const CppSQLite3Exception&) {
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < kEvents; ++i) db_.WriteEvent(kLogConnected, L"10.0.0.1", t);
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    watcher.join();
    EXPECT_EQ(count(), kMaxLogRows);
    EXPECT_LE(highest.load(), kMaxLogRows);
    EXPECT_TRUE(prompt_->texts().empty());
}

// The other connection's "begin immediate" takes the write lock at once and holds it for two
// seconds. WriteEvent, issued while the lock is held, must wait and then succeed, leaving the
// holder's row plus the '7' event.
TEST_F(ServerDb, write_waits_for_another_writer_and_succeeds) {
    std::atomic<bool> locked{false};
    std::thread holder([&] {
        CppSQLite3DB other;
        other.open(path_.c_str(), false);
        other.execDML("begin immediate");
        other.execDML(
            "insert into LogInfo (Log_Time, Log_Content) values ('2015/01/01 00:00:00', "
            "'99')");
        locked = true;
        std::this_thread::sleep_for(2s);
        other.execDML("commit");
    });
    while (!locked) std::this_thread::sleep_for(1ms);
    db_.WriteEvent(kLogSystemStart);
    holder.join();
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(countWhere("Log_Content = '7'"), 1);
}

// The injection-looking text is bound as a value, so it matches no IPAddr and gives 0 rows. Of the
// ten seeded rows, a capacity of 3 fills newest first (00:00:09, :08, :07) and returns 3. A
// capacity of 20 returns all 10.
TEST_F(ServerDb, query_binds_values_and_stops_at_capacity) {
    fillLog(10);
    const SqlQuery injected{L"select * from LogInfo where IPAddr = ? order by Log_Time desc",
                            {std::wstring(L"x' or '1'='1")}};
    __LogInfo rows[20];
    EXPECT_EQ(db_.QueryLog(injected, rows, 20), 0);

    const SqlQuery all{L"select * from LogInfo where Log_Time >= ? order by Log_Time desc",
                       {std::wstring(L"2015/01/01 00:00:00")}};
    ASSERT_EQ(db_.QueryLog(all, rows, 3), 3);
    EXPECT_EQ(rows[0].Log_Time, "2015/01/01 00:00:09");
    EXPECT_EQ(rows[2].Log_Time, "2015/01/01 00:00:07");
    EXPECT_EQ(rows[0].Log_Content, "99");
    EXPECT_EQ(rows[0].Log_Major_Type, 3);
    EXPECT_EQ(db_.QueryLog(all, rows, 20), 10);
}

// A 19-character IPAddr comes back as its first 15 characters. A NULL Log_Time reads as an empty
// string and a NULL Channel as 0.
TEST_F(ServerDb, query_cuts_texts_to_the_record) {
    raw_.execDML(
        "insert into LogInfo values (NULL, NULL, NULL, '1234567890123456789', NULL, "
        "NULL)");
    __LogInfo row;
    ASSERT_EQ(db_.QueryLog({L"select * from LogInfo", {}}, &row, 1), 1);
    EXPECT_EQ(row.IPAddr, "123456789012345");
    EXPECT_EQ(row.Log_Time, "");
    EXPECT_EQ(row.Channel, 0);
}

// With the settings row gone, every field reads as zero or false. Saving twice still leaves
// exactly one row, so SetVideoConfig inserts into an empty table and updates afterwards.
TEST_F(ServerDb, empty_settings_table_reads_zero_and_saving_inserts_the_row) {
    raw_.execDML("delete from VideoConfig");
    __VideoConfig config;
    ASSERT_TRUE(db_.GetVideoConfig(config));
    EXPECT_FALSE(config.IsOver);
    EXPECT_EQ(config.remainMinSpace, 0);

    config.remainMinSpace = 2048;
    config.nStreamType = 1;
    config.IsAutoRecord = true;
    ASSERT_TRUE(db_.SetVideoConfig(config));
    ASSERT_TRUE(db_.SetVideoConfig(config));
    EXPECT_EQ(raw_.execScalar("select count(*) from VideoConfig"), 1);
    __VideoConfig back;
    ASSERT_TRUE(db_.GetVideoConfig(back));
    EXPECT_EQ(back.remainMinSpace, 2048);
    EXPECT_EQ(back.nStreamType, 1);
    EXPECT_TRUE(back.IsAutoRecord);
}

// Only the main thread's failures reach the prompt. WriteEvent adds a box carrying SQLite's "no
// such table" text, QueryLog adds a second and returns 0, and ExecSQL returns false.
TEST_F(ServerDb, missing_table_fails_without_leaving_the_holder) {
    raw_.execDML("drop table LogInfo");
    // A worker thread's failure becomes a diagnostic line, the GUI thread's a box.
    std::thread([this] { db_.WriteEvent(kLogConnected, L"10.0.0.1", 0); }).join();
    EXPECT_TRUE(prompt_->texts().empty());
    db_.WriteEvent(kLogSystemStart);
    ASSERT_EQ(prompt_->texts().size(), 1u);
    EXPECT_NE(prompt_->texts()[0].find(L"no such table"), std::wstring::npos);
    __LogInfo row;
    EXPECT_EQ(db_.QueryLog({L"select * from LogInfo", {}}, &row, 1), 0);
    EXPECT_EQ(prompt_->texts().size(), 2u);
    EXPECT_FALSE(db_.ExecSQL(L"insert into LogInfo (Log_Time) values (?)", {std::wstring(L"x")}));
}

// Open must not create the file, whether its db folder is missing or its folder exists. Each
// failed open shows one box whose text equals GetOpenError. After that, every call on the closed
// holder fails without adding a box.
TEST(ServerDbOpen, missing_file_fails_once_and_is_not_created) {
    testsupport::TempDir dir;
    auto prompt = std::make_shared<platform::ScriptedPrompt>();
    platform::setPrompt(prompt);
    const auto path = dir.path() / "db" / "Quillon.db";
    const auto flat = dir.path() / "Quillon.db";
    CServerDB db;
    EXPECT_FALSE(db.Open(path.wstring()));
    EXPECT_FALSE(db.Open(flat.wstring()));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(flat));
    EXPECT_FALSE(db.GetOpenError().empty());
    EXPECT_EQ(prompt->texts().size(), 2u) << "one box per failed open";
    EXPECT_EQ(prompt->texts()[0], db.GetOpenError());

    // A closed holder fails quietly: the failure was reported once.
    db.WriteEvent(kLogSystemStart);
    EXPECT_EQ(db.GetLogCount(), 0);
    EXPECT_FALSE(db.ExecSQL(L"delete from LogInfo"));
    __VideoConfig config;
    EXPECT_FALSE(db.GetVideoConfig(config));
    EXPECT_FALSE(db.SetVideoConfig(config));
    EXPECT_EQ(prompt->texts().size(), 2u);
    platform::setPrompt(nullptr);
}

// A plain text file at the path makes Open fail and leaves IsOpen false.
TEST(ServerDbOpen, file_that_is_no_database_fails) {
    testsupport::TempDir dir;
    const auto path = dir.path() / "Quillon.db";
    std::ofstream(path) << "this is not a database, but it is long enough to be read as one....."
                           "................................................................";
    platform::setPrompt(std::make_shared<platform::ScriptedPrompt>());
    CServerDB db;
    EXPECT_FALSE(db.Open(path.wstring()));
    EXPECT_FALSE(db.IsOpen());
    platform::setPrompt(nullptr);
}

TEST(ServerDbSchema, plan_rows_and_device_row_find_each_other_in_either_order) {
    testsupport::TempDir dir;
    const auto path = testsupport::copyDatabase(dir.path());
    CppSQLite3DB raw;
    raw.open(path.c_str(), false);
    // Plan first, device second.
    raw.execDML(
        "insert into Schedule (IPAddr, Channel, TimeIndex, Week) values ('10.0.0.1', 0, "
        "0, 0)");
    raw.execDML("insert into DeviceInfo (IPAddr, ChNum) values ('10.0.0.1', 1)");
    // Device first, plan second, the plan with DevID 0.
    raw.execDML("insert into DeviceInfo (IPAddr, ChNum) values ('10.0.0.2', 1)");
    raw.execDML(
        "insert into Schedule (DevID, IPAddr, Channel, TimeIndex, Week) values (0, "
        "'10.0.0.2', 0, 0, 0)");
    // A plan that names its device keeps it.
    raw.execDML(
        "insert into Schedule (DevID, IPAddr, Channel, TimeIndex, Week) values (2, "
        "'10.0.0.9', 0, 0, 0)");
    EXPECT_EQ(raw.execScalar("select DevID from Schedule where IPAddr = '10.0.0.1'"),
              raw.execScalar("select DevID from DeviceInfo where IPAddr = '10.0.0.1'"));
    EXPECT_EQ(raw.execScalar("select DevID from Schedule where IPAddr = '10.0.0.2'"),
              raw.execScalar("select DevID from DeviceInfo where IPAddr = '10.0.0.2'"));
    EXPECT_EQ(raw.execScalar("select DevID from Schedule where IPAddr = '10.0.0.9'"), 2);
    EXPECT_NE(raw.execScalar("select DevID from DeviceInfo where IPAddr = '10.0.0.1'"),
              raw.execScalar("select DevID from DeviceInfo where IPAddr = '10.0.0.2'"));
}

// The expected text is zero-padded to a fixed width, the same shape fillLog writes.
TEST(FormatLogTime, gives_fixed_width_local_time) {
    const std::int64_t t = platform::toEpochSeconds(coretest::at(2015, 1, 31, 8, 5, 3));
    EXPECT_EQ(FormatLogTime(t), L"2015/01/31 08:05:03");
}

}  // namespace
