// Our small C++ wrapper over SQLite 3, under the class names the programs were written against.
//
// Errors are CppSQLite3Exception objects whose message is "%s[%d]: %s" (the code's name, the code,
// SQLite's text); any call on a database that is not open throws "Database not open". Values from
// outside always enter statements through CppSQLite3Statement's bind calls. Leaves out: blobs,
// the table (get_table) class, printf-built SQL. platform::SqliteTransaction is our own addition:
// the one way the programs group statements into all or none.
#pragma once

#include <cstdint>
#include <string>

#include <sqlite3.h>

class CppSQLite3Exception {
public:
    CppSQLite3Exception(int errorCode, const char* message);
    int errorCode() const { return code_; }
    const char* errorMessage() const { return message_.c_str(); }
    static const char* errorCodeAsString(int code);

private:
    int code_;
    std::string message_;
};

// Error code of the wrapper's own failures ("Database not open", bad field names).
inline constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Query {
public:
    CppSQLite3Query() = default;
    CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownsStmt);
    CppSQLite3Query(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
    ~CppSQLite3Query();

    int numFields() const;
    int fieldIndex(const char* name) const;
    const char* fieldName(int col) const;
    bool fieldIsNull(int col) const;
    bool fieldIsNull(const char* name) const { return fieldIsNull(fieldIndex(name)); }

    int getIntField(int col, int nullValue = 0) const;
    int getIntField(const char* name, int nullValue = 0) const {
        return getIntField(fieldIndex(name), nullValue);
    }
    std::int64_t getInt64Field(int col, std::int64_t nullValue = 0) const;
    const char* getStringField(int col, const char* nullValue = "") const;
    const char* getStringField(const char* name, const char* nullValue = "") const {
        return getStringField(fieldIndex(name), nullValue);
    }

    bool eof() const;
    void nextRow();
    void finalize();

private:
    void checkStmt() const;
    void checkCol(int col) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool eof_ = true;
    bool ownsStmt_ = false;
};

class CppSQLite3Statement {
public:
    CppSQLite3Statement() = default;
    CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt);
    CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
    CppSQLite3Statement& operator=(CppSQLite3Statement&& other) noexcept;
    ~CppSQLite3Statement();

    // Parameters are numbered from 1.
    void bind(int param, const char* value);
    void bind(int param, const std::string& value) { bind(param, value.c_str()); }
    void bind(int param, int value);
    void bind(int param, std::int64_t value);
    void bind(int param, double value);
    void bindNull(int param);

    // Runs a statement that returns no rows; the number of rows changed.
    int execDML();
    // Runs a query; the statement stays owned here and must outlive the query.
    CppSQLite3Query execQuery();
    void reset();
    void finalize();

private:
    void check() const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class CppSQLite3DB {
public:
    CppSQLite3DB() = default;
    ~CppSQLite3DB();
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;

    // Opens read-write; a missing file is created only when create is set.
    void open(const char* file, bool create = true);
    void close();
    bool isOpen() const { return db_ != nullptr; }

    bool tableExists(const char* table);
    int execDML(const char* sql);
    CppSQLite3Query execQuery(const char* sql);
    int execScalar(const char* sql, int nullValue = 0);
    CppSQLite3Statement compileStatement(const char* sql);
    void setBusyTimeout(int ms);
    std::int64_t lastRowId() const;

    sqlite3* handle() const { return db_; }

private:
    void checkDB() const;
    sqlite3_stmt* compile(const char* sql);

    sqlite3* db_ = nullptr;
    int busyTimeoutMs_ = 60000;
};

namespace platform {

// A write transaction on an open connection: "begin immediate" takes the file's write lock at
// once, so no other connection changes rows between this one's reads and writes. Rolled back on
// destruction unless commit() succeeded, so a step that throws or returns early leaves the file
// as it was. A failed rollback is not reported: SQLite has then already ended the transaction.
class SqliteTransaction {
public:
    explicit SqliteTransaction(CppSQLite3DB& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    // Throws the wrapper's exception when the commit fails; the destructor then rolls back.
    void commit();

private:
    CppSQLite3DB& db_;
    bool committed_ = false;
};

}  // namespace platform
