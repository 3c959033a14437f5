// Applying tag sets to items of a library the program built: tag rows, manual links, the recount
// under write locks on every database, the query budget and the failures after the links landed.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "services/tag_files/sidecar_apply.h"
#include "services/tag_files/tag_library.h"
#include "support/test_env.h"

namespace tessara::services::tag_files {
namespace {

namespace fs = std::filesystem;
using testing::TagLibrary;

// Two watched directories, d1 with images a and b and d2 with image c, each with a database of its
// own. Tag names, categories and the directories' tagged_count are read through conn(); the links
// between images and tag ids are in the directory databases behind dir_conn().
class SidecarApply : public ::testing::Test, public TagLibrary {
 protected:
  SidecarApply() {
    const fs::path w = dir("w"), v = dir("v");
    picture(w / "a.png");
    picture(w / "b.png");
    picture(v / "c.png");
    // The pictures are on disk before the directories are watched, so that image_of finds their
    // rows afterwards.
    d1 = watch(w);
    d2 = watch(v);
    a = image_of(d1, w / "a.png");
    b = image_of(d1, w / "b.png");
    c = image_of(d2, v / "c.png");
  }
  // Passes the fixture's budget by reference, so successive calls in one test draw on the same
  // amount.
  ApplyOutcome apply(std::int64_t directory_id, std::int64_t image_id, const TagSet& tags,
                     const ApplyOptions& options = {}) {
    return apply_sidecar_tags(library(), directory_id, image_id, tags, budget, options);
  }
  std::int64_t tagged_count(std::int64_t directory_id) {
    return conn()->query_one<std::int64_t>("SELECT tagged_count FROM watch_directories WHERE id = ?1", directory_id);
  }
  // Counts the links directly, as the reference for the stored post count. The tag's id comes from
  // the shared database and has to be looked for in both directory databases.
  std::int64_t links_over_all(const std::string& name) {
    const auto id = conn()->query_one<std::int64_t>("SELECT id FROM tags WHERE name = ?1", name);
    return dir_conn(d1)->query_one<std::int64_t>("SELECT COUNT(*) FROM image_tags WHERE tag_id = ?1", id) +
           dir_conn(d2)->query_one<std::int64_t>("SELECT COUNT(*) FROM image_tags WHERE tag_id = ?1", id);
  }
  static std::string text(const ApplyOutcome& o) { return o.error ? o.error->display() : ""; }

