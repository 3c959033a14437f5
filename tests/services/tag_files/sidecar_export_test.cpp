// Export of tag files from a library the program built: the path checks, the equal-set rule, the
// database limits and a round trip into a fresh library.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/tag_files/sidecar_groups.h"
#include "services/tag_files/tag_library.h"
#include "services/tag_files/tag_text.h"
#include "support/test_env.h"

namespace tessara::services::tag_files {
namespace {

namespace fs = std::filesystem;
using testing::TagLibrary;
using tessara::testing::read_file;
using tessara::testing::write_file;

// One library with two tag files to export: a.png and a.jpg share the stem of a.txt and form a
// group of two targets, while b.png has b.txt to itself.
class SidecarExport : public ::testing::Test, public TagLibrary {
 protected:
  SidecarExport() : w(dir("w")) {
    for (const char* name : {"a.png", "a.jpg", "b.png"}) picture(w / name);
    d = watch(w);
    b = image_of(d, w / "b.png");
  }
  // Plans anew on each call, so pictures scanned or rows deleted since the last call are taken
  // into account.
  StemGroup group(const std::string& name) { return group_named(plan({{"primary", d}}), name); }
  SidecarResult run(const std::string& name, bool overwrite) {
    return export_stem_group(*state->libraries, group(name), overwrite);
  }
  // Adds to the tags an image already has and never removes any. Each call gets a full budget, so
  // no test here depends on what is left of it.
  void give(std::int64_t image, const TagSet& tags) {
    std::uint64_t budget = kWd14QueryBudget;
    ASSERT_EQ(apply_sidecar_tags(library(), d, image, tags, budget).error, std::nullopt);
  }
  // Links straight to tag ids, for sets no tag file could carry.
  void link_ids(std::int64_t image, std::int64_t from, std::int64_t to) {
    // The range includes from and excludes to: 1 to 10002 gives 10,001 links. One transaction
    // spares a commit per row. The ids need no matching tag, because the tag definitions are in
    // another database.
    auto c = dir_conn(d);
    db::Transaction tx(*c);
    auto insert = c->prepare("INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (?1, ?2, 1)");
    for (std::int64_t id = from; id < to; ++id) {
      insert.bind(1, image).bind(2, id);
      insert.run();
    }
    tx.commit();
  }

