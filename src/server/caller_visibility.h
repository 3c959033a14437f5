#pragma once
// The one visibility check of every route that names an item or a folder: the same rule as the
// lists (a local-network caller sees lan_visible directories, other remote callers public_access
// ones, and while the family lock is on only family_safe ones), so that a folder a caller may not
// list answers as if it did not exist.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "server/access_scope.h"
#include "services/library/item_locator.h"

namespace tessara::db {
class Connection;
class LibraryRegistry;
}

namespace tessara::core {
struct AppState;
}

namespace tessara::server {

// Family mode, and the family_safe flag of a folder while the lock is on, are set from this
// machine only.
inline constexpr std::string_view kFamilyModeHostOnly = "Family mode configuration is only accessible from localhost";

class CallerVisibility {
 public:
  CallerVisibility(AccessScope scope, bool family_locked) : scope_(scope), family_locked_(family_locked) {}
  // By the caller's address and the family lock as it stands now (read once per request).
  static CallerVisibility of(const core::AppState& state, const boost::asio::ip::address& peer);

  // Loopback without the lock sees every directory; nothing is read for it.
  bool unrestricted() const { return scope_ == AccessScope::Localhost && !family_locked_; }
  bool from_host() const { return scope_ == AccessScope::Localhost; }
  bool family_locked() const { return family_locked_; }

  // Blocking. One primary-key lookup in the library's library.db unless unrestricted.
  bool sees(const db::LibraryContext& library, std::int64_t directory_id) const;

  // Blocking. AppError::not_found(`not_found`) unless the directory is visible.
  void require(const db::LibraryContext& library, std::int64_t directory_id, std::string_view not_found) const;
  // As above with the library named as the routes take it (absent or "primary": the primary
  // library); an unknown library fails as the routes' own lookup does. Nothing is looked up when
  // unrestricted.
  void require(const db::LibraryRegistry& registry, const std::optional<std::string>& library_id,
               std::int64_t directory_id, std::string_view not_found) const;

  // The run_blocking form of require() for a route: nothing is awaited when unrestricted.
  boost::asio::awaitable<void> require_async(db::LibraryHandle library, std::int64_t directory_id,
                                             std::string_view not_found) const;

  // Blocking. The directories of a library.db the caller may see; nothing for every one.
  std::optional<std::unordered_set<std::int64_t>> directory_ids(db::Connection& library_db) const;

  // The directories as a subquery of the library.db (see visible_directory_ids_sql): empty when
  // unrestricted.
  std::string directory_ids_sql() const { return visible_directory_ids_sql(scope_, family_locked_); }

  // For services that locate items themselves: empty when unrestricted; otherwise a check that
  // remembers its answers, so a batch over one folder reads its flags once. Use it within one job.
  services::DirectoryVisible predicate() const;

 private:
  AccessScope scope_;
  bool family_locked_;
};

}  // namespace tessara::server
