/*
 * Reads the stored members of a collection and turns them into full item records with their links.
 * A member row gives an image id and perhaps a directory and library; the resolver picks the
 * library, lists candidate directories, skips those the caller may not see and queries the rest
 * until one holds the item. Library ids are normalized to uuids on the way, so both stored forms
 * of the primary library lead to the same place. A resolver keeps what it learned about visibility
 * and directories, so it should serve one caller and one request.
 */
#include "services/collections/members.h"

#include <cmath>
#include <filesystem>

#include <fmt/core.h>

#include "core/text.h"
#include "db/directory_db.h"

namespace tessara::services::collections {

std::vector<CollectionMember> read_collection_members(db::Connection& conn, std::int64_t collection_id) {
  auto st = conn.prepare_cached(
      "SELECT image_id, directory_id, library_id FROM collection_items WHERE collection_id = ?1 ORDER BY sort_order");
  st.bind(1, collection_id);
  std::vector<CollectionMember> out;
  while (st.step()) {
    // The try sits inside the loop and around the column reads only: a bad row is skipped, while
    // an error from step still reaches the caller.
    try {
      out.push_back({st.get<std::int64_t>(0), st.get<std::optional<std::int64_t>>(1),
                     st.get<std::optional<std::string>>(2)});
    } catch (const db::DbError&) {
      // A row of the wrong shape names no member.
    }
  }
  return out;
}

LibraryIdForms library_id_forms(const db::LibraryRegistry& registry, std::string_view library_id) {
  std::string uuid = db::normalize_library_id(registry, library_id);
  // For the primary library the alias is the word "primary"; for another library both forms are
  // equal, so a search for either form is harmless there. The alias must be set before uuid is
  // moved from.
  std::string alias = uuid == registry.primary()->uuid ? std::string(db::kPrimaryLibraryId) : uuid;
  return {std::move(uuid), std::move(alias)};
}

bool member_is_eligible(const db::LibraryRegistry& registry, const EligibleMembers& eligible,
                        const CollectionMember& member) {
  if (!member.located()) return eligible.has_legacy(member.image_id);
  return eligible.has_located(db::normalize_library_id(registry, *member.library_id), *member.directory_id,
                              member.image_id);
}

std::string thumbnail_locator_url(std::int64_t image_id, std::int64_t directory_id, std::string_view library_uuid) {
  return fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}", image_id, directory_id,
                     core::percent_encode(library_uuid));
}

namespace {

// The clause goes in twice: the subquery picks the path to show, and EXISTS demands that such a
// file is there. Without EXISTS, an item whose files are all missing would still be found, with a
// null path. For a video request, an item with only a png file yields no row.
std::string item_sql(std::optional<MediaKind> kind) {
  const std::string clause = kind ? extension_clause(*kind) : std::string();
  return fmt::format(
      "SELECT id, filename, file_hash, width, height, file_size, duration, rating, is_favorite, view_count, "
      "(SELECT original_path FROM image_files WHERE image_id = images.id AND file_status != 'missing' {} LIMIT 1) "
      "FROM images WHERE id = ?1 AND EXISTS (SELECT 1 FROM image_files WHERE image_id = images.id AND "
      "file_status != 'missing' {})",
      clause, clause);
}

// The item record of the row; any column of the wrong type throws DbError.
core::Json item_record(const db::Statement& row, std::string_view library_uuid, std::int64_t directory_id,
                       bool legacy) {
  // Positions follow the SELECT in item_sql, so the two must change together. Nullable columns are
  // read as optionals; a null in one of the others counts as a wrong type.
  const auto id = row.get<std::int64_t>(0);
  auto filename = row.get<std::string>(1);
  auto file_hash = row.get<std::string>(2);
  const auto width = row.get<std::optional<int>>(3);
  const auto height = row.get<std::optional<int>>(4);
  const auto file_size = row.get<std::optional<std::int64_t>>(5);
  const auto duration = row.get<std::optional<double>>(6);
  auto rating = row.get<std::string>(7);
  const bool is_favorite = row.get<bool>(8);
  const int view_count = row.get<int>(9);
  auto file_path = row.get<std::optional<std::string>>(10);

  core::Json item = core::Json::object();
  item["collection_legacy_member"] = legacy;
  item["directory_id"] = directory_id;
  // JSON has no form for infinity or NaN, so such a duration is given as null.
  item["duration"] = duration && std::isfinite(*duration) ? core::Json(*duration) : core::Json(nullptr);
  item["file_hash"] = file_hash;
  std::optional<std::string> original_filename;
  // The last path component becomes the original name: "/a/b/cat.png" gives "cat.png". A path
  // ending in a separator has none and gives null.
  if (file_path) {
    std::string name = std::filesystem::path(*file_path).filename().string();
    if (!name.empty()) original_filename = std::move(name);
  }
  item["file_path"] = file_path ? core::Json(*file_path) : core::Json(nullptr);
  item["file_size"] = file_size ? core::Json(*file_size) : core::Json(nullptr);
  item["filename"] = std::move(filename);
  item["height"] = height ? core::Json(*height) : core::Json(nullptr);
  item["id"] = id;
  item["is_favorite"] = is_favorite;
  item["library_id"] = std::string(library_uuid);
  item["original_filename"] = original_filename ? core::Json(*original_filename) : core::Json(nullptr);
  item["rating"] = std::move(rating);
  const std::string encoded = core::percent_encode(library_uuid);
  item["thumbnail_url"] =
      fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", id, directory_id, encoded, file_hash);
  item["url"] = fmt::format("/api/images/{}/file?directory_id={}&library_id={}&file_hash={}", id, directory_id, encoded,
                            file_hash);
  item["view_count"] = view_count;
  item["width"] = width ? core::Json(*width) : core::Json(nullptr);
  return item;
}

}  // namespace

