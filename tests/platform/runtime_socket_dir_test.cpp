/*
 * Checks that the runtime socket folder is the one XDG_RUNTIME_DIR names when that path is
 * absolute, and otherwise a folder under /tmp that carries the user's id, already exists and is
 * closed to others.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/single_instance.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

namespace tessara::platform {
namespace {

using tessara::testing::ScopedEnv;

TEST(RuntimeSocketDir, TheRuntimeFolderOrAPrivateFolderOfOursInTmp) {
  tessara::testing::TempDir tmp;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
    EXPECT_EQ(runtime_socket_dir(), tmp.path());
  }
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", unset);
    const std::filesystem::path dir = runtime_socket_dir();
    EXPECT_EQ(dir, std::filesystem::path("/tmp") / ("tessara-" + std::to_string(::getuid())));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    // The mask covers the group and other bits: mode 0700 passes, 0750 leaves 050 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
}

}  // namespace
}  // namespace tessara::platform
