#include "db/sqlite.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <sqlite3.h>

namespace tessara::db {
namespace {

// Compiled statements a connection keeps for reuse; beyond this the least recently used goes.
constexpr std::size_t kStatementCacheSize = 32;

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

// The errno SQLite kept for an I/O or open failure of this handle (it is meaningless otherwise).
int sqlite_os_error(sqlite3* db, int code) {
  const int primary = code & 0xff;
  if (!db || (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN)) return 0;
  return sqlite3_system_errno(db);
}

[[noreturn]] void throw_db(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  throw DbError(code, msg ? msg : "unknown error", sqlite_os_error(db, code));
}

bool only_separators(const char* tail) {
  if (!tail) return true;
  for (; *tail; ++tail)
    if (*tail != ';' && *tail != ' ' && *tail != '\n' && *tail != '\r' && *tail != '\t') return false;
  return true;
}

// columns_typed(rules, v1, v2, ...): 1 when every value has the type its rule letter allows, else 0.
// Letters: 'I' integer, 'T' text, 't' text or null, 'i' integer or null, 'r' neither text nor blob,
// 'n' null or an integer within the signed 32-bit range. The same test as a chain of typeof()
// comparisons, but one call instead of dozens of comparisons compiled into every statement that
// asks it: a statement asking it of 23 columns took about 18 KiB more per connection as SQL.
void columns_typed(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_error(ctx, "columns_typed: the first argument is the rules' text", -1);
    return;
  }
  const auto* rules = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (sqlite3_value_bytes(argv[0]) != argc - 1) {
    sqlite3_result_error(ctx, "columns_typed: one rule letter per value", -1);
    return;
  }
  bool ok = true;
  for (int k = 1; k < argc && ok; ++k) {
    const int t = sqlite3_value_type(argv[k]);
    switch (rules[k - 1]) {
      case 'I': ok = t == SQLITE_INTEGER; break;
      case 'T': ok = t == SQLITE_TEXT; break;
      case 't': ok = t == SQLITE_TEXT || t == SQLITE_NULL; break;
      case 'i': ok = t == SQLITE_INTEGER || t == SQLITE_NULL; break;
      case 'r': ok = t != SQLITE_TEXT && t != SQLITE_BLOB; break;
      case 'n': {
        if (t == SQLITE_NULL) break;
        const sqlite3_int64 v = sqlite3_value_int64(argv[k]);
        ok = t == SQLITE_INTEGER && v >= -2147483648LL && v <= 2147483647LL;
        break;
      }
      default:
        sqlite3_result_error(ctx, "columns_typed: unknown rule letter", -1);
        return;
    }
  }
  sqlite3_result_int(ctx, ok ? 1 : 0);
}

}  // namespace

DbError::DbError(int code, std::string sqlite_message, int os_error)
    : core::AppError(core::database_error(sqlite_message)),
      code_(code),
      sqlite_message_(std::move(sqlite_message)),
      os_error_(os_error) {}

// ---- statement cache ---------------------------------------------------------------------------

struct Statement::Cache {
  std::vector<std::pair<std::string, sqlite3_stmt*>> entries;  // most recently returned last

  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->first == sql) {
        sqlite3_stmt* s = it->second;
        entries.erase(std::next(it).base());
        return s;
      }
    }
    return nullptr;
  }
  void give_back(sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    entries.emplace_back(sqlite3_sql(s), s);
    if (entries.size() > kStatementCacheSize) {
      sqlite3_finalize(entries.front().second);
      entries.erase(entries.begin());
    }
  }
  void clear() {
    for (auto& e : entries) sqlite3_finalize(e.second);
    entries.clear();
  }
  ~Cache() { clear(); }
};

// ---- Statement -----------------------------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), cache_(o.cache_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = o.cache_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  if (cache_)
    cache_->give_back(stmt_);
  else
    sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

void Statement::check_bind(int rc, int /*index*/) const {
  if (rc != SQLITE_OK) throw_db(sqlite3_db_handle(stmt_), rc);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index), index);
  return *this;
}
Statement& Statement::bind(int index, std::int64_t v) {
  check_bind(sqlite3_bind_int64(stmt_, index, v), index);
  return *this;
}
Statement& Statement::bind(int index, std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw DbError(SQLITE_RANGE, fmt::format("Integer {} out of range for parameter {}", v, index));
  return bind(index, static_cast<std::int64_t>(v));
}
Statement& Statement::bind(int index, double v) {
  check_bind(sqlite3_bind_double(stmt_, index, v), index);
  return *this;
}
Statement& Statement::bind(int index, std::string_view v) {
  check_bind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
  return *this;
}
Statement& Statement::bind(int index, BlobView v) {
  check_bind(sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT), index);
  return *this;
}
Statement& Statement::bind(int index, const Blob& v) {
  check_bind(sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT), index);
  return *this;
}
Statement& Statement::bind(int index, const SqlValue& v) {
  std::visit([&](const auto& x) { bind(index, x); }, v);
  return *this;
}
Statement& Statement::bind_values(const std::vector<SqlValue>& values) {
  int i = 0;
  for (const auto& v : values) bind(++i, v);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  std::string msg = sqlite3_errmsg(db);
  int code = sqlite3_extended_errcode(db);
  const int os_error = sqlite_os_error(db, code);
  sqlite3_reset(stmt_);
  throw DbError(code, std::move(msg), os_error);
}

