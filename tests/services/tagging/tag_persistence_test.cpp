// Storing predictions (tags in library.db, links in the directory database) and the post counts
// summed over every directory database of the library.
#include <gtest/gtest.h>

#include "services/tagging/tag_persistence.h"
#include "services/tagging/tag_post_counts.h"
#include "services/tagging/tagging_fixture.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;

class TagPersistence : public ::testing::Test, public testing::TaggingFixture {
 protected:
  std::string persist(const std::vector<AutoTagPrediction>& predictions, std::int64_t dir, std::int64_t image) {
    try {
      persist_auto_tag_predictions(predictions, library(), dir, image);
      return "";
    } catch (const core::AppError& e) {
      return e.display();
    }
  }
  core::log::Capture logs;
};

TEST_F(TagPersistence, ReplacesAutomaticLinksOnlyAndRecountsWhatChanged) {
  const std::int64_t dir = add_directory(folder());
  const std::int64_t image = add_image(dir, folder() / "a.png");
  const std::int64_t other = add_image(dir, folder() / "b.png");
  const std::int64_t kept = add_tag("kept_manual", "meta");
  const std::int64_t old_auto = add_tag("old_auto");
  const std::int64_t chara = add_tag("hero", "character");
  link(dir, image, kept, true, 0.3);
  link(dir, image, old_auto, false, 0.7);
  link(dir, other, old_auto, false, 0.7);

  // A manual link wins over the prediction of the same tag; an existing tag keeps its category.
  ASSERT_EQ(persist({{"fresh", "artist", 0.6}, {"hero", "general", 0.9}, {"kept_manual", "general", 0.95}}, dir, image),
            "");
  EXPECT_EQ(links_of(dir, image), "fresh:artist:0.6:0 hero:character:0.9:0 kept_manual:meta:0.3:1");
  EXPECT_EQ(post_count("fresh"), 1);
  EXPECT_EQ(post_count("hero"), 1);
  EXPECT_EQ(post_count("old_auto"), 1);  // recounted: only the other image links it now
  EXPECT_EQ(post_count("kept_manual"), 1);
  (void)chara;

  // An empty list removes every automatic link, keeps the manual one, and the tags keep their rows.
  ASSERT_EQ(persist({}, dir, image), "");
  EXPECT_EQ(links_of(dir, image), "kept_manual:meta:0.3:1");
  EXPECT_EQ(post_count("fresh"), 0);
  EXPECT_EQ(post_count("hero"), 0);
  EXPECT_TRUE(has_tag("fresh"));
  EXPECT_EQ(links_of(dir, other), "old_auto:general:0.7:0");
}

TEST_F(TagPersistence, UnknownImageWritesNothing) {
  const std::int64_t dir = add_directory(folder());
  add_image(dir, folder() / "a.png");
  EXPECT_EQ(persist({{"new_tag", "general", 0.5}}, dir, 99), "Not found: Image 99 was not found in directory 1");
  EXPECT_EQ(tag_rows(), 0);
}

TEST_F(TagPersistence, FailedLinksRemoveOnlyThisRunsUnusedNewTags) {
  const std::int64_t dir = add_directory(folder());
  const std::int64_t dir2 = add_directory(files() / "second");
  const std::int64_t image = add_image(dir, folder() / "a.png");
  const std::int64_t before = add_tag("existing");
  // The second new tag will take the next id; another directory links that id meanwhile.
  const std::int64_t next = conn()->query_one<std::int64_t>("SELECT seq FROM sqlite_sequence WHERE name = 'tags'") + 2;
  const std::int64_t image2 = add_image(dir2, files() / "second" / "b.png", false);
  link(dir2, image2, next, false, 0.5);
  dir_conn(dir)->execute(
      "CREATE TRIGGER refuse_links BEFORE INSERT ON image_tags BEGIN SELECT RAISE(ABORT, 'links refused'); END");

  EXPECT_EQ(persist({{"a_new", "general", 0.5}, {"b_new", "general", 0.5}, {"existing", "general", 0.5}}, dir, image),
            "Internal error: Database error: links refused");
  EXPECT_FALSE(has_tag("a_new"));
  EXPECT_TRUE(has_tag("b_new"));  // linked elsewhere by now
  EXPECT_EQ(conn()->query_one<std::int64_t>("SELECT id FROM tags WHERE name = 'b_new'"), next);
  EXPECT_TRUE(has_tag("existing"));
  EXPECT_NE(before, 0);
  EXPECT_EQ(links_of(dir, image), "");

  // A run that only names tags created earlier never deletes them when it fails.
  EXPECT_EQ(persist({{"existing", "general", 0.5}}, dir, image), "Internal error: Database error: links refused");
  EXPECT_TRUE(has_tag("existing"));
}

TEST_F(TagPersistence, CountsSumEveryDirectoryDatabaseAndSkipUnreadableOnes) {
  const std::int64_t d1 = add_directory(folder());
  const std::int64_t d2 = add_directory(files() / "second");
  const std::int64_t five = add_tag("five");
  const std::int64_t none = add_tag("none");
  const std::int64_t only_main = add_tag("only_main");
  for (int i = 0; i < 3; ++i) link(d1, add_image(d1, folder() / fmt::format("{}.png", i), false), five, i == 0, 0.5);
  for (int i = 0; i < 2; ++i)
    link(d2, add_image(d2, files() / "second" / fmt::format("{}.png", i), false), five, false, 0.5);
  conn()->execute("UPDATE tags SET post_count = 9");
  // library.db's own image_tags does not count.
  conn()->execute("INSERT INTO images (id, filename, file_hash) VALUES (1, 'm.png', 'm')");
  conn()->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (1, ?1)", only_main);
  // A file in the folder that is not a database.
  tessara::testing::write_file(root() / "directories" / "7.db", std::string(4096, 'z'));

  refresh_tag_post_counts(library(), {five, none, only_main});
  EXPECT_EQ(post_count("five"), 5);
  EXPECT_EQ(post_count("none"), 0);
  EXPECT_EQ(post_count("only_main"), 0);
  EXPECT_TRUE(has_tag("none"));
  EXPECT_TRUE(logs.contains("[TaskQueue] Skipping unavailable directory #7 during tag count refresh"));

  // An empty set reads and writes nothing.
  conn()->execute("UPDATE tags SET post_count = 9");
  refresh_tag_post_counts(library(), {});
  EXPECT_EQ(post_count("five"), 9);
}

}  // namespace
}  // namespace tessara::services
