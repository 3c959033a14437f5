// The per-directory list query: every filter condition, every order, paging and unreadable rows,
// against a real directory database and library.db.
#include "services/image_list/directory_query.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "library_fixture.h"

namespace tessara::services::image_list {
namespace {

using namespace tessara::testing::image_list;
using Ids = std::vector<std::int64_t>;

// The parsed result is dereferenced unchecked, so pass valid RFC 3339 text with an offset.
core::SystemTime at(const char* rfc3339) { return *core::parse_rfc3339(rfc3339); }

// Keeps the page's own order, so the order tests compare its result directly while filter tests
// pass it through sorted() first.
Ids directory_query_ids_of(const ListPage& page) {
  Ids out;
  for (const auto& it : page.items) out.push_back(it["id"].get<std::int64_t>());
  return out;
}

Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Directory 1 holds eight items, each built to sit on one side of several filter conditions.
// Changing a field of one item can therefore move it in or out of expected lists far from the
// condition you had in mind.
class DirectoryQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_directory(1, {.name = "Dir One"});
    red = lib.add_tag("red");
    blue_sky = lib.add_tag("blue_sky", "character");
    cat = lib.add_tag("cat");

    // The age range 20 to 30 must match max_age = 25, although its upper end is above 25: the
    // range's low end decides. With min_age = 35 it drops out because 30 is below 35. The quote in
    // the path checks that filter text reaches the query intact.
    Item i1{.id = 1, .original_filename = "b.png", .width = 100, .height = 200, .rating = "pg", .is_favorite = true,
            .num_faces = 2, .min_age = 20, .max_age = 30, .import_source = "Alpha",
            .created_at = "2024-06-15T10:00:00+00:00", .path = "/media/d/O'Brien_1.png"};
    // axb.jpg is here to match the pattern a_b, where the underscore takes any one character. The
    // zero face count must land in "without faces", together with items that set no count.
    Item i2{.id = 2, .width = 300, .height = 100, .rating = "x", .num_faces = 0, .created_at = "2024-06-10 08:00:00",
            .path = "/media/d/axb.jpg"};
    // The one item with a duration, so both duration bounds expect it alone: items without a
    // duration fail a minimum and a maximum alike. Its empty import source is distinct from an
    // unset one, which the import source cases tell apart.
    Item i3{.id = 3, .width = 640, .height = 640, .duration = 12.5, .rating = "r", .import_source = "",
            .created_at = "2023-01-01T00:00:00+00:00", .path = "/media/d/a_b.mp4"};
    // Has no duration or size, yet is expected among the videos, so the media kind cannot depend
    // on a duration being present. The rating xxx guards against the filter x matching by prefix.
    Item i4{.id = 4, .rating = "xxx", .import_source = "Beta", .created_at = "2024-05-20T00:00:00.5+00:00",
            .path = "/media/d/clip.webm"};
    Item i5{.id = 5, .file_status = "missing"};
    Item i6{.id = 6, .discarded = true};
    // A tif is in neither the images-only nor the videos-only list, but does appear when both
    // kinds are on. Turning both on is thus wider than joining the two separate results.
    Item i7{.id = 7, .created_at = "2024-06-15 00:30:00", .path = "/media/d/scan.tif"};
    Item i8{.id = 8, .width = 800, .height = 720, .rating = "pg13", .min_age = 40, .max_age = 50,
            .import_source = "Alpha", .created_at = "2023-09-01T00:00:00+00:00", .path = "/media/d/g.gif"};
    lib.add_items(1, {i1, i2, i3, i4, i5, i6, i7, i8});
    // Item 4 also has a missing second file: one available file is enough.
    lib.directory_db(1)->execute(
        "INSERT INTO image_files (image_id, original_path, file_extension, file_status) VALUES (4, '/x/gone.webm', "
        "'webm', 'missing')");
    // Item 1 has both tags and item 2 just red, which separates "has each required tag" ({1}) from
    // "has one of them" ({1, 2}).
    lib.tag(1, 1, red);
    lib.tag(1, 1, blue_sky);
    lib.tag(1, 2, red);
    lib.tag(1, 3, cat);
    lib.watch(1, 2, lib.uuid(), true, 30.0);
    lib.watch(1, 3, lib.uuid(), false, 5.0);
    // Same directory and image id as item 8, but recorded under another library's id, so item 8
    // must still count as unwatched.
    lib.watch(1, 8, std::string("another-library"), true, 1.0);
    // Belongs to directory 2, so item 1 of directory 1 stays unwatched.
    // WatchHistoryOfAnotherDirectory relies on this row too, and adds directory 2 itself.
    lib.watch(2, 1, lib.uuid(), true, 1.0);
  }

