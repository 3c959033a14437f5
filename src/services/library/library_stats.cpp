#include "services/library/library_stats.h"

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace tessara::services {
namespace {

// The count a statement answers, 0 when it fails in any way.
std::int64_t count_or_zero(db::Connection& conn, std::string_view sql) {
  try {
    return conn.query_one<std::int64_t>(sql);
  } catch (const std::exception&) {
    return 0;
  }
}

// Runs `fn` on a connection of each directory database in listing order, one at a time; a
// directory whose pool or connection cannot be had is passed over.
template <class Fn>
void for_each_directory_db(const db::LibraryContext& library, Fn&& fn) {
  for (const std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories())) {
    std::optional<db::PooledConnection> conn;
    try {
      conn.emplace(db::directory_db_pool(library.directory_dbs, id).get());
    } catch (const std::exception&) {
      continue;
    }
    fn(**conn);
  }
}

void add_ratings(db::Connection& conn, core::Json& by_rating) {
  std::optional<db::Statement> st;
  try {
    st.emplace(conn.prepare_cached("SELECT rating, COUNT(*) FROM images GROUP BY rating"));
  } catch (const std::exception&) {
    return;
  }
  for (;;) {
    try {
      if (!st->step()) return;
    } catch (const std::exception&) {
      return;
    }
    try {
      if (st->is_null(0) || st->is_null(1)) continue;
      std::string rating(st->text_view(0));
      if (rating.empty()) rating = "unrated";
      const std::int64_t n = st->get<std::int64_t>(1);
      by_rating[rating] = by_rating.value(rating, std::int64_t{0}) + n;
    } catch (const std::exception&) {
      continue;
    }
  }
}

}  // namespace

core::Json library_stats(const db::LibraryContext& library) {
  auto lib = library.pool.get();

  std::int64_t total_images = 0;
  std::int64_t favorites = 0;
  std::int64_t missing_files = 0;
  core::Json by_rating = core::Json::object();
  for_each_directory_db(library, [&](db::Connection& conn) {
    total_images += count_or_zero(conn, "SELECT COUNT(*) FROM images");
    favorites += count_or_zero(conn, "SELECT COUNT(*) FROM images WHERE is_favorite = 1");
    add_ratings(conn, by_rating);
    missing_files += count_or_zero(conn, "SELECT COUNT(*) FROM image_files WHERE file_status = 'missing'");
  });

  core::Json out = core::Json::object();
  out["by_rating"] = std::move(by_rating);
  out["favorites"] = favorites;
  out["missing_files"] = missing_files;
  out["total_tags"] = count_or_zero(*lib, "SELECT COUNT(*) FROM tags");
  out["watch_directories"] = count_or_zero(*lib, "SELECT COUNT(*) FROM watch_directories");
  core::Json queue = core::Json::object();
  queue["pending"] = count_or_zero(*lib, "SELECT COUNT(*) FROM task_queue WHERE status = 'pending'");
  queue["processing"] = count_or_zero(*lib, "SELECT COUNT(*) FROM task_queue WHERE status = 'processing'");
  out["queue"] = std::move(queue);
  out["total_images"] = total_images;
  return out;
}

std::int64_t untagged_image_count(const db::LibraryContext& library) {
  std::int64_t total = 0;
  for_each_directory_db(library, [&](db::Connection& conn) {
    total += count_or_zero(conn, "SELECT COUNT(*) FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)");
  });
  return total;
}

}  // namespace tessara::services
