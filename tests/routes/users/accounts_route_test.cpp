/*
 * Sends HTTP requests to the account routes on a test server and compares statuses, exact JSON
 * bodies and the rows left in the users table. The password rules are also called directly,
 * without a server. One fixture mounts the routes plainly; the other puts the access layer in
 * front and varies caller address, token and settings file. Steps within a test build on each
 * other: ids, row counts and stored hashes from earlier requests are what later checks compare
 * against, so reordering requests changes the expected numbers.
 */
#include "routes/users/accounts.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "routes/directories/directory_server.h"
#include "server/jwt.h"
#include "support/test_env.h"
#include "services/accounts/secret_hash.h"

namespace tessara::routes::users {
namespace {

using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;

// The empty password breaks all four rules yet reports the length, so length is checked first. The
// other refused rows each break a single rule, which ties each message to its own check.
TEST(ValidatePassword, RulesApplyInOrderOverUnicodeCharacters) {
  // Lengths count characters, not bytes: the row with five accented letters plus "a1" has 7
  // characters and fails although it fills 12 bytes. The Arabic-Indic row has 9 characters with
  // both cases present, so only the number rule can refuse it. Literals are split after an escape
  // because \x takes every hex digit that follows; "a1" or "bcdef" would otherwise be swallowed.
  const struct {
    std::string password;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Abcdefg1", ""},
      {"abcdefg1", "Password must contain at least one uppercase letter"},
      {"ABCDEFG1", "Password must contain at least one lowercase letter"},
      {"Abcdefgh", "Password must contain at least one number"},
      {"A1b", "Password must be at least 8 characters"},
      {"", "Password must be at least 8 characters"},
      {"\xc3\x89\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" "a1", "Password must be at least 8 characters"},  // 7 chars, 12 bytes
      {"\xc3\x89" "bcdefg1", ""},                     // É is upper case
      {"ABCDEFG1\xc3\x9f", ""},                       // ß is lower case
      {"Abcdefg\xd9\xa1\xd9\xa2", "Password must contain at least one number"},  // Arabic-Indic digits
      {"\xce\xa9 bcdef 1", ""},                       // Ω and spaces
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, so an accepted password matches the empty error in its
    // row.
    std::string got;
    try {
      validate_password(c.password);
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.status(), 400);
      got = e.message();
    }
    EXPECT_EQ(got, c.error) << c.password;
  }
}

// The table's CHECK constraint, as one "Database error: " answer.
const std::string kAdminRefusal =
    "Database error: CHECK constraint failed: access_level IN ('localhost', 'local_network', 'public')";

// Each test gets a fresh fixture object with its own server, so accounts created in one test are
// not counted in another.
class AccountRoutes : public ::testing::Test {
 protected:
  AccountRoutes()
      : srv_(ExtraRoutes{"/api/users", [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                           register_account_routes(g, std::move(s));
                         }}) {}

  // Hands back the reply for refusals too; callers must check the status before reading an id from
  // it.
  Reply create(core::Json body) { return srv_.post("/api/users", body.dump()); }
  // The condition is pasted into the SQL as it stands. The default "1" is true for every row and
  // so counts the whole table.
  std::int64_t count(const std::string& where = "1") {
    return srv_.query_int(srv_.primary(), "SELECT COUNT(*) FROM users WHERE " + where);
  }

  // Reads the hash straight from the database, since the replies do not carry it. A missing row
  // gives an empty string, not a failure.
  std::string stored_hash(std::int64_t id) {
    auto conn = srv_.primary().pool.get();
    auto st = conn->prepare("SELECT password_hash FROM users WHERE id = ?1");
    st.bind(1, id);
    return st.step() ? st.get<std::string>(0) : std::string();
  }

