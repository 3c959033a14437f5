// The list assembly: the three roads, the merge over several directory databases and libraries,
// visibility, and what happens to databases that fail.
#include "services/image_list/assembly.h"

#include <algorithm>
#include <set>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/log.h"
#include "library_fixture.h"

namespace tessara::services::image_list {
namespace {

using namespace tessara::testing::image_list;
using Ids = std::vector<std::int64_t>;
using Locators = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (directory_id, id)

// No value means no limit at all, which differs from an empty list: only({}) lets no directory
// through.
const VisibilityQuery kEverything = [](db::Connection&) -> VisibleDirectories { return std::nullopt; };

VisibilityQuery only(Ids ids) {
  // Captures ids by value, because the returned function is called after the parameter is gone.
  return [ids](db::Connection&) -> VisibleDirectories { return ids; };
}

// Names each row by directory and id, since an id alone need not be unique across directories.
// Rows from library.db have a null directory_id, shown here as -1.
Locators locators(const ListPage& page) {
  Locators out;
  for (const auto& it : page.items)
    out.emplace_back(it["directory_id"].is_null() ? -1 : it["directory_id"].get<std::int64_t>(),
                     it["id"].get<std::int64_t>());
  return out;
}

Ids ids_of(const ListPage& page) {
  Ids out;
  for (const auto& it : page.items) out.push_back(it["id"].get<std::int64_t>());
  return out;
}

// Turns a page counted from 1 into an offset, so page 3 of 20 starts at row 40. The directory and
// library go into the filter as well as into the arguments, to keep the two in agreement. The
// filter is taken by value, so a caller can reuse its own for the next page.
ListPage collect(const db::LibraryRegistry& registry, const VisibilityQuery& visibility,
                 std::optional<std::int64_t> directory_id, std::optional<std::string> library_id, ImageListFilter f,
                 std::int64_t page, std::int64_t per_page, std::size_t parallel = 0,
                 core::KeyedThrottle* warnings = nullptr) {
  f.per_page = per_page;
  f.offset = (page - 1) * per_page;
  f.directory_id = directory_id;
  f.library_id = library_id;
  CollectOptions options;
  options.parallel_directories = parallel;
  options.left_out_warnings = warnings;
  return collect_image_list(registry, visibility, directory_id, library_id, f, f.offset, per_page, options);
}

// Item `id` dated so that a larger `rank` is newer.
Item dated(std::int64_t id, int rank) {
  // Ranks below 60 share one file_modified_at and differ in the seconds of created_at; from 60 on
  // the modified day moves too. Rank 61 gives second 01 and 2 February.
  Item it;
  it.id = id;
  it.created_at = fmt::format("2024-01-01T00:00:{:02}+00:00", rank % 60);
  it.file_modified_at = fmt::format("2024-02-{:02}T00:00:00+00:00", 1 + rank / 60);
  return it;
}

TEST(ImageListAssembly, MergedPageOfTwoDirectories) {
  TestLibrary lib;
  lib.add_directory(1);
  lib.add_directory(2);
  // 25 and 30 items whose dates interleave: rank r lives in directory 1 when r is odd (up to 49).
  std::vector<Item> one, two;
  // Directory 1 takes the odd ranks 1 to 49 and is then full. Directory 2 gets the 28 even ranks
  // plus 51 and 53, 30 in all.
  for (int r = 0; r < 55; ++r) ((r % 2 == 1 && one.size() < 25) ? one : two).push_back(dated(1000 + r, r));
  lib.add_items(1, one);
  lib.add_items(2, two);
  db::LibraryRegistry registry{lib.handle()};

  // Page 3 of 20 starts at row 40 of 55, so it is a short last page of 15 rows.
  ListPage page = collect(registry, kEverything, std::nullopt, std::nullopt, {}, 3, 20);
  EXPECT_EQ(page.total, 55);
  // Newest first: rank 54 - i at position i, so rows 40..54 are ranks 14..0.
  Ids want;
  for (int r = 14; r >= 0; --r) want.push_back(1000 + r);
  EXPECT_EQ(ids_of(page), want);
  for (const auto& it : page.items) {
    std::int64_t rank = it["id"].get<std::int64_t>() - 1000;
    // Repeats the rule used to fill the directories: rank 51 is odd but came after directory 1 was
    // full, so it belongs to 2.
    EXPECT_EQ(it["directory_id"], (rank % 2 == 1 && rank < 50) ? 1 : 2);
    EXPECT_EQ(it["library_id"], lib.uuid());
  }
  // Past the end: nothing, with the real total.
  ListPage past = collect(registry, kEverything, std::nullopt, std::nullopt, {}, 4, 20);
  EXPECT_TRUE(past.items.empty());
  EXPECT_EQ(past.total, 55);
}

TEST(ImageListAssembly, MergedOrderEqualsOneDatabaseForEverySort) {
  // The same rows, once in one directory and once spread over three with the same ids.
  std::vector<Item> rows;
  const char* names[] = {"b.png", "Apple.png", "apple.png", "c.png", "B.png", "a.png", "z.png", "m.png", "Q.png"};
  // The small moduli produce many equal values, and the conditions leave width, duration, import
  // source and modified date unset on some rows. Every name occurs four times. The tie-breaks and
  // the place of missing values are therefore compared as well, not just the main sort key.
  for (int i = 0; i < 36; ++i) {
    Item it;
    it.id = i + 1;
    it.original_filename = names[i % 9];
    it.file_size = (i * 7) % 5 * 100;
    if (i % 4) it.width = 10 + i % 3;
    it.height = 10 + i % 2;
    if (i % 3) it.duration = (i % 5) * 1.5;
    if (i % 6) it.import_source = std::string(i % 2 ? "Folder" : "album") + std::to_string(i % 3);
    it.created_at = fmt::format("2024-01-{:02}T00:00:00+00:00", 1 + i % 7);
    if (i % 2) it.file_modified_at = fmt::format("2024-01-{:02}T00:00:00+00:00", 1 + i % 5);
    rows.push_back(it);
  }
  TestLibrary single, spread;
  single.add_directory(1);
  single.add_items(1, rows);
  for (std::int64_t d = 1; d <= 3; ++d) spread.add_directory(d);
  // Deals the rows out in turn, 12 to each directory: the row with id 5 has i = 4 and lands in
  // directory 2. The ids stay unique over all three, so comparing ids alone is enough.
  for (std::size_t i = 0; i < rows.size(); ++i) spread.add_items(1 + static_cast<std::int64_t>(i % 3), {rows[i]});
  db::LibraryRegistry one{single.handle()}, three{spread.handle()};

  // The last name is no known sort; it must still give the same order on both roads.
  for (const char* sort : {"newest", "oldest", "filename_asc", "filename_desc", "folder_asc", "folder_desc",
                           "filesize_smallest", "filesize_largest", "resolution_low", "resolution_high",
                           "duration_shortest", "duration_longest", "other"}) {
    ImageListFilter f;
    f.sort = sort;
    for (std::int64_t page : {1, 2, 4}) {
      // The expected order comes from asking for the one directory by id, so no merge takes part
      // in it. With 7 rows a page, pages 1, 2 and 4 start at rows 0, 7 and 21.
      Ids want = ids_of(collect(one, kEverything, 1, std::nullopt, f, page, 7));
      // The value of parallel_directories must have no effect on the order or the total.
      for (std::size_t parallel : {1, 3}) {
        ListPage merged = collect(three, kEverything, std::nullopt, std::nullopt, f, page, 7, parallel);
        EXPECT_EQ(ids_of(merged), want) << sort << " page " << page << " parallel " << parallel;
        EXPECT_EQ(merged.total, 36);
      }
    }
  }
  ImageListFilter random;
  // A random order cannot be compared with a fixed one, so the ids are sorted and must be exactly
  // 1 to 36: nothing lost, nothing twice.
  random.sort = "random";
  Ids all = ids_of(collect(three, kEverything, std::nullopt, std::nullopt, random, 1, 400));
  std::sort(all.begin(), all.end());
  Ids want(36);
  for (int i = 0; i < 36; ++i) want[i] = i + 1;
  EXPECT_EQ(all, want);
  // Fewer rows asked of each database than it holds: still distinct rows, and every match counted.
  std::set<std::int64_t> seen;
  // Each directory holds 12 rows against a page of 5. If the draw were the same each time, seen
  // would stop at 5 ids.
  for (int round = 0; round < 20; ++round) {
    ListPage page = collect(three, kEverything, std::nullopt, std::nullopt, random, 1, 5, round % 2 ? 1 : 3);
    EXPECT_EQ(page.total, 36);
    Ids ids = ids_of(page);
    ASSERT_EQ(ids.size(), 5u);
    // A set drops repeats, so a size of 5 means that no row was drawn twice for one page.
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 5u);
    seen.insert(ids.begin(), ids.end());
  }
  EXPECT_GT(seen.size(), 20u);  // a fresh draw each time (all 36 are likely; 20 leaves a wide margin)
}

// The merge as the plain reading of it: every directory's leading rows as full items, put in
// order in memory, then cut.
Locators reference_merge(const TestLibrary& lib, const std::string& sort, std::int64_t page, std::int64_t per_page) {
  std::vector<core::Json> merged;
  for (auto d : db::list_directory_db_ids(lib.context().directory_dbs.directories())) {
    ImageListFilter f;
    f.sort = sort;
    // A row on the wanted page has at most page * per_page - 1 rows before it in the whole merge,
    // so it also stands that early in its own directory. For page 2 of 4, the first 8 rows of each
    // directory are enough.
    f.per_page = page * per_page;
    f.offset = 0;
    auto part = list_directory_db_images(db::directory_db_pool(lib.context().directory_dbs, d), lib.context().pool, d,
                                         std::nullopt, f, lib.uuid());
    for (auto& it : part.items) merged.push_back(std::move(it));
  }
  sort_merged_rows(merged, sort);
  Locators out;
  // Cuts the page out of the merged rows; the check against the size makes a page near the end
  // short and one past it empty.
  for (std::size_t i = static_cast<std::size_t>((page - 1) * per_page);
       i < merged.size() && i < static_cast<std::size_t>(page * per_page); ++i)
    out.emplace_back(merged[i]["directory_id"].get<std::int64_t>(), merged[i]["id"].get<std::int64_t>());
  return out;
}

// Where a database's own order differs from the merge order (names with non-ASCII capitals, which
// only the merge folds; missing and empty names side by side, which only the database tells
// apart), the merge still equals its plain reading; so do empty dates.
TEST(ImageListAssembly, MergeWhereTheDatabaseOrderIsNotTheMergeOrder) {
  // The literals are split after the escapes because a hex escape takes in all hex digits that
  // follow, and the c of clair is one.
  const std::optional<std::string> names[] = {"\xC3\x89" "clair.png", "\xC3\xA9" "clair.png", "\xE2\x84\xAA" "ilo.png",
                                              "zeta.png", "alpha.png", std::nullopt, std::string(), "Beta.png"};
  const std::optional<std::string> dates[] = {std::nullopt, std::string(), "2024-03-01T00:00:00+00:00",
                                              "2024-01-01T00:00:00+00:00"};
  TestLibrary lib;
  for (std::int64_t d = 1; d <= 3; ++d) {
    lib.add_directory(d);
    std::vector<Item> items;
    for (int i = 0; i < 10; ++i) {
      Item it;
      it.id = d * 100 + i;
      // Ten items run through all eight names and all four dates in each directory, and adding d
      // shifts the start, so equal names meet different dates across directories. created_at is
      // the same everywhere and cannot settle a tie.
      it.original_filename = names[(i + d) % 8];
      it.file_modified_at = dates[(i * 3 + d) % 4];
      it.created_at = "2024-02-01T00:00:00+00:00";
      items.push_back(it);
    }
    lib.add_items(d, items);
  }
  db::LibraryRegistry registry{lib.handle()};
  for (const char* sort : {"newest", "oldest", "filename_asc", "filename_desc"}) {
    ImageListFilter f;
    f.sort = sort;
    for (std::int64_t page = 1; page <= 4; ++page) {
      // Odd pages run with a parallel value of 1 and even pages with 3, so both are compared with
      // the plain merge.
      ListPage got = collect(registry, kEverything, std::nullopt, std::nullopt, f, page, 4, page % 2 ? 1 : 3);
      EXPECT_EQ(locators(got), reference_merge(lib, sort, page, 4)) << sort << " page " << page;
      EXPECT_EQ(got.total, 30);
    }
  }
}

TEST(ImageListAssembly, RowsThatDoNotReadTakeNoPositionInTheMerge) {
  TestLibrary lib;
  for (std::int64_t d = 1; d <= 3; ++d) {
    lib.add_directory(d);
    std::vector<Item> items;
    for (int i = 0; i < 12; ++i) {
      // Multiplying by 7 scatters the dates against the ids, so that id order cannot pass for date
      // order.
      Item it = dated(d * 100 + i, static_cast<int>((i * 7 + d * 5) % 40));
      it.original_filename = fmt::format("n{:02}.png", (i * 5 + d) % 17);
      it.file_size = (i * 3 + d) % 7;
      items.push_back(it);
    }
    lib.add_items(d, items);
  }
  // A width beyond 32 bits and a prompt stored as bytes: neither row reads.
  lib.directory_db(1)->execute("UPDATE images SET width = 5000000000 WHERE id IN (101, 104, 107)");
  lib.directory_db(2)->execute("UPDATE images SET prompt = x'00ff' WHERE id IN (200, 203)");
  lib.directory_db(3)->execute("UPDATE images SET width = 5000000000 WHERE id = 311");
  db::LibraryRegistry registry{lib.handle()};
  for (const char* sort : {"newest", "oldest", "filename_asc", "filesize_largest"}) {
    ImageListFilter f;
    f.sort = sort;
    // Six of the 36 rows do not read, which leaves 30, or six pages of 5. Pages 7 and 8 must be
    // empty although the total suggests more rows.
    for (std::int64_t page = 1; page <= 8; ++page) {
      ListPage got = collect(registry, kEverything, std::nullopt, std::nullopt, f, page, 5, page % 2 ? 1 : 3);
      EXPECT_EQ(locators(got), reference_merge(lib, sort, page, 5)) << sort << " page " << page;
      // The total counts the matching rows in the databases, including those that do not read.
      EXPECT_EQ(got.total, 36);
    }
  }
}

TEST(ImageListAssembly, FailingDirectoryIsLoggedAndLeftOut) {
  TestLibrary lib;
  for (std::int64_t d = 1; d <= 3; ++d) {
    lib.add_directory(d);
    lib.add_items(d, numbered_items(d * 10, 2));
  }
  // The database still opens, but each query on images fails. This is the query error, as opposed
  // to the open error of directory 4.
  lib.directory_db(2)->exec("ALTER TABLE images RENAME TO images_gone");
  // A database file that cannot be opened is left out too, its warning written once a minute.
  tessara::testing::write_file(lib.root() / "directories" / "4.db", std::string(4096, 'x'));
  // The false adds the directory's row without creating a database, so the file of x characters
  // just written stays in place.
  lib.add_directory(4, {}, false);
  db::LibraryRegistry registry{lib.handle()};
  // This clock never moves, so the throttle's interval never passes and a throttled warning can
  // appear only once in the whole test.
  core::KeyedThrottle::Clock::time_point now{};
  core::KeyedThrottle warnings(kLeftOutWarningInterval, [&] { return now; });

  for (const char* sort : {"newest", "filename_asc", "filesize_largest", "random"}) {
    for (std::size_t parallel : {1, 4}) {
      core::log::Capture capture;
      ImageListFilter f;
      f.sort = sort;
      ListPage page = collect(registry, kEverything, std::nullopt, std::nullopt, f, 1, 50, parallel, &warnings);
      // Two rows each from directories 1 and 3; the failing ones add nothing to the total.
      EXPECT_EQ(page.total, 4) << sort;
      Locators got = locators(page);
      // Sorted because one of the sorts is random and only the set of rows matters here.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (Locators{{1, 10}, {1, 11}, {3, 30}, {3, 31}})) << sort;
      // A failed query is not throttled: each pass logs it again, even with the clock standing
      // still.
      ASSERT_EQ(capture.count("[Images] Error querying directory 2"), 1u) << sort;  // every time
      EXPECT_TRUE(capture.contains("[tessara_lib::routes::images::list][WARN] [Images] Error querying directory 2: "
                                   "Internal error: Database error: no such table: images"));
      // Only the first pass, newest with a parallel value of 1, may log the open failure; the
      // other seven fall within the same interval.
      EXPECT_EQ(capture.count("[Images] Error querying directory 4: Internal error: Connection pool error: timed out "
                              "waiting for connection: file is not a database"),
                std::string(sort) == "newest" && parallel == 1 ? 1u : 0u)
          << sort << " " << parallel;
    }
  }
  // Asked for by id, the unopenable database is the answer's error.
  try {
    // The merge can leave a directory out and still answer, but a request for this one directory
    // has nothing else to show, so the error reaches the caller.
    collect(registry, kEverything, 4, std::nullopt, {}, 1, 50, 0, &warnings);
    ADD_FAILURE() << "no error";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.display(), "Internal error: Connection pool error: timed out waiting for connection: file is not a database");
  }
}

