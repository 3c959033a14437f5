// Planning over libraries the program built and scanned: grouping by stem, keys and their order,
// the case-behaviour probe behind its seam, the failures that end a run and those that end a group.
#include <linux/fs.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "services/tag_files/tag_library.h"
#include "support/test_env.h"

namespace tessara::services::tag_files {
namespace {

namespace fs = std::filesystem;
using testing::TagLibrary;

#ifndef FS_CASEFOLD_FL
// Lets the test build with kernel headers that lack the constant; the value is the flag's bit in
// the Linux interface.
#define FS_CASEFOLD_FL 0x40000000
#endif

// Keys hold zero bytes, so they are compared as std::string with explicit lengths below; a plain
// literal would end at its first zero byte.
std::string key_text(const std::string& path, bool fold) { return sidecar_key(fs::path(path), fold); }

TEST(SidecarKey, UnitsFoldingAndOrder) {
  // Two bytes per UTF-16 unit, low byte first; only A-Z fold.
  EXPECT_EQ(key_text("/A", false), std::string("/\0A\0", 4));
  // The A becomes 0x61 while the slash and the high bytes stay as they are.
  EXPECT_EQ(key_text("/A", true), std::string("/\0a\0", 4));
  EXPECT_EQ(key_text("\xc3\x84", true), std::string("\xc4\0", 2));                // Ä stays
  // U+1F600 is the pair D83D DE00 in UTF-16, which gives 3D D8 00 DE with the low byte first.
  EXPECT_EQ(key_text("\xf0\x9f\x98\x80", false), std::string("\x3d\xd8\x00\xde", 4));  // a surrogate pair
  // Bytes outside well-formed UTF-8 keep their identity.
  EXPECT_EQ(key_text("\xff", false), std::string("\xff\xdc", 2));
  EXPECT_NE(key_text("/d/\xff.txt", true), key_text("/d/\xfe.txt", true));
  EXPECT_NE(key_text("/d/\xc3.txt", false), key_text("/d/\xef\xbf\xbd.txt", false));  // not U+FFFD
  // The order is by unit value, so A (0x41) comes before a (0x61), and a path that is a prefix of
  // another comes first. Equal paths are not less, as a strict ordering for sorting requires.
  EXPECT_TRUE(sidecar_path_less("/d/A.txt", "/d/a.txt"));
  EXPECT_TRUE(sidecar_path_less("/d/a", "/d/a.txt"));
  EXPECT_FALSE(sidecar_path_less("/d/a.txt", "/d/a.txt"));
}

// Only the last dot of the file name counts. b.v2.png keeps ".v2", the dot in the folder d.x is
// ignored, and a leading dot as in .hidden starts a name, not an extension.
TEST(DerivedSidecarPath, ReplacesTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/a.png", "/d/a.txt"},         {"/d/b.v2.png", "/d/b.v2.txt"}, {"/d/a.tar.gz", "/d/a.tar.txt"},
      {"/d/noext", "/d/noext.txt"},     {"/d/.hidden", "/d/.hidden.txt"}, {"/d.x/a", "/d.x/a.txt"},
  };
  for (const auto& [media, sidecar] : cases) EXPECT_EQ(derived_sidecar_path(media), sidecar) << media;
}

TEST(CaseProbe, FlagsAndFailures) {
  struct Case {
    int result;
    long flags;
    bool insensitive;
    std::string failure;
  };
  // ENOTTY, EOPNOTSUPP and EINVAL mean that the file system doesn't answer the question, and it is
  // then taken as case-sensitive. Other errors, such as EACCES, leave the answer unknown and must
  // be reported.
  const std::vector<Case> cases = {
      {0, FS_CASEFOLD_FL, true, ""},
      {0, 0, false, ""},
      {-ENOTTY, 0, false, ""},
      {-EOPNOTSUPP, 0, false, ""},
      {-EINVAL, 0, false, ""},
      {-EACCES, 0, false, "Cannot determine filesystem case behavior for /d: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    const CaseBehavior b = probe_case_behavior("/d", [&](const fs::path&, long& flags) {
      flags = c.flags;
      return c.result;
    });
    EXPECT_EQ(b.insensitive, c.insensitive) << c.result;
    EXPECT_EQ(b.failure, c.failure) << c.result;
  }
  // This machine's own file systems answer, as case-sensitive.
  const CaseBehavior real = probe_case_behavior(fs::temp_directory_path(), read_folder_flags);
  EXPECT_EQ(real.failure, "");
  EXPECT_FALSE(real.insensitive);
}

class SidecarPlanning : public ::testing::Test, public TagLibrary {};

