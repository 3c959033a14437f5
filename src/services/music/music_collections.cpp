/*
 * Keeps named collections of albums and tracks in SQLite and answers with JSON. Apart from the
 * delete, the public calls build their answer through load_music_collection, which throws NotFound
 * for an unknown id, so an update can write first and let the closing load report a missing
 * collection. A non-empty visible_folders narrows the count, the cover and the listed members, and
 * limits which items can be added or removed.
 */
#include "services/music/music_collections.h"

#include <vector>

#include <fmt/format.h>

#include "core/app_error.h"
#include "services/metadata/text_decode.h"
#include "services/music/music_catalogue.h"

namespace tessara::services::music {

namespace {

core::Json wrap(core::Json collection) {
  core::Json out = core::Json::object();
  out["collection"] = std::move(collection);
  return out;
}

// Moves the collection up in list_music_collections, which sorts by updated_at. An unknown id
// changes no row and raises nothing here; the load that follows in the callers reports it.
void touch(db::Connection& conn, std::int64_t id) {
  conn.execute("UPDATE music_collections SET updated_at=datetime('now') WHERE id=?1", id);
}

}  // namespace

core::Json load_music_collection(db::Connection& conn, std::int64_t id, std::string_view library_uuid,
                                 std::string_view visible_folders) {
  // A restricted caller counts, and takes the cover from, the members it may see: tracks of its
  // folders and albums with a track there.
  std::string members_seen;
  if (!visible_folders.empty()) {
    // The condition starts with " AND ", hence the WHERE 1 in front of it below: folders 3,7 give
    // WHERE 1 AND directory_id IN (3,7).
    const std::string in_folders = visible_folder_condition("directory_id", visible_folders);
    members_seen = fmt::format(
        " AND ((ci.item_type='track' AND ci.item_id IN (SELECT id FROM music_tracks WHERE 1{0}))"
        " OR (ci.item_type='album' AND ci.item_id IN (SELECT album_id FROM music_tracks WHERE 1{0})))",
        in_folders);
  }
  // The cover is a track id taken from the first member by sort_order. For a track member the join
  // supplies it; for an album member t.id is NULL and the album's lowest visible track id steps
  // in, so tracks 12 and 15 give 12. The same member filter goes into both subqueries, which keeps
  // count and cover in agreement.
  auto st = conn.prepare_cached(fmt::format(
      "SELECT c.id,c.name,c.description,c.created_at,c.updated_at,\n"
      "          (SELECT COUNT(*) FROM music_collection_items ci WHERE ci.collection_id=c.id{0}),\n"
      "          (SELECT COALESCE(t.id,(SELECT MIN(t2.id) FROM music_tracks t2 WHERE t2.album_id=ci.item_id{1}))\n"
      "           FROM music_collection_items ci LEFT JOIN music_tracks t ON ci.item_type='track' AND t.id=ci.item_id\n"
      "           WHERE ci.collection_id=c.id{0} ORDER BY ci.sort_order LIMIT 1)\n"
      "         FROM music_collections c WHERE c.id=?1",
      members_seen, visible_folder_condition("t2.directory_id", visible_folders)));
  st.bind(1, id);
  // Only an unknown id yields no row: a collection whose members are all hidden still comes back,
  // with count 0 and a null cover.
  if (!st.step()) throw core::AppError::not_found(std::string(kCollectionNotFound));
  core::Json c = core::Json::object();
  c["id"] = st.get<std::int64_t>(0);
  c["name"] = st.get<std::string>(1);
  auto description = st.get<std::optional<std::string>>(2);
  c["description"] = description ? core::Json(std::move(*description)) : core::Json(nullptr);
  c["created_at"] = st.get<std::string>(3);
  auto updated = st.get<std::optional<std::string>>(4);
  c["updated_at"] = updated ? core::Json(std::move(*updated)) : core::Json(nullptr);
  c["item_count"] = st.get<std::int64_t>(5);
  auto cover = st.get<std::optional<std::int64_t>>(6);
  c["artwork_url"] = cover ? core::Json(music_artwork_url(*cover, library_uuid)) : core::Json(nullptr);
  c["library_id"] = library_uuid;
  return c;
}

core::Json list_music_collections(const db::LibraryContext& library, std::string_view visible_folders) {
  auto conn = library.pool.get();
  // The ids are gathered first, so that their statement is finished before load_music_collection
  // runs its own query on the same connection.
  std::vector<std::int64_t> ids;
  {
    // A collection never updated sorts by its creation time. datetime('now') has whole seconds, so
    // the id settles ties, the higher one first.
    auto st = conn->prepare_cached(
        "SELECT id FROM music_collections ORDER BY COALESCE(updated_at,created_at) DESC, id DESC");
    while (st.step()) ids.push_back(st.get<std::int64_t>(0));
  }
  core::Json list = core::Json::array();
  for (std::int64_t id : ids) list.push_back(load_music_collection(*conn, id, library.uuid, visible_folders));
  core::Json out = core::Json::object();
  out["collections"] = std::move(list);
  return out;
}

core::Json create_music_collection(const db::LibraryContext& library, const std::string& name,
                                   const std::optional<std::string>& description) {
  auto conn = library.pool.get();
  conn->execute("INSERT INTO music_collections (name,description) VALUES (?1,?2)", name, description);
  // The row id belongs to the connection that did the insert, so the load must use this one. No
  // folder filter is passed because a new collection has no members to hide.
  return wrap(load_music_collection(*conn, conn->last_insert_rowid(), library.uuid));
}

core::Json music_collection_detail(const db::LibraryContext& library, std::int64_t id,
                                   std::string_view visible_folders) {
  auto conn = library.pool.get();
  core::Json collection = load_music_collection(*conn, id, library.uuid, visible_folders);
  std::vector<std::pair<std::string, std::int64_t>> members;
  {
    auto st = conn->prepare_cached(
        "SELECT item_type,item_id FROM music_collection_items WHERE collection_id=?1 ORDER BY sort_order,id");
    st.bind(1, id);
    while (st.step()) members.emplace_back(st.get<std::string>(0), st.get<std::int64_t>(1));
  }
  core::Json albums = core::Json::array();
  core::Json tracks = core::Json::array();
  // Splitting keeps sort_order within each array but not between them: album 5, track 9, album 2
  // become albums [5,2] and tracks [9]. Types other than album are taken as tracks, since
  // music_item_exists lets only those two in.
  for (const auto& [type, item_id] : members) {
    if (type == "album") {
      core::Json album = music_album_by_id(*conn, item_id, library.uuid, visible_folders);
      if (!album.is_null()) albums.push_back(std::move(album));
      continue;
    }
    // A track member that is gone or unreadable is left out, never an error of the whole answer.
    try {
      tracks.push_back(fetch_music_track(*conn, item_id, library.uuid, visible_folders));
    } catch (const core::AppError&) {
    }
  }
  core::Json out = core::Json::object();
  out["albums"] = std::move(albums);
  out["collection"] = std::move(collection);
  out["tracks"] = std::move(tracks);
  return out;
}

core::Json update_music_collection(const db::LibraryContext& library, std::int64_t id,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& description, std::string_view visible_folders) {
  auto conn = library.pool.get();
  if (name && trim_unicode(*name).empty()) throw core::AppError::bad_request(std::string(kCollectionNameEmpty));
  // An absent value reaches COALESCE as NULL and keeps the column, while an empty description
  // replaces the old one. updated_at moves even when both are absent.
  conn->execute(
      "UPDATE music_collections SET name=COALESCE(?1,name),description=COALESCE(?2,description),"
      "updated_at=datetime('now') WHERE id=?3",
      name, description, id);
  return wrap(load_music_collection(*conn, id, library.uuid, visible_folders));
}

void delete_music_collection(const db::LibraryContext& library, std::int64_t id) {
  auto conn = library.pool.get();
  if (conn->execute("DELETE FROM music_collections WHERE id=?1", id) == 0)
    throw core::AppError::not_found(std::string(kCollectionNotFound));
}

namespace {

// Whether the album or track exists in a folder of `visible_folders`; BadRequest for another
// item_type.
bool music_item_exists(db::Connection& conn, const std::string& item_type, std::int64_t item_id,
                       std::string_view visible_folders) {
  // Both queries wrap the test in EXISTS, so query_one gets one row holding 0 or 1 even when
  // nothing matches. Availability is not looked at.
  std::string exists_sql;
  if (item_type == "album") {
    exists_sql = "SELECT EXISTS(SELECT 1 FROM music_albums WHERE id=?1";
    // An album counts when the caller may see one of its tracks.
    if (!visible_folders.empty())
      exists_sql += " AND EXISTS(SELECT 1 FROM music_tracks t WHERE t.album_id=music_albums.id" +
                    visible_folder_condition("t.directory_id", visible_folders) + ")";
    exists_sql += ")";
  } else if (item_type == "track") {
    exists_sql = "SELECT EXISTS(SELECT 1 FROM music_tracks WHERE id=?1" +
                 visible_folder_condition("directory_id", visible_folders) + ")";
  } else {
    throw core::AppError::bad_request(std::string(kBadItemType));
  }
  return conn.query_one<std::int64_t>(exists_sql, item_id) != 0;
}

}  // namespace

core::Json add_music_collection_item(const db::LibraryContext& library, std::int64_t id, const std::string& item_type,
                                     std::int64_t item_id, std::string_view visible_folders) {
  auto conn = library.pool.get();
  // Called for its NotFound only: nothing is inserted for an unknown collection, and that error
  // comes before one about the item.
  load_music_collection(*conn, id, library.uuid);
  if (!music_item_exists(*conn, item_type, item_id, visible_folders))
    throw core::AppError::not_found(std::string(kItemNotFound));
  // New members go to the end: orders 1, 2 and 5 give 6, an empty collection gives 1. A row that
  // breaks a uniqueness rule is ignored without an error, and the collection is still touched.
  conn->execute(
      "INSERT OR IGNORE INTO music_collection_items (collection_id,item_type,item_id,sort_order) VALUES "
      "(?1,?2,?3,(SELECT COALESCE(MAX(sort_order),0)+1 FROM music_collection_items WHERE collection_id=?1))",
      id, item_type, item_id);
  touch(*conn, id);
  return wrap(load_music_collection(*conn, id, library.uuid, visible_folders));
}

core::Json remove_music_collection_item(const db::LibraryContext& library, std::int64_t id,
                                        const std::string& item_type, std::int64_t item_id,
                                        std::string_view visible_folders) {
  auto conn = library.pool.get();
  // A caller that may not see every folder removes only items it could add; no other item_type
  // can be a member.
  if (!visible_folders.empty() && (item_type == "album" || item_type == "track")) {
    // Reports an unknown collection as such before the item is checked, in the same order as the
    // add.
    load_music_collection(*conn, id, library.uuid);
    if (!music_item_exists(*conn, item_type, item_id, visible_folders))
      throw core::AppError::not_found(std::string(kItemNotFound));
  }
  // The remaining members keep their sort_order, so gaps are normal. For an unknown collection
  // this deletes nothing and the last load throws.
  conn->execute("DELETE FROM music_collection_items WHERE collection_id=?1 AND item_type=?2 AND item_id=?3", id,
                item_type, item_id);
  touch(*conn, id);
  return wrap(load_music_collection(*conn, id, library.uuid, visible_folders));
}

}  // namespace tessara::services::music