  fs::path w;
  std::int64_t d = 0, b = 0;
};

TEST_F(SidecarExport, WritesTheCommonSet) {
  // An image without tags still exports: the result is an empty file without even a newline.
  const SidecarResult none = run("b.txt", false);
  EXPECT_EQ(none.status, SidecarStatus::Exported);
  EXPECT_EQ(none.tags_parsed, 0u);
  EXPECT_EQ(read_file(w / "b.txt"), "");

  const StemGroup a = group("a.txt");
  for (const MediaTarget& t : a.targets) give(t.image_id, {"x", "y"});
  const SidecarResult equal = run("a.txt", false);
  EXPECT_EQ(equal.status, SidecarStatus::Exported);
  EXPECT_EQ(equal.tags_parsed, 2u);
  EXPECT_EQ(read_file(w / "a.txt"), "x, y\n");

  // Removed so that its absence at the end proves that the conflict wrote nothing.
  fs::remove(w / "a.txt");
  // Only one of the two targets gets the extra tag, so the sets are now {x, y} and {x, y, z}.
  // Overwriting does not settle such a conflict.
  give(a.targets[1].image_id, {"z"});
  const SidecarResult differ = run("a.txt", true);
  EXPECT_EQ(differ.status, SidecarStatus::ConflictingMediaStem);
  EXPECT_EQ(differ.error, "Media sharing this sidecar stem have different tag sets");
  EXPECT_FALSE(fs::exists(w / "a.txt"));
}

TEST_F(SidecarExport, EveryTargetIsReadBeforeTheSetsAreCompared) {
  for (const char* name : {"c.png", "c.jpg", "c.webp"}) picture(w / name);
  // The new pictures were added after the fixture's first scan and have no rows until this one.
  scan(d, w);
  const StemGroup c = group("c.txt");
  ASSERT_EQ(c.targets.size(), 3u);
  give(c.targets[0].image_id, {"x"});
  give(c.targets[1].image_id, {"y"});
  // The first two targets already differ, which alone would be a conflict. The third has a single
  // link to an id without a definition, and its database error must win over the conflict.
  link_ids(c.targets[2].image_id, 999999, 1000000);
  const SidecarResult r = export_stem_group(*state->libraries, c, true);
  EXPECT_EQ(r.status, SidecarStatus::FailedDatabase);
  EXPECT_EQ(r.error, "Internal error: Image references a missing global tag definition");
  EXPECT_FALSE(fs::exists(w / "c.txt"));
}

TEST_F(SidecarExport, ExistingFilesAndLinks) {
  give(b, {"p", "q", "r"});
  write_file(w / "b.txt", "old\n");
  const SidecarResult kept = run("b.txt", false);
  EXPECT_EQ(kept.status, SidecarStatus::SkippedExists);
  // The tags are counted even though the existing file is kept.
  EXPECT_EQ(kept.tags_parsed, 3u);
  EXPECT_EQ(read_file(w / "b.txt"), "old\n");
  EXPECT_EQ(run("b.txt", true).status, SidecarStatus::Exported);
  EXPECT_EQ(read_file(w / "b.txt"), "p, q, r\n");

  fs::remove(w / "b.txt");
  write_file(w / "target.txt", "linked\n");
  fs::create_symlink(w / "target.txt", w / "b.txt");
  // A plain file would give SkippedExists without overwrite and be replaced with it. A link is
  // refused both ways, and the file it points to keeps its content.
  for (bool overwrite : {false, true}) {
    const SidecarResult r = run("b.txt", overwrite);
    EXPECT_EQ(r.status, SidecarStatus::FailedValidation) << overwrite;
    EXPECT_EQ(r.error, "Sidecar must be a regular non-symlink file") << overwrite;
  }
  EXPECT_EQ(read_file(w / "target.txt"), "linked\n");

  // A picture catalogued in its real folder and through a linked alias of it: the tag file is
  // written in the real folder, whichever path sorts first.
  picture(w / "real" / "e.png");
  scan(d, w);
  // Created after the first scan, so the picture is catalogued under its real path first and
  // through the alias by the next scan. Both paths have the stem "e" and end up in one group with
  // two targets.
  fs::create_directory_symlink(w / "real", w / "linked");
  scan(d, w);
  const StemGroup both = group("e.txt");
  ASSERT_EQ(both.targets.size(), 2u);
  EXPECT_EQ(both.sidecar_path, w / "real" / "e.txt");
  EXPECT_EQ(run("e.txt", true).status, SidecarStatus::Exported);
  EXPECT_EQ(read_file(w / "real" / "e.txt"), "");
  // Cleared so that the last check can tell whether the refused export wrote through the link.
  fs::remove(w / "real" / "e.txt");

  // Reached only through the link: its tag file would lie behind it.
  dir_conn(d)->execute("DELETE FROM image_files WHERE original_path = ?1", (w / "real" / "e.png").string());
  const SidecarResult linked = run("e.txt", true);
  EXPECT_EQ(linked.status, SidecarStatus::FailedValidation);
  EXPECT_EQ(linked.error, (w / "linked" / "e.txt").string() +
                              " is reached through a symbolic link; tag files are read and written only in real folders");
  EXPECT_FALSE(fs::exists(w / "real" / "e.txt"));
}

TEST_F(SidecarExport, SetsTheFileCannotCarry) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    SidecarStatus status;
    std::string error;
  };
  // Each row builds a set that must be refused: one tag over the limit of 10,000, an id without a
  // definition, and a name holding the character that separates tags in the file.
  const std::vector<Case> cases = {
      {"10,001 tags", [&] { link_ids(b, 1, 10002); }, SidecarStatus::FailedDatabase,
       "Bad request: Tag set exceeds the 10000-tag export limit"},
      {"a dangling tag id", [&] { link_ids(b, 999999, 1000000); }, SidecarStatus::FailedDatabase,
       "Internal error: Image references a missing global tag definition"},
      {"a comma in a name",
       [&] {
         conn()->execute("INSERT INTO tags (name) VALUES ('a,b')");
         const auto id = conn()->query_one<std::int64_t>("SELECT id FROM tags WHERE name = 'a,b'");
         link_ids(b, id, id + 1);
       },
       SidecarStatus::FailedValidation, *tag_export_error("a,b")},
  };
  for (const Case& c : cases) {
    // The links of the row before have to go first, or they would mix into this row's set. The
    // file is written again so that each row starts from known content.
    dir_conn(d)->execute("DELETE FROM image_tags");
    write_file(w / "b.txt", "old\n");
    c.setup();
    const SidecarResult r = run("b.txt", true);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.tags_added, 0u) << c.name;
    // Overwriting was allowed, so the old text shows that the set is checked before the file is
    // touched.
    EXPECT_EQ(read_file(w / "b.txt"), "old\n") << c.name;
  }
}

TEST_F(SidecarExport, RoundTripIntoAFreshLibrary) {
  // 600 names cross the chunks the names are read in.
  TagSet many;
  for (int i = 0; i < 600; ++i) many.insert(fmt::format("tag {:03}", i));
  give(b, many);
  const StemGroup a = group("a.txt");
  for (const MediaTarget& t : a.targets) give(t.image_id, {"shared", "two"});
  for (const auto& [key, g] : plan({{"primary", d}}).groups) {
    EXPECT_EQ(export_stem_group(*state->libraries, g, false).status, SidecarStatus::Exported);
  }
  EXPECT_EQ(parse_tag_text(read_file(w / "b.txt")).tags, many);

  // A second library over the same folder, with a state of its own. The tag files are all that
  // carries the tags from the first one to it.
  TagLibrary fresh;
  const std::int64_t fd = fresh.watch(w);
  // One budget for all groups: each import takes its share from what the ones before have left.
  std::uint64_t budget = kWd14QueryBudget;
  for (const auto& [key, g] : fresh.plan({{"primary", fd}}).groups) {
    EXPECT_EQ(import_stem_group(*fresh.state->libraries, g, false, budget).status, SidecarStatus::Imported);
  }
  for (const char* name : {"a.png", "a.jpg", "b.png"}) {
    // Images are matched by path, since ids belong to their own library.
    EXPECT_EQ(fresh.tags_of(fd, fresh.image_of(fd, w / name)), tags_of(d, image_of(d, w / name))) << name;
  }
  // Two equally incomplete sets would pass the comparison above, so the full number is checked as
  // well.
  EXPECT_EQ(fresh.tags_of(fd, fresh.image_of(fd, w / "b.png")).size(), 600u);
}

}  // namespace
}  // namespace tessara::services::tag_files
