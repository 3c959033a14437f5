/*
 * A caller's address is turned into a scope, and a scope into the watched directories it may see.
 * Addresses are sorted by their leading bytes into one of three scope names, which
 * access_scope_from_name converts to the enum the directory functions take. The single lookup, the
 * id set and the subquery text get their conditions from one helper, so they cannot drift apart.
 * Localhost without the family lock leaves all three before any SQL is built.
 */
#include "server/access_scope.h"

#include <string>

#include "core/app_error.h"
#include "db/sqlite.h"

namespace tessara::server {
namespace {

std::string_view scope_for_v4(const boost::asio::ip::address_v4::bytes_type& b) {
  const unsigned a0 = b[0], a1 = b[1];
  if (a0 == 10) return kScopeLocalNetwork;
  if (a0 == 127) return kScopeLocalhost;
  if (a0 == 172 && a1 >= 16 && a1 <= 31) return kScopeLocalNetwork;
  if (a0 == 192 && a1 == 168) return kScopeLocalNetwork;
  if (a0 == 169 && a1 == 254) return kScopeLocalNetwork;
  if (a0 == 100 && a1 >= 64 && a1 <= 127) return kScopeLocalNetwork;
  return kScopePublic;
}

}  // namespace

std::string_view access_scope_for_ip(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return scope_for_v4(ip.to_v4().to_bytes());
  const auto v6 = ip.to_v6();
  if (v6.is_loopback()) return kScopeLocalhost;
  const auto b = v6.to_bytes();
  // These six bytes are the whole /48 prefix. Any other native IPv6 address except ::1, a
  // link-local fe80:: one included, ends up public.
  if (b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0)
    return kScopeLocalNetwork;
  if (v6.is_v4_mapped()) return scope_for_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes());
  return kScopePublic;
}

AccessScope access_scope_from_name(std::string_view scope) {
  if (scope == kScopeLocalhost) return AccessScope::Localhost;
  if (scope == kScopeLocalNetwork) return AccessScope::LocalNetwork;
  return AccessScope::Public;
}

bool access_level_allows_scope(std::string_view level, std::string_view scope) {
  if (level == kScopePublic) return true;
  if (level == kScopeLocalNetwork) return scope != kScopePublic;
  if (level == kScopeLocalhost) return scope == kScopeLocalhost;
  return false;
}

namespace {

// The rule itself, once for the lists and the single-directory check: appends the conditions a
// watch_directories row must meet, each after `joiner` (fixed fragments only).
void append_visibility_conditions(std::string& sql, const char* joiner, AccessScope scope, bool family_locked) {
  if (family_locked) {
    sql += joiner;
    sql += "family_safe = 1";
    // A second condition needs AND whatever introduced the first, giving "WHERE family_safe = 1
    // AND lan_visible = 1". A locked localhost caller gets the family condition alone.
    joiner = " AND ";
  }
  if (scope == AccessScope::LocalNetwork) {
    sql += joiner;
    sql += "lan_visible = 1";
  } else if (scope == AccessScope::Public) {
    sql += joiner;
    sql += "public_access = 1";
  }
}

}  // namespace

bool directory_visible(db::Connection& conn, AccessScope scope, bool family_locked, std::int64_t directory_id) {
  // This answers true even for an id that has no row; only the query below notices a missing one.
  if (scope == AccessScope::Localhost && !family_locked) return true;
  std::string sql = "SELECT 1 FROM watch_directories WHERE id = ?1";
  append_visibility_conditions(sql, " AND ", scope, family_locked);
  try {
    auto st = conn.prepare_cached(sql);
    st.bind(1, directory_id);
    return st.step();
  } catch (const db::DbError& e) {
    throw core::AppError::internal("Failed to query visible directories: " + e.sqlite_message());
  }
}

std::string visible_directory_ids_sql(AccessScope scope, bool family_locked) {
  // Empty text means no restriction, not an empty set, so callers must test for it before placing
  // it inside an IN clause.
  if (scope == AccessScope::Localhost && !family_locked) return {};
  std::string sql = "SELECT id FROM watch_directories";
  append_visibility_conditions(sql, " WHERE ", scope, family_locked);
  return sql;
}

DirectoryVisibility visible_directory_ids(db::Connection& conn, AccessScope scope, bool family_locked) {
  DirectoryVisibility out;
  if (scope == AccessScope::Localhost && !family_locked) {
    out.unrestricted = true;
    return out;
  }
  const std::string sql = visible_directory_ids_sql(scope, family_locked);

  std::optional<db::Statement> st;
  try {
    st.emplace(conn.prepare_cached(sql));
  } catch (const db::DbError& e) {
    throw core::AppError::internal("Failed to query visible directories: " + e.sqlite_message());
  }
  bool first = true;
  while (true) {
    try {
      if (!st->step()) break;
    } catch (const db::DbError& e) {
      // Only a failure before the first row is an error. Stopping later leaves ids out, which can
      // hide a directory but not expose one.
      if (first) throw core::AppError::internal("Failed to read directory IDs: " + e.sqlite_message());
      break;  // rows read so far stand
    }
    first = false;
    try {
      out.ids.insert(st->get<std::int64_t>(0));
    } catch (const db::DbError&) {
      // an id that is not an integer: skipped
    }
  }
  return out;
}

}  // namespace tessara::server
