// pip for real: a virtual environment made with Debian's interpreter installs, through the
// program's pip call and a hash-pinned lock, a wheel this test builds and serves from a package
// index on loopback. Nothing else is reachable, and nothing else is asked.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "addons/addon_paths.h"
#include "addons/requirements.h"
#include "core/log.h"
#include "platform/process.h"
#include "support/pip_index.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

using tessara::testing::kBuildWheel;
using tessara::testing::kPython;
using tessara::testing::run_ok;
using tessara::testing::ScopedEnv;

TEST(RealPip, InstallsFromTheLockAndRefusesAWrongDigest) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  TempDir tmp;
  const fs::path index = tmp / "index";
  std::string digest1 = run_ok({kPython, "-c", kBuildWheel, index.string(), "1.0"});
  run_ok({kPython, "-c", kBuildWheel, index.string(), "2.0"});
  digest1.pop_back();  // the line feed

  std::string port;
  auto server = tessara::testing::serve_package_index(index, port);  // killed with its group when the test ends
  ASSERT_FALSE(port.empty());

  const fs::path addon = tmp / "addons/cast";
  const fs::path venv = addon / "venv";
  run_ok({kPython, "-m", "venv", venv.string()});

  ScopedEnv env;
  tessara::testing::use_package_index(env, port);

  std::string lock = "tessara-fixture-pkg==1.0 --hash=sha256:" + digest1 + "\n";
  auto locks = [&](std::string_view id, LockSet set) -> std::optional<std::string> {
    EXPECT_EQ(id, "cast");
    EXPECT_EQ(set, LockSet::Plain);
    return lock;
  };
  core::log::Capture cap;
  EXPECT_EQ(pip_install(venv, {"tessara-fixture-pkg"}, locks), std::nullopt);
  EXPECT_EQ(read_file(addon / "requirements.lock"), lock);
  EXPECT_EQ(run_ok({venv_python_path(venv).string(), "-c", "import tessara_fixture_pkg as p; print(p.VALUE)"}),
            "1.0\n");
  EXPECT_EQ(cap.count("[Addon] Installing deps via " + venv_python_path(venv).string() + ": [\"tessara-fixture-pkg\"]"),
            1u);

  lock = "tessara-fixture-pkg==2.0 --hash=sha256:";
  lock.append(64, '0').append("\n");
  auto failure = pip_install(venv, {"tessara-fixture-pkg"}, locks);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("pip install failed: ", 0), 0u) << *failure;
  EXPECT_NE(failure->find("DO NOT MATCH THE HASHES"), std::string::npos) << *failure;
  EXPECT_NE(failure->back(), '\n');
  EXPECT_EQ(run_ok({venv_python_path(venv).string(), "-c", "import tessara_fixture_pkg as p; print(p.VALUE)"}),
            "1.0\n");
}

}  // namespace
}  // namespace tessara::addons