TEST(ImageListAssembly, OneDirectoryRoad) {
  TestLibrary lib;
  // The directory's own switch hides videos whatever the filter asks for. A filter for videos only
  // therefore finds nothing, even though item 2 is one.
  lib.add_directory(1, {.name = "Clips", .show_videos = false});
  lib.add_directory(2, {}, false);  // a row, but no database of its own
  lib.add_items(1, {Item{.id = 1}, Item{.id = 2, .path = "/m/v.mp4"}, Item{.id = 3}});
  // library.db holds items too: they are never the answer for a named directory.
  insert_item(*lib.library_db(), Item{.id = 9}, true, 2);
  db::LibraryRegistry registry{lib.handle()};

  ListPage page = collect(registry, kEverything, 1, std::nullopt, {}, 1, 2);
  EXPECT_EQ(ids_of(page), (Ids{3, 1}));  // newest first; the video hidden by the directory's switch
  EXPECT_EQ(page.total, 2);
  EXPECT_EQ(page.items[0]["directory_name"], "Clips");
  ImageListFilter videos;
  videos.show_images = false;
  EXPECT_EQ(collect(registry, kEverything, 1, std::nullopt, videos, 1, 50).total, 0);

  // Directory 2 has a row but no database, and 77 was never added; both give an empty page and no
  // error.
  for (std::int64_t missing : {2, 77}) {
    ListPage empty = collect(registry, kEverything, missing, std::nullopt, {}, 1, 50);
    EXPECT_TRUE(empty.items.empty()) << missing;
    EXPECT_EQ(empty.total, 0) << missing;
  }
  // Not visible to the caller: an empty page, not an error.
  EXPECT_EQ(collect(registry, only({2}), 1, std::nullopt, {}, 1, 50).total, 0);
  EXPECT_EQ(collect(registry, only({}), 1, std::nullopt, {}, 1, 50).total, 0);
  EXPECT_EQ(collect(registry, only({1}), 1, std::nullopt, {}, 1, 50).total, 2);
}

