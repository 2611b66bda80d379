/*
 * Wraps the SQLite C API in classes that throw CppSQLite3Exception instead of returning codes.
 * CppSQLite3DB owns the connection and prepares statements. A query from CppSQLite3DB::execQuery
 * owns its statement and finalizes it. A query from CppSQLite3Statement::execQuery borrows the
 * statement and only resets it, so it must not outlive that statement. SqliteTransaction begins at
 * construction and rolls back in its destructor unless commit succeeded.
 */
#include "platform/sqlite/cppsqlite3.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr char kNotOpen[] = "Database not open";

}  // namespace

// Formats twice: once to measure, once to fill. Code 1 with "no such table: t" gives
// "SQLITE_ERROR[1]: no such table: t". A null message prints as empty, and a negative length
// leaves a one-byte empty buffer.
CppSQLite3Exception::CppSQLite3Exception(int errorCode, const char* message) : code_(errorCode) {
    const char* text = message ? message : "";
    const int n =
        std::snprintf(nullptr, 0, "%s[%d]: %s", errorCodeAsString(errorCode), errorCode, text);
    std::vector<char> buf(static_cast<std::size_t>(n > 0 ? n : 0) + 1);
    std::snprintf(buf.data(), buf.size(), "%s[%d]: %s", errorCodeAsString(errorCode), errorCode,
                  text);
    message_ = buf.data();
}

// Only the listed primary codes and the wrapper's own CPPSQLITE_ERROR get names; any other value
// prints as UNKNOWN_ERROR.
const char* CppSQLite3Exception::errorCodeAsString(int code) {
    switch (code) {
        case SQLITE_OK:
            return "SQLITE_OK";
        case SQLITE_ERROR:
            return "SQLITE_ERROR";
        case SQLITE_INTERNAL:
            return "SQLITE_INTERNAL";
        case SQLITE_PERM:
            return "SQLITE_PERM";
        case SQLITE_ABORT:
            return "SQLITE_ABORT";
        case SQLITE_BUSY:
            return "SQLITE_BUSY";
        case SQLITE_LOCKED:
            return "SQLITE_LOCKED";
        case SQLITE_NOMEM:
            return "SQLITE_NOMEM";
        case SQLITE_READONLY:
            return "SQLITE_READONLY";
        case SQLITE_INTERRUPT:
            return "SQLITE_INTERRUPT";
        case SQLITE_IOERR:
            return "SQLITE_IOERR";
        case SQLITE_CORRUPT:
            return "SQLITE_CORRUPT";
        case SQLITE_NOTFOUND:
            return "SQLITE_NOTFOUND";
        case SQLITE_FULL:
            return "SQLITE_FULL";
        case SQLITE_CANTOPEN:
            return "SQLITE_CANTOPEN";
        case SQLITE_PROTOCOL:
            return "SQLITE_PROTOCOL";
        case SQLITE_EMPTY:
            return "SQLITE_EMPTY";
        case SQLITE_SCHEMA:
            return "SQLITE_SCHEMA";
        case SQLITE_TOOBIG:
            return "SQLITE_TOOBIG";
        case SQLITE_CONSTRAINT:
            return "SQLITE_CONSTRAINT";
        case SQLITE_MISMATCH:
            return "SQLITE_MISMATCH";
        case SQLITE_MISUSE:
            return "SQLITE_MISUSE";
        case SQLITE_NOLFS:
            return "SQLITE_NOLFS";
        case SQLITE_AUTH:
            return "SQLITE_AUTH";
        case SQLITE_FORMAT:
            return "SQLITE_FORMAT";
        case SQLITE_RANGE:
            return "SQLITE_RANGE";
        case SQLITE_NOTADB:
            return "SQLITE_NOTADB";
        case SQLITE_ROW:
            return "SQLITE_ROW";
        case SQLITE_DONE:
            return "SQLITE_DONE";
        case CPPSQLITE_ERROR:
            return "CPPSQLITE_ERROR";
        default:
            return "UNKNOWN_ERROR";
    }
}

// ---- query

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownsStmt)
    : db_(db), stmt_(stmt), eof_(eof), ownsStmt_(ownsStmt) {}

// The moved-from query keeps no statement and no ownership, so its destructor does nothing and its
// accessors throw.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& o) noexcept
    : db_(o.db_),
      stmt_(std::exchange(o.stmt_, nullptr)),
      eof_(o.eof_),
      ownsStmt_(std::exchange(o.ownsStmt_, false)) {}

