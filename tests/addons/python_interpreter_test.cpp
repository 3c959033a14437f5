// Interpreter discovery with stand-in interpreters first on the search path, the environment
// creation's failure texts, and the managed runtime's answer while this build has no asset.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/python_interpreter.h"
#include "addons/python_runtime.h"
#include "core/log.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;

// name -> shell body
void make_interpreters(const fs::path& bin, const std::map<std::string, std::string>& fakes) {
  // Scripts are written in the map's name order, so the order in which discovery tries them cannot
  // come from this list.
  fs::create_directories(bin);
  for (const auto& [name, body] : fakes) tessara::testing::write_script(bin / name, body);
}

// The scripts share one folder, so each range shows which name wins and which are passed over. The
// version a script prints decides, not its file name: python3.11 answers 2.7.18 and is never
// chosen.
TEST(PythonDiscovery, CandidateOrderAndSkips) {
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  make_interpreters(bin, {
                             {"python3", "echo 'Python 3.11.9'"},
                             {"python", "echo 'Python 3.12.1'; exit 3"},      // non-zero exit
                             {"python3.12", "echo 'Python 3.12.5' >&2"},      // stderr only
                             {"python3.13", "echo 'Python 3.13.0'"},
                             {"python3.11", "echo 'Python 2.7.18'"},          // Python 2
                             {"python3.10", "echo 'no version here'"},
                         });
  struct Case {
    unsigned lo, hi;
    std::optional<std::string> want;
  };
  // Both bounds are inclusive minor versions of Python 3. Three scripts fit 10..13, and python3
  // (3.11.9) wins because it is tried before the versioned names. For 12..12 python3 is out of
  // range and python prints 3.12.1 but exits with 3, so python3.12 is taken although its version
  // arrives on stderr.
  const std::vector<Case> cases = {
      {10, 13, "python3"},
      {12, 12, "python3.12"},
      {13, 13, "python3.13"},
      {2, 2, std::nullopt},   // only 3.x counts
      {14, 20, std::nullopt},
  };
  for (const auto& c : cases) {
    // The search path is passed in, so interpreters installed on the host cannot change the
    // result.
    auto found = find_system_python(static_cast<std::uint8_t>(c.lo), static_cast<std::uint8_t>(c.hi), bin.string());
    if (c.want) {
      EXPECT_EQ(found, bin / *c.want) << c.lo << ".." << c.hi;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.lo << ".." << c.hi;
    }
  }
  // Later folders of the search path are searched when the first has no match.
  const fs::path other = tmp / "other";
  make_interpreters(other, {{"python", "echo 'Python 3.10.2'"}});
  // The first folder was never created; it counts as having no match and does not end the search.
  EXPECT_EQ(find_system_python(10, 10, (tmp / "empty").string() + ":" + other.string()), other / "python");
}

TEST(PythonDiscovery, VenvFailureTexts) {
  TempDir tmp;
  core::log::Capture cap;
  // Nothing exists at this path, so the process cannot start. That gets a different prefix from a
  // process that runs and exits non-zero, as below.
  auto missing = create_addon_venv(tmp / "nope/python3", tmp / "venv");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rfind("Failed to run python -m venv: ", 0), 0u) << *missing;
  EXPECT_EQ(cap.count("venv created successfully"), 0u);

  make_interpreters(tmp / "bin", {{"python3", "echo 'no room left' >&2; exit 1"}});
  // The text after the prefix is the script's stderr without the line feed that echo adds.
  EXPECT_EQ(create_addon_venv(tmp / "bin/python3", tmp / "venv"), "venv creation failed: no room left");
}

TEST(PythonDiscovery, NoSystemPythonAndNoBundledAsset) {
  TempDir tmp;
  PythonRuntimeConfig config;
  // A folder that does not exist keeps the host's Python out of the lookup, leaving the bundled
  // manifest as the other source.
  config.path_list = (tmp / "empty").string();
  auto r = ensure_python_runtime(tmp / "data", false, config);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "No bundled Python runtime matches this desktop");

  // Text that cannot be parsed is reported as an invalid manifest, kept apart from a manifest that
  // has no asset for this platform.
  config.manifest = "not a manifest";
  r = ensure_python_runtime(tmp / "data", true, config);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r).rfind("Invalid bundled Python manifest: ", 0), 0u);
}

}  // namespace
}  // namespace tessara::addons
