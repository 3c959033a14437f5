/*
 * Checks where an add-on's files sit under the data folder, the exact bytes of its enabled record,
 * and how an interpreter's version is read and judged. The layout test compares plain path values,
 * while the record test and the full version check work in a TempDir of their own. Version
 * handling is covered at two levels: the parser on bare strings, then the whole check against
 * shell scripts that play the interpreter.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "addons/addon_paths.h"
#include "core/log.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_script;

TEST(AddonPaths, LayoutUnderTheDataFolder) {
  const fs::path data = "/data";
  EXPECT_EQ(addon_dir(data, "cast"), fs::path("/data/addons/cast"));
  EXPECT_EQ(addon_venv_dir(data, "cast"), fs::path("/data/addons/cast/venv"));
  EXPECT_EQ(addon_install_marker_path(data, "wd14-sidecar"), fs::path("/data/addons/wd14-sidecar/installed.json"));
  EXPECT_EQ(addon_state_path(data, "cast"), fs::path("/data/addons/cast/state.json"));
  EXPECT_EQ(venv_python_path("/data/addons/cast/venv"), fs::path("/data/addons/cast/venv/bin/python"));
}

TEST(AddonState, BytesAndAMissingFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "addons/cast");
  // The record is compared byte for byte, so the two-blank indent and the absence of a final
  // newline are both part of the format.
  write_addon_state(tmp.path(), "cast", true);
  EXPECT_EQ(read_file(tmp / "addons/cast/state.json"), "{\n  \"enabled\": true\n}");
  // Writing again over an existing record must replace it whole, with nothing of the longer or
  // shorter old text left.
  write_addon_state(tmp.path(), "cast", false);
  EXPECT_EQ(read_file(tmp / "addons/cast/state.json"), "{\n  \"enabled\": false\n}");
  // Only the record is left in the folder: no temporary file survives.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "addons/cast"), fs::directory_iterator()), 1);

  // The capture has to exist before the write, or it would miss the warning. A deleted add-on
  // folder must not come back: the write ends in one logged warning instead.
  core::log::Capture cap;
  write_addon_state(tmp.path(), "svp", true);  // its folder was deleted
  EXPECT_FALSE(fs::exists(tmp / "addons/svp"));
  EXPECT_EQ(cap.count("[tessara_lib::addons::manager][WARN] [AddonManager] Failed to write state file for 'svp': No "
                      "such file or directory (os error 2)"),
            1u);
}

TEST(PythonVersion, ParseMinor) {
  // The result is the minor number alone. In 3.13.0rc1 the suffix sits in the third part and 13 is
  // still read, but in 3.12rc1 it spoils the minor itself, so nothing is returned.
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"Python 3.12.4", 12u},
      {"Python 3.13.0rc1", 13u},
      {"Python 3.9.18", 9u},
      {"  Python\u00a03.11.2\n", 11u},  // Unicode white space separates words
      {"Python 3.+10", 10u},
      {"Python +3.10 3.11", 11u},  // a word must start with a digit
      {"Python 2.7.18", std::nullopt},
      {"Python 3", std::nullopt},
      {"Python", std::nullopt},
      {"", std::nullopt},
      {"Python 3.12rc1", std::nullopt},
      {"Python 3.256.0", std::nullopt},  // does not fit in a byte
      {"Python 3.x 3.12", std::nullopt},  // later words are not tried
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_python_minor(text), want) << text;
}

TEST(PythonVersion, CheckReadsBothStreams) {
  TempDir tmp;
  struct Case {
    std::string script;
    // Empty when the version is accepted, otherwise the full error text.
    std::optional<std::string> want;
  };
  // Fixed before the table is built because two of the expected messages quote this path. Each
  // case then overwrites the script found there.
  const fs::path py = tmp / "python";
  const Case cases[] = {
      {"echo 'Python 3.12.4'", std::nullopt},
      {"echo 'Python 3.13.0rc1'; exit 3", std::nullopt},  // the exit status is ignored
      {"echo 'Python 3.11.2' >&2", std::nullopt},         // older interpreters print to stderr
      {"echo ' Python 3.9.18 '",
       "Auto Tagger requires Python 3.10 through 3.13, but " + py.string() + " reports Python 3.9.18"},
      {"echo 'Python 3.14.0'", "Auto Tagger requires Python 3.10 through 3.13, but " + py.string() + " reports Python 3.14.0"},
      {"printf 'Python 2.7.18\\n'", "Could not parse Python version from Python 2.7.18"},
      {"true", "Could not parse Python version from "},
  };
  for (const auto& c : cases) {
    write_script(py, c.script + "\n");
    EXPECT_EQ(check_python_version(py), c.want) << c.script;
  }
  // An interpreter that cannot be started gets a different text from one that runs and prints
  // nothing.
  EXPECT_EQ(check_python_version(tmp / "missing"),
            "Failed to inspect Python version: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessara::addons