TEST(ImageListAssembly, VisibilityLimitsTheMergeWithoutFallingBack) {
  TestLibrary lib;
  lib.add_directory(1);
  lib.add_directory(2);
  lib.add_items(1, numbered_items(1, 2));
  lib.add_items(2, numbered_items(5, 3));
  // A row that would raise the total to 1 if an empty visible set fell back to library.db.
  insert_item(*lib.library_db(), Item{.id = 9}, true, 1);
  db::LibraryRegistry registry{lib.handle()};
  // Both the rows and the total are limited: only the three items of directory 2 count.
  EXPECT_EQ(collect(registry, only({2}), std::nullopt, std::nullopt, {}, 1, 50).total, 3);
  // Directory databases exist but none is visible: empty, library.db is not consulted.
  ListPage none = collect(registry, only({}), std::nullopt, std::nullopt, {}, 1, 50);
  EXPECT_EQ(none.total, 0);
  EXPECT_TRUE(none.items.empty());
}

TEST(ImageListAssembly, LibrarySelection) {
  // The second library's id contains a space, so the thumbnail URL has to carry it as lib%20one.
  TestLibrary primary("Local Library"), mounted("Mounted", std::string("lib one"));
  primary.add_directory(1);
  primary.add_items(1, numbered_items(1, 2));
  // Both libraries have a directory 1 with items 1 and 2, so only library_id tells those rows
  // apart, and a merge that mixed them up would miss the total of 5.
  mounted.add_directory(1);
  mounted.add_items(1, numbered_items(1, 3));
  db::LibraryRegistry registry{primary.handle()};
  db::register_library(registry, db::open_library(mounted.root(), "Mounted"));

  ListPage all = collect(registry, kEverything, std::nullopt, std::nullopt, {}, 1, 50);
  EXPECT_EQ(all.total, 5);
  int from_mounted = 0;
  for (const auto& it : all.items) {
    if (it["library_id"] == "lib one") {
      ++from_mounted;
      EXPECT_EQ(it["thumbnail_url"], fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id=lib%20one&file_hash=hash{}",
                                                 it["id"].get<std::int64_t>(), it["id"].get<std::int64_t>()));
    } else {
      EXPECT_EQ(it["library_id"], primary.uuid());
    }
  }
  EXPECT_EQ(from_mounted, 3);
  // The word primary and the library's uuid select the same library; its 2 rows against 3 in the
  // mounted one show which was read.
  EXPECT_EQ(collect(registry, kEverything, std::nullopt, std::string("primary"), {}, 1, 50).total, 2);
  EXPECT_EQ(collect(registry, kEverything, std::nullopt, primary.uuid(), {}, 1, 50).total, 2);
  EXPECT_EQ(collect(registry, kEverything, std::nullopt, std::string("lib one"), {}, 1, 50).total, 3);
  // A directory id counts within the named library: directory 1 gives 3 rows here, not the
  // primary's 2.
  EXPECT_EQ(collect(registry, kEverything, 1, std::string("lib one"), {}, 1, 50).total, 3);
  // Leaving the library out selects all of them, but an id that is given and matches none is a
  // 404, not an empty page.
  for (std::string bad : {"nope", ""}) {
    try {
      collect(registry, kEverything, std::nullopt, bad, {}, 1, 50);
      FAIL() << bad;
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.status(), 404);
      EXPECT_EQ(e.message(), "Library '" + bad + "' not found or not mounted");
    }
  }
}

