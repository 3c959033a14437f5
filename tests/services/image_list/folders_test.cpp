// The folder view: grouping by import source over directories and libraries, counts, covers,
// the order of folders and the filters.
#include "services/image_list/folders.h"

#include <functional>

#include <gtest/gtest.h>

#include "library_fixture.h"

namespace tessara::services::image_list {
namespace {

using namespace tessara::testing::image_list;
using Names = std::vector<std::string>;

// An empty optional means no restriction, unlike a list, which admits just the directories it
// names.
const VisibilityQuery kFoldersEverything = [](db::Connection&) -> VisibleDirectories { return std::nullopt; };

Names names_of(const FolderPage& page) {
  Names out;
  for (const auto& f : page.folders) out.push_back(f["name"].get<std::string>());
  return out;
}

// Items share a default modification time, so the cover of a folder falls to the tie on id unless
// a test passes another time. A null source and an empty one are both accepted, to build the two
// forms of Unfiled.
Item in_folder(std::int64_t id, std::optional<std::string> source, std::string modified = "2024-03-01T00:00:00+00:00") {
  Item it;
  it.id = id;
  it.import_source = std::move(source);
  it.file_modified_at = std::move(modified);
  it.width = 10;
  it.height = 20;
  return it;
}

// Folder sizes matter here: Solo has a single item and is expected to be absent, so a folder needs
// at least two matching items to be listed. The other import sources in directory 1 have two each.
class FolderViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_directory(1);
    lib.add_directory(2);
    Item a1 = in_folder(8, "A");
    a1.filename = "O'Brien.png";
    Item a2 = in_folder(9, "A");
    // The lower-case name makes the file name filter prove that case is ignored: if it matched
    // just item 8, folder A would fall to one item and vanish from the result.
    a2.filename = "o'brien-2.png";
    lib.add_items(1, {in_folder(1, "Photos"), in_folder(2, "Photos", "2024-03-05T00:00:00+00:00"),
                      in_folder(3, "photos"), in_folder(11, "photos"), in_folder(4, std::nullopt), in_folder(5, ""),
                      in_folder(6, "b"), in_folder(7, "b"), a1, a2, in_folder(10, "Solo")});
    // Reuses id 1, which also exists in directory 1, so items must be told apart by directory. The
    // plus sign in the hash must come out as %2B in the thumbnail address, and the null height
    // shows that sizes are copied from the cover.
    Item newer = in_folder(1, "Photos", "2024-04-01T00:00:00+00:00");
    newer.file_hash = "ab+c";
    newer.width = 300;
    newer.height = std::nullopt;
    lib.add_items(2, {newer});
    std::int64_t red = lib.add_tag("red");
    // Both items of b are tagged, since one alone would leave the folder below two matches.
    lib.tag(1, 6, red);
    lib.tag(1, 7, red);
  }

  // The offset is worked out after the case has made its changes, so cases set page and per_page
  // and any offset they set is overwritten. Page 2 with 2 per page gives offset 2, hence Photos
  // and photos.
  FolderPage run(std::function<void(FolderListRequest&)> set = {}, const VisibilityQuery& visibility = kFoldersEverything) {
    FolderListRequest r;
    if (set) set(r);
    r.offset = (r.page - 1) * r.per_page;
    return collect_image_folders(registry, visibility, r);
  }

  TestLibrary lib;
  // Must stay declared after lib, whose handle it is built from.
  db::LibraryRegistry registry{lib.handle()};
};

TEST_F(FolderViewTest, GroupsCountsCoversAndOrder) {
  FolderPage page = run();
  EXPECT_EQ(page.total, 5);
  // Case is ignored first, which puts b before Photos; plain byte order would put the capital P
  // first. Names equal but for case stay separate folders, the capital one first.
  EXPECT_EQ(names_of(page), (Names{"A", "b", "Photos", "photos", "Unfiled"}));
  // Photos: two items here and one in directory 2, whose newer item is the cover.
  const auto& photos = page.folders[2];
  EXPECT_EQ(core::dump_compact(photos),
            R"({"count":3,"height":null,"name":"Photos","path":"Photos","thumbnail_url":"/api/images/1/thumbnail?directory_id=2&library_id=)" +
                lib.uuid() + R"(&file_hash=ab%2Bc","width":300})");
  // NULL and empty import sources make one Unfiled folder, listed last, without a path.
  const auto& unfiled = page.folders[4];
  EXPECT_EQ(unfiled["count"], 2);
  EXPECT_TRUE(unfiled["path"].is_null());
  EXPECT_EQ(unfiled["thumbnail_url"], "/api/images/5/thumbnail?directory_id=1&library_id=" + lib.uuid() + "&file_hash=hash5");
  // Covers among equal times: the greater id.
  EXPECT_EQ(page.folders[1]["thumbnail_url"], "/api/images/7/thumbnail?directory_id=1&library_id=" + lib.uuid() + "&file_hash=hash7");
}

