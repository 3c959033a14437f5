// The managed Python runtime end to end: a loopback HTTPS server with a CA made for the test serves
// an archive the test builds, whose python/bin/python3 is a stand-in that passes the runtime check
// and hands everything else to Debian's /usr/bin/python3.
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/python_archive.h"
#include "addons/python_download.h"
#include "addons/python_interpreter.h"
#include "addons/python_runtime.h"
#include "core/json.h"
#include "core/log.h"
#include "services/metadata/generation_sidecar.h"
#include "support/https_server.h"
#include "support/tar_fixture.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::HttpsReply;
using tessara::testing::HttpsServer;
using tessara::testing::TarEntry;
using tessara::testing::TempDir;
using Kind = TarEntry::Kind;

// The runtime check passes -I as its first argument, so this script answers it with success. Other
// calls, such as -m venv, go to the real interpreter through exec with their arguments intact.
constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "[ \"$1\" = -I ] && exit 0\n"
    "exec /usr/bin/python3 \"$@\"\n";

// The interpreter's text is a parameter so that a test can publish an archive that unpacks well
// but fails the runtime check. The rest covers what extraction must handle: a hard link, a
// relative symlink, excess mode bits and a dot component inside a path.
std::vector<TarEntry> runtime_entries(const std::string& interpreter = kStandIn) {
  return {
      {"python/", Kind::Dir, "", "", 0755},
      {"python/bin/", Kind::Dir, "", "", 0755},
      {"python/bin/python3", Kind::File, interpreter, "", 0755},
      {"python/bin/python3.12", Kind::Hardlink, "", "python/bin/python3", 0755},
      {"python/lib/", Kind::Dir, "", "", 0755},
      {"python/lib/libpython3.12.so", Kind::File, "ELF", "", 06777},  // set-id and world-writable bits go
      {"python/lib/a", Kind::Symlink, "", "../bin/python3", 0777},
      {"python/./lib/os.py", Kind::File, "import sys\n", "", 0644},
  };
}

// The foreign asset comes first, so taking the first entry instead of matching the target would
// fetch from a host that cannot resolve. The extra "note" member checks that unknown members are
// tolerated.
std::string manifest_for(const std::string& url, const std::string& sha256, std::uint64_t size) {
  core::Json other = {{"target", "aarch64-apple-darwin"}, {"url", "https://runtime.invalid/x.tar.gz"},
                      {"sha256", std::string(64, '0')}, {"size", 1}};
  core::Json mine = {{"target", std::string(python_runtime_target())}, {"url", url}, {"sha256", sha256}, {"size", size}};
  return core::Json{{"release", "20261001"}, {"assets", {other, mine}}, {"note", "ignored"}}.dump();
}

bool has_staging(const fs::path& data) {
  std::error_code ec;
  // With the error code, a missing folder gives an empty iteration instead of an exception, so the
  // answer is then false.
  for (const auto& e : fs::directory_iterator(data / "runtimes/python", ec))
    if (e.path().filename().string().rfind(".python-install-", 0) == 0) return true;
  return false;
}

// Folds both alternatives into one string, so one comparison covers either outcome and a failed
// expectation prints the path or the error. The "<ok " marker keeps a path from being mistaken for
// a message.
std::string error_of(const Outcome<fs::path>& r) {
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "<ok " + std::get<fs::path>(r).string() + ">";
}

// Serves files from `dir` at /dl/<name>; /moved/<name> redirects there, /plain/<name> redirects to http.
struct RuntimeHost {
  // The folder is declared before the server, so it exists before the handler can run and is
  // removed after the server is destroyed. The handler holds this, so a host must stay where it
  // was constructed.
  TempDir dir;
  HttpsServer server{[this](const std::string& path) { return answer(path); }};

  HttpsReply answer(const std::string& path) {
    HttpsReply r;
    // "/dl/" has four characters and "/moved/" and "/plain/" have seven, hence the substr offsets.
    // A name that was not published falls through to the 404.
    if (path.rfind("/dl/", 0) == 0 && fs::exists(dir / path.substr(4))) {
      r.file = dir / path.substr(4);
    } else if (path.rfind("/moved/", 0) == 0) {
      r.status = 302;
      r.headers = {{"Location", "/dl/" + path.substr(7)}};
    } else if (path.rfind("/plain/", 0) == 0) {
      r.status = 302;
      // This names the server's own port with the http scheme, so a client that followed the
      // redirect would be speaking plain HTTP to a TLS listener.
      r.headers = {{"Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/dl/" + path.substr(7)}};
    } else {
      r.status = 404;
    }
    return r;
  }

