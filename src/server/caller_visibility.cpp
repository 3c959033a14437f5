/*
 * One caller's directory visibility is offered as a yes or no, a thrown not-found, an awaitable,
 * an id set or a caching predicate. The scope and the family lock are fixed when the object is
 * made, so a lock change midway through a request does not alter its answers. Unrestricted callers
 * pass before any query is made.
 */
#include "server/caller_visibility.h"

#include <map>
#include <memory>
#include <utility>

#include "core/app_error.h"
#include "core/runtime.h"
#include "db/library.h"
#include "core/app_state.h"

namespace tessara::server {

CallerVisibility CallerVisibility::of(const core::AppState& state, const boost::asio::ip::address& peer) {
  return {access_scope_from_name(access_scope_for_ip(peer)), state.family_locked.load()};
}

bool CallerVisibility::sees(const db::LibraryContext& library, std::int64_t directory_id) const {
  if (unrestricted()) return true;
  auto conn = library.pool.get();
  return directory_visible(*conn, scope_, family_locked_, directory_id);
}

void CallerVisibility::require(const db::LibraryContext& library, std::int64_t directory_id,
                               std::string_view not_found) const {
  if (!sees(library, directory_id)) throw core::AppError::not_found(std::string(not_found));
}

void CallerVisibility::require(const db::LibraryRegistry& registry, const std::optional<std::string>& library_id,
                               std::int64_t directory_id, std::string_view not_found) const {
  if (unrestricted()) return;
  const db::LibraryHandle library =
      library_id ? db::require_library(registry, *library_id) : registry.primary();
  require(*library, directory_id, not_found);
}

std::optional<std::unordered_set<std::int64_t>> CallerVisibility::directory_ids(db::Connection& library_db) const {
  // Absent means every directory, while an empty set means none, so callers must keep the two
  // apart.
  if (unrestricted()) return std::nullopt;
  DirectoryVisibility v = visible_directory_ids(library_db, scope_, family_locked_);
  if (v.unrestricted) return std::nullopt;
  return std::move(v.ids);
}

boost::asio::awaitable<void> CallerVisibility::require_async(db::LibraryHandle library, std::int64_t directory_id,
                                                            std::string_view not_found) const {
  if (unrestricted()) co_return;
  // The job carries a copy of this object and its own library handle, so it needs neither from the
  // caller while it runs.
  auto check = [self = *this, library = std::move(library), directory_id] { return self.sees(*library, directory_id); };
  // The message is a view read after the wait, so its text must outlive this coroutine.
  if (!co_await core::run_blocking(std::move(check))) throw core::AppError::not_found(std::string(not_found));
}

services::DirectoryVisible CallerVisibility::predicate() const {
  if (unrestricted()) return {};
  // Copies of the returned function share this one map, and nothing locks it, so they must not run
  // on several threads at once.
  auto known = std::make_shared<std::map<std::pair<const db::LibraryContext*, std::int64_t>, bool>>();
  return [self = *this, known](const db::LibraryContext& library, std::int64_t directory_id) {
    // The library is part of the key because two libraries can use the same directory id.
    const auto key = std::make_pair(&library, directory_id);
    if (auto it = known->find(key); it != known->end()) return it->second;
    const bool visible = self.sees(library, directory_id);
    known->emplace(key, visible);
    return visible;
  };
}

}  // namespace tessara::server