  std::uint64_t budget = kWd14QueryBudget;
  std::int64_t d1 = 0, d2 = 0, a = 0, b = 0, c = 0;
};

TEST_F(SidecarApply, LinksCountsAndKeepsWhatExists) {
  // An automatic link and a tag with its own category exist beforehand.
  conn()->execute("INSERT INTO tags (name, category) VALUES ('auto', 'general'), ('kept', 'character')");
  const auto auto_id = conn()->query_one<std::int64_t>("SELECT id FROM tags WHERE name = 'auto'");
  dir_conn(d1)->execute("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (?1, ?2, 0.9, 0)", b,
                        auto_id);

  // An empty set links nothing but still sets the directory's tagged images.
  ApplyOutcome empty = apply(d1, a, {});
  EXPECT_EQ(text(empty), "");
  EXPECT_EQ(empty.tags_added, 0u);
  // The one tagged image is b, through the automatic link inserted above; a got an empty set and
  // does not count.
  EXPECT_EQ(tagged_count(d1), 1);

  ApplyOutcome first = apply(d1, b, {"auto", "kept", "new"});
  EXPECT_EQ(text(first), "");
  EXPECT_EQ(first.tags_added, 2u);  // the automatic link stays as it was
  auto link = dir_conn(d1)->prepare("SELECT confidence, is_manual FROM image_tags WHERE image_id = ?1 AND tag_id = ?2");
  link.bind(1, b).bind(2, auto_id);
  ASSERT_TRUE(link.step());
  EXPECT_DOUBLE_EQ(link.get<double>(0), 0.9);
  EXPECT_EQ(link.get<std::int64_t>(1), 0);
  EXPECT_EQ(conn()->query_one<std::string>("SELECT category FROM tags WHERE name = 'kept'"), "character");
  EXPECT_EQ(conn()->query_one<std::string>("SELECT category FROM tags WHERE name = 'new'"), "general");

  // A second target in another directory: the counts cover every directory database.
  ApplyOutcome second = apply(d2, c, {"kept", "new"});
  EXPECT_EQ(second.tags_added, 2u);
  // Applying the same set again adds nothing, so the counts below must not grow either.
  EXPECT_EQ(apply(d2, c, {"kept", "new"}).tags_added, 0u);
  for (const char* name : {"auto", "kept", "new"}) EXPECT_EQ(post_count(name), links_over_all(name)) << name;
  EXPECT_EQ(post_count("new"), 2);
  EXPECT_EQ(tagged_count(d1), 1);
  EXPECT_EQ(tagged_count(d2), 1);
  EXPECT_EQ(tags_of(d1, b), (std::set<std::string>{"auto", "kept", "new"}));
  // Each of the four calls costs one query per directory database, here two, so 8 in all. The
  // empty set and the repeated one are charged as well.
  EXPECT_EQ(budget, kWd14QueryBudget - 2 * 4);
}

TEST_F(SidecarApply, BudgetIsTakenPerCallEvenWhenItFails) {
  // 1,000 directory databases in the listing; the empty ones are never opened here.
  const fs::path dbs = library().directory_dbs.directories();
  // 998 files, numbered 1000 to 1997, plus the databases of d1 and d2 make 1,000.
  for (int n = 1000; n < 1998; ++n) tessara::testing::write_file(dbs / (std::to_string(n) + ".db"), "");
  // With the image row gone, linking a tag to it breaks the foreign key, so the next call fails
  // after its cost has been taken.
  dir_conn(d1)->execute("DELETE FROM images WHERE id = ?1", a);

  // The failed call takes 1,000 and leaves 500 with no refund. The next one would need 1,000
  // again, so it is refused before any link is written and the 500 stay untouched.
  budget = 1500;
  EXPECT_EQ(text(apply(d1, a, {"t"})), "Internal error: Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(budget, 500u);
  const ApplyOutcome over = apply(d1, b, {"t"});
  EXPECT_EQ(text(over), "Bad request: WD14 count reconciliation exceeds the 50000000-query operation limit");
  EXPECT_EQ(over.tags_added, 0u);
  EXPECT_EQ(budget, 500u);
  EXPECT_TRUE(tags_of(d1, b).empty());
}

TEST_F(SidecarApply, RecountFailuresKeepTheLinks) {
  struct Case {
    std::string name;
    std::function<void()> block;
    std::string error_prefix;
  };
  // Lives outside the table so that the lock taken in a row's block function lasts through the
  // apply call, until the reset at the end of the round.
  std::optional<db::Connection> holder;
  const fs::path dbs = library().directory_dbs.directories();
  const std::vector<Case> cases = {
      {"write lock held elsewhere",
       [&] {
         holder.emplace(db::Connection::open(db::directory_db_path(dbs, d2)));
         // Takes SQLite's write lock at once, without writing anything. The lock is on d2 while
         // the tags go to d1: the recount needs every directory database.
         holder->exec("BEGIN IMMEDIATE");
       },
       "Internal error: Database error: database is locked"},
      // A database that cannot be opened answers at once, without the pool's wait.
      {"unopenable database", [&] { fs::create_directories(dbs / "77.db"); }, "Internal error: "},
  };
  int round = 0;
  for (const Case& c : cases) {
    // A new name each round, because the link of the round before is still there and would bring
    // tags_added down to 0.
    const std::string tag = fmt::format("t{}", ++round);
    ApplyOptions options;
    // Keeps the wait for the held lock short; the error is expected, not a late success.
    options.busy_timeout = std::chrono::milliseconds(50);
    c.block();
    const ApplyOutcome o = apply(d1, a, {tag}, options);
    ASSERT_TRUE(o.error) << c.name;
    // rfind with position 0 tests only the start of the text, since the rest depends on the cause.
    EXPECT_EQ(o.error->display().rfind(c.error_prefix, 0), 0u) << c.name << ": " << o.error->display();
    EXPECT_EQ(o.tags_added, 1u) << c.name;
    EXPECT_TRUE(tags_of(d1, a).count(tag)) << c.name;
    // The link is stored but neither count has moved: the links are committed before the recount,
    // and a failed recount leaves the old numbers.
    EXPECT_EQ(post_count(tag), 0) << c.name;
    EXPECT_EQ(tagged_count(d1), 0) << c.name;
    holder.reset();
  }
}

TEST_F(SidecarApply, FailedCommitRollsBackTheWholeSet) {
  LockSet set;
  // Committing this first entry must fail, while the second holds a real change that has to be
  // undone with it.
  set.push_back({d1, db::directory_db_pool(library().directory_dbs, d1).get()});  // no transaction open
  set.push_back({d2, db::directory_db_pool(library().directory_dbs, d2).get()});
  set[1].conn->exec("BEGIN IMMEDIATE");
  set[1].conn->execute("DELETE FROM image_files");
  try {
    commit_locked_directories(set);
    FAIL() << "committed";
  } catch (const core::AppError& e) {
    EXPECT_EQ(std::string(e.what()), "Internal error: Database error: cannot commit - no transaction is active");
  }
  // The set gives up its connections even on failure. The row is then counted through dir_conn;
  // c.png is the only picture in d2, so 1 means the delete was rolled back.
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(dir_conn(d2)->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files"), 1);
}

}  // namespace
}  // namespace tessara::services::tag_files
