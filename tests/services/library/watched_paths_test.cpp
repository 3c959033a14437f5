// Which watched folder a client-named path belongs to: the one a scan would put it in, the
// innermost when folders nest, and a caller is admitted only when it may see that folder.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/app_state.h"
#include "db/library.h"
#include "services/library/library_roots.h"
#include "services/library/watched_paths.h"
#include "support/catalogue_fixture.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using tessara::testing::add_watch_row;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// The folders a caller on the local network may see in one library.db.
std::optional<std::unordered_set<std::int64_t>> lan_visible_ids(db::Connection& conn) {
  std::unordered_set<std::int64_t> ids;
  auto st = conn.prepare("SELECT id FROM watch_directories WHERE lan_visible = 1");
  while (st.step()) ids.insert(st.get<std::int64_t>(0));
  return ids;
}

// Primary library: m (flat) around m/hide (hidden), r (recursive) around r/flat (flat, hidden) and
// r/deep (hidden). A second library watches m/plain.
struct NestedFolders {
  TempDir tmp;
  core::AppState state;
  fs::path m = tmp / "m", r = tmp / "r";

  NestedFolders() {
    for (const fs::path& root : {tmp / "lib", tmp / "lib2"}) fs::create_directories(root);
    state.libraries = std::make_shared<db::LibraryRegistry>(db::open_library(tmp / "lib", "Local Library"));
    const db::LibraryContext& primary = *state.libraries->primary();
    for (const char* file : {"m/a.png", "m/hide/p.png", "m/hide/sub/q.png", "m/other/p.png", "m/plain/p.png",
                             "r/a.png", "r/flat/p.png", "r/flat/sub/p.png", "r/deep/a/b.png", "r/dumpster/x.png",
                             "outside/x.png"})
      write_file(tmp / file, "x");
    fs::create_directory_symlink(m / "hide", r / "to_hide");
    add_watch_row(primary, 1, m, false);
    add_watch_row(primary, 2, m / "hide");
    add_watch_row(primary, 3, r);
    add_watch_row(primary, 4, r / "flat", false);
    // Watched under a spelling that is not canonical.
    add_watch_row(primary, 5, r / "flat" / ".." / "deep");
    primary.pool.get()->execute("UPDATE watch_directories SET lan_visible = 0 WHERE id IN (2, 4, 5)");
    const std::string second = db::register_library(*state.libraries, db::open_library(tmp / "lib2", "Second"));
    add_watch_row(*db::require_library(*state.libraries, second), 1, m / "plain");
  }

  // "admitted" with the canonical path, or the refusal's text.
  std::string gate(const fs::path& path, const VisibleDirectoryFilter& visible) {
    try {
      const fs::path canonical = resolve_watched_file_path(state, path.string(), visible);
      return canonical == fs::canonical(path) ? "admitted" : "admitted as " + canonical.string();
    } catch (const core::AppError& e) {
      return e.message();
    }
  }
};