  // Builds <name> from `entries`; answers its digest and size.
  std::pair<std::string, std::uint64_t> publish(const std::string& name, const std::vector<TarEntry>& entries) {
    tessara::testing::write_tar_gz(dir / name, entries);
    // Digest and size are taken from the finished file, so a manifest built from them matches what
    // the server sends. Cases that need a mismatch alter these values afterwards.
    return {services::metadata::file_sha256_hex(dir / name), fs::file_size(dir / name)};
  }

  // The path list points at a folder without Python, and the server's CA file lets the download
  // accept the test certificate. Callers may change the result before using it.
  PythonRuntimeConfig config(const std::string& manifest, const fs::path& no_python) const {
    PythonRuntimeConfig c;
    c.manifest = manifest;
    c.path_list = no_python.string();
    c.download.ca_file = server.ca_file();
    return c;
  }
};

TEST(ManagedPythonRuntime, DownloadsOnceThenValidates) {
  RuntimeHost host;
  const auto [sha, size] = host.publish("cpython.tar.gz", runtime_entries());
  TempDir tmp;
  const fs::path data = tmp / "data";
  // Through an HTTPS redirect; no Python 3.12 on the search path.
  PythonRuntimeConfig config = host.config(manifest_for(host.server.url("/moved/cpython.tar.gz"), sha, size), tmp / "empty");
  // The folder name joins the Python version, the manifest's release and the target, so another
  // release or target gets a folder of its own.
  const fs::path install = data / "runtimes/python" / fmt::format("3.12.15-20261001-{}", python_runtime_target());
  const fs::path interpreter = install / "python/bin/python3";

  core::log::Capture cap;
  // Two callers start on an empty data folder, each on its own thread. Both must return the same
  // interpreter, while the single hit and single log line below show that one of them downloads
  // and the other uses the result.
  auto first = std::async(std::launch::async, [&] { return ensure_python_runtime(data, true, config); });
  auto second = std::async(std::launch::async, [&] { return ensure_python_runtime(data, true, config); });
  EXPECT_EQ(error_of(first.get()), "<ok " + interpreter.string() + ">");
  EXPECT_EQ(error_of(second.get()), "<ok " + interpreter.string() + ">");
  // Hits are counted per path, so this is the request made after the redirect from /moved/ was
  // followed.
  EXPECT_EQ(host.server.hits("/dl/cpython.tar.gz"), 1u);
  EXPECT_EQ(cap.count(fmt::format("[PythonRuntime] Downloading pinned Python 3.12 for {}", python_runtime_target())), 1u);

  // The receipt holds the archive's digest and lies beside the python folder, not inside it. Later
  // calls compare it with the manifest's pin.
  EXPECT_EQ(tessara::testing::read_file(install / "archive.sha256"), sha);
  EXPECT_FALSE(has_staging(data));
  struct stat st {};
  ASSERT_EQ(::stat((install / "python/lib/libpython3.12.so").c_str(), &st), 0);
  // The archive gives mode 06777. Dropping the set-id bits leaves 0777, and dropping write for
  // group and others leaves 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(fs::read_symlink(install / "python/lib/a"), "../bin/python3");
  // The archive's hard link must be a second name for the same file, not a copy; hence the link
  // count of 2.
  EXPECT_TRUE(fs::equivalent(install / "python/bin/python3.12", interpreter));
  EXPECT_EQ(fs::hard_link_count(interpreter), 2u);
  EXPECT_TRUE(fs::exists(install / "python/lib/os.py"));

  // The published runtime makes environments.
  EXPECT_EQ(create_addon_venv(interpreter, tmp / "venv"), std::nullopt);
  EXPECT_TRUE(fs::exists(tmp / "venv/bin/python"));

  // Later calls only validate; the receipt is read trimmed.
  tessara::testing::write_file(install / "archive.sha256", sha + "\n  ");
  EXPECT_EQ(error_of(ensure_python_runtime(data, false, config)), "<ok " + interpreter.string() + ">");
  EXPECT_EQ(host.server.hits("/dl/cpython.tar.gz"), 1u);

  // A well-formed but different digest is refused with its own message; the existing folder is
  // neither replaced nor downloaded again.
  tessara::testing::write_file(install / "archive.sha256", std::string(64, 'a'));
  EXPECT_EQ(error_of(ensure_python_runtime(data, false, config)),
            "The Python runtime receipt does not match this app's pinned runtime.");
  // Without a receipt the folder counts as unfinished, even though the interpreter is still there.
  // The user is asked to remove it, and the hit count stays at 1.
  fs::remove(install / "archive.sha256");
  EXPECT_EQ(error_of(ensure_python_runtime(data, false, config)),
            "An incomplete Python runtime exists. Remove it from the app's runtimes folder and retry.");
  EXPECT_EQ(host.server.hits("/dl/cpython.tar.gz"), 1u);
}

