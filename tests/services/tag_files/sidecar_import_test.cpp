// Import and absorption of real tag files into a library the program built, with other writers
// let in through the file-step seams right where absorption is most exposed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/tag_files/sidecar_groups.h"
#include "services/tag_files/tag_library.h"
#include "support/test_env.h"

namespace tessara::services::tag_files {
namespace {

namespace fs = std::filesystem;
using testing::TagLibrary;
using tessara::testing::read_file;
using tessara::testing::write_file;

class SidecarImport : public ::testing::Test, public TagLibrary {
 protected:
  SidecarImport() : w(dir("w")) {
    for (const char* name : {"a.png", "a.jpg", "b.png", "e.png"}) picture(w / name);
    // Watching comes after the pictures are made so that they are catalogued. Pictures added later
    // need a scan of their own.
    d = watch(w);
  }
  // Plans anew on each call, so it reflects the catalogue at that moment. The group is returned by
  // value because the plan it is picked from is gone when this returns.
  StemGroup group(const std::string& name) { return group_named(plan({{"primary", d}}), name); }
  // The options hold only a pointer to the steps. A default argument lives until the caller's full
  // expression ends, so the pointer stays valid during the import but must not be kept beyond it.
  SidecarResult run(const StemGroup& g, bool absorb, const platform::DirSteps& steps = platform::real_dir_steps()) {
    SidecarStepOptions options;
    options.steps = &steps;
    return import_stem_group(*state->libraries, g, absorb, budget, options);
  }
  std::vector<std::string> claim_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(w)) {
      const std::string n = e.path().filename().string();
      // ".absorbing" is 10 characters long, and the size test keeps the subtraction from wrapping
      // on shorter names.
      if (n.size() > 10 && n.compare(n.size() - 10, 10, ".absorbing") == 0) out.push_back(n);
    }
    return out;
  }
  // symlink_status doesn't follow links, so a dangling link isn't mistaken for a free name.
  // nullopt means absent, while an empty file gives an empty string.
  std::optional<std::string> content(const fs::path& p) {
    if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
    return read_file(p);
  }

  fs::path w;
  std::int64_t d = 0;
  std::uint64_t budget = kWd14QueryBudget;
};

