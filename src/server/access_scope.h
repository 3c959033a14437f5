#pragma once
// Access scopes: where a caller sits by its address (this machine, the local network, anywhere
// else), whether a credential's level may be used from there, and which watched directories a
// caller of a scope may see.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>

namespace tessara::db {
class Connection;
}

namespace tessara::server {

inline constexpr std::string_view kScopeLocalhost = "localhost";
inline constexpr std::string_view kScopeLocalNetwork = "local_network";
inline constexpr std::string_view kScopePublic = "public";

// "localhost" (127.0.0.0/8, ::1), "local_network" (10/8, 172.16/12, 192.168/16, 169.254/16,
// 100.64/10, fd7a:115c:a1e0::/48) or "public"; IPv4-mapped IPv6 addresses by their IPv4 form.
std::string_view access_scope_for_ip(const boost::asio::ip::address& ip);

enum class AccessScope { Localhost, LocalNetwork, Public };
// "localhost" and "local_network" by name; any other text is Public.
AccessScope access_scope_from_name(std::string_view scope);

// Whether a credential of `level` may be used from `scope`: "public" everywhere, "local_network"
// anywhere but public, "localhost" only on this machine; any other level nowhere.
bool access_level_allows_scope(std::string_view level, std::string_view scope);

// The watched directories a caller may see: every one, or just the listed ids (possibly none).
struct DirectoryVisibility {
  bool unrestricted = false;
  std::unordered_set<std::int64_t> ids;

  bool allows(std::int64_t directory_id) const { return unrestricted || ids.contains(directory_id); }
};

// Reads the directory flags of a library.db for a scope and the family lock. Loopback without the
// lock is unrestricted and reads nothing. Throws AppError::internal("Failed to query visible
// directories: {}") or ("Failed to read directory IDs: {}") with SQLite's text; rows whose id
// cannot be read are skipped.
DirectoryVisibility visible_directory_ids(db::Connection& conn, AccessScope scope, bool family_locked);

// The same rule for one directory: one primary-key lookup, none for loopback without the lock. A
// directory without a row is not visible. Throws AppError::internal("Failed to query visible
// directories: {}").
bool directory_visible(db::Connection& conn, AccessScope scope, bool family_locked, std::int64_t directory_id);

// The same rule as a subquery of a library.db ("SELECT id FROM watch_directories WHERE ..."), for
// tables of that database that name a directory; empty for loopback without the lock (every
// directory). Fixed fragments only.
std::string visible_directory_ids_sql(AccessScope scope, bool family_locked);

}  // namespace tessara::server