// Releases the statement held now before taking the other one's.
CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& o) noexcept {
    if (this != &o) {
        finalize();
        db_ = o.db_;
        stmt_ = std::exchange(o.stmt_, nullptr);
        eof_ = o.eof_;
        ownsStmt_ = std::exchange(o.ownsStmt_, false);
    }
    return *this;
}

CppSQLite3Query::~CppSQLite3Query() { finalize(); }

void CppSQLite3Query::checkStmt() const {
    if (!stmt_) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Null Virtual Machine pointer");
}

// Valid columns are 0 to column count minus one; anything else throws.
void CppSQLite3Query::checkCol(int col) const {
    checkStmt();
    if (col < 0 || col >= sqlite3_column_count(stmt_)) {
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field index requested");
    }
}

int CppSQLite3Query::numFields() const {
    checkStmt();
    return sqlite3_column_count(stmt_);
}

// Matches column names case-insensitively and returns the first match. A null or unknown name
// throws rather than returning -1.
int CppSQLite3Query::fieldIndex(const char* name) const {
    checkStmt();
    if (name) {
        for (int i = 0; i < sqlite3_column_count(stmt_); ++i) {
            const char* col = sqlite3_column_name(stmt_, i);
            if (col && sqlite3_stricmp(col, name) == 0) return i;
        }
    }
    throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field name requested");
}

const char* CppSQLite3Query::fieldName(int col) const {
    checkCol(col);
    return sqlite3_column_name(stmt_, col);
}

bool CppSQLite3Query::fieldIsNull(int col) const {
    checkCol(col);
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

// nullValue is used only for SQL NULL; SQLite converts other types, so text "12" reads as 12.
int CppSQLite3Query::getIntField(int col, int nullValue) const {
    if (fieldIsNull(col)) return nullValue;
    return sqlite3_column_int(stmt_, col);
}

std::int64_t CppSQLite3Query::getInt64Field(int col, std::int64_t nullValue) const {
    if (fieldIsNull(col)) return nullValue;
    return sqlite3_column_int64(stmt_, col);
}

const char* CppSQLite3Query::getStringField(int col, const char* nullValue) const {
    if (fieldIsNull(col)) return nullValue;
    // The text belongs to SQLite and stays valid only until the statement is stepped, reset or
    // finalized.
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
}

bool CppSQLite3Query::eof() const {
    checkStmt();
    return eof_;
}

// End of rows sets eof. Any other result also sets eof and throws, with the message copied before
// the throw.
void CppSQLite3Query::nextRow() {
    checkStmt();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
        eof_ = true;
    } else if (rc != SQLITE_ROW) {
        const std::string msg = sqlite3_errmsg(db_);
        eof_ = true;
        throw CppSQLite3Exception(rc, msg.c_str());
    }
}

// An owned statement is finalized. A borrowed one is reset, keeping its bindings, so its
// CppSQLite3Statement can run it again.
void CppSQLite3Query::finalize() {
    if (stmt_ && ownsStmt_)
        sqlite3_finalize(stmt_);
    else if (stmt_)
        sqlite3_reset(stmt_);
    stmt_ = nullptr;
    ownsStmt_ = false;
}

// ---- statement

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& o) noexcept {
    if (this != &o) {
        finalize();
        db_ = o.db_;
        stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() { finalize(); }

void CppSQLite3Statement::check() const {
    if (!db_) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNotOpen);
    if (!stmt_) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Null Virtual Machine pointer");
}

namespace {
void checkBind(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db));
}
}  // namespace

// SQLITE_TRANSIENT makes SQLite copy the text, so value need not outlive the call. Parameters
// count from 1, and an index out of range throws.
void CppSQLite3Statement::bind(int param, const char* value) {
    check();
    checkBind(db_, sqlite3_bind_text(stmt_, param, value, -1, SQLITE_TRANSIENT));
}

void CppSQLite3Statement::bind(int param, int value) {
    check();
    checkBind(db_, sqlite3_bind_int(stmt_, param, value));
}

void CppSQLite3Statement::bind(int param, std::int64_t value) {
    check();
    checkBind(db_, sqlite3_bind_int64(stmt_, param, value));
}

void CppSQLite3Statement::bind(int param, double value) {
    check();
    checkBind(db_, sqlite3_bind_double(stmt_, param, value));
}

void CppSQLite3Statement::bindNull(int param) {
    check();
    checkBind(db_, sqlite3_bind_null(stmt_, param));
}

