/*
 * Wraps SQLite's C interface in owning objects and turns its result codes into returned errors
 * with a cause. A Connection opens the database and hands out Statements, made for one use or lent
 * from its cache; the caller binds, steps, and reads columns between steps. A failed call builds
 * its error at once, because a later SQLite call can replace the message the connection keeps. A
 * Transaction holds its Connection's address and must end before that object is moved or
 * destroyed; a lent Statement must be dropped before the cache is cleared.
 */
#include "engine/store/sqlite.hpp"

#include <cerrno>

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "engine/store/wal_index.hpp"

namespace quarrin::engine::store {

// The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff
// gives 10, SQLITE_IOERR.
Cause cause_of(int extended_code, int system_errno) {
    switch (extended_code & 0xff) {
        case SQLITE_FULL:
            return Cause::DiskFull;
        case SQLITE_IOERR:
        // No room for a new name (the log and its index, which a clean end
        // removes, are made again at a start) is a full disk as well.
        case SQLITE_CANTOPEN:
            return system_errno == ENOSPC || system_errno == EDQUOT ? Cause::DiskFull : Cause::Other;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return Cause::Damaged;
        default:
            return Cause::Other;
    }
}

}  // namespace quarrin::engine::store

namespace quarrin::engine::store::sqlite {

namespace {

std::string_view type_name(Type t) {
    switch (t) {
        case Type::Integer:
            return "integer";
        case Type::Float:
            return "real";
        case Type::Text:
            return "text";
        case Type::Blob:
            return "blob";
        case Type::Null:
            return "null";
    }
    return "null";
}

Error column_type_error(sqlite3_stmt* stmt, int column, Type want, Type found) {
    const char* name = sqlite3_column_name(stmt, column);
    return Error{fmt::format("column {} ({}): expected {}, found {}", column, name ? name : "?", type_name(want),
                             type_name(found))};
}

}  // namespace

// ------------------------------------------------------------------ Statement

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), busy_(std::exchange(o.busy_, nullptr)) {}

// Releases the statement held so far, then empties the source so that only one object releases the
// new one. Without the self check, assigning an object to itself would release the statement it
// should keep.
Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        this->~Statement();
        stmt_ = std::exchange(o.stmt_, nullptr);
        busy_ = std::exchange(o.busy_, nullptr);
    }
    return *this;
}

// A set busy_ means the cache owns the statement: it is rewound and its parameters cleared, so
// that the next user inherits no old values, and only then marked free. Otherwise this object
// finalises it. A moved-from object holds null and does nothing.
Statement::~Statement() {
    if (!stmt_) return;
    if (busy_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *busy_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
}

Error Statement::error() const {
    sqlite3* db = sqlite3_db_handle(stmt_);
    return Error{sqlite3_errmsg(db), cause_of(sqlite3_extended_errcode(db), sqlite3_system_errno(db))};
}

Result<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the text during the call, so the caller's buffer may be
    // gone by the time of step.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
    return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
    if (!text) return bind_null(index);
    return bind(index, std::string_view(*text));
}

Result<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error());
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

Type Statement::type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return Type::Integer;
        case SQLITE_FLOAT:
            return Type::Float;
        case SQLITE_TEXT:
            return Type::Text;
        case SQLITE_BLOB:
            return Type::Blob;
        default:
            return Type::Null;
    }
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

// The view points into memory SQLite owns and ends with the next step or reset. The length is
// asked for after the text because that first call may convert the value: the integer 42 becomes
// "42", 2 bytes.
std::string_view Statement::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

// The type is checked before the value is read, since a lenient read would turn the text '7' into
// 7.
Result<std::int64_t> Statement::integer_strict(int column) const {
    if (const Type t = type(column); t != Type::Integer)
        return std::unexpected(column_type_error(stmt_, column, Type::Integer, t));
    return integer(column);
}

Result<std::string> Statement::text_strict(int column) const {
    if (const Type t = type(column); t != Type::Text)
        return std::unexpected(column_type_error(stmt_, column, Type::Text, t));
    return std::string(text(column));
}

// ----------------------------------------------------------------- Connection

void Connection::Close::operator()(sqlite3* db) const {
    // The handle lives on until the last statement on it is finalised, so a Statement from prepare
    // may outlast close().
    sqlite3_close_v2(db);
}
void Connection::Finalize::operator()(sqlite3_stmt* s) const {
    sqlite3_finalize(s);
}