// The library is filled once and planned twice, with only the reported folder flag differing, so a
// different grouping can come from nothing but the folding.
TEST_F(SidecarPlanning, GroupsByStemWithAndWithoutCaseFolding) {
  const fs::path w = dir("w");
  // The last two names are Ä and ä. Folding covers A-Z alone, so they stay in separate groups even
  // in the insensitive case.
  for (const char* name : {"a.png", "a.jpg", "C.png", "c.jpg", "\xc3\x84.png", "\xc3\xa4.jpg"}) picture(w / name);
  const std::int64_t id = watch(w);

  struct Case {
    bool insensitive;
    std::map<std::string, std::size_t> groups;  // tag-file name -> targets
  };
  const std::vector<Case> cases = {
      {false, {{"a.txt", 2}, {"C.txt", 1}, {"c.txt", 1}, {"\xc3\x84.txt", 1}, {"\xc3\xa4.txt", 1}}},
      {true, {{"a.txt", 2}, {"C.txt", 2}, {"\xc3\x84.txt", 1}, {"\xc3\xa4.txt", 1}}},
  };
  for (const Case& c : cases) {
    PlanOptions options;
    options.folder_flags = [&](const fs::path&, long& flags) {
      flags = c.insensitive ? FS_CASEFOLD_FL : 0;
      return 0;
    };
    const SidecarPlan plan = this->plan({{"primary", id}}, options);
    // Counts pictures, not groups: both plans see 6, although one has five groups and the other
    // four.
    EXPECT_EQ(plan.media_candidates, 6u);
    std::map<std::string, std::size_t> seen;
    for (const auto& [key, g] : plan.groups) {
      // File names are enough as map keys because all groups lie in the one folder w. With
      // folding, C.png and c.jpg meet under C.txt, the spelling that sorts first.
      seen[g.sidecar_path.filename().string()] = g.targets.size();
      EXPECT_EQ(g.sidecar_path.parent_path(), w);
      EXPECT_TRUE(g.errors.empty()) << g.errors.front();
      for (const MediaTarget& t : g.targets) {
        EXPECT_EQ(t.library_id, "primary");
        EXPECT_EQ(t.directory_root, w);
      }
    }
    EXPECT_EQ(seen, c.groups) << c.insensitive;
  }
}

// Each picture sets up one kind of trouble in the same run, so the groups without errors show that
// a problem stays with its own group.
TEST_F(SidecarPlanning, ProblemsFailOnlyTheirGroups) {
  const fs::path w = dir("w"), outside = dir("outside");
  picture(w / "esc.jpg");
  picture(outside / "x.png");
  fs::create_symlink(outside / "x.png", w / "esc.png");
  picture(w / "a.png");
  tessara::testing::write_file(w / "a.txt", "t\n");
  picture(w / "l.png");
  fs::create_symlink(w / "a.txt", w / "l.txt");  // a link is no tag file: l.png keeps its own
  picture(w / "f.png");
  // A folder in the tag file's place is no planning error; refusing it is left to the read.
  fs::create_directories(w / "f.txt");
  picture(w / "odd" / "o.png");
  picture(w / "odd" / "p.png");
  picture(w / "sub" / "s.png");
  const std::int64_t id = watch(w);
  const std::int64_t s_id = image_of(id, w / "sub" / "s.png");
  // Removed after cataloguing, so the library still lists a picture whose file and folder are
  // gone.
  fs::remove_all(w / "sub");

  std::map<std::string, int> probes;
  PlanOptions options;
  // Counts the questions per folder. EIO isn't among the errors that mean an unsupported query, so
  // odd gets a failure instead of being taken as case-sensitive.
  options.folder_flags = [&](const fs::path& folder, long& flags) {
    ++probes[folder.string()];
    flags = 0;
    return folder == w / "odd" ? -EIO : 0;
  };
  const SidecarPlan plan = this->plan({{"primary", id}}, options);
  // The eight are esc.jpg, esc.png, a, l, f, o, p and s. The file in outside isn't catalogued by
  // itself, only through the link.
  EXPECT_EQ(plan.media_candidates, 8u);

  const StemGroup& esc = group_named(plan, "esc.txt");
  // The escaping picture remains in the group as a target, and the error is what marks the group
  // as failed.
  ASSERT_EQ(esc.targets.size(), 2u);
  const std::int64_t esc_id = image_of(id, w / "esc.png");
  EXPECT_EQ(esc.errors, std::vector<std::string>{fmt::format(
                            "Media target primary:1:{} failed validation: Media path escapes the registered directory",
                            esc_id)});
  EXPECT_EQ(group_named(plan, "l.txt").targets.size(), 1u);
  EXPECT_EQ(group_named(plan, "a.txt").targets.size(), 1u);
  EXPECT_TRUE(group_named(plan, "l.txt").errors.empty());
  EXPECT_TRUE(group_named(plan, "f.txt").errors.empty());

  const std::string odd = "Cannot determine filesystem case behavior for " + (w / "odd").string() +
                          ": Input/output error (os error 5)";
  EXPECT_EQ(group_named(plan, "o.txt").errors, std::vector<std::string>{odd});
  EXPECT_EQ(group_named(plan, "p.txt").errors, std::vector<std::string>{odd});
  // o.png and p.png share a folder and both carry its failure, yet it was asked once: a failed
  // answer is remembered as well.
  for (const auto& [folder, n] : probes) EXPECT_EQ(n, 1) << folder;

  // Two errors are collected in this order: the folder that can't be resolved first, then the
  // target that can't be reached.
  EXPECT_EQ(group_named(plan, "s.txt").errors,
            (std::vector<std::string>{
                "Cannot resolve sidecar parent for " + (w / "sub" / "s.txt").string(),
                fmt::format("Media target primary:1:{} failed validation: Media path is inaccessible: No such file or "
                            "directory (os error 2)",
                            s_id)}));
}