// Each row breaks one stage: transport, size, digest, extraction or the runtime check. Whatever
// the stage, the folder for runtimes must end up empty, so that a retry does not meet a half-made
// install.
TEST(ManagedPythonRuntime, FailedInstallsLeaveNothing) {
  RuntimeHost host;
  const auto [sha, size] = host.publish("good.tar.gz", runtime_entries());
  // This archive and the broken one are published with their true digest and size, so they pass
  // the pin and fail later, at extraction and at the runtime check.
  auto hostile = runtime_entries();
  hostile.push_back({"python/../escaped", Kind::File, "x", "", 0644});
  const auto [hostile_sha, hostile_size] = host.publish("hostile.tar.gz", hostile);
  const auto [broken_sha, broken_size] = host.publish("broken.tar.gz", runtime_entries("#!/bin/sh\nexit 1\n"));
  const std::string good = host.server.url("/dl/good.tar.gz");
  const std::string download_failed = "Could not download the app's Python runtime: ";

  // With prefix set, want is compared with the start of the message, since the transport's own
  // detail follows it. With trusted cleared, the test CA is withheld from the download.
  struct Case {
    const char* name;
    std::string url, sha256;
    std::uint64_t size;
    std::string want;
    bool prefix = false;
    bool trusted = true;
  };
  // A pin of size - 1 is exceeded by the last byte and reported as too large, while size + 1 is
  // never reached, so the finished file fails the check instead. The upper-case row shows that the
  // digest is compared as exact text, without folding case.
  const std::vector<Case> cases = {
      {"one byte over the pin", good, sha, size - 1, kRuntimeDownloadTooLarge},
      {"one byte under the pin", good, sha, size + 1, kRuntimeDownloadCheckFailed},
      {"other digest", good, std::string(64, 'f'), size, kRuntimeDownloadCheckFailed},
      {"upper-case digest", good, [s = sha] { std::string u = s; for (char& c : u) c = static_cast<char>(std::toupper(c)); return u; }(), size, kRuntimeDownloadCheckFailed},
      {"plain http", "http://127.0.0.1:" + std::to_string(host.server.port()) + "/dl/good.tar.gz", sha, size, download_failed, true},
      {"redirect to http", host.server.url("/plain/good.tar.gz"), sha, size, download_failed, true},
      {"not found", host.server.url("/dl/missing.tar.gz"), sha, size, download_failed, true},
      {"untrusted certificate", good, sha, size, download_failed, true, false},
      {"unsafe entry", host.server.url("/dl/hostile.tar.gz"), hostile_sha, hostile_size, kArchiveUnsafeEntry},
      {"runtime check fails", host.server.url("/dl/broken.tar.gz"), broken_sha, broken_size,
       "The app's Python runtime failed its Python 3.12/venv/SSL check."},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    PythonRuntimeConfig config = host.config(manifest_for(c.url, c.sha256, c.size), tmp / "empty");
    if (!c.trusted) config.download.ca_file.reset();
    const std::string got = error_of(ensure_python_runtime(tmp / "data", false, config));
    if (c.prefix) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    std::vector<std::string> left;
    // Iterating without an error code throws if the folder is missing, so this also requires the
    // parent folder to remain after a failed install.
    for (const auto& e : fs::directory_iterator(tmp / "data/runtimes/python")) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << c.name << ": " << (left.empty() ? "" : left.front());
    EXPECT_FALSE(fs::exists(tmp / "data/runtimes/escaped")) << c.name;
  }
  // The redirect to plain http was never followed.
  EXPECT_EQ(host.server.hits("/dl/good.tar.gz"), 4u);
}