  // Passes the fixed now, so timeframe results don't change with the day the tests run. The
  // directory must already have been added, and the name handed over is "Dir One" whichever id is
  // asked for.
  ListPage run(const ImageListFilter& f, std::int64_t directory_id = 1) {
    return list_directory_db_images(db::directory_db_pool(lib.context().directory_dbs, directory_id), lib.context().pool,
                                    directory_id, std::string("Dir One"), f, lib.uuid(), now);
  }

  // "today" depends on the local zone, so the zone is pinned for the fixture's lifetime. Being
  // declared first, it is set up before lib and torn down after it.
  InZone utc{"UTC0"};
  TestLibrary lib;
  std::int64_t red = 0, blue_sky = 0, cat = 0;
  // Noon on 15 June 2024 places the items: 10 June falls in the week, 20 May in the month, 1
  // September 2023 in the year, and 1 January 2023 outside them all.
  core::SystemTime now = at("2024-06-15T12:00:00+00:00");
};

TEST_F(DirectoryQueryTest, EachFilterCondition) {
  struct Case {
    const char* name;
    std::function<void(ImageListFilter&)> set;
    Ids want;
  };
  // Items 5 (missing file) and 6 (discarded) are left out even with no filter set.
  const Ids all = {1, 2, 3, 4, 7, 8};
  // Some expectations are easy to misread. min_height = 150 rejects item 1, which is 100 by 200,
  // so a tall image with a short width does not pass; items 3 (640 by 640) and 8 (800 by 720) do.
  // min_width alone changes nothing. Timeframe and orientation names in another case are ignored
  // and give the full list, whereas a tag in another case is an unknown tag and gives none.
  const Case cases[] = {
      {"nothing asked", [](ImageListFilter&) {}, all},
      {"images only (no tif)", [](ImageListFilter& f) { f.show_videos = false; }, {1, 2, 8}},
      {"videos only", [](ImageListFilter& f) { f.show_images = false; }, {3, 4}},
      {"favourites only", [](ImageListFilter& f) { f.favorites_only = true; }, {1}},
      {"favourites excluded", [](ImageListFilter& f) { f.exclude_favorites = true; }, {2, 3, 4, 7, 8}},
      {"rating x", [](ImageListFilter& f) { f.ratings = {"x"}; }, {2}},
      {"ratings pg, pg13", [](ImageListFilter& f) { f.ratings = {"pg", "pg13"}; }, {1, 7, 8}},
      {"min_age", [](ImageListFilter& f) { f.min_age = 35; }, {8}},
      {"max_age", [](ImageListFilter& f) { f.max_age = 25; }, {1}},
      {"with faces", [](ImageListFilter& f) { f.has_faces = true; }, {1}},
      {"without faces", [](ImageListFilter& f) { f.has_faces = false; }, {2, 3, 4, 7, 8}},
      {"today", [](ImageListFilter& f) { f.timeframe = "today"; }, {1, 7}},
      {"week", [](ImageListFilter& f) { f.timeframe = "week"; }, {1, 2, 7}},
      {"month", [](ImageListFilter& f) { f.timeframe = "month"; }, {1, 2, 4, 7}},
      {"year", [](ImageListFilter& f) { f.timeframe = "year"; }, {1, 2, 4, 7, 8}},
      {"Week (other case)", [](ImageListFilter& f) { f.timeframe = "Week"; }, all},
      {"filename with a quote", [](ImageListFilter& f) { f.filename = "O'Brien"; }, {1}},
      {"underscore is a wildcard", [](ImageListFilter& f) { f.filename = "a_b"; }, {2, 3}},
      {"percent matches all", [](ImageListFilter& f) { f.filename = "%"; }, all},
      {"pattern reaches folders", [](ImageListFilter& f) { f.filename = "media/d"; }, all},
      {"required tag", [](ImageListFilter& f) { f.tags = {"red"}; }, {1, 2}},
      {"two required tags", [](ImageListFilter& f) { f.tags = {"red", "blue_sky"}; }, {1}},
      {"required tag twice", [](ImageListFilter& f) { f.tags = {"red", "red"}; }, {1, 2}},
      {"unknown required tag", [](ImageListFilter& f) { f.tags = {"red", "nope"}; }, {}},
      {"required tag in other case", [](ImageListFilter& f) { f.tags = {"Red"}; }, {}},
      {"excluded tag", [](ImageListFilter& f) { f.exclude_tags = {"red"}; }, {3, 4, 7, 8}},
      {"unknown excluded tag", [](ImageListFilter& f) { f.exclude_tags = {"nope"}; }, all},
      {"min_width alone", [](ImageListFilter& f) { f.min_width = 4000; }, all},
      {"min_height", [](ImageListFilter& f) { f.min_height = 150; }, {3, 8}},
      {"landscape", [](ImageListFilter& f) { f.orientation = "landscape"; }, {2, 8}},
      {"portrait", [](ImageListFilter& f) { f.orientation = "portrait"; }, {1}},
      {"square", [](ImageListFilter& f) { f.orientation = "square"; }, {3}},
      {"Landscape (other case)", [](ImageListFilter& f) { f.orientation = "Landscape"; }, all},
      {"min_duration", [](ImageListFilter& f) { f.min_duration = 10; }, {3}},
      {"max_duration", [](ImageListFilter& f) { f.max_duration = 20; }, {3}},
      {"import source", [](ImageListFilter& f) { f.import_source = "Alpha"; }, {1, 8}},
      {"unfiled: NULL and empty", [](ImageListFilter& f) { f.import_source = "__unfiled__"; }, {2, 3, 7}},
      {"empty import source", [](ImageListFilter& f) { f.import_source = ""; }, {3}},
      {"watched", [](ImageListFilter& f) { f.watched_status = "watched"; }, {2}},
      {"in progress", [](ImageListFilter& f) { f.watched_status = "in_progress"; }, {3}},
      {"unwatched", [](ImageListFilter& f) { f.watched_status = "unwatched"; }, {1, 4, 7, 8}},
      {"no media kind", [](ImageListFilter& f) { f.show_images = f.show_videos = false; }, {}},
  };
  // A fresh filter per case keeps one condition from leaking into the next.
  for (const auto& c : cases) {
    ImageListFilter f;
    c.set(f);
    ListPage page = run(f);
    // Just the result is sorted, so the wanted ids in the table must be written in ascending
    // order.
    EXPECT_EQ(sorted(directory_query_ids_of(page)), c.want) << c.name;
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.want.size())) << c.name;
  }
}