Connection::Connection(sqlite3* db) : db_(db) {}
Connection::Connection(Connection&&) noexcept = default;

// The old cached statements go before their connection closes; a memberwise move would replace db_
// first.
Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        cache_.clear();
        db_ = std::move(o.db_);
        cache_ = std::move(o.cache_);
    }
    return *this;
}

Connection::~Connection() {
    cache_.clear();
}

// Leaves db_ null, the state that exec, prepare and cached answer with an error and changes with
// 0.
void Connection::close() {
    cache_.clear();
    db_.reset();
}

Error Connection::error() const {
    if (!db_) return Error{"the history is closed"};
    return Error{sqlite3_errmsg(db_.get()),
                 cause_of(sqlite3_extended_errcode(db_.get()), sqlite3_system_errno(db_.get()))};
}

Result<Connection> Connection::open(const std::filesystem::path& file) {
    return open_with(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& file) {
    return open_with(file, SQLITE_OPEN_READONLY);
}

Result<Connection> Connection::open_with(const std::filesystem::path& file, int mode) {
    sqlite3* db = nullptr;
    // Never through a symbolic link: the database, its log and its shared
    // memory file are each refused when one is a link.
    const int flags = mode | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(file.c_str(), &db, flags, wal_index_vfs());
    // Owned before the result is looked at: a failed open usually still yields a handle, which
    // must be closed and holds the message. Without a handle, the text comes from the code alone.
    Connection conn(db);
    if (rc != SQLITE_OK) {
        if (!db) return std::unexpected(Error{sqlite3_errstr(rc), cause_of(rc, 0)});
        return std::unexpected(conn.error());
    }
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(conn.error());
    return conn;
}

Result<void> Connection::exec(const std::string& script) {
    if (!db_) return std::unexpected(error());
    char* msg = nullptr;
    if (sqlite3_exec(db_.get(), script.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e = error();
        if (msg) e.message = msg;
        sqlite3_free(msg);
        return std::unexpected(std::move(e));
    }
    return {};
}

// Compiles only the first statement of the text and, unlike exec, ignores what follows it.
Result<Statement> Connection::prepare(std::string_view sql) {
    if (!db_) return std::unexpected(error());
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error());
    }
    return Statement(stmt, nullptr);
}

// Entries are found by exact text and stay until the cache is cleared, so texts with varying
// values would pile up. The pointer to busy stays valid as entries are added, because a map does
// not move its nodes.
Result<Statement> Connection::cached(std::string_view sql) {
    if (!db_) return std::unexpected(error());
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return std::unexpected(error());
        }
        it = cache_.emplace(std::string(sql), Cached{std::unique_ptr<sqlite3_stmt, Finalize>(stmt), false}).first;
    }
    // Handing out the same statement twice would let the inner user reset the rows the outer one
    // is still stepping through.
    if (it->second.busy) return prepare(sql);
    it->second.busy = true;
    return Statement(it->second.stmt.get(), &it->second.busy);
}

// Immediate takes the write lock here, so a conflict shows before work is done; Deferred takes
// none until a statement needs it. SQLite refuses a BEGIN inside an open transaction.
Result<Transaction> Connection::begin(Begin how) {
    if (auto r = exec(how == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !r) return std::unexpected(r.error());
    return Transaction(this);
}

std::int64_t Connection::changes() const {
    if (!db_) return 0;
    return sqlite3_changes64(db_.get());
}

// ---------------------------------------------------------------- Transaction

Transaction::~Transaction() {
    if (conn_) (void)conn_->exec("ROLLBACK");
}

// To be called at most once. conn_ is cleared before COMMIT runs, so the destructor adds no
// ROLLBACK, whatever the outcome.
Result<void> Transaction::commit() {
    Connection* conn = std::exchange(conn_, nullptr);
    if (auto r = conn->exec("COMMIT"); !r) {
        // A failed COMMIT may leave the transaction open; end it.
        if (conn->handle() && !sqlite3_get_autocommit(conn->handle())) (void)conn->exec("ROLLBACK");
        return r;
    }
    return {};
}

}  // namespace quarrin::engine::store::sqlite