TEST(ManagedPythonRuntime, BaseUrlReplacesThePinnedHost) {
  RuntimeHost host;
  // The name holds a literal %2B on disk as well. The server looks files up by the undecoded
  // request path, so the download succeeds only if the escape is carried over unchanged.
  const auto [sha, size] = host.publish("cpython-3.12.15%2B20261001-x.tar.gz", runtime_entries());
  TempDir tmp;
  PythonRuntimeConfig config = host.config(
      manifest_for("https://runtime.invalid/releases/download/20261001/cpython-3.12.15%2B20261001-x.tar.gz", sha, size),
      tmp / "empty");
  // The last segment of the pinned URL is appended to this base and the directories before it are
  // dropped. The pinned host is under .invalid, which never resolves, so success proves that it
  // was not contacted.
  config.base_url = host.server.url("/dl/");
  const auto got = error_of(ensure_python_runtime(tmp / "data", false, config));
  EXPECT_EQ(got.rfind("<ok ", 0), 0u) << got;
  EXPECT_EQ(host.server.hits("/dl/cpython-3.12.15%2B20261001-x.tar.gz"), 1u);
}

// Only another target's asset, or an asset lacking a member.
TEST(ManagedPythonRuntime, NoAssetForThisTarget) {
  TempDir tmp;
  PythonRuntimeConfig config;
  config.path_list = (tmp / "empty").string();
  config.manifest = R"({"release":"20261001","assets":[{"target":"x86_64-pc-windows-msvc","url":"https://x","sha256":"00","size":1}]})";
  EXPECT_EQ(error_of(ensure_python_runtime(tmp / "data", false, config)), "No bundled Python runtime matches this desktop");
  // The asset lacks "size" and is for target "x". It still makes the manifest invalid, so an
  // asset's shape is checked even when its target does not match.
  config.manifest = R"({"release":"20261001","assets":[{"target":"x","url":"https://x","sha256":"00"}]})";
  EXPECT_EQ(error_of(ensure_python_runtime(tmp / "data", false, config)).rfind("Invalid bundled Python manifest: ", 0), 0u);
  // Both refusals come before anything is created on disk.
  EXPECT_FALSE(fs::exists(tmp / "data/runtimes"));
}

TEST(PythonArchive, EntryChecks) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::optional<std::string> want;
  };
  const TarEntry python_dir{"python/", Kind::Dir, "", "", 0755};
  // Symlink targets are resolved from the link's own folder: python/lib/a to ../../x climbs to the
  // archive root and is refused, while ../bin/b stays at python/bin/b and is allowed though
  // nothing is there. Hard link targets are read from the archive root, so lib/x is outside. The
  // top folder is matched as a whole component, which rules out python3/x.
  const std::vector<Case> cases = {
      {"parent component", {python_dir, {"python/../x", Kind::File, "x"}}, kArchiveUnsafeEntry},
      {"leading dot", {{"./python/bin", Kind::Dir}}, kArchiveUnsafeEntry},
      {"other top folder", {{"lib/x", Kind::File, "x"}}, kArchiveUnsafeEntry},
      {"rooted", {{"/python/x", Kind::File, "x"}}, kArchiveUnsafeEntry},
      {"similar top folder", {{"python3/x", Kind::File, "x"}}, kArchiveUnsafeEntry},
      {"fifo", {python_dir, {"python/fifo", Kind::Fifo}}, kArchiveUnsafeEntry},
      {"symlink out", {python_dir, {"python/lib/a", Kind::Symlink, "", "../../x"}}, kArchiveLinkEscapes},
      {"symlink rooted", {python_dir, {"python/lib/a", Kind::Symlink, "", "/etc/passwd"}}, kArchiveLinkEscapes},
      {"hard link out", {python_dir, {"python/h", Kind::Hardlink, "", "../x"}}, kArchiveLinkEscapes},
      {"hard link elsewhere", {python_dir, {"python/h", Kind::Hardlink, "", "lib/x"}}, kArchiveLinkEscapes},
      {"symlink inside", {python_dir, {"python/lib/a", Kind::Symlink, "", "../bin/b"}}, std::nullopt},
      {"dot components inside", {{"python/./bin/", Kind::Dir}, {"python//bin/x", Kind::File, "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tessara::testing::write_tar_gz(tmp / "a.tar.gz", c.entries);
    fs::create_directories(tmp / "t");
    EXPECT_EQ(extract_python_archive(tmp / "a.tar.gz", tmp / "t"), c.want) << c.name;
    // These are the places where the refused names would land: beside the target, directly in it,
    // or under a second top folder.
    EXPECT_FALSE(fs::exists(tmp / "x")) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "t/x")) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "t/lib")) << c.name;
  }
}

