// The real program with a display: one windowed instance per user.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/program_fixture.h"
#include "support/test_env.h"
#include "support/xvfb.h"

namespace tessara::app {
namespace {

using tessara::testing::Program;

struct Start {
  platform::ProcessResult result;
  bool ran_setup() const { return result.stdout_text.find("[Startup] Data dir") != std::string::npos; }
};

// A later start with the same user folders; it should hand over and end at once.
Start start_again(const Program::Env& env, const std::filesystem::path& data, std::uint16_t port) {
  platform::ProcessOptions o;
  o.argv = {tessara::testing::program_path().string()};
  o.env = {{"TESSARA_PORTABLE_DATA", data.string()}, {"TESSARA_PORT", std::to_string(port)}};
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.timeout = std::chrono::seconds(120);
  return {platform::run_process(o)};
}

TEST(GtkProgramTest, ALaterStartHandsOverUnlessDisabledAndAStaleSocketDoesNotBlock) {
  TESSARA_REQUIRE_VIRTUAL_DISPLAY();
  const auto display = tessara::testing::virtual_display();
  tessara::testing::TempDir tmp;
  const auto run_dir = tmp.path() / "run";
  std::filesystem::create_directories(run_dir);
  ::chmod(run_dir.c_str(), 0700);
  const Program::Env env = {{"DISPLAY", *display}, {"XDG_RUNTIME_DIR", run_dir.string()}};
  auto with = [&](const char* value) {
    Program::Env e = env;
    e.emplace_back("TESSARA_DISABLE_SINGLE_INSTANCE", value ? std::optional<std::string>(value) : std::nullopt);
    return e;
  };

  const std::uint16_t port = tessara::testing::free_port();
  auto first = std::make_unique<Program>(tmp.path() / "data", port, with(nullptr));
  ASSERT_TRUE(first->ready(std::chrono::seconds(120))) << first->output();
  struct stat st {};
  ASSERT_EQ(::stat((run_dir / "tessara").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (const char* value : {static_cast<const char*>(nullptr), "true"}) {
    auto again = start_again(with(value), tmp.path() / "data2", tessara::testing::free_port());
    EXPECT_TRUE(again.result.success()) << again.result.status.text();
    EXPECT_FALSE(again.ran_setup()) << again.result.stdout_text;
  }

  // The hand-off comes before the data folder's lock: a start on the first's own folder hands over;
  // without the hand-off it ends on the lock.
  {
    auto same = start_again(with(nullptr), tmp.path() / "data", tessara::testing::free_port());
    EXPECT_TRUE(same.result.success()) << same.result.status.text();
    EXPECT_FALSE(same.ran_setup()) << same.result.stdout_text;
    auto own = start_again(with("1"), tmp.path() / "data", tessara::testing::free_port());
    EXPECT_EQ(own.result.status.code, 1) << own.result.status.text();
    EXPECT_NE(own.result.stderr_text.find("Another BrindleHub is using the data folder " + (tmp.path() / "data").string()),
              std::string::npos)
        << own.result.stderr_text;
  }

  // "1" turns the hand-off off: that start is a program of its own.
  {
    Program own(tmp.path() / "data3", tessara::testing::free_port(), with("1"));
    EXPECT_TRUE(own.ready(std::chrono::seconds(120))) << own.output();
    auto status = own.stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->text();
  }

  // A socket left by a killed instance is replaced by the next start.
  first->stop(SIGKILL);
  first.reset();
  Program next(tmp.path() / "data", port, with(nullptr));
  ASSERT_TRUE(next.ready(std::chrono::seconds(120))) << next.output();
  auto again = start_again(with(nullptr), tmp.path() / "data2", tessara::testing::free_port());
  EXPECT_TRUE(again.result.success());
  EXPECT_FALSE(again.ran_setup());

  // SIGTERM is the shell's exit request: one clean-up, status 0.
  auto status = next.stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
  EXPECT_EQ(next.count("[AddonManager] Stopping all running addons"), 1u) << next.output();
}

TEST(GtkProgramTest, WithoutADisplayTheProgramRunsHeadless) {
  tessara::testing::TempDir tmp;
  Program program(tmp.path() / "data", tessara::testing::free_port(), {{"DISPLAY", std::nullopt}});
  ASSERT_TRUE(program.ready(std::chrono::seconds(120))) << program.output();
  auto status = program.stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text() << program.output();
}

}  // namespace
}  // namespace tessara::app
