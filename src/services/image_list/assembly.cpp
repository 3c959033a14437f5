#include "services/image_list/assembly.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "core/parallel.h"
#include "core/runtime.h"
#include "services/image_list/library_query.h"
#include "services/image_list/ordering.h"

namespace tessara::services::image_list {

namespace {

struct DirectorySettings {
  std::optional<bool> show_images;
  std::optional<bool> show_videos;
  std::optional<std::string> name;
};

// The directory's media switches and display name; anything that does not read leaves them unset.
DirectorySettings read_directory_settings(db::Connection& lib, std::int64_t directory_id) {
  DirectorySettings s;
  try {
    auto st = lib.prepare_cached("SELECT show_images, show_videos FROM watch_directories WHERE id = ?1");
    st.bind(1, directory_id);
    if (st.step() && st.column_type(0) == db::ColumnType::Integer && st.column_type(1) == db::ColumnType::Integer) {
      s.show_images = st.get<bool>(0);
      s.show_videos = st.get<bool>(1);
    }
  } catch (const std::exception&) {
  }
  try {
    auto st = lib.prepare_cached("SELECT name FROM watch_directories WHERE id = ?1");
    st.bind(1, directory_id);
    if (st.step() && st.column_type(0) == db::ColumnType::Text) s.name = st.get<std::string>(0);
  } catch (const std::exception&) {
  }
  return s;
}

// Every directory's switches and name in one statement, for the merge over a whole library. A
// failed statement leaves them unset, as a failed single read does.
std::unordered_map<std::int64_t, DirectorySettings> read_all_directory_settings(db::Connection& lib) {
  std::unordered_map<std::int64_t, DirectorySettings> all;
  try {
    auto st = lib.prepare_cached("SELECT id, show_images, show_videos, name FROM watch_directories");
    while (st.step()) {
      if (st.column_type(0) != db::ColumnType::Integer) continue;
      DirectorySettings& s = all[st.get<std::int64_t>(0)];
      if (st.column_type(1) == db::ColumnType::Integer && st.column_type(2) == db::ColumnType::Integer) {
        s.show_images = st.get<bool>(1);
        s.show_videos = st.get<bool>(2);
      }
      if (st.column_type(3) == db::ColumnType::Text) s.name = st.get<std::string>(3);
    }
  } catch (const std::exception&) {
  }
  return all;
}

ImageListFilter narrowed(const ImageListFilter& f, const DirectorySettings& s) {
  ImageListFilter out = f;
  if (s.show_images && s.show_videos) {
    out.show_images = f.show_images && *s.show_images;
    out.show_videos = f.show_videos && *s.show_videos;
  }
  return out;
}

bool contains(const VisibleDirectories& visible, std::int64_t id) {
  return !visible || std::find(visible->begin(), visible->end(), id) != visible->end();
}

VisibleDirectories ask_visibility(const db::LibraryContext& lib, const VisibilityQuery& visibility) {
  auto conn = lib.pool.get();
  return visibility(*conn);
}

core::AppError as_app_error(const std::exception_ptr& e) { return core::to_app_error(e); }

// One directory's part of a page (its rows, files, tags and tag names) read in one read
// transaction per connection: each one-id lookup would otherwise open and close its own, a WAL
// read lock taken and given back per statement. Nothing is written, so it ends in a rollback.
class ReadTogether {
 public:
  explicit ReadTogether(db::Connection& conn) {
    if (!conn.in_transaction()) tx_.emplace(conn);
  }

 private:
  std::optional<db::Transaction> tx_;
};

// One directory of the merge road, as gathered.
// One directory of the walk road: its leading rows in the merge order, read from the database as
// the merge asks for them, or, where the database order is not the merge order, all read at once
// and put in order here.
struct Walker {
  std::optional<db::PooledConnection> conn;
  std::optional<DirectoryWalk> walk;  // after conn: dropped first
  KeyedList rows;                     // every row when materialized, else the current one
  std::size_t cursor = 0;
  bool materialized = false;