TEST(ImageListAssembly, LibraryDbRoad) {
  TestLibrary lib;
  // The directories have rows but no databases of their own, and that is what sends the request to
  // library.db.
  lib.add_directory(1, {}, false);
  lib.add_directory(2, {}, false);
  auto conn = lib.library_db();
  insert_item(*conn, Item{.id = 1}, true, 1);
  insert_item(*conn, Item{.id = 2}, true, 2);
  insert_item(*conn, Item{.id = 3}, true, 2);
  // Stored under the library's uuid, so a request for primary finds it only if that word is
  // resolved to the uuid first.
  lib.watch(2, 3, lib.uuid(), true, 1.0);
  db::LibraryRegistry registry{lib.handle()};

  ListPage page = collect(registry, kEverything, std::nullopt, std::nullopt, {}, 1, 50);
  EXPECT_EQ(ids_of(page), (Ids{3, 2, 1}));
  // Rows from library.db carry no directory_id in the answer, though each was inserted under one.
  EXPECT_TRUE(page.items[0]["directory_id"].is_null());
  // Visibility still works from the directory stored with the row: only item 1 belongs to
  // directory 1.
  EXPECT_EQ(collect(registry, only({1}), std::nullopt, std::nullopt, {}, 1, 50).total, 1);
  // "primary" and the uuid scope the watch history alike.
  ImageListFilter watched;
  watched.watched_status = "watched";
  EXPECT_EQ(ids_of(collect(registry, kEverything, std::nullopt, std::string("primary"), watched, 1, 50)), (Ids{3}));
  EXPECT_EQ(ids_of(collect(registry, kEverything, std::nullopt, lib.uuid(), watched, 1, 50)), (Ids{3}));
}

}  // namespace
}  // namespace tessara::services::image_list