  DirectoryServer srv_;
};

// Follows one account from its defaults to the refusals, with the row count at the end proving
// which requests stored something.
TEST_F(AccountRoutes, CreateStoresDefaultsAndRefusesOnlyAnIdenticalName) {
  Reply r = create({{"username", "adam"}, {"password", "Secret123"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto id = r.json()["user"]["id"].get<std::int64_t>();
  // Comparing the whole text also fixes the key order and that the flags are JSON booleans, not
  // the 0 and 1 held in the table.
  EXPECT_EQ(r.body, "{\"success\":true,\"user\":{\"access_level\":\"local_network\",\"can_write\":false,\"id\":" +
                        std::to_string(id) + ",\"is_active\":true,\"username\":\"adam\"}}");
  // Checks the row itself: the flags left out of the request got their defaults, the creation time
  // carries a UTC offset, and the password column holds an Argon2id string, not the password.
  EXPECT_EQ(count("username = 'adam' AND access_level = 'local_network' AND can_write = 0 AND is_active = 1 AND "
                  "last_login IS NULL AND created_at LIKE '%+00:00' AND length(password_hash) = 97 AND "
                  "password_hash LIKE '$argon2id$%'"),
            1);

  // Differs from "adam" only in case and is accepted, so names are compared exactly.
  EXPECT_EQ(create({{"username", "Adam"}, {"password", "Secret123"}, {"can_write", true}}).status, 200u);
  Reply dup = create({{"username", "adam"}, {"password", "Secret123"}});
  EXPECT_EQ(dup.status, 400u);
  EXPECT_EQ(dup.detail(), "Username already exists");
  // The name is taken and the password is too short; the reply names the password, so the password
  // rules run before the duplicate check.
  EXPECT_EQ(create({{"username", "adam"}, {"password", "short"}}).detail(), "Password must be at least 8 characters");

  // An unknown access level is stopped by the table constraint, not by a check of the request,
  // hence 500 with the database's text and not 400.
  Reply admin = create({{"username", "eve"}, {"password", "Secret123"}, {"access_level", "admin"}});
  EXPECT_EQ(admin.status, 500u);
  EXPECT_EQ(admin.detail(), kAdminRefusal);
  EXPECT_EQ(count("username = 'eve'"), 0);
  EXPECT_EQ(create({{"username", ""}, {"password", "Secret123"}}).status, 200u);
  // The three rows are "adam", "Adam" and the empty name; the duplicate, the short password and
  // "eve" left nothing.
  EXPECT_EQ(count(), 3);
}

TEST_F(AccountRoutes, ListReadChangeAndDelete) {
  EXPECT_EQ(srv_.get("/api/users").body, "{\"users\":[]}");
  for (const char* name : {"adam", "Zoe", "bea"})
    ASSERT_EQ(create({{"username", name}, {"password", "Secret123"}}).status, 200u);
  Reply list = srv_.get("/api/users");
  ASSERT_EQ(list.status, 200u);
  const auto users = list.json()["users"];
  ASSERT_EQ(users.size(), 3u);
  // 'Z' is 0x5A and 'a' is 0x61, so "Zoe" sorts ahead of "adam"; a case-blind order would put it
  // last.
  EXPECT_EQ(users[0]["username"], "Zoe");  // byte-wise order
  EXPECT_EQ(users[1]["username"], "adam");
  EXPECT_EQ(users[2]["username"], "bea");
  // The search also catches "password_hash", because it contains the same word.
  EXPECT_EQ(list.body.find("password"), std::string::npos);
  const auto id = users[1]["id"].get<std::int64_t>();
  const std::string path = "/api/users/" + std::to_string(id);

  Reply one = srv_.get(path);
  ASSERT_EQ(one.status, 200u);
  // The creation time varies, so the body is matched by its fixed start and, below, its fixed end.
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(one.body.rfind("{\"access_level\":\"local_network\",\"can_write\":false,\"created_at\":\"", 0), 0u)
      << one.body;
  EXPECT_NE(one.body.find(",\"is_active\":true,\"last_login\":null,\"username\":\"adam\"}"), std::string::npos)
      << one.body;
  EXPECT_EQ(srv_.get("/api/users/abc").status, 400u);
  EXPECT_EQ(srv_.get("/api/users/999").detail(), "User not found");

  // Kept from before the patches so that the change of password can be seen later.
  const std::string old_hash = stored_hash(id);
  // The rows pin the order of checks: first whether there is anything to update, then the password
  // rules, then whether the account exists. For id 999 an empty body and a weak password both give
  // 400, and only a valid change reaches 404. A null field counts as left out.
  const struct {
    std::string target;
    core::Json body;
    unsigned status;
    std::string detail;
  } patches[] = {
      {path, core::Json::object(), 400, "No fields to update"},
      {path, {{"password", nullptr}, {"is_active", nullptr}, {"access_level", nullptr}, {"can_write", nullptr}}, 400,
       "No fields to update"},
      {"/api/users/999", core::Json::object(), 400, "No fields to update"},
      {"/api/users/999", {{"password", "weak"}}, 400, "Password must be at least 8 characters"},
      {"/api/users/999", {{"can_write", true}}, 404, "User not found"},
      {path, {{"can_write", true}, {"access_level", "admin"}}, 500, kAdminRefusal},
  };
  for (const auto& p : patches) {
    Reply r = srv_.patch(p.target, p.body.dump());
    EXPECT_EQ(r.status, p.status) << p.body.dump() << r.body;
    if (!p.detail.empty()) {
      EXPECT_EQ(r.detail(), p.detail) << p.body.dump();
    }
  }
  EXPECT_EQ(count("id = " + std::to_string(id) + " AND can_write = 0"), 1);  // the failed statement changed nothing

  // Every field at once lands in its own column.
  Reply all = srv_.patch(path, core::Json{{"password", "Another9x"}, {"is_active", false}, {"access_level", "public"},
                                          {"can_write", true}}
                                   .dump());
  EXPECT_EQ(all.body, "{\"success\":true}");
  EXPECT_EQ(count("id = " + std::to_string(id) +
                  " AND is_active = 0 AND access_level = 'public' AND can_write = 1 AND length(password_hash) = 97"),
            1);
  // Sends one field only; access_level must still be 'public' from the patch before, which shows
  // that omitted columns are left alone.
  EXPECT_EQ(srv_.patch(path, core::Json{{"is_active", true}}.dump()).status, 200u);
  EXPECT_EQ(count("id = " + std::to_string(id) + " AND is_active = 1 AND access_level = 'public'"), 1);
  EXPECT_NE(stored_hash(id), old_hash);
  // A different hash alone would not show which password was stored; verifying the new one does.
  EXPECT_TRUE(services::verify_secret("Another9x", stored_hash(id)));

  Reply del = srv_.request("DELETE", path);
  EXPECT_EQ(del.body, "{\"deleted_user_id\":" + std::to_string(id) + ",\"success\":true}");
  Reply again = srv_.request("DELETE", path);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.detail(), "User not found");
  // "Zoe" and "bea" remain.
  EXPECT_EQ(count(), 2);
}

// Whole messages are compared, so a second "Database error: " prefix added on the way out would
// fail the test.
TEST_F(AccountRoutes, DatabaseFailuresAreWrappedOnce) {
  ASSERT_EQ(create({{"username", "adam"}, {"password", "Secret123"}}).status, 200u);
  const std::string path = "/api/users/" + std::to_string(srv_.query_int(srv_.primary(), "SELECT id FROM users"));
  // The trigger makes the delete fail inside the database with a known text, while the row itself
  // exists.
  srv_.exec(srv_.primary(),
            "CREATE TRIGGER keep_users BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT, 'users are kept'); END");
  Reply del = srv_.request("DELETE", path);
  EXPECT_EQ(del.status, 500u);
  EXPECT_EQ(del.body, R"({"detail":"Database error: users are kept"})");

  // From here on, statements that name users fail, whichever route sends them.
  srv_.exec(srv_.primary(), "ALTER TABLE users RENAME TO users_gone");
  // Both pairs must have the same type for the braced list, hence c_str(); path outlives the loop,
  // so the pointer stays valid.
  for (const auto& [method, target] : {std::pair{"GET", "/api/users"}, std::pair{"DELETE", path.c_str()}}) {
    Reply r = srv_.request(method, target);
    EXPECT_EQ(r.status, 500u) << method << " " << target;
    EXPECT_EQ(r.detail(), "Database error: no such table: users") << method << " " << target;
  }
  Reply patched = srv_.patch(path, core::Json{{"can_write", true}}.dump());
  EXPECT_EQ(patched.detail(), "Database error: no such table: users");
}

}  // namespace
}  // namespace tessara::routes::users

namespace tessara::routes::users {
namespace {

// The real access-control layer in front: LAN callers with account credentials.
class LanAccountAccess : public ::testing::Test {
 protected:
  // The last value, true, is what differs from the fixture above: answers now depend on the
  // caller's address and the Authorization header.
  LanAccountAccess()
      : srv_(ExtraRoutes{"/api/users",
                         [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                           register_account_routes(g, std::move(s));
                         },
                         true}) {}

