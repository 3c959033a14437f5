// The list query of items kept in a library's own library.db.
#include "services/image_list/library_query.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "library_fixture.h"

namespace tessara::services::image_list {
namespace {

using namespace tessara::testing::image_list;
using LibraryQueryIds = std::vector<std::int64_t>;

// Drops the page order, so that the condition cases compare which rows match and not how they are
// sorted.
LibraryQueryIds sorted_ids(const ListPage& page) {
  LibraryQueryIds out;
  for (const auto& it : page.items) out.push_back(it["id"].get<std::int64_t>());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets up five items in library.db: 1, 3 and 5 in directory 1, 2 in directory 2, and 4 in no
// watched directory. Items 1 and 2 carry the tag red, and each has a completed view.
class LibraryQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The false skips the directory's own database, because the items of this test are in
    // library.db.
    lib.add_directory(1, {.name = "Photos"}, false);
    lib.add_directory(2, {}, false);
    auto conn = lib.library_db();
    insert_item(*conn, Item{.id = 1, .import_source = "Alpha", .path = "/media/dir1/O'Brien.png"}, true, 1);
    // The extension mp4 is derived from the path and makes this the one video of the set.
    insert_item(*conn, Item{.id = 2, .rating = "x", .path = "/media/dir2/clip.mp4"}, true, 2);
    // Empty, while items 2 and 4 have NULL here, so that the unfiled case meets both forms.
    insert_item(*conn, Item{.id = 3, .import_source = "", .path = "/media/dir1/c.png"}, true, 1);
    insert_item(*conn, Item{.id = 4, .path = "/elsewhere/d.png"}, true, std::nullopt);
    // Belongs to directory 1 like items 1 and 3, but its file is missing. No case expects it, so
    // it has to stay out of both the items and the total.
    insert_item(*conn, Item{.id = 5, .file_status = "missing"}, true, 1);
    std::int64_t red = lib.add_tag("red");
    // ?1 appears twice, so one bound tag id serves both rows.
    conn->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (1, ?1), (2, ?1)", red);
    lib.watch(1, 1, lib.uuid(), true, 10.0);
    // Completed as well, but under another library's id. That is what separates "watched
    // anywhere", giving 1 and 2, from "watched in this library", giving 1.
    lib.watch(2, 2, std::string("other"), true, 10.0);
  }

  // For visible, nullopt sets no limit, while an empty list means that no directory may be seen
  // and gives no rows.
  ListPage run(const ImageListFilter& f, std::optional<LibraryQueryIds> visible = std::nullopt) {
    auto conn = lib.library_db();
    return list_library_db_images(*conn, f, visible);
  }

  // GoogleTest makes a new fixture object for each test, so each one starts from a fresh library.
  TestLibrary lib;
};

TEST_F(LibraryQueryTest, Conditions) {
  struct Case {
    const char* name;
    std::function<void(ImageListFilter&)> set;
    std::optional<LibraryQueryIds> visible;
    LibraryQueryIds want;
  };
  // Item 4 has no watched directory and drops out once a visible list is given: directory 1 alone
  // leaves items 1 and 3.
  const Case cases[] = {
      {"nothing asked", [](ImageListFilter&) {}, std::nullopt, {1, 2, 3, 4}},
      {"visible directory 1", [](ImageListFilter&) {}, LibraryQueryIds{1}, {1, 3}},
      {"nothing visible", [](ImageListFilter&) {}, LibraryQueryIds{}, {}},
      {"videos only", [](ImageListFilter& f) { f.show_images = false; }, std::nullopt, {2}},
      {"required tag by name", [](ImageListFilter& f) { f.tags = {"red"}; }, std::nullopt, {1, 2}},
      {"unknown required tag", [](ImageListFilter& f) { f.tags = {"nope"}; }, std::nullopt, {}},
      {"excluded tag", [](ImageListFilter& f) { f.exclude_tags = {"red"}; }, std::nullopt, {3, 4}},
      {"rating", [](ImageListFilter& f) { f.ratings = {"x"}; }, std::nullopt, {2}},
      {"unfiled: NULL and empty", [](ImageListFilter& f) { f.import_source = "__unfiled__"; }, std::nullopt, {2, 3, 4}},
      {"filename through a bound pattern", [](ImageListFilter& f) { f.filename = "O'Brien"; }, std::nullopt, {1}},
      {"watched anywhere", [](ImageListFilter& f) { f.watched_status = "watched"; }, std::nullopt, {1, 2}},
      {"watched in this library",
       [this](ImageListFilter& f) {
         f.watched_status = "watched";
         // The id is known only at run time, hence the captured this.
         f.library_id = lib.uuid();
       },
       std::nullopt, {1}},
      {"watched in directory 2",
       [](ImageListFilter& f) {
         f.watched_status = "watched";
         // Item 1 was viewed under directory 1, so item 2 alone is left.
         f.directory_id = 2;
       },
       std::nullopt, {2}},
      {"unwatched in this library",
       [this](ImageListFilter& f) {
         f.watched_status = "unwatched";
         // Item 2 counts as unwatched here although a completed view exists, because that view
         // names another library.
         f.library_id = lib.uuid();
       },
       std::nullopt, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    ImageListFilter f;
    c.set(f);
    ListPage page = run(f, c.visible);
    EXPECT_EQ(sorted_ids(page), c.want) << c.name;
    // The total counts matches before paging; it equals the number of items here because each
    // result fits on one page.
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.want.size())) << c.name;
  }
}