TEST_F(SidecarImport, ImportAndAbsorbOfWholeGroups) {
  write_file(w / "e.txt", "");
  const SidecarResult empty = run(group("e.txt"), false);
  // A file without tags counts as imported, not as missing, and with absorb off it stays where it
  // is.
  EXPECT_EQ(empty.status, SidecarStatus::Imported);
  EXPECT_EQ(empty.tags_parsed, 0u);
  EXPECT_EQ(empty.tags_added, 0u);
  EXPECT_TRUE(fs::exists(w / "e.txt"));

  // One file shared by two items: both get its tags, then it goes once.
  write_file(w / "a.txt", "x, y\n");
  const SidecarResult shared = run(group("a.txt"), true);
  EXPECT_EQ(shared.status, SidecarStatus::Absorbed);
  EXPECT_EQ(shared.error, std::nullopt);
  EXPECT_EQ(shared.tags_parsed, 2u);
  // Parsed counts the tags in the file once, added counts them per item: 2 tags on 2 images make
  // 4.
  EXPECT_EQ(shared.tags_added, 4u);
  EXPECT_FALSE(fs::exists(w / "a.txt"));
  for (const char* name : {"a.png", "a.jpg"}) EXPECT_EQ(tags_of(d, image_of(d, w / name)), (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(post_count("x"), 2);
  EXPECT_TRUE(claim_files().empty());

  EXPECT_EQ(run(group("b.txt"), true).status, SidecarStatus::SkippedMissing);
  // The hex escape ends at the n, which isn't a hex digit, so the file holds a control character
  // in the middle of the name and the import reports a failed read.
  write_file(w / "b.txt", "bad\x01name");
  EXPECT_EQ(run(group("b.txt"), true).status, SidecarStatus::FailedRead);

  // An item catalogued in its real folder and through a linked alias that sorts first: its real
  // tag file is the group's.
  picture(w / "real" / "y.png");
  scan(d, w);
  // The link is made after the first scan and followed by a second one, so the same picture ends
  // up catalogued under both paths and the group has two targets.
  fs::create_directory_symlink(w / "real", w / "alias");
  scan(d, w);
  write_file(w / "real" / "y.txt", "k\n");
  const StemGroup aliased = group("y.txt");
  ASSERT_EQ(aliased.targets.size(), 2u);
  const SidecarResult real = run(aliased, false);
  EXPECT_EQ(real.status, SidecarStatus::Imported) << real.error.value_or("");
  EXPECT_EQ(tags_of(d, image_of(d, w / "real" / "y.png")), std::set<std::string>{"k"});
}

TEST_F(SidecarImport, SecondTargetFailingKeepsTheFirstAndTheFile) {
  write_file(w / "a.txt", "x, y\n");
  const StemGroup g = group("a.txt");
  ASSERT_EQ(g.targets.size(), 2u);
  // The row goes after planning, so the group still names an image that no longer exists, and
  // adding its tags breaks the foreign key.
  dir_conn(d)->execute("DELETE FROM images WHERE id = ?1", g.targets[1].image_id);
  const SidecarResult r = run(g, true);
  EXPECT_EQ(r.status, SidecarStatus::FailedDatabase);
  EXPECT_EQ(r.error, "Internal error: Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(r.tags_parsed, 2u);
  // The first target's two tags stay in the library although the second failed: there is no
  // rollback across targets.
  EXPECT_EQ(r.tags_added, 2u);
  EXPECT_EQ(tags_of(d, g.targets[0].image_id), (std::set<std::string>{"x", "y"}));
  // Removal requires that all targets succeeded. After a partial import the file must remain, or
  // the second item's tags would be lost.
  EXPECT_EQ(content(w / "a.txt"), "x, y\n");
  EXPECT_TRUE(claim_files().empty());
}

// Each case disturbs one step between the import and the removal. The tags are already stored by
// then, so the status is ImportedNotRemoved each time, and what matters is which file survives and
// under which name.
TEST_F(SidecarImport, AbsorbOnlyRemovesWhatWasRead) {
  const fs::path b = w / "b.txt";
  struct Case {
    std::string name;
    std::function<void(platform::DirSteps&, std::string& claimed)> seam;
    // A function rather than a string, because one message quotes the claim's random name, which
    // is known only after the run.
    std::function<std::string(const std::string& claimed)> error;
    std::optional<std::string> left;  // at b.txt afterwards
    bool claim_remains;
  };
  // An untouched set of steps for the seams to forward to. They capture it by copy; forwarding to
  // the set being altered would make a seam call itself.
  const platform::DirSteps real = platform::real_dir_steps();
  const std::vector<Case> cases = {
      {"rewritten before the claim",
       [&](platform::DirSteps& s, std::string& claimed) {
         // The rename moves whatever is at b.txt at that moment, here the new content. Only the
         // check after the claim can notice the difference, and the file then goes back under its
         // own name.
         s.rename_no_replace = [&, real](int dir, const char* from, const char* to) {
           write_file(b, "new, content\n");
           claimed = to;
           return real.rename_no_replace(dir, from, to);
         };
       },
       [](const std::string&) { return std::string("Sidecar changed after it was imported"); }, "new, content\n", false},
      {"deleted before the claim",
       [&](platform::DirSteps& s, std::string&) {
         s.rename_no_replace = [&, real](int dir, const char* from, const char* to) {
           fs::remove(b);
           return real.rename_no_replace(dir, from, to);
         };
       },
       [](const std::string&) {
         return std::string("Could not claim sidecar for removal: No such file or directory (os error 2)");
       },
       std::nullopt, false},
      {"vanished after the claim",
       [&](platform::DirSteps& s, std::string&) {
         // Here the claim itself succeeds and its new name is removed directly afterwards, so
         // there is nothing left to delete or to restore.
         s.rename_no_replace = [real](int dir, const char* from, const char* to) {
           const int r = real.rename_no_replace(dir, from, to);
           ::unlinkat(dir, to, 0);
           return r;
         };
       },
       [](const std::string&) { return std::string("Sidecar disappeared while it was being removed"); }, std::nullopt,
       false},
      {"unlink refused",
       [&](platform::DirSteps& s, std::string&) {
         // Refuses just the first unlink. Restoration links the claim back to b.txt and then has
         // to unlink the claim, so a permanent refusal would leave both names. The flag is shared
         // because a std::function may be copied and its copies must agree.
         auto refused = std::make_shared<bool>(false);
         s.unlink_at = [real, refused](int dir, const char* name) {
           if (!*refused) {
             *refused = true;
             return -EACCES;
           }
           return real.unlink_at(dir, name);
         };
       },
       [](const std::string&) { return std::string("Could not remove imported sidecar: Permission denied (os error 13)"); },
       "t\n", false},
      {"restore blocked by a new file",
       [&](platform::DirSteps& s, std::string& claimed) {
         // Two seams work together: changed content at the claim forces a restoration, and the
         // link seam below fills b.txt again so that the restoration fails with EEXIST.
         s.rename_no_replace = [&, real](int dir, const char* from, const char* to) {
           write_file(b, "changed\n");
           claimed = to;
           return real.rename_no_replace(dir, from, to);
         };
         s.link_at = [&, real](int from_dir, const char* from, int to_dir, const char* to) {
           write_file(b, "another writer\n");
           return real.link_at(from_dir, from, to_dir, to);
         };
       },
       [&](const std::string& claimed) {
         return fmt::format(
             "Sidecar changed after import and was preserved at {}; restoring its original name failed: File exists "
             "(os error 17)",
             (w / claimed).string());
       },
       "another writer\n", true},
  };
  for (const Case& c : cases) {
    // A claim left by an earlier case would spoil the count at the end of this one.
    for (const std::string& n : claim_files()) fs::remove(w / n);
    write_file(b, "t\n");
    platform::DirSteps steps = real;
    std::string claimed;
    c.seam(steps, claimed);
    const SidecarResult r = run(group("b.txt"), true, steps);
    EXPECT_EQ(r.status, SidecarStatus::ImportedNotRemoved) << c.name;
    EXPECT_EQ(r.error, c.error(claimed)) << c.name;
    EXPECT_EQ(r.tags_parsed, 1u) << c.name;
    EXPECT_EQ(content(b), c.left) << c.name;
    EXPECT_EQ(claim_files().size(), c.claim_remains ? 1u : 0u) << c.name;
    if (c.claim_remains) {
      // The content that was never imported is still on disk under the claim's name, so neither
      // writer's text is lost.
      EXPECT_EQ(read_file(w / claimed), "changed\n");
    }
  }
  // None of the texts written by the seams became a tag: absorption compares the changed file but
  // doesn't import it.
  EXPECT_EQ(tags_of(d, image_of(d, w / "b.png")), (std::set<std::string>{"t"}));
}

TEST_F(SidecarImport, ClaimWithoutNoReplaceRenameLinksThenUnlinks) {
  write_file(w / "b.txt", "t\n");
  platform::DirSteps steps = platform::real_dir_steps();
  // Makes the claim fall back to a hard link followed by an unlink of the old name, which must
  // still end in a full absorption.
  steps.rename_no_replace = [](int, const char*, const char*) { return -EINVAL; };
  const SidecarResult r = run(group("b.txt"), true, steps);
  EXPECT_EQ(r.status, SidecarStatus::Absorbed);
  EXPECT_FALSE(fs::exists(w / "b.txt"));
  EXPECT_TRUE(claim_files().empty());
}

TEST_F(SidecarImport, NameThatIsNotUtf8ClaimsUnderAStandIn) {
  StemGroup g = group("b.txt");
  // The byte 0xFF can't occur in UTF-8. The group is pointed at this file by hand, while its
  // target remains b.png.
  g.sidecar_path = w / "\xff.txt";
  write_file(g.sidecar_path, "u\n");
  platform::DirSteps steps = platform::real_dir_steps();
  std::string claimed;
  steps.rename_no_replace = [&](int dir, const char* from, const char* to) {
    claimed = to;
    return platform::real_dir_steps().rename_no_replace(dir, from, to);
  };
  const SidecarResult r = run(g, true, steps);
  EXPECT_EQ(r.status, SidecarStatus::Absorbed);
  EXPECT_EQ(claimed.rfind(".sidecar.txt.", 0), 0u) << claimed;
  // The prefix has 13 characters, the part that varies 36 and the ending 10, so a claim name is 59
  // long.
  EXPECT_EQ(claimed.size(), std::string(".sidecar.txt.").size() + 36 + std::string(".absorbing").size()) << claimed;
  EXPECT_FALSE(fs::exists(g.sidecar_path));
  EXPECT_TRUE(claim_files().empty());
}

}  // namespace
}  // namespace tessara::services::tag_files
