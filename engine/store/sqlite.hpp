// A thin owner of one SQLite connection and its prepared statements. Values
// reach SQL only as bound parameters; the SQL texts themselves are fixed in
// the code that uses this.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quarrin::engine::store {

// What a failure of the history database means for its owner: a full disk
// passes once there is room again, damage does not; anything else is told
// as it is; something other than a file where one of its files belongs
// (a link, a FIFO, a folder) is named and left for the user to move.
enum class Cause { Other, DiskFull, Damaged, NotAFile };

// A failure of the history database, carrying SQLite's message unchanged.
struct Error {
    std::string message;
    Cause cause = Cause::Other;
    bool operator==(const Error&) const = default;
};

// The cause behind SQLite's extended result code, and the system's error
// number of the last failed system call (0 when none is known): a full disk
// shows as SQLITE_FULL, or as an I/O failure or a file that cannot be made
// with ENOSPC or EDQUOT; a file
// that is not a database or is damaged as SQLITE_NOTADB or SQLITE_CORRUPT.
Cause cause_of(int extended_code, int system_errno);

template <class T>
using Result = std::expected<T, Error>;

namespace sqlite {

// How long a statement waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

// The storage class of a column value in a result row.
enum class Type { Integer, Float, Text, Blob, Null };

class Connection;

// One prepared statement. A statement taken from the connection's cache
// goes back to it reset, with its parameters cleared, when this is dropped.
class Statement {
public:
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in "?1".
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, const std::optional<std::string>& text);  // none: NULL
    Result<void> bind_null(int index);

    // One step: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until done, ignoring any rows.
    Result<void> run();

    int column_count() const;
    Type type(int column) const;
    // Lenient reads: SQLite's own conversions (NULL gives 0 or "").
    std::int64_t integer(int column) const;
    std::string_view text(int column) const;
    // Strict reads: the value must be stored with that type.
    Result<std::int64_t> integer_strict(int column) const;
    Result<std::string> text_strict(int column) const;

private:
    friend class Connection;
    // busy: the cache entry's in-use mark, none for a statement of its own.
    Statement(sqlite3_stmt* stmt, bool* busy) : stmt_(stmt), busy_(busy) {}
    Error error() const;

    sqlite3_stmt* stmt_ = nullptr;
    bool* busy_ = nullptr;
};

// Flags of a transaction's start.
enum class Begin { Deferred, Immediate };

class Transaction;

// One connection, opened read-write (created when missing), URI names
// accepted, without SQLite's own mutex: the caller serialises every use.
// Extended result codes are on. SQLite opens its files close-on-exec.
class Connection {
public:
    static Result<Connection> open(const std::filesystem::path& file);
    // A second connection to an existing database, for reading only: in
    // write-ahead-log mode it reads while the first one writes.
    static Result<Connection> open_read_only(const std::filesystem::path& file);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Runs a fixed script of one or more statements without parameters.
    Result<void> exec(const std::string& script);
    // A statement prepared for this call only.
    Result<Statement> prepare(std::string_view sql);
    // A statement kept prepared across calls. While one is in use, a second
    // request for the same text gets a statement of its own.
    Result<Statement> cached(std::string_view sql);

    Result<Transaction> begin(Begin how);

    // Closes the connection; every later use fails.
    void close();

    // Rows changed by the latest INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    sqlite3* handle() const { return db_.get(); }

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    struct Finalize {
        void operator()(sqlite3_stmt* s) const;
    };
    explicit Connection(sqlite3* db);
    static Result<Connection> open_with(const std::filesystem::path& file, int mode);
    Error error() const;

    std::unique_ptr<sqlite3, Close> db_;
    // Declared after the connection so the statements are finalised first.
    struct Cached {
        std::unique_ptr<sqlite3_stmt, Finalize> stmt;
        bool busy = false;
    };
    std::map<std::string, Cached, std::less<>> cache_;
};

// An open transaction; rolled back when dropped without a commit.
class Transaction {
public:
    Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    friend class Connection;
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

}  // namespace sqlite
}  // namespace quarrin::engine::store
