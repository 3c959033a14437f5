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
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

constexpr const char* kPython = "/usr/bin/python3";

// Writes <root>/files/<wheel> and the "simple" index page of the project; prints the digest.
constexpr const char* kBuildWheel = R"PY(
import base64, hashlib, os, sys, zipfile
root, version = sys.argv[1], sys.argv[2]
name = "tessara_fixture_pkg"
files = {
    f"{name}/__init__.py": f"VALUE = {version!r}\n",
    f"{name}-{version}.dist-info/METADATA": f"Metadata-Version: 2.1\nName: tessara-fixture-pkg\nVersion: {version}\n",
    f"{name}-{version}.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = []
for path, text in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
    record.append(f"{path},sha256={digest},{len(text.encode())}")
record.append(f"{name}-{version}.dist-info/RECORD,,")
files[f"{name}-{version}.dist-info/RECORD"] = "\n".join(record) + "\n"
os.makedirs(f"{root}/files", exist_ok=True)
wheel = f"{name}-{version}-py3-none-any.whl"
with zipfile.ZipFile(f"{root}/files/{wheel}", "w") as z:
    for path, text in files.items():
        z.writestr(path, text)
digest = hashlib.sha256(open(f"{root}/files/{wheel}", "rb").read()).hexdigest()
page = f"{root}/simple/tessara-fixture-pkg/index.html"
os.makedirs(os.path.dirname(page), exist_ok=True)
links = open(page).read() if os.path.exists(page) else ""
with open(page, "w") as f:
    f.write(links + f'<a href="../../files/{wheel}#sha256={digest}">{wheel}</a>\n')
print(digest)
)PY";

constexpr const char* kServeIndex = R"PY(
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

std::string run_ok(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::seconds(120);
  auto r = platform::run_process(o);
  EXPECT_TRUE(r.success()) << o.argv[0] << ": " << r.stderr_text;
  return r.stdout_text;
}

// Sets environment variables for the life of the object; pip in the child inherits them.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RealPip, InstallsFromTheLockAndRefusesAWrongDigest) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  TempDir tmp;
  const fs::path index = tmp / "index";
  std::string digest1 = run_ok({kPython, "-c", kBuildWheel, index.string(), "1.0"});
  run_ok({kPython, "-c", kBuildWheel, index.string(), "2.0"});
  digest1.pop_back();  // the line feed

  platform::ProcessOptions serve;
  serve.argv = {kPython, "-c", kServeIndex, index.string()};
  serve.stderr_mode = platform::Stdio::Null;
  auto server = platform::Child::spawn(serve);  // killed with its group when the test ends
  auto out = server.take_stdout();
  std::string port;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') port += c;
  ASSERT_FALSE(port.empty());

  const fs::path addon = tmp / "addons/cast";
  const fs::path venv = addon / "venv";
  run_ok({kPython, "-m", "venv", venv.string()});

  ScopedEnv env;
  env.set("PIP_INDEX_URL", "http://127.0.0.1:" + port + "/simple/");
  env.set("PIP_NO_CACHE_DIR", "1");
  env.set("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  env.set("PIP_NO_INPUT", "1");
  env.set("PIP_CONFIG_FILE", "/dev/null");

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

  lock = "tessara-fixture-pkg==2.0 --hash=sha256:" + std::string(64, '0') + "\n";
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
