// The settings routes in the real program: a fresh data folder read without being written, and the
// family lock as a restart sets it from the stored section, and the file's mode after a change.
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/settings.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
namespace tt = tessara::testing;
using core::Json;

Json get_json(std::uint16_t port, const std::string& target) { return Json::parse(tt::http(port, "GET", target).body, nullptr, false); }

TEST(SettingsProgram, FreshFolderAnswersTheDefaultsAndTheLockFollowsRestarts) {
  tt::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path file = data / "settings.json";
  {
    tt::Program p(data, tt::free_port());
    ASSERT_TRUE(p.ready()) << p.output();
    const std::string before = tt::read_file(file);
    const Json stored = Json::parse(before);
    ASSERT_EQ(stored.size(), 1u) << before;
    ASSERT_TRUE(stored.contains("library_uuid")) << before;
    Json expected = core::default_settings();
    expected["library_uuid"] = stored["library_uuid"];
    const auto reply = tt::http(p.port(), "GET", "/api/settings");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, core::dump_compact(expected));
    EXPECT_EQ(tt::read_file(file), before);

    EXPECT_EQ(tt::http(p.port(), "POST", "/api/settings/family-mode", R"({"enabled":true,"pin":"1234"})").status, 200);
    EXPECT_EQ(get_json(p.port(), "/api/settings/family-mode")["is_locked"], false);  // switching on does not lock
    // The file now holds the PIN's hash: owner-only from the moment it is written, not from the
    // next start's tightening.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    tt::Program p(data, tt::free_port());
    ASSERT_TRUE(p.ready()) << p.output();
    EXPECT_EQ(get_json(p.port(), "/api/settings/family-mode"),
              (Json{{"auto_lock_on_start", true}, {"enabled", true}, {"has_pin", true}, {"is_locked", true}}));
    EXPECT_EQ(tt::http(p.port(), "POST", "/api/settings/family-mode/unlock", R"({"pin":"1234"})").body,
              R"({"is_locked":false,"success":true})");
    EXPECT_EQ(tt::http(p.port(), "POST", "/api/settings/family-mode", R"({"auto_lock_on_start":false})").status, 200);
  }
  {
    tt::Program p(data, tt::free_port());
    ASSERT_TRUE(p.ready()) << p.output();
    EXPECT_EQ(get_json(p.port(), "/api/settings/family-mode")["is_locked"], false);
  }
}

}  // namespace
}  // namespace tessara::app
