#include "services/library/library_stats.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "db/sqlite.h"

namespace tessara::services {
namespace {

// The count a statement answers, 0 when it fails in any way.
std::int64_t library_stats_count_or_zero(db::Connection& conn, std::string_view sql) {
  try {
    return conn.query_one<std::int64_t>(sql);
  } catch (const std::exception&) {
    return 0;
  }
}

// Calls `fn` with a connection of each directory database and keeps its result, in listing order;
// a directory whose pool or connection cannot be had has none. Directories are read side by side,
// each on its own connection, since the counts of a large library are a scan of every database.
template <class R, class Fn>
std::vector<std::optional<R>> per_directory_db(const db::LibraryContext& library, Fn&& fn) {
  const std::vector<std::int64_t> ids = db::list_directory_db_ids(library.directory_dbs.directories());
  std::vector<std::optional<R>> out(ids.size());
  auto one = [&](std::size_t i) {
    std::optional<db::PooledConnection> conn;
    try {
      conn.emplace(db::directory_db_pool(library.directory_dbs, ids[i]).get());
    } catch (const std::exception&) {
      return;
    }
    try {
      out[i] = fn(**conn);
    } catch (const std::exception&) {
      // Left out like a directory that cannot be opened.
    }
  };
  core::run_indexed(ids.size(), core::directory_read_workers(), one);
  return out;
}

// Rating text and count; rows that cannot be read are passed over.
std::vector<std::pair<std::string, std::int64_t>> read_ratings(db::Connection& conn) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::optional<db::Statement> st;
  try {
    st.emplace(conn.prepare_cached("SELECT rating, COUNT(*) FROM images GROUP BY rating"));
  } catch (const std::exception&) {
    return out;
  }
  for (;;) {
    try {
      if (!st->step()) return out;
    } catch (const std::exception&) {
      return out;
    }
    try {
      if (st->is_null(0) || st->is_null(1)) continue;
      std::string rating(st->text_view(0));
      if (rating.empty()) rating = "unrated";
      out.emplace_back(std::move(rating), st->get<std::int64_t>(1));
    } catch (const std::exception&) {
      continue;
    }
  }
}

struct DirectoryFigures {
  std::int64_t images = 0;
  std::int64_t favorites = 0;
  std::int64_t missing_files = 0;
  std::vector<std::pair<std::string, std::int64_t>> ratings;
};

}  // namespace

core::Json library_stats(const db::LibraryContext& library) {
  auto lib = library.pool.get();

  const auto figures = per_directory_db<DirectoryFigures>(library, [](db::Connection& conn) {
    DirectoryFigures f;
    f.images = library_stats_count_or_zero(conn, "SELECT COUNT(*) FROM images");
    f.favorites = library_stats_count_or_zero(conn, "SELECT COUNT(*) FROM images WHERE is_favorite = 1");
    f.ratings = read_ratings(conn);
    f.missing_files = library_stats_count_or_zero(conn, "SELECT COUNT(*) FROM image_files WHERE file_status = 'missing'");
    return f;
  });
  std::int64_t total_images = 0;
  std::int64_t favorites = 0;
  std::int64_t missing_files = 0;
  core::Json by_rating = core::Json::object();
  for (const auto& f : figures) {
    if (!f) continue;
    total_images += f->images;
    favorites += f->favorites;
    missing_files += f->missing_files;
    for (const auto& [rating, n] : f->ratings) by_rating[rating] = by_rating.value(rating, std::int64_t{0}) + n;
  }

  core::Json out = core::Json::object();
  out["by_rating"] = std::move(by_rating);
  out["favorites"] = favorites;
  out["missing_files"] = missing_files;
  out["total_tags"] = library_stats_count_or_zero(*lib, "SELECT COUNT(*) FROM tags");
  out["watch_directories"] = library_stats_count_or_zero(*lib, "SELECT COUNT(*) FROM watch_directories");
  core::Json queue = core::Json::object();
  queue["pending"] = library_stats_count_or_zero(*lib, "SELECT COUNT(*) FROM task_queue WHERE status = 'pending'");
  queue["processing"] = library_stats_count_or_zero(*lib, "SELECT COUNT(*) FROM task_queue WHERE status = 'processing'");
  out["queue"] = std::move(queue);
  out["total_images"] = total_images;
  return out;
}

std::int64_t untagged_image_count(const db::LibraryContext& library) {
  // NOT EXISTS probes image_tags' key per image instead of building the set of tagged ids first;
  // image_id is NOT NULL, so it counts what NOT IN would.
  const auto counts = per_directory_db<std::int64_t>(library, [](db::Connection& conn) {
    return library_stats_count_or_zero(
        conn, "SELECT COUNT(*) FROM images i WHERE NOT EXISTS (SELECT 1 FROM image_tags t WHERE t.image_id = i.id)");
  });
  std::int64_t total = 0;
  for (const auto& n : counts) total += n.value_or(0);
  return total;
}

}  // namespace tessara::services