TEST_F(FolderViewTest, Filters) {
  struct Case {
    const char* name;
    std::function<void(FolderListRequest&)> set;
    Names want;
  };
  // Directory 2 alone yields nothing because its Photos folder holds one item. A negative
  // min_height acts as no filter.
  const Case cases[] = {
      {"file name with a quote, any case", [](FolderListRequest& r) { r.filename = "O'Brien"; }, {"A"}},
      {"percent matches every name", [](FolderListRequest& r) { r.filename = "%"; }, {"A", "b", "Photos", "photos", "Unfiled"}},
      {"required tag", [](FolderListRequest& r) { r.tags = {"red"}; }, {"b"}},
      {"unknown tag skips the library", [](FolderListRequest& r) { r.tags = {"red", "nope"}; }, {}},
      {"videos", [](FolderListRequest& r) { r.media_type = "video"; }, {}},
      {"one directory", [](FolderListRequest& r) { r.directory_id = 2; }, {}},
      {"watched without history", [](FolderListRequest& r) { r.watched_status = "watched"; }, {}},
      {"unwatched without history", [](FolderListRequest& r) { r.watched_status = "unwatched"; }, {"A", "b", "Photos", "photos", "Unfiled"}},
      {"min_height below 1", [](FolderListRequest& r) { r.min_height = -4; }, {"A", "b", "Photos", "photos", "Unfiled"}},
      {"second page", [](FolderListRequest& r) { r.page = 2; r.per_page = 2; }, {"Photos", "photos"}},
      {"past the end", [](FolderListRequest& r) { r.page = 9; }, {}},
  };
  for (const auto& c : cases) {
    FolderPage page = run(c.set);
    EXPECT_EQ(names_of(page), c.want) << c.name;
  }
  EXPECT_EQ(run([](FolderListRequest& r) { r.page = 9; }).total, 5);
  // Photos in directory 1 only, when directory 2 is not visible: its count drops to 2.
  FolderPage hidden = run({}, [](db::Connection&) -> VisibleDirectories { return std::vector<std::int64_t>{1}; });
  // Index 2 is still Photos, as its two items in directory 1 keep it listed.
  EXPECT_EQ(hidden.folders[2]["count"], 2);
}

// Solo has one item in each library, so it reaches two and appears only once the libraries are
// merged. Its cover is the 2025 item, and the address carries that item's own library id with the
// space escaped.
TEST_F(FolderViewTest, FoldersMergeAcrossLibraries) {
  TestLibrary other("Other", std::string("lib two"));
  other.add_directory(4);
  other.add_items(4, {in_folder(1, "Solo", "2025-01-01T00:00:00+00:00")});
  db::register_library(registry, db::open_library(other.root(), "Other"));
  FolderPage page = run();
  EXPECT_EQ(names_of(page), (Names{"A", "b", "Photos", "photos", "Solo", "Unfiled"}));
  EXPECT_EQ(page.folders[4]["thumbnail_url"], "/api/images/1/thumbnail?directory_id=4&library_id=lib%20two&file_hash=hash1");
  // The other library lacks the tag: only this one adds folders.
  EXPECT_EQ(names_of(run([](FolderListRequest& r) { r.tags = {"red"}; })), (Names{"b"}));
  // An unknown library id is an error, unlike an unknown tag, which simply gives no folders.
  // FAIL() catches the case where nothing is thrown.
  try {
    run([](FolderListRequest& r) { r.library_id = "nope"; });
    FAIL();
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.message(), "Library 'nope' not found or not mounted");
  }
}

// The function acts as a strict less-than: equal names give false, as sorting requires. The empty
// name takes the place of Unfiled and goes after the others.
TEST(FolderNames, Order) {
  EXPECT_TRUE(compare_folder_names("A", "a"));
  EXPECT_TRUE(compare_folder_names("a", "b"));
  EXPECT_TRUE(compare_folder_names("A", "b"));
  EXPECT_FALSE(compare_folder_names("b", "A"));
  EXPECT_TRUE(compare_folder_names("zzz", ""));
  EXPECT_TRUE(compare_folder_names("\xF4\x8F\xBF\xBE", ""));  // even U+10FFFE comes before Unfiled
  EXPECT_FALSE(compare_folder_names("", "zzz"));
  EXPECT_FALSE(compare_folder_names("a", "a"));
}

}  // namespace
}  // namespace tessara::services::image_list
