/*
 * Answers one list request from a single library database in fixed steps: count the matches, read
 * one page of rows, then fetch files, tags and directory names for just the ids on that page, and
 * hand everything to build_library_db_image_items. The count and the page query share one WHERE
 * text and one set of bound values, so the total and the page describe the same selection.
 */
#include "services/image_list/library_query.h"

#include <unordered_set>

#include <fmt/format.h>

#include "services/image_list/list_item.h"
#include "services/image_list/list_sql.h"
#include "services/image_list/ordering.h"

namespace tessara::services::image_list {

namespace {

// The text contains parameter numbers handed out by w.bind, so it works only with the values of
// the same builder. The visible list must not be empty; list_library_db_images returns before
// calling when it is.
std::string library_where(const ImageListFilter& f, const std::vector<std::int64_t>* visible, WhereBuilder& w,
                          core::SystemTime now) {
  w.add(std::string(kAvailableFileCondition));
  // With both kinds switched off the first branch wins and videos are listed; with both on there
  // is no restriction.
  if (!f.show_images) {
    w.add(video_extension_condition());
  } else if (!f.show_videos) {
    w.add(image_extension_condition());
  }
  if (f.watched_status) {
    std::string sub = "SELECT image_id FROM watch_history WHERE ";
    sub += watch_state_condition(*f.watched_status);
    if (f.directory_id) sub += fmt::format(" AND directory_id = ?{}", w.bind(*f.directory_id));
    if (f.library_id) sub += fmt::format(" AND library_id = ?{}", w.bind(*f.library_id));
    // For "unwatched" the subquery selects the rows that rule an item out, so items with no watch
    // history pass.
    w.add(fmt::format("i.id {} ({})", *f.watched_status == "unwatched" ? "NOT IN" : "IN", sub));
  }
  if (visible) {
    std::string ids;
    for (auto id : *visible) {
      if (!ids.empty()) ids += ',';
      ids += std::to_string(id);
    }
    // An item qualifies as soon as one of its image_files rows lies in a visible directory.
    w.add("i.id IN (SELECT image_id FROM image_files WHERE watch_directory_id IN (" + ids + "))");
  }
  add_mark_conditions(f, w, now);
  for (const auto& name : f.tags)
    w.add(fmt::format(
        "i.id IN (SELECT it.image_id FROM image_tags it JOIN tags t ON t.id = it.tag_id WHERE t.name = ?{})",
        w.bind(name)));
  // Carrying any one of these tags is enough to exclude an item, whereas the loop above demands
  // all of its tags.
  for (const auto& name : f.exclude_tags)
    w.add(fmt::format(
        "i.id NOT IN (SELECT it.image_id FROM image_tags it JOIN tags t ON t.id = it.tag_id WHERE t.name = ?{})",
        w.bind(name)));
  add_shape_conditions(f, w);
  return w.where();
}

}  // namespace

ListPage list_library_db_images(db::Connection& lib, const ImageListFilter& filter,
                                const std::optional<std::vector<std::int64_t>>& visible, core::SystemTime now) {
  ListPage page;
  if (visible && visible->empty()) return page;
  WhereBuilder w;
  const std::string where = library_where(filter, visible ? &*visible : nullptr, w, now);
  {
    auto st = lib.prepare("SELECT COUNT(*) FROM images i " + where);
    st.bind_values(w.params());
    // COUNT(*) yields one row even for an empty table, so having none is treated as an error and
    // not as zero.
    if (!st.step()) throw db::Connection::no_rows_error();
    page.total = st.get<std::int64_t>(0);
  }

  std::vector<LibraryDbImageRow> rows;
  {
    // LIMIT and OFFSET take the numbers after the filter's own: with three bound values they are
    // ?4 and ?5.
    const std::size_t n = w.params().size();
    auto st = lib.prepare(fmt::format("SELECT {} FROM images i {} {} LIMIT ?{} OFFSET ?{}",
                                      select_list(kLibraryRowColumns), where,
                                      order_by_clause(parse_sort_order(filter.sort)), n + 1, n + 2));
    st.bind_values(w.params());
    st.bind(static_cast<int>(n + 1), filter.per_page);
    st.bind(static_cast<int>(n + 2), filter.offset);
    // Rows with unexpected column types are dropped after LIMIT has applied, so a page can be
    // shorter than per_page while the total still counts them.
    while (step_quietly(st))
      if (auto row = read_library_row(st)) rows.push_back(std::move(*row));
  }
  // The total survives here, so a page past the end still reports how many items match. The
  // lookups below can then rely on at least one id.
  if (rows.empty()) return page;

  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  const std::string id_list = placeholders(ids.size());
  auto bind_ids = [&](db::Statement& st, const std::vector<std::int64_t>& values) {
    int i = 0;
    for (auto v : values) st.bind(++i, v);
  };

  FilesByImage files;
  {
    auto st = lib.prepare("SELECT image_id, original_path, file_status, watch_directory_id\n         FROM image_files "
                          "WHERE image_id IN (" + id_list + ")");
    bind_ids(st, ids);
    while (step_quietly(st)) {
      if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text ||
          st.column_type(2) != db::ColumnType::Text)
        continue;
      auto t3 = st.column_type(3);
      if (t3 != db::ColumnType::Integer && t3 != db::ColumnType::Null) continue;
      // try_emplace keeps the first usable file row read for an image and ignores later ones.
      files.try_emplace(st.get<std::int64_t>(0), FileEntry{st.get<std::string>(1), st.get<std::string>(2),
                                                           st.get<std::optional<std::int64_t>>(3)});
    }
  }

  // Both connection arguments are the same because a library database holds image_tags and tags
  // together.
  TagsByImage tags = load_tags_by_image(lib, lib, ids);

  DirectoryNames names;
  {
    std::vector<std::int64_t> dir_ids;
    std::unordered_set<std::int64_t> seen;
    // Collects each directory id once, as many files usually share a directory.
    for (const auto& [id, file] : files)
      if (file.watch_directory_id && seen.insert(*file.watch_directory_id).second) dir_ids.push_back(*file.watch_directory_id);
    if (!dir_ids.empty()) {
      // A directory without a name is shown by its path.
      auto st = lib.prepare("SELECT id, COALESCE(name, path) FROM watch_directories WHERE id IN (" +
                            placeholders(dir_ids.size()) + ")");
      bind_ids(st, dir_ids);
      while (step_quietly(st)) {
        if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text) continue;
        names[st.get<std::int64_t>(0)] = st.get<std::string>(1);
      }
    }
  }

  page.items = build_library_db_image_items(rows, files, names, tags);
  return page;
}

}  // namespace tessara::services::image_list
