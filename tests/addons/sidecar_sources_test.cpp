/*
 * Checks how Python add-on sources reach an add-on's folder, in two stages. Small fixture bundles
 * show what the build step carries and that bytes survive it; the program's own tables are then
 * looked up by add-on id and compared with the catalogue. The last test writes a fixture table to
 * a temporary folder and reads it back, so the real tables are never written here.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/addon_catalog.h"
#include "addons/sidecar_sources.h"
#include "support/test_env.h"

namespace tessara::addons::testing {
// The build step run over tests/addons/fixtures/sidecars.
std::span<const SidecarBundle> fixture_sidecar_bundles();
}  // namespace tessara::addons::testing

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;

// Throws for an unknown id, so a misspelled one fails the test instead of passing as an empty
// table. The reference points into the bundle span and is not a copy.
const SidecarBundle& fixture(std::string_view id) {
  for (const auto& b : testing::fixture_sidecar_bundles())
    if (b.id == id) return b;
  throw std::runtime_error("no fixture bundle");
}

// Copies the names into strings in table order, so one comparison covers content, order and count.
std::vector<std::string> names(std::span<const SourceFile> table) {
  std::vector<std::string> out;
  for (const auto& f : table) out.emplace_back(f.name);
  return out;
}

TEST(SidecarSources, BuildStepKeepsListedFilesInTableOrder) {
  std::vector<std::string> ids;
  for (const auto& b : testing::fixture_sidecar_bundles()) ids.emplace_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"svp", "cast", "auto-tagger", "brindle-create", "age-detector",
                                           "whisper-subtitles"}));
  // The fixture tree holds the files in another order, plus tests and notes that are not carried.
  EXPECT_EQ(names(fixture("svp").sources),
            (std::vector<std::string>{"app.py", "session_protocol.py", "processing_session.py", "session_api.py",
                                      "manager_graph.py", "fmp4_stream.py", "fmp4_processor.py"}));
  // A listed bundle may carry no sources: its table is empty, yet the bundle itself is found.
  EXPECT_EQ(names(fixture("cast").sources), std::vector<std::string>{});
  EXPECT_EQ(names(fixture("auto-tagger").sources), std::vector<std::string>{"app.py"});
  EXPECT_EQ(names(fixture("auto-tagger").locks), std::vector<std::string>{"requirements-gpu.lock"});
  // Index 3 is session_api.py in the order checked above, so this ties a name to its own content.
  EXPECT_EQ(fixture("svp").sources[3].content, "# svp session_api.py\n");
  // Bytes survive the literal encoding: quotes, backslashes, question marks, UTF-8, tabs.
  EXPECT_EQ(fixture("auto-tagger").sources[0].content, "print(\"tagger \\\"quoted\\\" \\\\ back?slash\")\n\xc3\xa9\ttab\n");
}

TEST(SidecarSources, LookupIsExact) {
  for (auto id : {"svp", "cast", "auto-tagger", "brindle-create", "age-detector", "whisper-subtitles"})
    EXPECT_TRUE(addon_source_files(id).has_value()) << id;
  // Near misses count as unknown: other letter case, a trailing space and the empty id find
  // nothing.
  for (auto id : {"lada", "curation-game", "wd14-sidecar", "SVP", "Cast", "svp ", "", "unknown"})
    EXPECT_FALSE(addon_source_files(id).has_value()) << id;
  // Every Python add-on of the catalogue has a table.
  for (const auto& d : addon_catalog())
    EXPECT_EQ(addon_source_files(d.id).has_value(), d.installation == AddonInstallation::PythonVenv) << d.id;
}

TEST(SidecarSources, TaggerAndAgeAppsCarryTheirSourcesOnly) {
  // Their tests, stand-ins and test model stay in the tree.
  EXPECT_EQ(names(*addon_source_files("auto-tagger")),
            (std::vector<std::string>{"app.py", "runtime_probe.py", "tagger_models.py", "tagger_ratings.py",
                                      "tagger_diagnostic.py"}));
  EXPECT_EQ(names(*addon_source_files("age-detector")), std::vector<std::string>{"app.py"});
  EXPECT_NE((*addon_source_files("auto-tagger"))[0].content.find("FastAPI(title=\"Auto-Tagger Sidecar\")"),
            std::string_view::npos);
}

TEST(SidecarSources, WritingCreatesSubfoldersAndReplacesFiles) {
  TempDir tmp;
  const fs::path folder = tmp / "addons/brindle-create";
  fs::create_directories(folder);
  const auto table = fixture("brindle-create").sources;
  // Stops here on a wrong count, since an empty table would let the loop below pass without
  // comparing anything.
  ASSERT_EQ(table.size(), 8u);
  write_addon_sources(folder, table);
  for (const auto& f : table) EXPECT_EQ(read_file(folder / std::string(f.name)), f.content) << f.name;
  EXPECT_TRUE(fs::is_directory(folder / "assets"));

  // The old text is longer than the carried file on purpose: overwriting without truncating would
  // leave its tail behind and fail the comparison.
  tessara::testing::write_file(folder / "app.py", "a user's edit that is much longer than the carried file\n");
  write_addon_sources(folder, table);
  EXPECT_EQ(read_file(folder / "app.py"), table[0].content);

  fs::create_directories(tmp / "blocked");
  // A regular file named assets stops the subfolder from being created, and that failure has to
  // surface as an exception.
  tessara::testing::write_file(tmp / "blocked/assets", "a file where the folder should be");
  EXPECT_THROW(write_addon_sources(tmp / "blocked", table), std::system_error);
}

}  // namespace
}  // namespace tessara::addons