  const KeyedRow* head() const { return cursor < rows.rows.size() ? &rows.rows[cursor] : nullptr; }
  std::string_view head_text() const { return rows.text_of(rows.rows[cursor]); }

  void take_current(SortOrder order) {
    rows.add(order, walk->fields());
    rows.rows.back().readable = walk->readable();
  }
  // Reads up to n rows ahead (on the gathering thread, so directories do it side by side).
  void prefetch(SortOrder order, std::int64_t n) {
    while (n-- > 0 && walk->next()) take_current(order);
  }
  void advance(SortOrder order) {
    ++cursor;
    if (materialized || cursor < rows.rows.size()) return;
    rows.rows.clear();
    rows.text.clear();
    cursor = 0;
    if (walk && walk->next()) take_current(order);
  }
  void materialize(SortOrder order) {
    materialized = true;
    while (walk->next()) take_current(order);
    walk.reset();
    auto less = [&](const KeyedRow& a, const KeyedRow& b) {
      return keyed_less(order, a, rows.text_of(a), b, rows.text_of(b));
    };
    if (!std::is_sorted(rows.rows.begin(), rows.rows.end(), less))
      std::stable_sort(rows.rows.begin(), rows.rows.end(), less);
  }
  void close() {
    walk.reset();
    conn.reset();
  }
};

struct Gathered {
  // LeftOut: its database could not be opened or no connection could be had.
  enum class State { Skipped, Answered, Failed, LeftOut, Fatal } state = State::Skipped;
  std::int64_t total = 0;
  KeyedList list;
  std::unique_ptr<Walker> walker;  // the walk road's rows
  std::optional<std::string> name;
  std::optional<db::DbPool> pool;
  std::exception_ptr error;
};

// A directory whose rows are in the merged list.
struct Source {
  db::LibraryHandle library;
  std::int64_t directory_id = 0;
  std::optional<std::string> name;
  std::optional<db::DbPool> pool;  // none for a directory that was left out
};

// What the merge needs of one library, read once: its directories' settings and the tag ids.
struct LibraryInputs {
  std::unordered_map<std::int64_t, DirectorySettings> settings;
  KnownTags tags;
  std::exception_ptr tags_error;  // a failed tag lookup fails each directory's query
};

Gathered gather_directory(const db::LibraryContext& lib, const LibraryInputs& inputs, std::int64_t directory_id,
                          const ImageListFilter& filter, std::int64_t limit, SortOrder order, std::uint32_t source,
                          core::SystemTime now, std::int64_t read_ahead) {
  Gathered g;
  if (!db::directory_db_exists(lib.directory_dbs.directories(), directory_id)) return g;
  std::optional<db::PooledConnection> dir_conn;
  try {
    g.pool = db::directory_db_pool(lib.directory_dbs, directory_id);
    dir_conn.emplace(g.pool->get());
  } catch (...) {
    g.state = Gathered::State::LeftOut;
    g.error = std::current_exception();
    return g;
  }
  // library.db is read per directory only for the watch history.
  std::optional<db::PooledConnection> lib_conn;
  if (filter.watched_status) {
    try {
      lib_conn.emplace(lib.pool.get());
    } catch (...) {
      g.state = Gathered::State::Fatal;
      g.error = std::current_exception();
      return g;
    }
  }
  auto found = inputs.settings.find(directory_id);
  const DirectorySettings settings = found == inputs.settings.end() ? DirectorySettings{} : found->second;
  g.name = settings.name;
  ImageListFilter f = narrowed(filter, settings);
  f.per_page = limit;
  f.offset = 0;
  try {
    if (inputs.tags_error) std::rethrow_exception(inputs.tags_error);
    DirectoryWhere where =
        directory_where(lib_conn ? &**lib_conn : nullptr, directory_id, f, lib.uuid, now, inputs.tags);
    if (!where.nothing && walkable_order(order)) {
      g.walker = std::make_unique<Walker>();
      g.walker->rows.source = source;
      g.walker->conn = std::move(dir_conn);
      g.walker->walk.emplace(**g.walker->conn, where, order, limit);
      // The walk's first row first: its statement then holds the read transaction in which the
      // count (or what the connection remembers of it) is read, one transaction instead of two.
      g.walker->prefetch(order, 1);
      const MergeCount count = count_for_merge(**g.walker->conn, where, order);
      g.total = count.total;
      if (count.total == 0) {
        g.walker.reset();
      } else if (count.order_agrees) {
        g.walker->prefetch(order, read_ahead - 1);
      } else {
        g.walker->materialize(order);
      }
    } else if (!where.nothing) {
      g.list.source = source;
      // Rows first: when they stop short of the limit they are every match and the count is known.
      auto all = directory_light_rows(**dir_conn, where, order, limit, g.list);
      g.total = all ? *all : count_directory_matches(**dir_conn, where);
    }
    g.state = Gathered::State::Answered;
  } catch (...) {
    g.walker.reset();
    g.state = Gathered::State::Failed;
    g.error = std::current_exception();
  }
  return g;
}

void warn_directory(std::int64_t directory_id, const std::exception_ptr& error) {
  core::log::warn(kListLogTarget, "[Images] Error querying directory {}: {}", directory_id,
                  as_app_error(error).display());
}

// The rows at positions offset .. offset + page_size - 1 of the merged walk, as (source, id).
// Each walker is a run in the merge order, so a k-way merge reads from each database only the
// rows that come before the page's end; rows that do not read take no position.
std::vector<std::pair<std::uint32_t, std::int64_t>> walk_window(std::vector<Walker*>& walkers, SortOrder order,
                                                                std::int64_t offset, std::int64_t page_size) {
  std::vector<std::pair<std::uint32_t, std::int64_t>> window;
  auto after = [order](const Walker* a, const Walker* b) {  // heap order: the least row on top
    const KeyedRow& ra = *a->head();
    const KeyedRow& rb = *b->head();
    if (keyed_less(order, rb, b->head_text(), ra, a->head_text())) return true;
    if (keyed_less(order, ra, a->head_text(), rb, b->head_text())) return false;
    return ra.source > rb.source;  // equal rows keep their gathering order
  };
  std::vector<Walker*> heap;
  for (Walker* w : walkers)
    if (w->head()) heap.push_back(w);
  std::make_heap(heap.begin(), heap.end(), after);
  const std::int64_t end = offset + page_size;
  std::int64_t positioned = 0;
  while (positioned < end && !heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    Walker* w = heap.back();
    const KeyedRow& r = *w->head();
    if (r.readable) {
      if (positioned >= offset) window.emplace_back(r.source, r.id);
      ++positioned;
    }
    w->advance(order);
    if (w->head()) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  return window;
}

ListPage page_items(std::vector<std::pair<std::uint32_t, DirectoryImageRow>>& window,
                    const std::vector<Source>& sources, std::size_t workers);

// The page of the merged rows. Readability is learnt only for the leading rows of the order, as
// far as the page's end needs: a row that does not read takes no position, so each batch asks for
// as many further rows as positions are still open.
ListPage merge_road_page(std::vector<KeyedList>& lists, const std::vector<Source>& sources, SortOrder order,
                         std::int64_t offset, std::int64_t page_size, std::size_t workers) {
  MergedOrder merged(lists, order);
  const std::int64_t end = offset + page_size;
  std::int64_t positioned = 0;  // readable rows seen so far
  bool exhausted = false;
  std::vector<std::pair<std::uint32_t, DirectoryImageRow>> window;
  std::unordered_set<std::uint32_t> failed;  // directories that failed here: their rows do not read
  struct Pending {
    std::uint32_t source;
    std::int64_t id;
  };

  while (positioned < end && !exhausted) {
    std::vector<Pending> batch;
    while (static_cast<std::int64_t>(batch.size()) < end - positioned) {
      const KeyedRow* r = merged.next();
      if (!r) {
        exhausted = true;
        break;
      }
      batch.push_back({r->source, r->id});
    }
    // Per directory: the batch's ids, and those that may land in the page (a row can only move
    // forward, by the rows before it that do not read).
    std::unordered_map<std::uint32_t, std::size_t> slot_of;
    std::vector<std::uint32_t> batch_sources;
    std::vector<std::vector<std::int64_t>> ids;
    std::vector<std::unordered_set<std::int64_t>> full;
    for (std::size_t j = 0; j < batch.size(); ++j) {
      const Pending& r = batch[j];
      if (failed.contains(r.source)) continue;
      auto [it, added] = slot_of.try_emplace(r.source, batch_sources.size());
      if (added) {
        batch_sources.push_back(r.source);
        ids.emplace_back();
        full.emplace_back();
      }
      ids[it->second].push_back(r.id);
      if (positioned + static_cast<std::int64_t>(j) >= offset) full[it->second].insert(r.id);
    }
    std::vector<FetchedRows> fetched(batch_sources.size());
    std::vector<std::exception_ptr> errors(batch_sources.size());
    auto fetch = [&](std::size_t k) {
      try {
        auto dir = sources[batch_sources[k]].pool->get();
        ReadTogether together(*dir);
        fetched[k] = fetch_directory_rows(*dir, ids[k], full[k]);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    };
    core::run_indexed(batch_sources.size(), workers, fetch);
    for (std::size_t k = 0; k < batch_sources.size(); ++k) {
      if (!errors[k]) continue;
      warn_directory(sources[batch_sources[k]].directory_id, errors[k]);
      failed.insert(batch_sources[k]);
    }
    for (const Pending& r : batch) {
      if (failed.contains(r.source)) continue;
      FetchedRows& f = fetched[slot_of.at(r.source)];
      if (!f.readable.contains(r.id)) continue;
      if (positioned++ < offset) continue;
      auto row = f.rows.find(r.id);
      if (row != f.rows.end()) window.emplace_back(r.source, std::move(row->second));
    }
  }

  return page_items(window, sources, workers);
}

// The items of a page's rows (in page order), one batch of files and tags per directory.
ListPage page_items(std::vector<std::pair<std::uint32_t, DirectoryImageRow>>& window,
                    const std::vector<Source>& sources, std::size_t workers) {
  ListPage page;
  std::unordered_map<std::uint32_t, std::vector<DirectoryImageRow>> rows_by_source;
  std::vector<std::uint32_t> page_sources;
  for (auto& [source, row] : window) {
    auto& list = rows_by_source[source];
    if (list.empty()) page_sources.push_back(source);
    list.push_back(row);
  }
  std::vector<std::vector<core::Json>> items(page_sources.size());
  std::vector<std::exception_ptr> errors(page_sources.size());
  auto build = [&](std::size_t k) {
    const Source& src = sources[page_sources[k]];
    try {
      auto dir = src.pool->get();
      auto lib = src.library->pool.get();
      ReadTogether dir_together(*dir);
      ReadTogether lib_together(*lib);
      items[k] = directory_items(*dir, *lib, rows_by_source[page_sources[k]], src.directory_id, src.library->uuid,
                                 src.name);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  core::run_indexed(page_sources.size(), workers, build);
  std::unordered_map<std::uint32_t, std::pair<std::size_t, std::size_t>> cursor;  // source -> (slot, next item)
  for (std::size_t k = 0; k < page_sources.size(); ++k) {
    if (errors[k]) warn_directory(sources[page_sources[k]].directory_id, errors[k]);
    cursor[page_sources[k]] = {k, 0};
  }
  page.items.reserve(window.size());
  for (auto& [source, row] : window) {
    auto& [slot, i] = cursor[source];
    if (errors[slot]) continue;
    core::Json& item = items[slot][i++];
    item["library_id"] = sources[source].library->uuid;
    page.items.push_back(std::move(item));
  }
  return page;
}

// The page of the walk road: the picked rows read in full, one statement per directory. A row
// that no longer reads (changed since it was walked) is left out.
ListPage walk_road_page(const std::vector<std::pair<std::uint32_t, std::int64_t>>& picked,
                        const std::vector<Source>& sources, std::size_t workers) {
  std::unordered_map<std::uint32_t, std::size_t> slot_of;
  std::vector<std::uint32_t> picked_sources;
  std::vector<std::vector<std::int64_t>> ids;
  std::vector<std::unordered_set<std::int64_t>> full;
  for (const auto& [source, id] : picked) {
    auto [it, added] = slot_of.try_emplace(source, picked_sources.size());
    if (added) {
      picked_sources.push_back(source);
      ids.emplace_back();
      full.emplace_back();
    }
    ids[it->second].push_back(id);
    full[it->second].insert(id);
  }
  std::vector<FetchedRows> fetched(picked_sources.size());
  std::vector<std::exception_ptr> errors(picked_sources.size());
  auto fetch = [&](std::size_t k) {
    try {
      auto dir = sources[picked_sources[k]].pool->get();
      ReadTogether together(*dir);
      fetched[k] = fetch_directory_rows(*dir, ids[k], full[k]);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  core::run_indexed(picked_sources.size(), workers, fetch);
  for (std::size_t k = 0; k < picked_sources.size(); ++k)
    if (errors[k]) warn_directory(sources[picked_sources[k]].directory_id, errors[k]);
  std::vector<std::pair<std::uint32_t, DirectoryImageRow>> window;
  window.reserve(picked.size());
  for (const auto& [source, id] : picked) {
    const std::size_t k = slot_of.at(source);
    if (errors[k]) continue;
    auto row = fetched[k].rows.find(id);
    if (row != fetched[k].rows.end()) window.emplace_back(source, std::move(row->second));
  }
  return page_items(window, sources, workers);
}

}  // namespace

core::KeyedThrottle& left_out_warnings() {
  static core::KeyedThrottle throttle(kLeftOutWarningInterval);
  return throttle;
}

void warn_left_out(core::KeyedThrottle& throttle, const std::string& library_uuid, std::int64_t directory_id,
                   const std::exception_ptr& error) {
  if (!throttle.allow(library_uuid + '/' + std::to_string(directory_id))) return;
  warn_directory(directory_id, error);
}

ListPage collect_image_list(const db::LibraryRegistry& registry, const VisibilityQuery& visibility,
                            const std::optional<std::int64_t>& directory_id,
                            const std::optional<std::string>& library_id, const ImageListFilter& filter,
                            std::int64_t offset, std::int64_t page_size, const CollectOptions& options) {
  const core::SystemTime now = options.now.value_or(core::now_utc());
  core::KeyedThrottle& warnings = options.left_out_warnings ? *options.left_out_warnings : left_out_warnings();

  std::vector<db::LibraryHandle> candidates;
  if (library_id) {
    if (*library_id == db::kPrimaryLibraryId) {
      candidates.push_back(registry.primary());
    } else if (auto lib = db::library_context(registry, *library_id)) {
      candidates.push_back(*lib);
    } else {
      throw db::library_not_found(*library_id);
    }
  } else {
    candidates = db::all_libraries(registry);
  }

  // The library of the main-database road: the named one, else the primary.
  const db::LibraryHandle& main_library = library_id ? candidates.front() : registry.primary();
  auto main_road = [&]() -> ListPage {
    VisibleDirectories visible = ask_visibility(*main_library, visibility);
    ImageListFilter f = filter;
    if (f.library_id) f.library_id = db::normalize_library_id(registry, *f.library_id);
    auto conn = main_library->pool.get();
    return list_library_db_images(*conn, f, visible, now);
  };

  if (directory_id) {
    const db::LibraryHandle& lib = library_id ? candidates.front() : registry.primary();
    VisibleDirectories visible = ask_visibility(*lib, visibility);
    if (!contains(visible, *directory_id)) return {};
    // A directory without a database of its own has nothing to list.
    if (!db::directory_db_exists(lib->directory_dbs.directories(), *directory_id)) return {};
    auto lib_conn = lib->pool.get();
    DirectorySettings settings = read_directory_settings(*lib_conn, *directory_id);
    // The one directory asked for: a database that cannot be opened is the answer's error (at
    // once, since the pool does not wait on such a database), not an empty page.
    db::DbPool pool = [&] {
      try {
        return db::directory_db_pool(lib->directory_dbs, *directory_id);
      } catch (const core::AppError& e) {
        throw core::AppError::internal(e.message());
      } catch (const std::exception& e) {
        throw core::AppError::internal(e.what());
      }
    }();
    auto dir_conn = pool.get();
    return query_directory_page(*dir_conn, *lib_conn, *directory_id, settings.name, narrowed(filter, settings),
                                lib->uuid, now);
  }

  const SortOrder order = parse_sort_order(filter.sort);
  const std::int64_t limit = offset + page_size;
  const std::size_t workers =
      options.parallel_directories ? options.parallel_directories : core::directory_read_workers();

  bool found = false;
  std::int64_t total = 0;
  std::vector<KeyedList> merged;
  std::vector<std::unique_ptr<Walker>> walkers;
  std::vector<Source> sources;
  for (const auto& lib : candidates) {
    VisibleDirectories visible = ask_visibility(*lib, visibility);
    std::vector<std::int64_t> ids = db::list_directory_db_ids(lib->directory_dbs.directories());
    if (!ids.empty()) found = true;
    std::erase_if(ids, [&](std::int64_t id) { return !contains(visible, id); });

    LibraryInputs inputs;
    if (!ids.empty()) {
      auto conn = lib->pool.get();
      inputs.settings = read_all_directory_settings(*conn);
      try {
        inputs.tags = lookup_known_tags(*conn, filter);
      } catch (...) {
        inputs.tags_error = std::current_exception();
      }
    }
    std::vector<Gathered> gathered(ids.size());
    const auto first_source = static_cast<std::uint32_t>(sources.size());
    // Walked rows read ahead: about twice a directory's share of the page's end, so the merge
    // seldom steps a database itself.
    const std::int64_t read_ahead =
        std::min(limit, 2 * limit / std::max<std::int64_t>(1, static_cast<std::int64_t>(ids.size())) + 1);
    auto gather = [&](std::size_t i) {
      gathered[i] = gather_directory(*lib, inputs, ids[i], filter, limit, order,
                                     first_source + static_cast<std::uint32_t>(i), now, read_ahead);
    };
    core::run_indexed(ids.size(), workers, gather);
    // Gathering order: directories in listing order, whatever order they were answered in.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Gathered& g = gathered[i];
      sources.push_back(Source{lib, ids[i], g.name, g.pool});
      switch (g.state) {
        case Gathered::State::Skipped: break;
        case Gathered::State::Fatal: std::rethrow_exception(g.error);
        case Gathered::State::Failed: warn_directory(ids[i], g.error); break;
        case Gathered::State::LeftOut: warn_left_out(warnings, lib->uuid, ids[i], g.error); break;
        case Gathered::State::Answered:
          total += g.total;
          if (!g.list.rows.empty()) merged.push_back(std::move(g.list));
          if (g.walker) walkers.push_back(std::move(g.walker));
          break;
      }
    }
  }
  if (!found) return main_road();

  ListPage page;
  if (walkable_order(order)) {
    std::vector<Walker*> runs;
    for (auto& w : walkers) runs.push_back(w.get());
    auto picked = walk_window(runs, order, offset, page_size);
    walkers.clear();  // the walks end here: their statements and connections go back
    page = walk_road_page(picked, sources, workers);
  } else {
    page = merge_road_page(merged, sources, order, offset, page_size, workers);
  }
  page.total = total;
  return page;
}

}  // namespace tessara::services::image_list