TEST(WatchedFilePaths, AFolderOwnsWhatItsScanTakesAndTheCallerMustSeeTheOwner) {
  NestedFolders f;
  const std::string outside = "Path is not within a watched directory";
  struct Case {
    fs::path path;
    const char* lan;  // a caller who sees only the folders visible on the local network
    const char* all;  // a caller who sees every folder
  };
  const Case cases[] = {
      {f.m / "a.png", "admitted", "admitted"},
      {f.m, "admitted", "admitted"},  // a watched folder is its own
      {f.m / "hide" / "p.png", outside.c_str(), "admitted"},
      {f.m / "hide" / "sub" / "q.png", outside.c_str(), "admitted"},
      {f.m / "hide", outside.c_str(), "admitted"},
      {f.r / "to_hide" / "p.png", outside.c_str(), "admitted"},  // judged where the link leads
      {f.m / "other" / "p.png", outside.c_str(), outside.c_str()},  // below a flat folder: no scan takes it
      {f.m / "plain" / "p.png", "admitted", "admitted"},  // the second library's folder
      {f.r / "a.png", "admitted", "admitted"},
      {f.r / "flat" / "p.png", outside.c_str(), "admitted"},
      {f.r / "flat" / "sub" / "p.png", "admitted", "admitted"},  // the flat folder does not take it: r does
      {f.r / "deep" / "a" / "b.png", outside.c_str(), "admitted"},
      {f.r / "dumpster" / "x.png", outside.c_str(), outside.c_str()},
      {f.tmp / "outside" / "x.png", outside.c_str(), outside.c_str()},
      // Judged on the way as written too: in through a hidden folder and out again tells nothing,
      {f.m / "hide" / "sub" / ".." / ".." / "a.png", outside.c_str(), "admitted"},
      {f.tmp / "outside" / ".." / "m" / "a.png", outside.c_str(), "admitted"},
      // while the subfolders of a hidden flat folder are the visible folder's around it.
      {f.r / "flat" / "sub" / ".." / ".." / "a.png", "admitted", "admitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(f.gate(c.path, lan_visible_ids), c.lan);
    EXPECT_EQ(f.gate(c.path, {}), c.all);
  }
  EXPECT_EQ(f.gate(f.m / "missing.png", {}), "Invalid file path");
}

// A path that is not there is judged where it would lie (its nearest existing folder, links
// resolved, then the rest): it answers as missing only where the caller may see that place, and
// everywhere else as a hidden file does, so that no answer tells what exists where it may not look.
TEST(WatchedFilePaths, AMissingPathAnswersAsMissingOnlyWhereTheCallerMaySeeIt) {
  NestedFolders f;
  fs::create_directory_symlink(f.m / "hide" / "gone", f.r / "dangling");
  const std::string outside = "Path is not within a watched directory";
  const std::string missing = "Invalid file path";
  struct Case {
    fs::path path;
    const std::string& lan;
  };
  const Case cases[] = {
      {f.m / "nope.png", missing},
      {f.r / "new" / "deeper" / "nope.png", missing},        // folders not made yet are walked into
      {f.r / "flat" / "new" / "nope.png", missing},          // the flat folder would not take it: r would
      {f.m / "hide" / "nope.png", outside},
      {f.m / "hide" / "new" / "deeper" / "nope.png", outside},
      {f.m / "hide" / "p.png" / "nope.png", outside},        // below a file
      {f.m / "hide" / "nope" / ".." / "q.png", outside},
      {f.r / "to_hide" / "nope.png", outside},               // judged where the link leads
      {f.r / "dangling" / "nope.png", outside},              // a link that leads nowhere tells nothing
      {f.r / "flat" / "nope.png", outside},
      {f.m / "new" / "nope.png", outside},                   // below a flat folder: no scan would take it
      {f.r / "dumpster" / "nope.png", outside},
      {f.tmp / "outside" / "nope.png", outside},
      {"/etc/brindle-nope", outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(f.gate(c.path, lan_visible_ids), c.lan);
    EXPECT_EQ(f.gate(c.path, {}), missing);  // a caller who sees every folder learns nothing from it
  }
  // A route's own answer for a missing file, where the caller may see it.
  const MissingPathAnswer gone = [] { return core::AppError::not_found("Video file not found"); };
  for (const auto& [path, answer] : {std::pair{f.m / "nope.mp4", "Video file not found"},
                                     std::pair{f.m / "hide" / "nope.mp4", outside.c_str()}}) {
    try {
      resolve_watched_file_path(f.state, path.string(), lan_visible_ids, gone);
      ADD_FAILURE() << path << " admitted";
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.message(), answer) << path;
    }
  }
  EXPECT_EQ(f.gate("", lan_visible_ids), missing);
}

TEST(WatchedFilePaths, OwningDirectoriesAreTheInnermostTakers) {
  NestedFolders f;
  const db::LibraryContext& primary = *f.state.libraries->primary();
  const LibraryRoots roots = LibraryRoots::of(*f.state.libraries);
  // A folder watched twice under two spellings: both rows own its files.
  add_watch_row(primary, 6, f.r / "deep" / "a" / ".");
  struct Case {
    fs::path path;
    std::vector<std::int64_t> owners;
  };
  const Case cases[] = {
      {f.m / "a.png", {1}},
      {f.m / "hide" / "p.png", {2}},
      {f.m / "other" / "p.png", {}},
      {f.r / "flat" / "sub" / "p.png", {3}},
      {f.r / "deep" / "a" / "b.png", {6}},
      {f.r / "deep" / "a", {6}},
  };
  auto owners = [&](const fs::path& path) {
    return owning_directories(read_watched_folders(*primary.pool.get()), fs::canonical(path), roots);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(owners(c.path), c.owners);
  }
  add_watch_row(primary, 7, f.tmp / "r" / "deep" / "a");
  std::vector<std::int64_t> twice = owners(f.r / "deep" / "a" / "b.png");
  std::sort(twice.begin(), twice.end());
  EXPECT_EQ(twice, (std::vector<std::int64_t>{6, 7}));
}

}  // namespace
}  // namespace tessara::services