TEST(PythonArchive, LinksCannotCarryWritesOutside) {
  // Each link resolves inside "python" on paper, but the chain climbs out of the target on disk.
  TempDir tmp;
  tessara::testing::write_file(tmp / "secret", "keep");
  // On disk x is python itself, so u, x/.., is the target folder t, and v, u/.., is the folder
  // above t. python/v/secret is then the file written above. Read as text, each ".." merely
  // cancels the name before it, so checking link targets alone does not catch this.
  const std::vector<TarEntry> chain = {
      {"python/", Kind::Dir, "", "", 0755},
      {"python/x", Kind::Symlink, "", "."},
      {"python/u", Kind::Symlink, "", "x/.."},
      {"python/v", Kind::Symlink, "", "u/.."},
  };
  auto through_file = chain;
  through_file.push_back({"python/v/secret", Kind::File, "overwritten"});
  // A hard link writes nothing itself, but would give the outside file a name inside the tree, so
  // its source path needs the same check as a file's destination.
  auto through_hard_link = chain;
  through_hard_link.push_back({"python/h", Kind::Hardlink, "", "python/v/secret"});
  for (const auto* entries : {&through_file, &through_hard_link}) {
    // Both archives use the same target, so the links left by the first must go before the second
    // is unpacked.
    fs::remove_all(tmp / "t");
    fs::create_directories(tmp / "t");
    tessara::testing::write_tar_gz(tmp / "a.tar.gz", *entries);
    const auto refused = extract_python_archive(tmp / "a.tar.gz", tmp / "t");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->rfind("Cannot extract through symlink", 0), 0u) << *refused;
    EXPECT_EQ(tessara::testing::read_file(tmp / "secret"), "keep");
    EXPECT_FALSE(fs::exists(tmp / "t/python/h"));
  }
}

TEST(PythonArchive, LimitsHoldAtTheirBoundaries) {
  const PythonArchiveLimits limits{3, 10};
  // Directories count as entries: python/, a and b make 3. The data is 4 + 6 = 10 bytes, so both
  // limits are met exactly and must still pass.
  const std::vector<TarEntry> at_limit = {
      {"python/", Kind::Dir, "", "", 0755}, {"python/a", Kind::File, "1234"}, {"python/b", Kind::File, "123456"}};
  // Each variant crosses one limit alone: the empty folder makes 4 entries at 10 bytes, and the
  // longer file makes 11 bytes in 3 entries.
  auto one_entry_more = at_limit;
  one_entry_more.push_back({"python/c/", Kind::Dir});
  auto one_byte_more = at_limit;
  one_byte_more.back().data += "7";
  struct Case {
    const char* name;
    const std::vector<TarEntry>* entries;
    std::optional<std::string> want;
  };
  for (const auto& c : {Case{"at the limits", &at_limit, std::nullopt},
                        Case{"one entry more", &one_entry_more, kArchiveOverLimits},
                        Case{"one byte more", &one_byte_more, kArchiveOverLimits}}) {
    TempDir tmp;
    tessara::testing::write_tar_gz(tmp / "a.tar.gz", *c.entries);
    fs::create_directories(tmp / "t");
    EXPECT_EQ(extract_python_archive(tmp / "a.tar.gz", tmp / "t", limits), c.want) << c.name;
  }
  // The defaults are the documented ones.
  EXPECT_EQ(PythonArchiveLimits{}.max_entries, 20'000u);
  // 536,870,912 bytes is 512 MiB.
  EXPECT_EQ(PythonArchiveLimits{}.max_total_bytes, 536'870'912u);
}

}  // namespace
}  // namespace tessara::addons
