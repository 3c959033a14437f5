#pragma once
// The one visibility check of every route that names an item or a folder: the same rule as the
// lists (a local-network caller sees lan_visible directories, other remote callers public_access
// ones, and while the family lock is on only family_safe ones), so that a folder a caller may not
// list answers as if it did not exist.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "server/access_scope.h"
#include "services/library/item_locator.h"

namespace tessara::db {
class LibraryRegistry;
}

namespace tessara::server {

struct AppState;

class CallerVisibility {
 public:
  CallerVisibility(AccessScope scope, bool family_locked) : scope_(scope), family_locked_(family_locked) {}
  // By the caller's address and the family lock as it stands now (read once per request).
  static CallerVisibility of(const AppState& state, const boost::asio::ip::address& peer);

  // Loopback without the lock sees every directory; nothing is read for it.
  bool unrestricted() const { return scope_ == AccessScope::Localhost && !family_locked_; }

  // Blocking. One primary-key lookup in the library's library.db unless unrestricted.
  bool sees(const db::LibraryContext& library, std::int64_t directory_id) const;

  // Blocking. AppError::not_found(`not_found`) unless the directory is visible.
  void require(const db::LibraryContext& library, std::int64_t directory_id, std::string_view not_found) const;
  // As above with the library named as the routes take it (absent or "primary": the primary
  // library); an unknown library fails as the routes' own lookup does. Nothing is looked up when
  // unrestricted.
  void require(const db::LibraryRegistry& registry, const std::optional<std::string>& library_id,
               std::int64_t directory_id, std::string_view not_found) const;

  // For services that locate items themselves: empty when unrestricted; otherwise a check that
  // remembers its answers, so a batch over one folder reads its flags once. Use it within one job.
  services::DirectoryVisible predicate() const;

 private:
  AccessScope scope_;
  bool family_locked_;
};

}  // namespace tessara::server