  // Reads the file, changes one key and writes it back, so the other settings survive. The tests
  // rely on the running server picking up the change by the next request.
  void allow_lan_settings(bool allow) {
    const auto path = srv_.primary().root / "settings.json";
    core::Json settings = core::Json::parse(tessara::testing::read_file(path));
    settings["network"]["allow_settings_local_network"] = allow;
    tessara::testing::write_file(path, settings.dump());
  }
  // Creates the account through the route as a loopback caller, then signs a token for it with the
  // server's own secret, without logging in. The id is kept in ids_ for building paths later.
  std::string credential_of(const std::string& name, bool can_write) {
    srv_.set_caller("127.0.0.1");
    srv_.set_header("Authorization", "");
    Reply r = srv_.post("/api/users", core::Json{{"username", name}, {"password", "Secret123"}, {"can_write", can_write}}.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto id = r.json()["user"]["id"].get<std::int64_t>();
    ids_[name] = id;
    server::Claims c{id, name, "local_network", can_write, std::nullopt, std::nullopt, std::nullopt};
    return "Bearer " + server::encode_access_token({}, c, server::HmacKey::from_secret(srv_.state().signing_secret));
  }
  // Address and header persist on the server object between requests, so both are set on each
  // call. A content type is sent only along with a body.
  Reply as_lan(const std::string& credential, const std::string& method, const std::string& target,
               const std::string& body = {}) {
    srv_.set_caller("192.168.1.50");
    srv_.set_header("Authorization", credential);
    return srv_.request(method, target, body, body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
  }
  Reply as_host(const std::string& method, const std::string& target, const std::string& body = {}) {
    srv_.set_caller("127.0.0.1");
    srv_.set_header("Authorization", "");
    return srv_.request(method, target, body, body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
  }

  DirectoryServer srv_;
  // Filled by credential_of; looking up a name that was not created there would insert id 0.
  std::map<std::string, std::int64_t> ids_;
};

// Three things decide in turn: the setting, the account's write flag and whether the account is
// active. The tokens stay the same throughout; only the state on the server changes.
TEST_F(LanAccountAccess, SettingAndAccountStateDecideLanCredentials) {
  const std::string writer = credential_of("writer", true);
  const std::string reader = credential_of("reader", false);
  const std::string create = core::Json{{"username", "new"}, {"password", "Secret123"}}.dump();

  allow_lan_settings(false);
  EXPECT_EQ(as_lan(writer, "GET", "/api/users").status, 403u);
  allow_lan_settings(true);
  EXPECT_EQ(as_lan(writer, "GET", "/api/users").status, 200u);
  EXPECT_EQ(as_lan(reader, "GET", "/api/users").status, 200u);
  Reply refused = as_lan(reader, "POST", "/api/users", create);
  EXPECT_EQ(refused.status, 403u);
  // The access layer answers under "error", whereas the routes use "detail". A missing key yields
  // an empty string, so the check fails without throwing.
  EXPECT_EQ(refused.json().value("error", ""), "Write access required") << refused.body;

  const std::string writer_path = "/api/users/" + std::to_string(ids_["writer"]);
  // The token is still correctly signed, so the refusal that follows shows that the account row is
  // consulted on requests, not just the token.
  EXPECT_EQ(as_host("PATCH", writer_path, R"({"is_active":false})").status, 200u);
  Reply disabled = as_lan(writer, "GET", "/api/users");  // treated as no credential
  EXPECT_EQ(disabled.status, 403u);
  EXPECT_EQ(disabled.json().value("error", ""), "This endpoint is only accessible from localhost") << disabled.body;
  EXPECT_EQ(as_host("PATCH", writer_path, R"({"is_active":true,"password":"Changed99x"})").status, 200u);
  EXPECT_EQ(as_lan(writer, "GET", "/api/users").status, 200u);
  // The same body was refused for the reader. Success here also shows that the refused attempt
  // stored no account "new", which would have made this a duplicate.
  EXPECT_EQ(as_lan(writer, "POST", "/api/users", create).status, 200u);
}

}  // namespace
}  // namespace tessara::routes::users