std::int64_t Statement::run() {
  while (step()) {
  }
  std::int64_t n = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return n;
}

void Statement::reset() { sqlite3_reset(stmt_); }

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
std::string Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? s : "";
}

void Statement::throw_type_error(int col, ColumnType actual) const {
  if (col < 0 || col >= column_count())
    throw DbError(SQLITE_RANGE, fmt::format("Invalid column index: {}", col));
  throw DbError(SQLITE_MISMATCH,
                fmt::format("Invalid column type {} at index: {}, name: {}", type_name(actual), col, column_name(col)));
}

std::string_view Statement::text_view(int col) const {
  ColumnType t = column_type(col);
  if (t != ColumnType::Text || col >= column_count()) throw_type_error(col, t);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

template <>
std::int64_t Statement::get<std::int64_t>(int col) const {
  ColumnType t = column_type(col);
  if (t != ColumnType::Integer || col >= column_count()) throw_type_error(col, t);
  return sqlite3_column_int64(stmt_, col);
}
template <>
int Statement::get<int>(int col) const {
  std::int64_t v = get<std::int64_t>(col);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw DbError(SQLITE_RANGE, fmt::format("Integer {} out of range at index {}", v, col));
  return static_cast<int>(v);
}
template <>
std::uint32_t Statement::get<std::uint32_t>(int col) const {
  std::int64_t v = get<std::int64_t>(col);
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    throw DbError(SQLITE_RANGE, fmt::format("Integer {} out of range at index {}", v, col));
  return static_cast<std::uint32_t>(v);
}
template <>
bool Statement::get<bool>(int col) const {
  return get<std::int64_t>(col) != 0;
}
template <>
double Statement::get<double>(int col) const {
  ColumnType t = column_type(col);
  if ((t != ColumnType::Real && t != ColumnType::Integer) || col >= column_count()) throw_type_error(col, t);
  return sqlite3_column_double(stmt_, col);
}
template <>
std::string Statement::get<std::string>(int col) const {
  return std::string(text_view(col));
}
template <>
Blob Statement::get<Blob>(int col) const {
  ColumnType t = column_type(col);
  if (t != ColumnType::Blob || col >= column_count()) throw_type_error(col, t);
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  return Blob(p, p + sqlite3_column_bytes(stmt_, col));
}
template <>
SqlValue Statement::get<SqlValue>(int col) const {
  if (col < 0 || col >= column_count()) throw_type_error(col, ColumnType::Null);
  switch (column_type(col)) {
    case ColumnType::Integer: return get<std::int64_t>(col);
    case ColumnType::Real: return get<double>(col);
    case ColumnType::Text: return get<std::string>(col);
    case ColumnType::Blob: return get<Blob>(col);
    case ColumnType::Null: break;
  }
  return nullptr;
}

namespace {
// A path SQLite takes as a file: not the in-memory or temporary database, nor a URI.
bool is_plain_file_name(const std::filesystem::path& file) {
  const std::string& text = file.native();
  return !text.empty() && text != ":memory:" && text.rfind("file:", 0) != 0;
}

template <class T>
std::optional<T> get_optional(const Statement& st, int col) {
  if (col >= 0 && col < st.column_count() && st.is_null(col)) return std::nullopt;
  return st.get<T>(col);
}
}  // namespace

template <>
std::optional<std::int64_t> Statement::get<std::optional<std::int64_t>>(int col) const {
  return get_optional<std::int64_t>(*this, col);
}
template <>
std::optional<int> Statement::get<std::optional<int>>(int col) const {
  return get_optional<int>(*this, col);
}
template <>
std::optional<std::uint32_t> Statement::get<std::optional<std::uint32_t>>(int col) const {
  return get_optional<std::uint32_t>(*this, col);
}
template <>
std::optional<bool> Statement::get<std::optional<bool>>(int col) const {
  return get_optional<bool>(*this, col);
}
template <>
std::optional<double> Statement::get<std::optional<double>>(int col) const {
  return get_optional<double>(*this, col);
}
template <>
std::optional<std::string> Statement::get<std::optional<std::string>>(int col) const {
  return get_optional<std::string>(*this, col);
}
template <>
std::optional<Blob> Statement::get<std::optional<Blob>>(int col) const {
  return get_optional<Blob>(*this, col);
}

// ---- Connection ----------------------------------------------------------------------------------

struct Connection::Impl {
  sqlite3* db = nullptr;
  std::filesystem::path path;
  Statement::Cache cache;
  // What recall/remember keep, and the database state it was read in.
  std::unordered_map<std::string, std::vector<std::int64_t>> memo;
  std::int64_t memo_data_version = -1;
  std::int64_t memo_total_changes = -1;

  ~Impl() {
    cache.clear();  // statements first: the handle closes fully only when none is left
    if (db) sqlite3_close_v2(db);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Connection Connection::open(const std::filesystem::path& file, OpenMode mode) {
  // SQLite's allocation statistics take one process-wide mutex on every allocation (the system
  // library has no lookaside), which serialises connections used on several threads at once.
  // Nothing reads those statistics. Must precede SQLite's initialisation, so the first open does it.
  // Nor does a page cache start with a bulk block: every temporary b-tree (an IN list, a GROUP BY)
  // would allocate, touch and free one, and freeing it gives the pages back to the system, so the
  // next statement faults them in again; pages are allocated one by one as they are used instead.
  static std::once_flag process_settings;
  std::call_once(process_settings, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  });
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // SQLite creates a missing file 0644 and gives its journal files the main file's mode. The
  // databases hold private records (accounts, tokens, the catalogue), so a new one starts
  // owner-only; a failed create is left for SQLite's own open to report.
  if (mode == OpenMode::ReadWriteCreate && is_plain_file_name(file)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto impl = std::make_unique<Impl>();
  impl->path = file;
  int rc = sqlite3_open_v2(file.c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc);
    int code = impl->db ? sqlite3_extended_errcode(impl->db) : rc;
    // impl's destructor closes the half-open handle
    throw DbError(code, std::move(msg), sqlite_os_error(impl->db, code));
  }
  sqlite3_extended_result_codes(impl->db, 1);
  rc = sqlite3_create_function_v2(impl->db, "columns_typed", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                  nullptr, columns_typed, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw DbError(sqlite3_extended_errcode(impl->db), sqlite3_errmsg(impl->db));
  return Connection(std::move(impl));
}

Connection Connection::open_in_memory() { return open(":memory:"); }

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    const int code = sqlite3_extended_errcode(impl_->db);
    throw DbError(code, std::move(msg), sqlite_os_error(impl_->db, code));
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(impl_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) throw_db(impl_->db, rc);
  if (!stmt) throw DbError(SQLITE_MISUSE, "empty statement");
  // Text after the first statement would be silently ignored by SQLite.
  std::string rest(tail, sql.data() + sql.size() - tail);
  if (!only_separators(rest.c_str())) {
    sqlite3_finalize(stmt);
    throw DbError(SQLITE_MISUSE, "Multiple statements provided");
  }
  return Statement(stmt, nullptr);
}

Statement Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* s = impl_->cache.take(sql)) return Statement(s, &impl_->cache);
  Statement st = prepare(sql);
  st.cache_ = &impl_->cache;
  return st;
}

