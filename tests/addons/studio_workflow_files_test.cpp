// The creation studio's workflow graphs and the node definitions the stand-in editor reads are
// written by the add-on's build tool from the page script's field table; the committed files must be
// what the tool writes from today's sources, or a field added to the page has no control in them.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;

// "" when equal, else where the two first differ, as a line number and the two lines.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t line_start = want.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
  const auto line_of = [from](const std::string& text) {
    const std::size_t end = text.find('\n', from);
    return text.substr(from, std::min<std::size_t>(end == std::string::npos ? text.size() : end, from + 200) - from);
  };
  const auto line = 1 + std::count(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(from), '\n');
  return "line " + std::to_string(line) + ": committed \"" + line_of(got) + "\", the tool writes \"" +
         line_of(want) + "\"";
}

TEST(StudioWorkflowFiles, TheCommittedFilesAreWhatTheBuildToolWrites) {
  const char* path = std::getenv("PATH");
  if (!platform::find_in_path("node", path ? path : "")) GTEST_SKIP() << "node is not on PATH";
  const fs::path addon = fs::path(TESSARA_SIDECARS_DIR) / "brindle-create";
  const fs::path tree = addon.parent_path().parent_path();

  // The tool writes into the tree around it: it runs on a copy of its folder and of the page script
  // folder it reads, laid out as in the tree.
  TempDir tmp;
  const fs::path copy = tmp / "sidecars" / "brindle-create";
  fs::create_directories(copy);
  fs::create_directories(tmp / "tests" / "support");
  for (const char* folder : {"tools", "assets"})
    fs::copy(addon / folder, copy / folder, fs::copy_options::recursive);
  platform::ProcessOptions o;
  o.argv = {"node", (copy / "tools" / "build_workflows.cjs").string()};
  o.timeout = std::chrono::minutes(2);
  const auto run = platform::run_process(o);
  ASSERT_TRUE(run.success()) << run.status.text() << ": " << run.stderr_text;

  for (const char* file : {"sidecars/brindle-create/workflow.json", "sidecars/brindle-create/assets/base-workflow.json",
                           "tests/support/studio_object_info.json"}) {
    EXPECT_EQ(first_difference(read_file(tree / file), read_file(tmp.path() / file)), "")
        << file << " is not what sidecars/brindle-create/tools/build_workflows.cjs writes: run it and "
        << "commit what it wrote";
  }
}

}  // namespace
}  // namespace tessara::addons