// Steps once and discards any row returned. It then resets without clearing bindings, so the same
// values can be run again or some rebound.
int CppSQLite3Statement::execDML() {
    check();
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        const std::string msg = sqlite3_errmsg(db_);
        sqlite3_reset(stmt_);
        throw CppSQLite3Exception(rc, msg.c_str());
    }
    const int changes = sqlite3_changes(db_);
    sqlite3_reset(stmt_);
    return changes;
}

// The returned query borrows stmt_ and resets it when destroyed. On failure the statement is reset
// here before throwing.
CppSQLite3Query CppSQLite3Statement::execQuery() {
    check();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return CppSQLite3Query(db_, stmt_, true, false);
    if (rc == SQLITE_ROW) return CppSQLite3Query(db_, stmt_, false, false);
    const std::string msg = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw CppSQLite3Exception(rc, msg.c_str());
}

// Unlike the resets after execution, this also clears every binding, so unbound parameters become
// NULL.
void CppSQLite3Statement::reset() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

void CppSQLite3Statement::finalize() {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

// ---- database

CppSQLite3DB::~CppSQLite3DB() { close(); }

// Opens read-write in serialized threading mode and creates the file only when asked. A failed
// open can still return a handle that must be closed; no handle means allocation failed. Reapplies
// the stored busy timeout, so one set before open takes effect.
void CppSQLite3DB::open(const char* file, bool create) {
    close();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
    if (create) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file, &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw CppSQLite3Exception(rc, msg.c_str());
    }
    db_ = db;
    setBusyTimeout(busyTimeoutMs_);
}

void CppSQLite3DB::close() {
    if (db_) {
        // Statements still open (a query kept by a caller) would make a plain close fail.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void CppSQLite3DB::checkDB() const {
    if (!db_) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNotOpen);
}

// Prepares only the first statement of sql and ignores the rest. Text holding only whitespace or
// comments yields no statement and throws.
sqlite3_stmt* CppSQLite3DB::compile(const char* sql) {
    checkDB();
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_));
    if (!stmt) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Empty statement");
    return stmt;
}

bool CppSQLite3DB::tableExists(const char* table) {
    CppSQLite3Statement stmt =
        compileStatement("select count(*) from sqlite_master where type='table' and name=?");
    stmt.bind(1, table);
    CppSQLite3Query q = stmt.execQuery();
    return !q.eof() && q.getIntField(0) > 0;
}

// Runs every statement in sql. SQLite's error text is preferred and freed before throwing. The
// count returned is that of the last change statement.
int CppSQLite3DB::execDML(const char* sql) {
    checkDB();
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw CppSQLite3Exception(rc, msg.c_str());
    }
    return sqlite3_changes(db_);
}

// The query owns stmt and finalizes it; a failing first step finalizes it here.
CppSQLite3Query CppSQLite3DB::execQuery(const char* sql) {
    sqlite3_stmt* stmt = compile(sql);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return CppSQLite3Query(db_, stmt, true, true);
    if (rc == SQLITE_ROW) return CppSQLite3Query(db_, stmt, false, true);
    const std::string msg = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    throw CppSQLite3Exception(rc, msg.c_str());
}

// Reads the first column of the first row. No row throws, while a NULL value gives nullValue:
// "select max(id)" on an empty table returns nullValue.
int CppSQLite3DB::execScalar(const char* sql, int nullValue) {
    CppSQLite3Query q = execQuery(sql);
    if (q.eof() || q.numFields() < 1)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid scalar query");
    return q.getIntField(0, nullValue);
}

CppSQLite3Statement CppSQLite3DB::compileStatement(const char* sql) {
    return CppSQLite3Statement(db_, compile(sql));
}

void CppSQLite3DB::setBusyTimeout(int ms) {
    // Stored so that a later open applies it.
    busyTimeoutMs_ = ms;
    if (db_) sqlite3_busy_timeout(db_, ms);
}

std::int64_t CppSQLite3DB::lastRowId() const {
    checkDB();
    return sqlite3_last_insert_rowid(db_);
}

// ---- transaction

namespace platform {

// "begin immediate" takes the write lock now, so a busy database throws at construction, after the
// busy timeout, not at a later write.
SqliteTransaction::SqliteTransaction(CppSQLite3DB& db) : db_(db) { db_.execDML("begin immediate"); }

// Errors of the rollback are swallowed because a destructor must not throw. If commit threw,
// committed_ is still false and a rollback is tried.
SqliteTransaction::~SqliteTransaction() {
    if (committed_) return;
    try {
        db_.execDML("rollback");
    } catch (const CppSQLite3Exception&) {
    }
}

void SqliteTransaction::commit() {
    db_.execDML("commit");
    committed_ = true;
}

}  // namespace platform
