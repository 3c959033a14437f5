/*
 * Manages user accounts in the primary database: listing, creating, reading, changing and deleting
 * them. Handlers read the request and hand the database work to the job functions, which run on
 * the blocking pool with their own connection and throw core errors for the handler to pass on. A
 * password goes through validation and hashing before it is stored; creation does this in the
 * handler, ahead of its database job, while an update does it inside the job. Replies are ordered
 * JSON objects, and the stored hash is not part of them.
 */
#include "routes/users/accounts.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/time.h"
#include "db/library.h"
#include "routes/users/primary_db.h"
#include "server/request_readers.h"
#include "services/accounts/secret_hash.h"

namespace tessara::routes::users {
namespace {

// The last two members are optional so that create_user can tell an omitted value from a given one
// and put in its own default.
struct UserCreate {
  std::string username;
  std::string password;
  std::optional<std::string> access_level;
  std::optional<bool> can_write;
  static constexpr auto schema() {
    return server::record("UserCreate", server::field("username", &UserCreate::username),
                          server::field("password", &UserCreate::password),
                          server::field("access_level", &UserCreate::access_level),
                          server::field("can_write", &UserCreate::can_write));
  }
};

// An unset member means "leave this column alone", so false is a real change and not the same as
// absent. There is no username here, so this route cannot rename an account.
struct UserUpdate {
  std::optional<std::string> password;
  std::optional<bool> is_active;
  std::optional<std::string> access_level;
  std::optional<bool> can_write;
  static constexpr auto schema() {
    return server::record("UserUpdate", server::field("password", &UserUpdate::password),
                          server::field("is_active", &UserUpdate::is_active),
                          server::field("access_level", &UserUpdate::access_level),
                          server::field("can_write", &UserUpdate::can_write));
  }
};

// account_json reads these columns by position, from 0 for id to 6 for last_login, so a change of
// order here must be made there too. The password hash is left out on purpose of the list, which
// keeps it from every account reply.
constexpr const char* kAccountColumns =
    "SELECT id, username, is_active, access_level, can_write, created_at, last_login\n             FROM users";

// The account object of the current row; throws when a column does not read as its type.
core::OrderedJson account_json(const db::Statement& st) {
  // The object keeps insertion order, so the order of these assignments is the order of the keys
  // in the reply: alphabetical, unlike that of the columns.
  core::OrderedJson u;
  u["access_level"] = st.get<std::string>(3);
  u["can_write"] = st.get<std::int64_t>(4) != 0;
  u["created_at"] = detail::nullable_text(st, 5);
  u["id"] = st.get<std::int64_t>(0);
  u["is_active"] = st.get<std::int64_t>(2) != 0;
  u["last_login"] = detail::nullable_text(st, 6);
  u["username"] = st.get<std::string>(1);
  return u;
}

// Both callers run inside blocking jobs, since the hash is slow by design; a new caller should do
// the same.
std::string hash_password(const std::string& password) {
  return services::hash_secret(password, services::SecretKind::Password);
}

core::OrderedJson list_job(const core::AppState& state) {
  auto conn = detail::checkout_primary(state);
  // Held in an optional so that the statement can be prepared inside its own try block and still
  // live through the loop. A failure to prepare is an error for the client, whereas a failure
  // later on only shortens the list.
  std::optional<db::Statement> st;
  try {
    st.emplace(conn->prepare(std::string(kAccountColumns) + " ORDER BY username"));
  } catch (const std::exception& e) {
    throw core::database_error(e);
  }
  core::OrderedJson users = core::OrderedJson::array();
  while (true) {
    try {
      if (!st->step()) break;
    } catch (const std::exception&) {
      break;  // the list ends where reading fails
    }
    try {
      // The object is complete before it is appended, so a row that throws halfway leaves nothing
      // behind, and the loop goes on to the next one.
      users.push_back(account_json(*st));
    } catch (const std::exception&) {
      // A row whose columns do not read as their types is left out.
    }
  }
  core::OrderedJson out;
  out["users"] = std::move(users);
  return out;
}

// Looks the name up first so that a taken one gets a clear 400, then inserts. If the lookup itself
// fails, the insertion still goes ahead and its constraint decides; a clash found there is
// reported as a database error instead.
std::int64_t create_job(const core::AppState& state, const UserCreate& body, const std::string& hash,
                        const std::string& level, bool can_write) {
  auto conn = detail::checkout_primary(state);
  try {
    auto count = conn->prepare("SELECT COUNT(*) FROM users WHERE username = ?1");
    count.bind(1, body.username);
    if (count.step() && count.get<std::int64_t>(0) > 0) throw core::AppError::bad_request("Username already exists");
  } catch (const core::AppError&) {
    // Lets the "already exists" error out; the broader handler that follows is meant to drop only
    // failures of the lookup.
    throw;
  } catch (const std::exception&) {
    // The insertion's UNIQUE constraint still guards the name.
  }
  try {
    auto ins = conn->prepare(
        "INSERT INTO users (username, password_hash, is_active, access_level, can_write, created_at)\n"
        "             VALUES (?1, ?2, 1, ?3, ?4, ?5)");
    ins.bind(1, body.username);
    ins.bind(2, hash);
    ins.bind(3, level);
    ins.bind(4, std::int64_t{can_write ? 1 : 0});
    ins.bind(5, core::rfc3339_now());
    ins.step();
    // The row id belongs to the connection, so it has to be read from the one that inserted,
    // before that goes back to the pool.
    return conn->last_insert_rowid();
  } catch (const std::exception& e) {
    throw core::database_error(e);
  }
}

// A missing row, a failed query and a column that does not read as its type all end in the same
// 404.
core::OrderedJson get_job(const core::AppState& state, std::int64_t id) {
  auto conn = detail::checkout_primary(state);
  try {
    auto st = conn->prepare(std::string(kAccountColumns) + " WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) return account_json(st);
  } catch (const std::exception&) {
  }
  throw core::AppError::not_found("User not found");
}

// Builds the UPDATE from the fields that are present. With is_active false and can_write true for
// account 7, the statement is "UPDATE users SET is_active = ?1, can_write = ?2 WHERE id = ?3" and
// the values are 0, 1 and 7. Only column names written in this function enter the text; client
// values are bound.
void update_job(const core::AppState& state, std::int64_t id, const UserUpdate& body) {
  auto conn = detail::checkout_primary(state);
  using Param = std::variant<std::string, std::int64_t>;
  std::vector<Param> params;
  std::string pieces;
  const auto add = [&](const char* column, Param p) {
    // The value is stored first because the list's new size is then its placeholder number,
    // counted from 1.
    params.push_back(std::move(p));
    if (!pieces.empty()) pieces += ", ";
    pieces += std::string(column) + " = ?" + std::to_string(params.size());
  };
  if (body.password) {
    validate_password(*body.password);
    add("password_hash", hash_password(*body.password));
  }
  if (body.is_active) add("is_active", std::int64_t{*body.is_active ? 1 : 0});
  if (body.access_level) add("access_level", *body.access_level);
  if (body.can_write) add("can_write", std::int64_t{*body.can_write ? 1 : 0});
  // Without this check the SET clause would be empty and the statement invalid. It must come
  // before the id is appended, as the list is never empty after that.
  if (params.empty()) throw core::AppError::bad_request("No fields to update");
  params.emplace_back(id);
  const std::string sql = "UPDATE users SET " + pieces + " WHERE id = ?" + std::to_string(params.size());
  std::int64_t changed = 0;
  try {
    auto st = conn->prepare(sql);
    for (std::size_t i = 0; i < params.size(); ++i)
      std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, params[i]);
    st.step();
    // SQLite counts the rows matched, even when the new values equal the old ones, so repeating an
    // update still succeeds and 0 means that no such account exists.
    changed = conn->changes();
  } catch (const std::exception& e) {
    throw core::database_error(e);
  }
  if (changed == 0) throw core::AppError::not_found("User not found");
}

void delete_job(const core::AppState& state, std::int64_t id) {
  auto conn = detail::checkout_primary(state);
  std::int64_t changed = 0;
  try {
    auto st = conn->prepare("DELETE FROM users WHERE id = ?1");
    st.bind(1, id);
    st.step();
    changed = conn->changes();
  } catch (const std::exception& e) {
    throw core::database_error(e);
  }
  // Deleting the same account twice therefore gives success first and 404 after that.
  if (changed == 0) throw core::AppError::not_found("User not found");
}

server::Response json_ok(const core::OrderedJson& out) { return server::json_response(200, core::dump_compact(out)); }

}  // namespace

// Walks the text once to count characters and note their classes, then reports the first rule
// broken, length before letters before digit. "Passw0rd" has 8 characters and passes, while
// "password" is long enough but stops at the uppercase rule.
void validate_password(std::string_view password) {
  std::size_t scalars = 0;
  bool upper = false, lower = false, digit = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
  const auto length = static_cast<std::int32_t>(password.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // Advances i past the whole sequence, which is why the loop header has no increment. Length is
    // thus counted in code points: "Ä" is two bytes but one character.
    U8_NEXT(bytes, i, length, c);
    ++scalars;
    if (c < 0) continue;  // not UTF-8: counts as one character of no class
    // Letters are judged by Unicode properties, so "Ä" counts as uppercase; digits must be ASCII 0
    // to 9.
    upper = upper || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
    lower = lower || u_hasBinaryProperty(c, UCHAR_LOWERCASE);
    digit = digit || (c >= '0' && c <= '9');
  }
  if (scalars < 8) throw core::AppError::bad_request("Password must be at least 8 characters");
  if (!upper) throw core::AppError::bad_request("Password must contain at least one uppercase letter");
  if (!lower) throw core::AppError::bad_request("Password must contain at least one lowercase letter");
  if (!digit) throw core::AppError::bad_request("Password must contain at least one number");
}

boost::asio::awaitable<server::Response> list_users(std::shared_ptr<core::AppState> state, server::Request&) {
  auto job = [state] { return list_job(*state); };
  core::OrderedJson out = co_await core::run_blocking(std::move(job));
  co_return json_ok(out);
}

// The Argon2 hash runs on the blocking pool, never on an io thread.
boost::asio::awaitable<server::Response> create_user(std::shared_ptr<core::AppState> state, server::Request& req) {
  auto body = server::read_json<UserCreate>(req);
  // Runs before the hash, so a password that breaks the rules costs no hashing.
  validate_password(body.password);
  // A new account without these fields gets the "local_network" level and no write access. The
  // reply is built from the same two values, not read back from the database.
  const std::string level = body.access_level.value_or("local_network");
  const bool can_write = body.can_write.value_or(false);
  auto hash_job = [password = body.password] { return hash_password(password); };
  std::string hash = co_await core::run_blocking(std::move(hash_job));
  // The references point into this coroutine's frame, so the job must be awaited here and never
  // left to run on its own.
  auto job = [state, &body, &hash, &level, can_write] { return create_job(*state, body, hash, level, can_write); };
  const std::int64_t id = co_await core::run_blocking(std::move(job));
  core::OrderedJson user;
  user["access_level"] = level;
  user["can_write"] = can_write;
  user["id"] = id;
  user["is_active"] = true;
  user["username"] = body.username;
  core::OrderedJson out;
  out["success"] = true;
  out["user"] = std::move(user);
  co_return json_ok(out);
}

boost::asio::awaitable<server::Response> get_user(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "user_id");
  auto job = [state, id] { return get_job(*state, id); };
  core::OrderedJson out = co_await core::run_blocking(std::move(job));
  co_return json_ok(out);
}

boost::asio::awaitable<server::Response> update_user(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "user_id");
  auto body = server::read_json<UserUpdate>(req);
  auto job = [state, id, body = std::move(body)] { update_job(*state, id, body); };
  co_await core::run_blocking(std::move(job));
  co_return json_ok(core::OrderedJson{{"success", true}});
}

boost::asio::awaitable<server::Response> delete_user(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "user_id");
  auto job = [state, id] { delete_job(*state, id); };
  co_await core::run_blocking(std::move(job));
  core::OrderedJson out;
  // Echoes the id from the path; it is reached only when a row was really deleted, as the job
  // throws otherwise.
  out["deleted_user_id"] = id;
  out["success"] = true;
  co_return json_ok(out);
}

void register_account_routes(server::RouteGroup& users, std::shared_ptr<core::AppState> state) {
  users.get("/", [state](server::Request& r) { return list_users(state, r); });
  users.post("/", [state](server::Request& r) { return create_user(state, r); });
  users.get("/{user_id}", [state](server::Request& r) { return get_user(state, r); });
  users.patch("/{user_id}", [state](server::Request& r) { return update_user(state, r); });
  users.del("/{user_id}", [state](server::Request& r) { return delete_user(state, r); });
}

}  // namespace tessara::routes::users