// An empty string means that the plan went through. Only AppError is turned into text, so another
// exception type still fails the test.
std::string plan_error(TagLibrary& lib, const std::vector<DirectorySelection>& selections) {
  try {
    lib.plan(selections);
    return "";
  } catch (const core::AppError& e) {
    return e.display();
  }
}

TEST_F(SidecarPlanning, WholeRunFailures) {
  const fs::path w = dir("w");
  const std::int64_t id = watch(w);
  EXPECT_EQ(plan_error(*this, {{"primary", id}}), "");
  EXPECT_EQ(plan_error(*this, {{"primary", 99}}), "Not found: Directory database not found for primary:99");
  EXPECT_EQ(plan_error(*this, {{"nope", id}}), "Not found: Library 'nope' not found or not mounted");

  // Directory databases counted per library: 1,000 pass, 1,001 fail every selection.
  const fs::path dbs = library().directory_dbs.directories();
  // These are 999 files, which with the watched folder's own database make 1,000. Empty files will
  // do, since the plan selects none of them.
  for (int n = 1000; n < 1999; ++n) tessara::testing::write_file(dbs / (std::to_string(n) + ".db"), "");
  EXPECT_EQ(plan_error(*this, {{"primary", id}}), "");
  tessara::testing::write_file(dbs / "1999.db", "");
  EXPECT_EQ(plan_error(*this, {{"primary", id}}), "Bad request: Library primary exceeds the 1000-directory WD14 limit");
  // Clears the extra files, 1999.db included, so that the next failure comes from the missing row
  // and not from the limit.
  for (int n = 1000; n < 2000; ++n) fs::remove(dbs / (std::to_string(n) + ".db"));

  // The folder's database is still there and only its registration is gone, which gives a
  // different message from the unknown id 99 above.
  conn()->execute("DELETE FROM watch_directories WHERE id = ?1", id);
  EXPECT_EQ(plan_error(*this, {{"primary", id}}), "Not found: Registered directory not found for primary:1");
}

TEST_F(SidecarPlanning, CandidateLimitCountsOverAllSelections) {
  const std::int64_t a = watch(dir("a")), b = watch(dir("b"));
  // Rows only: the limit is about the catalogue, not the files.
  auto fill = [&](std::int64_t directory_id, int from, int to) {
    auto c = dir_conn(directory_id);
    // One transaction for the whole batch spares a commit for each of up to 25,000 rows.
    db::Transaction tx(*c);
    c->execute("INSERT INTO images (filename, file_hash) VALUES ('x.png', ?1)", std::to_string(from));
    const std::int64_t image = c->last_insert_rowid();
    auto insert = c->prepare("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)");
    for (int i = from; i < to; ++i) {
      insert.bind(1, image).bind(2, "/nonexistent/x/" + std::to_string(i) + ".png");
      insert.run();
      insert.reset();
    }
    tx.commit();
  };
  fill(a, 0, 25000);
  fill(b, 25000, 50000);
  // 25,000 from each folder make exactly 50,000, which still passes. The paths don't exist, and
  // that doesn't end the run either.
  EXPECT_EQ(plan_error(*this, {{"primary", a}, {"primary", b}}), "");
  // One more row makes 50,001. Neither folder is over the limit alone, so the refusal shows that
  // the count runs across the selections.
  fill(b, 50000, 50001);
  EXPECT_EQ(plan_error(*this, {{"primary", a}, {"primary", b}}),
            "Bad request: Operation exceeds the 50000-media candidate limit");
}

}  // namespace
}  // namespace tessara::services::tag_files