const std::vector<std::int64_t>* Connection::recall(const std::string& key) {
  const std::int64_t changed_here = sqlite3_total_changes64(impl_->db);
  const auto version = query_one<std::int64_t>("PRAGMA data_version");
  if (version != impl_->memo_data_version || changed_here != impl_->memo_total_changes) {
    impl_->memo.clear();
    impl_->memo_data_version = version;
    impl_->memo_total_changes = changed_here;
    return nullptr;
  }
  auto it = impl_->memo.find(key);
  return it == impl_->memo.end() ? nullptr : &it->second;
}

void Connection::remember(std::string key, std::vector<std::int64_t> values) {
  // Keys are built from statement texts and their values: a bound on their number keeps a
  // connection that sees many different filters from growing without end.
  constexpr std::size_t kMaxRemembered = 256;
  if (impl_->memo.size() >= kMaxRemembered) impl_->memo.clear();
  impl_->memo.insert_or_assign(std::move(key), std::move(values));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(impl_->db); }
std::int64_t Connection::changes() const { return sqlite3_changes64(impl_->db); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(impl_->db) == 0; }
sqlite3* Connection::handle() const { return impl_->db; }
const std::filesystem::path& Connection::path() const { return impl_->path; }

DbError Connection::no_rows_error() { return DbError(SQLITE_DONE, "Query returned no rows"); }

// ---- Transaction ---------------------------------------------------------------------------------

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
  switch (mode) {
    case Mode::Deferred: conn_.exec("BEGIN DEFERRED"); break;
    case Mode::Immediate: conn_.exec("BEGIN IMMEDIATE"); break;
    case Mode::Exclusive: conn_.exec("BEGIN EXCLUSIVE"); break;
  }
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    if (conn_.in_transaction()) conn_.exec("ROLLBACK");
  } catch (...) {
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  open_ = false;
}

void Transaction::rollback() {
  open_ = false;
  conn_.exec("ROLLBACK");
}

}  // namespace tessara::db
