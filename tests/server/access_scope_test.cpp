// Access scopes by address, credential levels against scopes, and directory visibility.
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "db/library.h"
#include "server/access_scope.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

TEST(AccessScopeForIp, ClassifiesIpv4AndIpv6Addresses) {
  struct Case {
    const char* ip;
    const char* scope;
  };
  const Case cases[] = {
      {"10.0.0.1", "local_network"},        {"10.255.255.255", "local_network"}, {"172.16.0.1", "local_network"},
      {"172.31.255.255", "local_network"},  {"192.168.0.1", "local_network"},    {"169.254.1.1", "local_network"},
      {"100.64.0.1", "local_network"},      {"100.127.255.255", "local_network"}, {"172.15.0.1", "public"},
      {"172.32.0.1", "public"},             {"192.169.0.1", "public"},           {"100.63.255.255", "public"},
      {"100.128.0.0", "public"},            {"0.0.0.0", "public"},               {"255.255.255.255", "public"},
      {"224.0.0.1", "public"},              {"8.8.8.8", "public"},               {"127.0.0.1", "localhost"},
      {"127.255.255.254", "localhost"},     {"::1", "localhost"},                {"::ffff:127.0.0.1", "localhost"},
      {"::ffff:192.168.1.5", "local_network"}, {"::ffff:203.0.113.5", "public"}, {"fd7a:115c:a1e0::1", "local_network"},
      {"fd7a:115c:a1e0:ffff::9", "local_network"}, {"fd7a:115c:a1e1::1", "public"}, {"fe80::1", "public"},
      {"fd00::1", "public"},                {"::", "public"},                    {"::127.0.0.1", "public"},
      {"::ffff:10.1.2.3", "local_network"}, {"2001:db8::1", "public"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(access_scope_for_ip(boost::asio::ip::make_address(c.ip)), c.scope) << c.ip;
}

// Levels nest: "public" admits the three scopes, "local_network" drops public callers, "localhost"
// admits loopback alone. Names match exactly, so "Public" and the empty string admit nobody, not
// even loopback.
TEST(AccessScope, LevelsAndScopeNames) {
  struct Case {
    const char* level;
    bool localhost, lan, pub;
  };
  const Case cases[] = {
      {"public", true, true, true},
      {"local_network", true, true, false},
      {"localhost", true, false, false},
      {"Public", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_level_allows_scope(c.level, "localhost"), c.localhost) << c.level;
    EXPECT_EQ(access_level_allows_scope(c.level, "local_network"), c.lan) << c.level;
    EXPECT_EQ(access_level_allows_scope(c.level, "public"), c.pub) << c.level;
  }
  EXPECT_EQ(access_scope_from_name("localhost"), AccessScope::Localhost);
  EXPECT_EQ(access_scope_from_name("local_network"), AccessScope::LocalNetwork);
  EXPECT_EQ(access_scope_from_name("public"), AccessScope::Public);
  // An unrecognised scope name falls back to Public, the scope that the fewest levels admit, so a
  // misspelling narrows access instead of widening it.
  EXPECT_EQ(access_scope_from_name("LOCALHOST"), AccessScope::Public);
}

// Rows 2, 3 and 4 each clear one flag and row 5 clears the three, so an id missing from a result
// shows which column removed it. Row 3 is hidden from the LAN yet visible to public callers, which
// proves that public scope reads public_access alone and does not also require lan_visible.
TEST(VisibleDirectoryIds, CombinesScopeAndFamilyLock) {
  tessara::testing::TempDir tmp;
  auto lib = db::open_library(tmp.path(), "Local Library");
  auto conn = lib.pool.get();
  // id: family_safe, lan_visible, public_access
  struct Row {
    std::int64_t id;
    int family, lan, pub;
  };
  // The last value is the id modulo 2, so directories 2 and 4 are stored as disabled. They still
  // appear in the expected sets: visibility does not depend on enabled.
  for (const Row& r : {Row{1, 1, 1, 1}, Row{2, 0, 1, 1}, Row{3, 1, 0, 1}, Row{4, 1, 1, 0}, Row{5, 0, 0, 0}})
    conn->execute(
        "INSERT INTO watch_directories (id, path, family_safe, lan_visible, public_access, enabled) VALUES "
        "(?1, '/d' || ?1, ?2, ?3, ?4, ?1 % 2)",
        r.id, r.family, r.lan, r.pub);

  using Ids = std::unordered_set<std::int64_t>;
  struct Case {
    AccessScope scope;
    bool locked;
    Ids ids;
  };
  // Loopback without the lock is left out because it yields no id set at all; it is checked after
  // the loop.
  const Case cases[] = {
      {AccessScope::Localhost, true, {1, 3, 4}},
      {AccessScope::LocalNetwork, false, {1, 2, 4}},
      {AccessScope::LocalNetwork, true, {1, 4}},
      {AccessScope::Public, false, {1, 2, 3}},
      {AccessScope::Public, true, {1, 3}},
  };
  for (const auto& c : cases) {
    auto v = visible_directory_ids(*conn, c.scope, c.locked);
    EXPECT_FALSE(v.unrestricted);
    EXPECT_EQ(v.ids, c.ids) << static_cast<int>(c.scope) << " locked=" << c.locked;
    // The single-directory check of the item routes gives the same answer for each id (6: no row).
    for (std::int64_t id = 1; id <= 6; ++id)
      EXPECT_EQ(directory_visible(*conn, c.scope, c.locked, id), c.ids.contains(id))
          << static_cast<int>(c.scope) << " locked=" << c.locked << " id=" << id;
  }
  // Id 6 has no row, yet the unrestricted case accepts it, as the set form does for 999.
  EXPECT_TRUE(directory_visible(*conn, AccessScope::Localhost, false, 6));
  auto all = visible_directory_ids(*conn, AccessScope::Localhost, false);
  EXPECT_TRUE(all.unrestricted);
  EXPECT_TRUE(all.allows(999));

  // Nothing qualifies: an empty set hides everything, it does not mean "no restriction".
  conn->execute("UPDATE watch_directories SET public_access = 0");
  auto none = visible_directory_ids(*conn, AccessScope::Public, true);
  EXPECT_FALSE(none.unrestricted);
  EXPECT_TRUE(none.ids.empty());
  EXPECT_FALSE(none.allows(1));
}

// The database starts without any table, so a query would fail; getting an unrestricted answer
// shows that none is run.
TEST(VisibleDirectoryIds, LoopbackWithoutLockReadsNothingAndQueryErrorsAreInternal) {
  auto conn = db::Connection::open_in_memory();
  EXPECT_TRUE(visible_directory_ids(conn, AccessScope::Localhost, false).unrestricted);

  // The table exists but lacks lan_visible, so the LAN lookup fails on the column.
  conn.exec("CREATE TABLE watch_directories (id INTEGER PRIMARY KEY, path TEXT)");
  try {
    visible_directory_ids(conn, AccessScope::LocalNetwork, false);
    // Without this, a call that does not throw would let the test pass.
    FAIL() << "no error";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::AppError::Kind::Internal);
    EXPECT_EQ(e.message(), "Failed to query visible directories: no such column: lan_visible");
  }
}

}  // namespace
}  // namespace tessara::server
