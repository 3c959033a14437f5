/*
 * Decides which items count as images or videos, and supplies the SQL fragments that express this.
 * The two extension arrays are the single source: they feed both the clause used when members are
 * resolved and the query that collects eligible ids. That query runs against the directories of
 * one library in parallel, and its results are kept as sorted id lists, on which the lookups rely
 * for binary search.
 */
#include "services/collections/eligibility.h"

#include <algorithm>
#include <array>
#include <exception>

#include "core/app_error.h"
#include "core/parallel.h"
#include "db/directory_db.h"
#include "services/library/item_locator.h"

namespace tessara::services::collections {
namespace {

// These texts are pasted into SQL between single quotes without escaping, so an entry must not
// contain a quote.
constexpr std::array<std::string_view, 5> kVideoExtensions = {"webm", "mp4", "mov", "avi", "mkv"};
constexpr std::array<std::string_view, 6> kImageExtensions = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};

// 'a','b',... : each extension quoted, joined without blanks.
template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& extensions) {
  std::string list;
  for (std::string_view e : extensions) {
    if (!list.empty()) list += ',';
    list += '\'';
    list += e;
    list += '\'';
  }
  return list;
}

// The lists are built on first use and live until the program ends, so returning a reference is
// sound.
const std::string& extension_list(MediaKind kind) {
  static const std::string video = quoted_list(kVideoExtensions);
  static const std::string image = quoted_list(kImageExtensions);
  return kind == MediaKind::Video ? video : image;
}

bool contains_sorted(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::binary_search(ids.begin(), ids.end(), id);
}

}  // namespace

// The match is case-sensitive: "Image" and an empty text both throw.
MediaKind media_kind_from_text(std::string_view text) {
  if (text == "image") return MediaKind::Image;
  if (text == "video") return MediaKind::Video;
  throw core::AppError::bad_request("media_type must be image or video");
}

// Only an absent parameter means no kind; one that is present but empty is rejected.
std::optional<MediaKind> media_kind_from_query(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return media_kind_from_text(*text);
}

std::string_view media_kind_text(MediaKind kind) { return kind == MediaKind::Video ? "video" : "image"; }

const std::string& extension_clause(MediaKind kind) {
  static const std::string video = "AND file_extension IN (" + extension_list(MediaKind::Video) + ")";
  static const std::string image = "AND file_extension IN (" + extension_list(MediaKind::Image) + ")";
  return kind == MediaKind::Video ? video : image;
}

// Compares uuids as plain text, so the caller must normalize a stored "primary" first.
bool EligibleMembers::has_located(std::string_view library_uuid, std::int64_t directory_id,
                                  std::int64_t image_id) const {
  for (const Library& lib : libraries) {
    if (lib.uuid != library_uuid) continue;
    for (const Directory& dir : lib.directories)
      if (dir.directory_id == directory_id && contains_sorted(dir.image_ids, image_id)) return true;
  }
  return false;
}

// The first match wins: if id 7 is in directories 2 and 5 and 2 was listed first, 2 is returned.
// The view points into this object's uuid and must not outlive it.
std::optional<std::pair<std::string_view, std::int64_t>> EligibleMembers::legacy_home(std::int64_t image_id) const {
  for (const Library& lib : libraries)
    for (const Directory& dir : lib.directories)
      if (contains_sorted(dir.image_ids, image_id)) return std::pair<std::string_view, std::int64_t>(lib.uuid, dir.directory_id);
  return std::nullopt;
}

EligibleMembers eligible_collection_members(const db::LibraryRegistry& registry, MediaKind kind) {
  // DISTINCT is needed because an item can have several matching files; with two png files it must
  // still count once.
  const std::string statement = "SELECT DISTINCT image_id FROM image_files WHERE file_extension IN (" +
                                extension_list(kind) +
                                ") AND file_status != 'missing' AND curation_discarded_at IS NULL";
  EligibleMembers out;
  for (const db::LibraryHandle& library : db::all_libraries(registry)) {
    EligibleMembers::Library lib{library->uuid, {}};
    const std::vector<std::int64_t> ids = db::list_directory_db_ids(library->directory_dbs.directories());
    // Sized before the workers start, so each one writes only to its own slot and needs no lock,
    // and the vector does not reallocate under them.
    lib.directories.resize(ids.size());
    // The directories are read side by side; the first failure in directory order is the one reported.
    std::vector<std::exception_ptr> failures(ids.size());
    auto read_directory = [&](std::size_t i) {
      try {
        db::DbPool pool = open_directory_pool(*library, ids[i]);
        auto conn = pool.get();
        auto st = conn->prepare_cached(statement);
        EligibleMembers::Directory& dir = lib.directories[i];
        dir.directory_id = ids[i];
        while (st.step()) dir.image_ids.push_back(st.get<std::int64_t>(0));
        // The query gives no order, and contains_sorted needs ascending ids.
        std::sort(dir.image_ids.begin(), dir.image_ids.end());
      } catch (...) {
        // Kept per index so that an error does not leave the worker and the outcome does not
        // depend on timing: if directories 1 and 3 both fail, the error of 1 is thrown even when 3
        // failed sooner.
        failures[i] = std::current_exception();
      }
    };
    core::run_indexed(ids.size(), core::directory_read_workers(), read_directory);
    for (const std::exception_ptr& failure : failures)
      if (failure) std::rethrow_exception(failure);
    out.libraries.push_back(std::move(lib));
  }
  return out;
}

}  // namespace tessara::services::collections
