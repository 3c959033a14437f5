#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements bound by index
// (1-based, as ?N in the SQL) with typed column reads (0-based), and transactions.
// Every failure is thrown as DbError, an AppError whose message is "Database error: {sqlite text}".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/app_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessara::db {

// A database failure. message() is "Database error: " + sqlite_message(); code() is SQLite's
// extended result code (primary_code() its low byte: SQLITE_CORRUPT, SQLITE_BUSY, ...).
class DbError : public core::AppError {
 public:
  DbError(int code, std::string sqlite_message, int os_error = 0);
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  // SQLite's own text, e.g. "duplicate column name: family_safe".
  const std::string& sqlite_message() const { return sqlite_message_; }
  // The errno of the system call behind an I/O or open failure (EMFILE for "unable to open
  // database file" when no descriptor is free); 0 when the failure did not come from one.
  int os_error() const { return os_error_; }

 private:
  int code_;
  std::string sqlite_message_;
  int os_error_;
};

// Bytes bound or read as a BLOB.
struct BlobView {
  std::string_view bytes;
};
using Blob = std::vector<std::uint8_t>;

// A value of run-time type, for parameter lists assembled at run time.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding, by 1-based parameter index.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, long long v) { return bind(index, static_cast<std::int64_t>(v)); }
  // Above INT64_MAX throws: SQLite integers are signed.
  Statement& bind(int index, std::uint64_t v);
  Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const char* v) { return v ? bind(index, std::string_view(v)) : bind(index, nullptr); }
  Statement& bind(int index, BlobView v);
  Statement& bind(int index, const Blob& v);
  Statement& bind(int index, const SqlValue& v);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }
  Statement& bind_values(const std::vector<SqlValue>& values);

  // Runs to the next row: true when a row is ready, false when the statement is done.
  bool step();
  // Runs to completion (rows are passed over); returns the rows changed.
  std::int64_t run();
  // Ready to run again; bindings stay.
  void reset();

  // Column reads of the current row (0-based). Reads are strict: an INTEGER column is read by
  // the integer types and double, TEXT by std::string, BLOB by Blob; NULL only by std::optional.
  // A mismatch throws "Database error: Invalid column type {Type} at index: {i}, name: {name}".
  template <class T>
  T get(int col) const;
  // The text of a TEXT column, valid until the next step; throws like get<std::string>.
  std::string_view text_view(int col) const;
  bool is_null(int col) const;
  ColumnType column_type(int col) const;
  int column_count() const;
  std::string column_name(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }
  std::string sql() const;

 private:
  friend class Connection;
  struct Cache;
  Statement(sqlite3_stmt* stmt, Cache* cache) : stmt_(stmt), cache_(cache) {}
  void check_bind(int rc, int index) const;
  [[noreturn]] void throw_type_error(int col, ColumnType actual) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  Cache* cache_ = nullptr;  // where the statement goes back to when it was prepared cached
};

// How a connection opens its file.
enum class OpenMode {
  ReadWriteCreate,  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
  ReadOnly,         // SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX (never creates)
};

// One SQLite connection, used by one thread at a time. Movable; statements must not outlive it.
class Connection {
 public:
  static Connection open(const std::filesystem::path& file, OpenMode mode = OpenMode::ReadWriteCreate);
  static Connection open_in_memory();

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs one or more ';'-separated statements, passing over any rows.
  void exec(std::string_view sql);
  // Compiles exactly one statement.
  Statement prepare(std::string_view sql);
  // Like prepare, but the compiled statement is kept by the connection for the next use of the
  // same SQL text (reset and unbound when handed back).
  Statement prepare_cached(std::string_view sql);

  // One statement with its parameters, run to completion: the number of rows changed.
  template <class... A>
  std::int64_t execute(std::string_view sql, const A&... args) {
    auto st = prepare_cached(sql);
    st.bind_all(args...);
    return st.run();
  }
  // The first column of the first row; "Database error: Query returned no rows" when there is none.
  template <class T, class... A>
  T query_one(std::string_view sql, const A&... args) {
    auto st = prepare_cached(sql);
    st.bind_all(args...);
    if (!st.step()) throw no_rows_error();
    return st.template get<T>(0);
  }
  // The first column of the first row, or nothing when there is no row.
  template <class T, class... A>
  std::optional<T> query_optional(std::string_view sql, const A&... args) {
    auto st = prepare_cached(sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.template get<T>(0);
  }

  // Integers a read on this connection produced, kept under a key while the database stays as it
  // was when they were read: nothing committed by another connection (PRAGMA data_version) and no
  // row changed through this one. For reads that repeat and whose cost grows with a table, such as
  // counts. `recall` first, then, on a miss, the read and `remember`: the values are filed under the
  // state `recall` saw, so a change that lands during the read is caught by the next `recall`.
  const std::vector<std::int64_t>* recall(const std::string& key);
  void remember(std::string key, std::vector<std::int64_t> values);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  sqlite3* handle() const;
  // The file the connection was opened on.
  const std::filesystem::path& path() const;

  static DbError no_rows_error();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// BEGIN on construction; rolled back on destruction unless committed (errors of that roll-back
// are ignored: the connection's own state is what matters to the next holder).
class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };
  explicit Transaction(Connection& conn, Mode mode = Mode::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  void rollback();
  Connection& connection() { return conn_; }

 private:
  Connection& conn_;
  bool open_ = true;
};

// Explicit instantiations live in sqlite.cpp.
template <> std::int64_t Statement::get<std::int64_t>(int) const;
template <> int Statement::get<int>(int) const;
template <> std::uint32_t Statement::get<std::uint32_t>(int) const;
template <> bool Statement::get<bool>(int) const;
template <> double Statement::get<double>(int) const;
template <> std::string Statement::get<std::string>(int) const;
template <> Blob Statement::get<Blob>(int) const;
template <> SqlValue Statement::get<SqlValue>(int) const;
template <> std::optional<std::int64_t> Statement::get<std::optional<std::int64_t>>(int) const;
template <> std::optional<int> Statement::get<std::optional<int>>(int) const;
template <> std::optional<std::uint32_t> Statement::get<std::optional<std::uint32_t>>(int) const;
template <> std::optional<bool> Statement::get<std::optional<bool>>(int) const;
template <> std::optional<double> Statement::get<std::optional<double>>(int) const;
template <> std::optional<std::string> Statement::get<std::optional<std::string>>(int) const;
template <> std::optional<Blob> Statement::get<std::optional<Blob>>(int) const;

}  // namespace tessara::db