// The registry is held by reference and must outlive the resolver. The visibility query must be
// callable when the first library is looked at, since an empty std::function throws; no
// restriction is expressed by a query that returns nothing.
MemberResolver::MemberResolver(const db::LibraryRegistry& registry, std::optional<MediaKind> kind,
                               VisibleDirectoryQuery visibility)
    : registry_(registry), item_sql_(item_sql(kind)), visibility_(std::move(visibility)) {}

// Returned references stay valid as more libraries are added, because an unordered_map does not
// move its elements. If the query throws, nothing is stored and the next call asks again.
const VisibleDirectories& MemberResolver::visible_in(const db::LibraryHandle& library) {
  auto it = visible_.find(library->uuid);
  if (it != visible_.end()) return it->second;
  auto conn = library->pool.get();
  return visible_.emplace(library->uuid, visibility_(conn.get())).first->second;
}

bool MemberResolver::shows(const CollectionMember& member) {
  if (!member.located()) return true;
  auto library = db::library_context(registry_, *member.library_id);
  if (!library) return true;
  const VisibleDirectories& visible = visible_in(*library);
  // No set means no restriction, whereas an empty set hides every directory.
  return !visible || visible->contains(*member.directory_id);
}

// Takes the first candidate that yields a record. For legacy image 12 with directories 1, 2 and 3,
// where 1 is hidden and 2 lacks the item, the result comes from 3.
std::optional<ResolvedMember> MemberResolver::resolve(const CollectionMember& member) {
  db::LibraryHandle library;
  std::vector<std::int64_t> candidates;
  if (member.located()) {
    auto found = db::library_context(registry_, *member.library_id);
    if (!found) return std::nullopt;  // not mounted now: left out, still counted
    library = std::move(*found);
    candidates.push_back(*member.directory_id);
  } else {
    library = registry_.primary();
    // Listed once per resolver, so a directory added later is not searched by this one.
    if (!primary_directories_) primary_directories_ = db::list_directory_db_ids(library->directory_dbs.directories());
    candidates = *primary_directories_;
  }
  // Stays outside the try below: a failed visibility check must reach the caller and not pass for
  // a missing item.
  const VisibleDirectories& visible = visible_in(library);

  for (std::int64_t directory_id : candidates) {
    if (visible && !visible->contains(directory_id)) continue;
    if (!db::directory_db_exists(library->directory_dbs.directories(), directory_id)) continue;
    try {
      db::DbPool pool = db::directory_db_pool(library->directory_dbs, directory_id);
      auto conn = pool.get();
      auto st = conn->prepare_cached(item_sql_);
      st.bind(1, member.image_id);
      // No row means the item is absent here or has no suitable file, so the next candidate gets
      // its turn.
      if (!st.step()) continue;
      return ResolvedMember{library->uuid, directory_id, item_record(st, library->uuid, directory_id, !member.located())};
    } catch (const std::exception&) {
      // An unopenable, busy or odd database is passed over like one without the item.
    }
  }
  return std::nullopt;
}

}  // namespace tessara::services::collections
