/*
 * Reads the music tables and shapes their rows into the JSON objects of the API. The two row
 * functions read columns by position, so a change to kTrackSelect or kAlbumSelect has to be
 * matched there. Both lists pass through run_list, which puts one filter behind a count query and
 * a page query, while single lookups and facets append the folder condition themselves. The calls
 * that take a library hold their pooled connection until they return.
 */
#include "services/music/music_catalogue.h"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/app_error.h"

namespace tessara::services::music {

namespace {

constexpr std::string_view kUntaggedPrefix = "untagged:";

// NULL becomes a JSON null, so the key is still present in the object.
core::Json music_catalogue_optional_text(const db::Statement& row, int col) {
  auto v = row.get<std::optional<std::string>>(col);
  return v ? core::Json(std::move(*v)) : core::Json(nullptr);
}

core::Json optional_int(const db::Statement& row, int col) {
  auto v = row.get<std::optional<std::int64_t>>(col);
  return v ? core::Json(*v) : core::Json(nullptr);
}

// `make` is handed the statement on its current row and should only read from it; stepping is done
// here. Starting from an array makes an empty result [] and not null.
template <class Rows>
core::Json collect(db::Statement& st, Rows&& make) {
  core::Json out = core::Json::array();
  while (st.step()) out.push_back(make(st));
  return out;
}

// The count and the page of a list: the filter's values, then LIMIT and OFFSET.
struct ListRun {
  std::int64_t total = 0;
  core::Json items = core::Json::array();
};

// The same clause goes behind both queries, so the total and the items obey the same conditions.
// Both texts must therefore offer the table aliases the clause refers to.
template <class Make>
ListRun run_list(db::Connection& conn, std::string_view count_sql, std::string_view page_sql_head,
                 std::string_view page_sql_tail, const MusicFilter& filter, const MusicPage& page, Make&& make) {
  ListRun out;
  std::string count_sql_text(count_sql);
  count_sql_text += filter.clause;
  auto count = conn.prepare(count_sql_text);
  count.bind_values(filter.params);
  // Counted before the offset is looked at, so even a page past the end reports the true total.
  if (count.step()) out.total = count.get<std::int64_t>(0);
  // A page whose offset does not fit in 64 bits lies past every row.
  if (!page.offset) return out;
  std::string sql(page_sql_head);
  sql += filter.clause;
  sql += page_sql_tail;
  auto st = conn.prepare(sql);
  // The order follows the placeholders: the clause comes first and LIMIT and OFFSET stand in the
  // tail. With two filter values, per_page is the third and the offset the fourth.
  std::vector<db::SqlValue> params = filter.params;
  params.emplace_back(page.per_page);
  params.emplace_back(*page.offset);
  st.bind_values(params);
  out.items = collect(st, make);
  return out;
}

}  // namespace

std::string music_stream_url(std::int64_t track_id, std::string_view library_uuid) {
  return "/api/music/tracks/" + std::to_string(track_id) + "/file?library_id=" + std::string(library_uuid);
}

std::string music_artwork_url(std::int64_t track_id, std::string_view library_uuid) {
  return "/api/music/tracks/" + std::to_string(track_id) + "/artwork?library_id=" + std::string(library_uuid);
}

core::Json music_track_json(const db::Statement& row, std::string_view library_uuid) {
  const auto id = row.get<std::int64_t>(0);
  core::Json t = core::Json::object();
  t["id"] = id;
  t["title"] = row.get<std::string>(1);
  t["artist"] = row.get<std::string>(2);
  t["album"] = row.get<std::string>(3);
  t["album_id"] = row.get<std::int64_t>(4);
  t["genre"] = music_catalogue_optional_text(row, 5);
  t["year"] = optional_int(row, 6);
  t["disc_number"] = row.get<std::int64_t>(7);
  t["track_number"] = row.get<std::int64_t>(8);
  const auto duration = row.get<std::optional<double>>(9);
  // JSON has no form for NaN or infinity, so such a duration is given as null, like a missing one.
  t["duration"] = duration && std::isfinite(*duration) ? core::Json(*duration) : core::Json(nullptr);
  t["is_favorite"] = row.get<std::int64_t>(10) != 0;
  t["directory_id"] = row.get<std::int64_t>(11);
  // Only the presence of a cover path matters here. The path on disk is not sent; the client gets
  // a URL built from the track id.
  t["artwork_url"] = row.is_null(12) ? core::Json(nullptr) : core::Json(music_artwork_url(id, library_uuid));
  t["library_id"] = library_uuid;
  t["stream_url"] = music_stream_url(id, library_uuid);
  return t;
}

core::Json music_album_json(const db::Statement& row, std::string_view library_uuid) {
  core::Json a = core::Json::object();
  a["id"] = row.get<std::int64_t>(0);
  std::string title = row.get<std::string>(1);
  a["artist"] = row.get<std::string>(2);
  a["genre"] = music_catalogue_optional_text(row, 3);
  a["year"] = optional_int(row, 4);
  a["track_count"] = row.get<std::int64_t>(5);
  // The smallest id among the joined tracks that have a cover, their own or the album's. It is
  // NULL when none has one, and the album's picture is served through that track's URL.
  const auto cover_track = row.get<std::optional<std::int64_t>>(6);
  a["artwork_url"] = cover_track ? core::Json(music_artwork_url(*cover_track, library_uuid)) : core::Json(nullptr);
  const std::string album_key = row.get<std::string>(7);
  // Albums whose key begins with "untagged:" show the smallest joined track title in place of
  // their stored one. This reads `title`, so it has to stay ahead of the move on the next line.
  a["display_title"] = album_key.starts_with(kUntaggedPrefix) ? row.get<std::string>(8) : title;
  a["title"] = std::move(title);
  a["library_id"] = library_uuid;
  return a;
}

core::Json fetch_music_track(db::Connection& conn, std::int64_t track_id, std::string_view library_uuid,
                             std::string_view visible_folders) {
  std::string sql(kTrackSelect);
  sql += " WHERE t.id = ?1 AND t.is_available = 1";
  // Appended straight behind a finished WHERE, so the condition must bring its own leading AND or
  // be empty.
  sql += visible_folder_condition("t.directory_id", visible_folders);
  auto st = conn.prepare_cached(sql);
  st.bind(1, track_id);
  // An unknown id, an unavailable track and one in a hidden folder all give the same answer, so
  // the caller cannot tell them apart.
  if (!st.step()) throw core::AppError::not_found(std::string(kTrackNotFound));
  return music_track_json(st, library_uuid);
}

core::Json fetch_music_track(const db::LibraryContext& library, std::int64_t track_id,
                             std::string_view visible_folders) {
  auto conn = library.pool.get();
  return fetch_music_track(*conn, track_id, library.uuid, visible_folders);
}

core::Json list_music_tracks(const db::LibraryContext& library, const MusicQuery& query) {
  const MusicPage page = music_page(query);
  const MusicFilter filter = build_music_track_filter(query, false);
  auto conn = library.pool.get();
  std::string head(kTrackSelect);
  head += ' ';
  // The sort ends in t.id, so tracks with equal artist, album and numbers keep their order from
  // page to page and none is repeated or skipped on unchanged data.
  ListRun run = run_list(
      *conn, "SELECT COUNT(*) FROM music_tracks t JOIN music_albums a ON a.id=t.album_id ", head,
      " ORDER BY t.artist COLLATE NOCASE, a.title COLLATE NOCASE, t.disc_number, t.track_number, t.id LIMIT ? OFFSET ?",
      filter, page, [&](const db::Statement& row) { return music_track_json(row, library.uuid); });
  core::Json out = core::Json::object();
  out["page"] = page.page;
  out["per_page"] = page.per_page;
  out["total"] = run.total;
  out["tracks"] = std::move(run.items);
  return out;
}

core::Json list_music_albums(const db::LibraryContext& library, const MusicQuery& query) {
  const MusicPage page = music_page(query);
  const MusicFilter filter = build_music_track_filter(query, true);
  auto conn = library.pool.get();
  std::string head(kAlbumSelect);
  head += ' ';
  // The join yields one row per track, so albums are counted by distinct id: one with 12 matching
  // tracks adds 1 to the total, just as GROUP BY gives it one row on the page.
  ListRun run = run_list(*conn, "SELECT COUNT(DISTINCT a.id) FROM music_albums a JOIN music_tracks t ON t.album_id=a.id ",
                         head, " GROUP BY a.id ORDER BY a.artist COLLATE NOCASE, a.title COLLATE NOCASE LIMIT ? OFFSET ?",
                         filter, page, [&](const db::Statement& row) { return music_album_json(row, library.uuid); });
  core::Json out = core::Json::object();
  out["albums"] = std::move(run.items);
  out["page"] = page.page;
  out["per_page"] = page.per_page;
  out["total"] = run.total;
  return out;
}

core::Json music_album_by_id(db::Connection& conn, std::int64_t album_id, std::string_view library_uuid,
                             std::string_view visible_folders) {
  std::string sql(kAlbumSelect);
  sql += " WHERE a.id = ?1";
  // Belongs to the WHERE part and so must come before GROUP BY. It also narrows the joined tracks,
  // so the track count and cover come from visible folders only.
  sql += visible_folder_condition("t.directory_id", visible_folders);
  // Without the grouping, an aggregate query returns one row even when nothing matches, and the
  // test for a missing album below would not work.
  sql += " GROUP BY a.id";
  auto st = conn.prepare_cached(sql);
  st.bind(1, album_id);
  // A JSON null, not an exception; music_album_detail turns it into the not-found error.
  if (!st.step()) return nullptr;
  return music_album_json(st, library_uuid);
}

core::Json music_album_detail(const db::LibraryContext& library, std::int64_t album_id,
                              std::string_view visible_folders) {
  auto conn = library.pool.get();
  core::Json album = music_album_by_id(*conn, album_id, library.uuid, visible_folders);
  if (album.is_null()) throw core::AppError::not_found(std::string(kAlbumNotFound));
  std::string sql(kTrackSelect);
  // Repeats the availability and folder conditions of the album query, so the list agrees with the
  // album's track_count.
  sql += " WHERE t.album_id = ?1 AND t.is_available = 1";
  sql += visible_folder_condition("t.directory_id", visible_folders);
  sql += " ORDER BY t.disc_number, t.track_number, t.id";
  auto st = conn->prepare_cached(sql);
  st.bind(1, album_id);
  core::Json out = core::Json::object();
  out["album"] = std::move(album);
  out["tracks"] = collect(st, [&](const db::Statement& row) { return music_track_json(row, library.uuid); });
  return out;
}

core::Json music_facets(const db::LibraryContext& library, std::string_view visible_folders) {
  auto conn = library.pool.get();
  // Two spellings of one condition: the albums query joins two tables and needs the alias, while
  // the other queries name directory_id without one.
  const std::string seen_t = visible_folder_condition("t.directory_id", visible_folders);
  const std::string seen = visible_folder_condition("directory_id", visible_folders);
  // `sql` holds one "{}" where the folder condition goes.
  auto with_folders = [](std::string_view sql, const std::string& condition) {
    // fmt::runtime is needed because the text is a parameter and cannot be checked at compile
    // time. Braces inside `condition` do no harm, but a literal brace in a query text would have
    // to be doubled.
    return fmt::format(fmt::runtime(sql), condition);
  };
  // `integers` chooses how column 0 is read: years come out as JSON numbers, the other facets as
  // strings. NULLs have to be excluded by the query where the column allows them.
  auto column = [&](const std::string& sql, bool integers) {
    auto st = conn->prepare_cached(sql);
    return collect(st, [&](const db::Statement& row) {
      return integers ? core::Json(row.get<std::int64_t>(0)) : core::Json(row.get<std::string>(0));
    });
  };
  core::Json out = core::Json::object();
  out["artists"] = column(
      with_folders("SELECT DISTINCT artist FROM music_tracks WHERE is_available=1{} ORDER BY artist COLLATE NOCASE", seen),
      false);
  // Distinct by title, so two albums that share a title appear as one entry.
  out["albums"] = column(
      with_folders("SELECT DISTINCT a.title FROM music_albums a JOIN music_tracks t ON t.album_id=a.id WHERE t.is_available=1{} "
                   "ORDER BY a.title COLLATE NOCASE",
                   seen_t),
      false);
  out["genres"] = column(with_folders("SELECT DISTINCT genre FROM music_tracks WHERE is_available=1 AND genre IS NOT NULL{} "
                                      "ORDER BY genre COLLATE NOCASE",
                                      seen),
                         false);
  out["years"] = column(
      with_folders("SELECT DISTINCT year FROM music_tracks WHERE is_available=1 AND year IS NOT NULL{} ORDER BY year DESC", seen),
      true);
  // Only folders holding an available, visible track are listed. The sort uses the same fallback
  // from name to path as the output below, so the order fits what is shown.
  auto folders = conn->prepare_cached(
      with_folders("SELECT id,name,path FROM watch_directories WHERE id IN (SELECT DISTINCT directory_id FROM music_tracks WHERE "
                   "is_available=1{}) ORDER BY COALESCE(name,path)",
                   seen));
  out["folders"] = collect(folders, [](const db::Statement& row) {
    core::Json f = core::Json::object();
    f["id"] = row.get<std::int64_t>(0);
    auto name = row.get<std::optional<std::string>>(1);
    f["name"] = name ? std::move(*name) : row.get<std::string>(2);
    return f;
  });
  return out;
}

}  // namespace tessara::services::music
