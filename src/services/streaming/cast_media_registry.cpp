/*
 * Keeps the in-memory table from cast media ids to file paths, with mu_ held for every access to
 * entries_ so that calls may come from different threads.
 */
#include "services/streaming/cast_media_registry.h"

#include <utility>

#include "core/text.h"

namespace tessara::services {

std::string CastMediaRegistry::register_cast_media(std::filesystem::path path) {
  std::string id = core::uuid_v4();
  std::lock_guard lock(mu_);
  entries_[id] = std::move(path);
  return id;
}

std::optional<std::filesystem::path> CastMediaRegistry::lookup_cast_media(const std::string& media_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(media_id);
  if (it == entries_.end()) return std::nullopt;
  // Returned as a copy, so the path stays valid when another thread removes the entry after the
  // lock is released.
  return it->second;
}

void CastMediaRegistry::unregister_cast_media_url(std::string_view media_url) {
  const auto at = media_url.find(kCastMediaMarker);
  if (at == std::string_view::npos) return;
  // For "/api/cast-media/ab12/film.mp4" this leaves "ab12/film.mp4", and the id is "ab12". Erasing
  // an id that is not in the table does nothing.
  const std::string_view rest = media_url.substr(at + kCastMediaMarker.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return;
  const std::string id(rest.substr(0, slash));
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::size_t CastMediaRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tessara::services
