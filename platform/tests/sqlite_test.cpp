/*
 * Tests the CppSQLite3 wrapper over SQLite: errors on a closed database, open without create,
 * statements with bound parameters, the SqliteTransaction guard, and the text of error messages.
 * Error text takes the form NAME[code]: message, with CPPSQLITE_ERROR[1000] for the wrapper's own
 * errors. Each test uses its own database, in a temporary folder or in memory.
 */
#include <type_traits>

#include <gtest/gtest.h>

#include "platform/sqlite/cppsqlite3.h"
#include "tools/testsupport/temp_dir.h"

namespace {

TEST(Sqlite, calls_on_a_closed_database_throw_database_not_open) {
    CppSQLite3DB db;
    try {
        db.execDML("create table t(a)");
        FAIL() << "no exception";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_STREQ(e.errorMessage(), "CPPSQLITE_ERROR[1000]: Database not open");
        EXPECT_EQ(e.errorCode(), CPPSQLITE_ERROR);
    }
}

TEST(Sqlite, open_without_create_never_makes_a_missing_file) {
    testsupport::TempDir dir;
    const std::string path = dir.str() + "/missing.db";
    CppSQLite3DB db;
    try {
        // With create false, opening a missing file must fail, make no file and leave the object
        // closed.
        db.open(path.c_str(), /*create=*/false);
        FAIL() << "opened a missing file";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(e.errorCode(), SQLITE_CANTOPEN);
        EXPECT_EQ(std::string(e.errorMessage()).rfind("SQLITE_CANTOPEN[14]: ", 0), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(db.isOpen());
}

TEST(Sqlite, bound_values_never_become_sql) {
    testsupport::TempDir dir;
    CppSQLite3DB db;
    db.open((dir.str() + "/a.db").c_str());
    db.execDML("create table t(name text, n integer)");
    // This text would end a string literal and drop the table if pasted into SQL; bound as a
    // parameter, it is stored as plain text.
    const char* hostile = "x'); drop table t; --";
    auto insert = db.compileStatement("insert into t values(?, ?)");
    insert.bind(1, hostile);
    insert.bind(2, 7);
    EXPECT_EQ(insert.execDML(), 1);
    // reset lets the same compiled insert run again with new bindings.
    insert.reset();
    insert.bindNull(1);
    // 2^40 = 1099511627776 does not fit in 32 bits, so this row checks the 64-bit bind and
    // getInt64Field.
    insert.bind(2, static_cast<std::int64_t>(1) << 40);
    insert.execDML();

    auto select = db.compileStatement("select name, n from t where name = ?");
    select.bind(1, hostile);
    auto q = select.execQuery();
    ASSERT_FALSE(q.eof());
    // The field name NAME finds the column name, so lookup by name ignores case.
    EXPECT_STREQ(q.getStringField("NAME"), hostile);
    EXPECT_EQ(q.getIntField(1), 7);
    q.nextRow();
    EXPECT_TRUE(q.eof());
    q.finalize();

    // Ordered by n descending, the 2^40 row with the null name comes first, so the first row shows
    // how nulls are read.
    auto all = db.execQuery("select name, n from t order by n desc");
    EXPECT_TRUE(all.fieldIsNull(0));
    // For a null field, getStringField returns the default it was given.
    EXPECT_STREQ(all.getStringField(0, "null"), "null");
    EXPECT_EQ(all.getInt64Field(1), static_cast<std::int64_t>(1) << 40);
    EXPECT_THROW(all.getIntField("nope"), CppSQLite3Exception);
    EXPECT_TRUE(db.tableExists("t"));
    // A name holding a quote and a comment marker is answered false, without an error.
    EXPECT_FALSE(db.tableExists("x'--"));
}

TEST(Sqlite, transaction_keeps_its_rows_only_when_committed) {
    static_assert(!std::is_copy_constructible_v<platform::SqliteTransaction>);
    testsupport::TempDir dir;
    const std::string path = dir.str() + "/a.db";
    CppSQLite3DB db;
    db.open(path.c_str());
    db.execDML("create table t(n integer)");
    // The first pass never commits, so its insert is undone when tx leaves scope; the second pass
    // commits, leaving exactly one row.
    for (const bool commit : {false, true}) {
        platform::SqliteTransaction tx(db);
        db.execDML("insert into t values(1)");
        // The write lock is taken at the start: no other connection writes meanwhile.
        CppSQLite3DB other;
        other.open(path.c_str(), /*create=*/false);
        // A zero busy timeout makes the blocked write fail at once instead of waiting for the
        // lock.
        other.setBusyTimeout(0);
        EXPECT_THROW(other.execDML("insert into t values(2)"), CppSQLite3Exception);
        if (commit) tx.commit();
    }
    EXPECT_EQ(db.execScalar("select count(*) from t"), 1);
    EXPECT_EQ(db.execScalar("select count(*) from t where n = 2"), 0);
}

TEST(Sqlite, errors_carry_code_name_and_text) {
    CppSQLite3DB db;
    db.open(":memory:");
    try {
        db.execQuery("select * from nowhere");
        FAIL();
    } catch (const CppSQLite3Exception& e) {
        EXPECT_STREQ(e.errorMessage(), "SQLITE_ERROR[1]: no such table: nowhere");
    }
}

}  // namespace