TEST_F(LibraryQueryTest, ItemsNameTheirDirectoryAndPageByTheOrder) {
  ImageListFilter f;
  // The items share one creation date and have no modification date, so the id decides: 1, 2, 3,
  // 4. Offset 1 with two per page then takes 2 and 3.
  f.sort = "oldest";
  f.per_page = 2;
  f.offset = 1;
  ListPage page = run(f);
  EXPECT_EQ(page.total, 4);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0]["id"], 2);
  EXPECT_EQ(page.items[0]["directory_name"], "/media/dir2");  // no name: the path
  EXPECT_EQ(page.items[1]["id"], 3);
  EXPECT_EQ(page.items[1]["directory_name"], "Photos");
  EXPECT_EQ(page.items[1]["file_path"], "/media/dir1/c.png");
  // Stays null even though the item has a watched directory and shows its name.
  EXPECT_TRUE(page.items[1]["directory_id"].is_null());

  // Three of the four matches are skipped, which leaves item 4 alone on a short page.
  f.offset = 3;
  ListPage last = run(f);
  ASSERT_EQ(last.items.size(), 1u);
  EXPECT_TRUE(last.items[0]["directory_name"].is_null());  // no watched directory
  EXPECT_EQ(last.items[0]["tags"], core::Json::array());
}

// The four rows carry ties, NULLs and names differing only in case, so that tie-breaks and
// fallbacks show in the result.
TEST(LibraryQueryOrder, EverySortOrder) {
  TestLibrary lib;
  auto conn = lib.library_db();
  for (const Item& it : {
           Item{.id = 1, .original_filename = "banana.png", .width = 10, .height = 10, .file_size = 300,
                .import_source = "b", .created_at = "2024-01-01", .file_modified_at = "2024-03-01"},
           Item{.id = 2, .original_filename = "Apple.png", .width = 20, .height = 20, .file_size = 100,
                .duration = 5.0, .import_source = "A", .created_at = "2024-05-01"},
           Item{.id = 3, .original_filename = "cherry.png", .height = 30, .file_size = 300, .duration = 0.0,
                .created_at = "2020-01-01", .file_modified_at = "2024-03-01"},
           Item{.id = 4, .original_filename = "apple.png", .width = 5, .height = 5, .file_size = 200, .duration = 100,
                .import_source = "a", .created_at = "2024-01-01", .file_modified_at = "2024-02-01"},
       })
    insert_item(*conn, it, true);
  // For newest, item 2 has no modification date and counts by its creation date 2024-05-01, so it
  // leads; 3 and 1 tie on 2024-03-01 and the higher id comes first. For resolution_low, item 3
  // lacks a width and counts as 0, before 25, 100 and 400. Sort names are case-sensitive, so
  // OLDEST falls back to newest.
  const std::pair<const char*, LibraryQueryIds> cases[] = {
      {"newest", {2, 3, 1, 4}},            {"oldest", {4, 1, 3, 2}},
      {"filename_asc", {2, 4, 1, 3}},      {"filename_desc", {3, 1, 4, 2}},
      {"folder_asc", {3, 2, 4, 1}},        {"folder_desc", {1, 4, 2, 3}},
      {"filesize_smallest", {2, 4, 1, 3}}, {"filesize_largest", {3, 1, 4, 2}},
      {"resolution_low", {3, 4, 1, 2}},    {"resolution_high", {2, 1, 4, 3}},
      {"duration_shortest", {3, 2, 4, 1}}, {"duration_longest", {4, 2, 3, 1}},
      {"OLDEST", {2, 3, 1, 4}},
  };
  for (const auto& [sort, want] : cases) {
    ImageListFilter f;
    f.sort = sort;
    LibraryQueryIds got;
    // Ids are taken in page order and not sorted, since the order is what is being tested.
    for (const auto& it : list_library_db_images(*conn, f, std::nullopt).items) got.push_back(it["id"].get<std::int64_t>());
    EXPECT_EQ(got, want) << sort;
  }
}

}  // namespace
}  // namespace tessara::services::image_list