TEST_F(DirectoryQueryTest, TodayStartsAtLocalMidnightComparedInUtc) {
  // In POSIX zone strings the sign counts hours west of UTC, so "JST-9" means nine hours ahead. It
  // overrides the fixture's UTC for this test.
  InZone tokyo("JST-9");
  lib.add_directory(3);
  // 2024-06-15 21:00 in Tokyo; the local day began at 2024-06-14 15:00 UTC.
  lib.add_items(3, {Item{.id = 1, .created_at = "2024-06-14T16:00:00+00:00"},
                    Item{.id = 2, .created_at = "2024-06-14 14:00:00"},
                    Item{.id = 3, .created_at = "2024-06-14 15:00:00"},
                    Item{.id = 4, .created_at = "2024-06-14T14:59:59.900+00:00"}});
  ImageListFilter f;
  f.timeframe = "today";
  // Item 3 lies exactly on the boundary and is included. Item 4 is 100 ms too early, but as plain
  // text its 'T' sorts after the space in "2024-06-14 15:00:00", so comparing raw strings would
  // let it in.
  EXPECT_EQ(sorted(directory_query_ids_of(run(f, 3))), (Ids{1, 3}));
}

// Image 2 is watched in directory 1 but must be unwatched here, since history is matched by
// directory as well as image id.
TEST_F(DirectoryQueryTest, WatchHistoryOfAnotherDirectory) {
  lib.add_directory(2);
  lib.add_items(2, numbered_items(1, 2));
  ImageListFilter f;
  f.watched_status = "watched";
  EXPECT_EQ(directory_query_ids_of(run(f, 2)), (Ids{1}));
  f.watched_status = "in_progress";
  EXPECT_EQ(run(f, 2).total, 0);
  f.watched_status = "unwatched";
  EXPECT_EQ(directory_query_ids_of(run(f, 2)), (Ids{2}));
}

TEST_F(DirectoryQueryTest, ItemsCarryFilesTagsAndLocator) {
  ImageListFilter f;
  f.tags = {"red", "blue_sky"};
  ListPage page = run(f);
  // Stops the test here if the count is wrong, because items[0] is read next.
  ASSERT_EQ(page.items.size(), 1u);
  const auto& it = page.items[0];
  EXPECT_EQ(it["file_path"], "/media/d/O'Brien_1.png");
  EXPECT_EQ(it["directory_name"], "Dir One");
  EXPECT_EQ(it["library_id"], lib.uuid());
  // Comparing the dumped text also fixes the order: red comes before blue_sky, so the tags are not
  // sorted by name.
  EXPECT_EQ(core::dump_compact(it["tags"]),
            R"([{"category":"general","name":"red"},{"category":"character","name":"blue_sky"}])");
  EXPECT_EQ(it["url"], "/api/images/1/file?directory_id=1&library_id=" + lib.uuid() + "&file_hash=hash1");
}

class DirectoryOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_directory(1);
    // Values are chosen to collide or be absent: 1 and 3 share a modification time and a file
    // size, 2 has no modification time, 3 lacks a width and an import source, and 1 has no
    // duration.
    lib.add_items(1, {
        Item{.id = 1, .original_filename = "banana.png", .width = 10, .height = 10, .file_size = 300,
             .import_source = "b", .created_at = "2024-01-01", .file_modified_at = "2024-03-01"},
        Item{.id = 2, .original_filename = "Apple.png", .width = 20, .height = 20, .file_size = 100,
             .duration = 5.0, .import_source = "A", .created_at = "2024-05-01"},
        Item{.id = 3, .original_filename = "cherry.png", .height = 30, .file_size = 300, .duration = 0.0,
             .created_at = "2020-01-01", .file_modified_at = "2024-03-01"},
        Item{.id = 4, .original_filename = "apple.png", .width = 5, .height = 5, .file_size = 200, .duration = 100,
             .import_source = "a", .created_at = "2024-01-01", .file_modified_at = "2024-02-01"},
    });
  }
  // The default page of 50 holds the four items, so a plain call shows the full order.
  Ids order(const char* sort, std::int64_t per_page = 50, std::int64_t offset = 0) {
    ImageListFilter f;
    f.sort = sort;
    f.per_page = per_page;
    f.offset = offset;
    return directory_query_ids_of(list_directory_db_images(db::directory_db_pool(lib.context().directory_dbs, 1), lib.context().pool,
                                           1, std::nullopt, f, lib.uuid()));
  }
  TestLibrary lib;
};

TEST_F(DirectoryOrderTest, EverySortOrder) {
  // For newest, item 2 falls back to its creation date, 1 May, and leads; 3 and 1 tie on 1 March
  // and the greater id goes first. Opposite orders mirror each other, ties included, except
  // duration: the item without one is last both ways, while 0.0 counts as a real duration. Unknown
  // names, including "Newest", give the newest order.
  const std::pair<const char*, Ids> cases[] = {
      {"newest", {2, 3, 1, 4}},            {"oldest", {4, 1, 3, 2}},
      {"filename_asc", {2, 4, 1, 3}},      {"filename_desc", {3, 1, 4, 2}},
      {"folder_asc", {3, 2, 4, 1}},        {"folder_desc", {1, 4, 2, 3}},
      {"filesize_smallest", {2, 4, 1, 3}}, {"filesize_largest", {3, 1, 4, 2}},
      {"resolution_low", {3, 4, 1, 2}},    {"resolution_high", {2, 1, 4, 3}},
      {"duration_shortest", {3, 2, 4, 1}}, {"duration_longest", {4, 2, 3, 1}},
      {"Newest", {2, 3, 1, 4}},            {"bogus", {2, 3, 1, 4}},
  };
  for (const auto& [sort, want] : cases) EXPECT_EQ(order(sort), want) << sort;
  // Random order can be checked just for completeness, not for sequence.
  EXPECT_EQ(sorted(order("random")), (Ids{1, 2, 3, 4}));
}

TEST_F(DirectoryOrderTest, PagingCountsEveryMatchAndSkipsUnreadableRows) {
  // The full order is 2, 3, 1, 4; skipping one and taking two leaves 3 and 1.
  EXPECT_EQ(order("newest", 2, 1), (Ids{3, 1}));
  ImageListFilter f;
  f.offset = 10;
  ListPage past = list_directory_db_images(db::directory_db_pool(lib.context().directory_dbs, 1), lib.context().pool,
                                           1, std::nullopt, f, lib.uuid());
  EXPECT_TRUE(past.items.empty());
  EXPECT_EQ(past.total, 4);

  // A width beyond 32 bits makes the row unreadable: left out of the page, still counted.
  lib.directory_db(1)->execute("UPDATE images SET width = 5000000000 WHERE id = 3");
  // The filter is reused, so the offset of 10 must be cleared or the page would be empty for the
  // wrong reason.
  f.offset = 0;
  ListPage page = list_directory_db_images(db::directory_db_pool(lib.context().directory_dbs, 1), lib.context().pool,
                                           1, std::nullopt, f, lib.uuid());
  EXPECT_EQ(directory_query_ids_of(page), (Ids{2, 1, 4}));
  // The total can exceed the number of items delivered, so a short page does not prove that the
  // matches have run out.
  EXPECT_EQ(page.total, 4);
}

}  // namespace
}  // namespace tessara::services::image_list
