// The real program, started headless: it serves the interpolation manager's socket in the user's
// runtime folder.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/manager_client.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using tessara::testing::ManagerClient;
using tessara::testing::Program;
using tessara::testing::TempDir;

TEST(SvpBridgeProgram, HeadlessStartServesTheManagerSocket) {
  ASSERT_TRUE(fs::exists(tessara::testing::program_path())) << "program not built: " << tessara::testing::program_path();
  TempDir tmp;
  const fs::path runtime = tmp / "run";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  // The socket's place follows from XDG_RUNTIME_DIR, so a private folder keeps the test away from
  // a socket in the user's real one.
  Program program(tmp / "data", tessara::testing::free_port(), {{"XDG_RUNTIME_DIR", runtime.string()}});
  ASSERT_TRUE(program.ready()) << program.output();

  const fs::path socket = runtime / "mpvpipe";
  struct stat st {};
  // lstat does not follow links, so a symbolic link that points to a socket would fail the type
  // check below.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read and write, so other users cannot connect.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ManagerClient manager(socket);
  ASSERT_TRUE(manager.connected());
  // The reply is compared as text, which also fixes the key order and spacing. The request's id 7
  // must come back in it, and pause is true with nothing playing.
  EXPECT_EQ(manager.request(R"({"command":["get_property","pause"],"request_id":7})"),
            R"({"data":true,"error":"success","request_id":7})");
  EXPECT_EQ(manager.property("input-ipc-server")["data"], socket.string());
  // No window, so no display to name.
  EXPECT_EQ(manager.property("display-names")["data"], core::Json::array({""}));
  EXPECT_EQ(program.count("[SVPManager] bridge unavailable"), 0u);
}

}  // namespace
}  // namespace tessara::app
