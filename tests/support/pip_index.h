#pragma once
// A package index on loopback for real pip runs: wheels the test builds, served by Debian's Python,
// and the pip settings that keep pip on that index alone.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/output_drain.h"
#include "support/scoped_env.h"

namespace tessara::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// Writes <root>/files/<wheel> and the "simple" index page of the project; prints the digest.
inline constexpr const char* kBuildWheel = R"PY(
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

inline constexpr const char* kServeIndex = R"PY(
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

inline std::string run_ok(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::seconds(120);
  auto r = platform::run_process(o);
  EXPECT_TRUE(r.success()) << o.argv[0] << ": " << r.stderr_text;
  return r.stdout_text;
}

// Builds a wheel of `sources` into the index folder `index` with the wheel builder script
// sidecars/test_support/source_wheel.py (`builder`), and answers its hash-pinned lock line,
// "<project>==<version> --hash=sha256:<digest>\n".
inline std::string add_source_wheel(const std::filesystem::path& builder, const std::filesystem::path& index,
                                    const std::string& project, const std::string& version,
                                    const std::vector<std::filesystem::path>& sources) {
  std::vector<std::string> argv = {kPython, builder.string(), index.string(), project, version};
  for (const auto& s : sources) argv.push_back(s.string());
  std::string digest = run_ok(std::move(argv));
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return project + "==" + version + " --hash=sha256:" + digest + "\n";
}

// Serves <root> (the folder kBuildWheel wrote) on a free loopback port; the server dies with the
// returned child. The port is written to `port`. Throws std::runtime_error with what the server
// printed when it gives no port.
inline platform::Child serve_package_index(const std::filesystem::path& root, std::string& port) {
  platform::ProcessOptions serve;
  serve.argv = {kPython, "-c", kServeIndex, root.string()};
  serve.stderr_mode = platform::Stdio::Pipe;
  auto server = platform::Child::spawn(serve);
  OutputDrain errors(server.take_stderr());  // the request log, read for as long as it serves
  auto out = server.take_stdout();
  for (;;) {
    pollfd p{out.get(), POLLIN, 0};
    char c;
    if (::poll(&p, 1, 120'000) <= 0 || ::read(out.get(), &c, 1) != 1 || c == '\n') break;
    port += c;
  }
  if (port.empty()) {
    server.kill_group();
    const auto status = server.wait();
    throw std::runtime_error("the package index gave no port (" + status.text() + "); it printed:\n" + errors.finish());
  }
  return server;
}

// Points pip in child processes at the index on `port` and nowhere else.
inline void use_package_index(ScopedEnv& env, const std::string& port) {
  env.set("PIP_INDEX_URL", "http://127.0.0.1:" + port + "/simple/");
  env.set("PIP_NO_CACHE_DIR", "1");
  env.set("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  env.set("PIP_NO_INPUT", "1");
  env.set("PIP_CONFIG_FILE", "/dev/null");
}

}  // namespace tessara::testing
