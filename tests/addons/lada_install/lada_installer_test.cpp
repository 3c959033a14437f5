/*
 * Tests installing LADA at two levels: install_lada called directly with a context built by hand,
 * and the whole operation run through an AddonManager. Remote runs fetch a generated release from
 * a loopback HTTPS server; a test then changes one reply, manifest value or callback. Results are
 * judged by the failure text, the progress reports and the folders left on disk. A run downloads,
 * probes and then activates, and addons/lada appears only with the last step. A cancelled direct
 * run can leave its staging folder for the test to inspect, whereas the operation tests expect the
 * .lada- folders to be gone.
 */
#include "addons/lada_install/lada_installer.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "addons/lada/lada_operation.h"
#include "core/run_coroutine.h"
#include "support/board_server.h"
#include "support/program_fixture.h"
#include "support/https_server.h"
#include "support/lada_release.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessara::testing::BoardReply;
using tessara::testing::BoardServer;
using tessara::testing::HttpsReply;
using tessara::testing::HttpsServer;
using tessara::testing::LadaRelease;
using tessara::testing::read_file;
using tessara::testing::run_coroutine;
using tessara::testing::ScopedEnv;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using Stage = InstallationProgress::Stage;

const std::string kCommon = kLadaCommonPackage;

HttpsReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpsReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The release on a loopback HTTPS host; `override_reply` answers a path before the release does.
struct ReleaseHost {
  // Asked on each request, so a test can swap it between runs. Returning nullopt passes the path
  // on to the release.
  std::function<std::optional<HttpsReply>(const std::string&)> override_reply;
  // Breaks a circle: the release needs the server's address to be built, while the server's
  // handler needs the release. The pointer is set in the constructor body, so no request may come
  // before that. The handler also holds this, so a host must stay where it was built.
  LadaRelease* release = nullptr;
  HttpsServer server{[this](const std::string& path) -> HttpsReply {
    if (override_reply)
      if (auto r = override_reply(path)) return *r;
    if (path == "/lada/0.1.0/release-manifest.json") return reply(200, read_file(release->manifest_path()));
    // Only the last component is looked up in the release folder. A path outside /lada/0.1.0/ or
    // without a matching file gets a 404.
    const fs::path file = release->folder / fs::path(path).filename();
    if (path.rfind("/lada/0.1.0/", 0) != 0 || !fs::exists(file)) return reply(404, "");
    HttpsReply r;
    r.file = file;
    return r;
  }};
  // Has to stay below server, whose address it takes.
  LadaRelease own{server.url("/lada/0.1.0")};
  ReleaseHost() { release = &own; }
  std::string archive_path(const std::string& key) const {
    return "/lada/0.1.0/" + std::string(lada_archive_name(key));
  }
};

// One install run straight through install_lada, with its reports collected.
struct InstallRun {
  TempDir tmp;
  fs::path addons = tmp / "addons";
  std::atomic<bool> cancel{false};
  std::vector<InstallationProgress> reports;
  // Runs after the report has been stored, which lets a test act at a chosen stage, for example by
  // raising the cancel flag.
  std::function<void(const InstallationProgress&)> on_report;
  LadaInstallContext c;

  // The context keeps pointers to this object and its cancel flag, so an InstallRun must not be
  // moved or copied. It takes over the part of a caller: choosing packages and folders and adding
  // up the sizes.
  InstallRun(const LadaRelease& release, const std::string& ca_file) {
    // The manifest goes through the real parser as text. A rejected one makes std::get throw,
    // which fails the test at once.
    auto parsed = parse_lada_release_manifest(release.manifest_json().dump());
    c.manifest = std::get<LadaReleaseManifest>(parsed);
    c.report = [this](const InstallationProgress& p) {
      reports.push_back(p);
      if (on_report) on_report(p);
    };
    c.addons_dir = addons;
    c.packages = {kCommon, kLadaCudaPackage, kLadaModelPackage};
    // Staging and backup lie beside the final lada folder, so on the same file system, where a
    // folder can be put in place by a rename.
    c.staging = addons / ".lada-staging-1";
    // The downloads lie inside staging, so they have to be removed before staging becomes the
    // deployment; RemotePackageFetching checks that.
    c.download_dir = c.staging / ".downloads";
    c.backup = addons / ".lada-backup-1";
    if (!ca_file.empty()) c.client.ca_file = ca_file;
    c.source.kind = LadaManifestSource::Kind::Remote;
    c.cancel = &cancel;
    // The sum of the declared sizes of the three packages, which is the figure the progress
    // reports have to reach.
    for (const auto& key : c.packages) c.total_bytes += c.manifest.packages.at(key).size;
    c.backend = {LadaBackend::Cuda, kLadaCudaPackage, "cu128", "570.86.15"};
    c.probe_limit = 60s;
    c.pins = release.root;
    c.accelerator_roots = release.host;
    // Also makes addons and staging, the parents of the download folder.
    fs::create_directories(c.download_dir);
  }

  // "installed" or the failure text.
  std::string run() {
    auto r = run_coroutine(install_lada(c));
    if (auto* f = std::get_if<std::string>(&r)) return *f;
    // A success whose readiness is not Ready is recorded as a test failure here, though the run
    // still returns "installed".
    EXPECT_EQ(std::get<LadaInstalled>(r).readiness.status, LadaReadinessStatus::Ready);
    return "installed";
  }
  // Where the installer puts a downloaded package: named by its key inside the download folder,
  // whatever the name in its address.
  fs::path archive(const std::string& key) const { return c.download_dir / (key + ".tar.zst"); }
};

std::string bytes_of(const LadaRelease& r, const std::string& key) { return read_file(r.archive(key)); }

// Each case changes the reply for the common package, its manifest entry, or both, and gets a
// fresh InstallRun against the one shared host. The other two packages are served normally.
TEST(LadaInstaller, RemotePackageFetching) {
  ReleaseHost host;
  BoardServer plain;  // the http side of a redirect
  BoardReply redirected;
  // The redirect leads to the correct bytes, so its refusal can only come from the http address,
  // not from a failed digest.
  redirected.body = bytes_of(host.own, kCommon);
  plain.route("/common", redirected);
  const std::string common = bytes_of(host.own, kCommon);
  const auto size = static_cast<std::uintmax_t>(common.size());

  struct Case {
    const char* name;
    std::function<std::optional<HttpsReply>(const std::string&)> reply;  // for the common package
    std::function<void(LadaReleaseManifest&)> change;
    std::string expected;
    std::function<void(const InstallRun&)> check;
  };
  // Replaces the answer for the common package alone; other paths fall through to the release.
  auto common_reply = [&](HttpsReply r) {
    return [&host, r](const std::string& path) -> std::optional<HttpsReply> {
      if (path == host.archive_path(kCommon)) return r;
      return std::nullopt;
    };
  };
  // With no length declared, the installer cannot refuse a wrong size up front and has to count
  // the bytes as they arrive.
  auto unlengthed = [](std::string body) {
    HttpsReply r = reply(200, std::move(body));
    r.declare_length = false;
    return r;
  };
  // The size cases differ in when the fault shows. A wrong declared length is refused before a
  // file is made. Without one, an extra byte is refused without the file growing past its declared
  // size, while a body ten bytes short is stored as it came and then fails verification.
  const std::vector<Case> cases = {
      {"exactly the size, no length declared", common_reply(unlengthed(common)), {}, "installed",
       [&](const InstallRun& run) {
         // The final files name the deployment folder, never the staging one.
         const std::string record = read_file(run.addons / "lada" / "deployment.json");
         EXPECT_EQ(record.find(".lada-staging"), std::string::npos);
         EXPECT_NE(record.find((run.addons / "lada" / "probe.json").string()), std::string::npos);
         for (const char* name : {"runtime", "models", "probe.json", "release-manifest.json", "deployment.json",
                                  "readiness.json"})
           EXPECT_TRUE(fs::exists(run.addons / "lada" / name)) << name;
         // Staging is what becomes the deployment, so a download folder still in it would show up
         // here.
         EXPECT_FALSE(fs::exists(run.addons / "lada" / ".downloads"));
         EXPECT_FALSE(fs::exists(run.c.staging));
         EXPECT_FALSE(fs::exists(run.c.backup));
       }},
      {"upper-case digest", {}, [](LadaReleaseManifest& m) {
         // Changes only the case of the hex digits, so it passes only if digests are compared
         // without regard to case.
         auto& sha = m.packages.at(kLadaCommonPackage).sha256;
         for (char& ch : sha) ch = static_cast<char>(std::toupper(ch));
       }, "installed", {}},
      {"one byte more", common_reply(unlengthed(common + "x")), {}, "linux_x86_64_common exceeded its declared size",
       [&](const InstallRun& run) { EXPECT_LE(fs::file_size(run.archive(kCommon)), size); }},
      {"declared length one short", common_reply(reply(200, common.substr(0, common.size() - 1))), {},
       "linux_x86_64_common download size did not match its manifest",
       [&](const InstallRun& run) { EXPECT_FALSE(fs::exists(run.archive(kCommon))); }},
      {"early end", common_reply(unlengthed(common.substr(0, common.size() - 10))), {},
       "linux_x86_64_common failed size or SHA-256 verification",
       [&](const InstallRun& run) { EXPECT_EQ(fs::file_size(run.archive(kCommon)), size - 10); }},
      {"404 on the first package", common_reply(reply(404, "gone")), {},
       "Failed to download linux_x86_64_common: HTTP status 404 Not Found",
       [&](const InstallRun& run) { EXPECT_TRUE(fs::is_empty(run.c.download_dir)); }},
      {"redirect to http", common_reply(reply(302, "", {{"Location", plain.url("/common")}})), {},
       "linux_x86_64_common download redirected away from HTTPS", {}},
      {"plain http package address", {}, [&](LadaReleaseManifest& m) { m.packages.at(kLadaCommonPackage).url = plain.url("/common"); },
       "artifact URL must use HTTPS", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Cases without a reply hold an empty function, which also clears the override left by the
    // case before.
    host.override_reply = k.reply;
    InstallRun run(host.own, host.server.ca_file().string());
    // Applied to the manifest already parsed, so the change reaches install_lada without passing
    // the parser.
    if (k.change) k.change(run.c.manifest);
    EXPECT_EQ(run.run(), k.expected);
    if (k.check) k.check(run);
    // A failed run must not have created the deployment folder. Its reports stop at some earlier
    // point, so the progress checks are skipped.
    if (k.expected != "installed") {
      EXPECT_FALSE(fs::exists(run.addons / "lada"));
      continue;
    }
    // Stage-1 records name their package and grow to the total; later stages carry the total only.
    std::uint64_t last = 0;
    int stage = 1;
    for (const auto& p : run.reports) {
      // Relies on the numeric order of Stage, with no stage below 1. A stage may repeat, as
      // downloading does, but the run must not go back to an earlier one.
      EXPECT_GE(static_cast<int>(p.stage), stage);
      stage = static_cast<int>(p.stage);
      EXPECT_EQ(p.total_bytes, run.c.total_bytes);
      if (p.stage == Stage::Downloading) {
        EXPECT_TRUE(p.package.has_value());
        EXPECT_GE(p.completed_bytes, last);
        EXPECT_LE(p.completed_bytes, p.total_bytes);
        last = p.completed_bytes;
      } else {
        EXPECT_EQ(p.package, std::nullopt);
        EXPECT_EQ(p.completed_bytes, p.total_bytes);
      }
    }
    // The last download record has to reach the full total, so a final chunk that goes unreported
    // is caught.
    EXPECT_EQ(last, run.c.total_bytes);
    EXPECT_EQ(stage, static_cast<int>(Stage::Activating));
  }
}

// For a local manifest only the last component of a package's address counts: /any/ does not
// exist, and the name is looked up in the bundle folder.
TEST(LadaInstaller, LocalPackageFiles) {
  // This address is not fetched, because the loop below gives the packages file addresses for each
  // case.
  LadaRelease release("file:///unused");
  TempDir outside;
  write_file(outside / "secret.tar.zst", bytes_of(release, kCommon));
  // The link sits in the bundle and leads to valid package bytes outside it, so the refusal is
  // about where the file lies and not what it holds.
  fs::create_symlink(outside / "secret.tar.zst", release.folder / "link.tar.zst");
  // The name literally contains %41. The install succeeds only if the address is used as written;
  // decoding it would look for pkgA.tar.zst.
  write_file(release.folder / "pkg%41.tar.zst", bytes_of(release, kCommon));

  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"file:///any/pkg%41.tar.zst", "installed"},
      {"file:///any/..", "LADA artifact URL has an unsafe filename"},
      {"file:///any/dir/", "LADA artifact URL has no filename"},
      {"file:///any/link.tar.zst", "Local LADA package escaped its bundle directory"},
      {"file:///any/missing.tar.zst", "Local LADA package is unavailable: No such file or directory (os error 2)"},
      {"::not a url", "Invalid LADA artifact URL: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    InstallRun run(release, "");
    run.c.source.kind = LadaManifestSource::Kind::Local;
    run.c.source.local = release.manifest_path();
    // The packages first get good addresses, then the common one is replaced. In the other order
    // the loop would overwrite the address under test.
    for (auto& [key, artifact] : run.c.manifest.packages)
      artifact.url = "file:///any/" + std::string(lada_archive_name(key));
    run.c.manifest.packages.at(kCommon).url = k.url;
    const std::string result = run.run();
    // Compares only as many characters as are expected, because the text for an unparsable address
    // goes on with a detail that is not fixed here.
    EXPECT_EQ(result.substr(0, k.expected.size()), k.expected);
    if (k.expected == "installed") {
      // Copied into the deployment, never used in place.
      EXPECT_TRUE(fs::exists(release.folder / "pkg%41.tar.zst"));
      EXPECT_TRUE(fs::exists(run.addons / "lada" / "runtime" / "lib" / "common.txt"));
    }
  }
}

// Cancels at three points: while the probe's program runs, just before activation, and while a
// request waits for its answer. Each must end with the same text.
TEST(LadaInstaller, CancelPoints) {
  ReleaseHost host;
  const std::string ca = host.server.ca_file().string();
  {
    // Cancelled while the probe runs: its program is stopped.
    InstallRun run(host.own, ca);
    // The hold file is meant for the probe's program, which must still be running when the cancel
    // comes.
    run.on_report = [&](const InstallationProgress& p) {
      if (p.stage == Stage::Probing) write_file(run.c.staging / "hold", "");
    };
    std::thread canceller([&] {
      // The probe creates its pid file before it writes the number: a cancel in between would leave it empty.
      const fs::path pid_file = run.c.staging / "probe.pid";
      // Polls every 20 ms for at most two minutes. The cancel is raised even if the pid does not
      // show up, so the install is not left running.
      tessara::testing::eventually([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); }, 2min, 20ms);
      run.cancel = true;
    });
    EXPECT_EQ(run.run(), kLadaCancelledText);
    canceller.join();
    // Readable after the run because a cancelled install_lada leaves its staging folder in place.
    const pid_t pid = std::stoi(read_file(run.c.staging / "probe.pid"));
    // Signal 0 sends nothing and only tests whether the process exists. One that has ended but has
    // not been reaped still counts as existing, so the check is repeated for a while.
    EXPECT_TRUE(tessara::testing::eventually([&] { return ::kill(pid, 0) != 0; }, 2min, 20ms));
    EXPECT_FALSE(fs::exists(run.addons / "lada"));
  }
  {
    // Raised by the activating stage's report: the activation still does not begin.
    InstallRun run(host.own, ca);
    run.on_report = [&](const InstallationProgress& p) {
      if (p.stage == Stage::Activating) run.cancel = true;
    };
    EXPECT_EQ(run.run(), kLadaCancelledText);
    EXPECT_FALSE(fs::exists(run.addons / "lada"));
    // The staged record is complete, which shows that the run got through its preparation and that
    // only the move into place was held back.
    EXPECT_TRUE(fs::exists(run.c.staging / "deployment.json"));
  }
  {
    // A silent server: the request is given up at the next check.
    host.override_reply = [](const std::string&) -> std::optional<HttpsReply> {
      HttpsReply r;
      r.silent = true;
      return r;
    };
    InstallRun run(host.own, ca);
    std::thread canceller([&] {
      // Gives the run time to send its request, so that the cancel normally finds it waiting for
      // the silent server.
      std::this_thread::sleep_for(300ms);
      run.cancel = true;
    });
    EXPECT_EQ(run.run(), kLadaCancelledText);
    canceller.join();
  }
}

// The add-on manager's view: an operation against the release host, with its options.
struct OperationRig {
  // The order of the members matters: the options are filled from the host, and the manager is
  // built from the data folder and the options.
  ReleaseHost host;
  TempDir data;
  LadaOptions options;
  // Optional so that it can be built after the options are filled, and built anew when a test
  // changes them later.
  std::optional<AddonManager> manager;

  explicit OperationRig(std::function<void(LadaOptions&)> tweak = {}) {
    options.trust_root = host.own.root;
    options.ca_file = host.server.ca_file();
    // Accelerators are looked for in the release's own host tree, so the result does not depend on
    // the machine running the tests.
    options.accelerator_roots = host.own.host;
    // Runs after the defaults are set and before the manager is built, so a test can replace any
    // of them.
    if (tweak) tweak(options);
    manager.emplace(data.path(), options);
  }
  // Gives "ready" or the failure text; accepted stands for the user's consent to the licence.
  std::string run(bool accepted = true) {
    auto r = run_coroutine(run_lada_operation(*manager, 60s, accepted));
    if (auto* f = std::get_if<std::string>(&r)) return *f;
    return "ready";
  }
  AddonRunEntry entry() const { return *manager->entry(kLadaId); }
  // Lists staging and backup folders still lying in addons. A missing addons folder counts as no
  // leftovers, since iterating over it would throw.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    const fs::path addons = data / "addons";
    if (!fs::exists(addons)) return out;
    for (const auto& e : fs::directory_iterator(addons))
      if (e.path().filename().string().rfind(".lada-", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
};

// Maps relative paths to file contents, so two snapshots are equal only if the same files hold the
// same bytes. Empty folders and permissions are not compared.
std::map<std::string, std::string> tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  return out;
}

// Installs once for real, then makes the second activation fail and expects files, state and
// readiness to be as they were before it.
TEST(LadaOperation, InstallThenFailedActivationKeepsThePreviousDeployment) {
  // With the variable unset, the operation uses the release host even if the surrounding
  // environment names a local manifest.
  ScopedEnv no_local(kLadaManifestVariable, std::nullopt);
  // Declared before the rig because the rename callback refers to it. It is read at each rename,
  // so the test can switch failures on between runs; empty lets the renames through.
  std::string fail_from;  // renames out of folders with this prefix fail
  OperationRig rig([&](LadaOptions& o) {
    o.activation_rename = [&](const fs::path& from, const fs::path& to) {
      if (!fail_from.empty() && from.filename().string().rfind(fail_from, 0) == 0)
        return std::make_error_code(std::errc::permission_denied);
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
  });
  EXPECT_EQ(rig.run(), "ready");
  AddonRunEntry installed = rig.entry();
  EXPECT_EQ(installed.state, AddonRunState::of(AddonRunState::Kind::Installed));
  ASSERT_TRUE(installed.readiness);
  EXPECT_EQ(installed.readiness->status, LadaReadinessStatus::Ready);
  EXPECT_EQ(installed.readiness->active_backend, LadaBackend::Cuda);
  EXPECT_FALSE(installed.installation_progress);
  EXPECT_TRUE(rig.leftovers().empty());
  // Taken before the failing run, to compare the restored folder byte for byte.
  const auto before = tree_bytes(rig.data / "addons" / "lada");

  // The staged folder cannot move in and the old one cannot move back: the clean-up restores it.
  fail_from = ".lada-";
  EXPECT_EQ(rig.run().rfind("Failed to activate the verified LADA deployment: Permission denied", 0), 0u);
  EXPECT_EQ(tree_bytes(rig.data / "addons" / "lada"), before);
  EXPECT_TRUE(rig.leftovers().empty());
  EXPECT_EQ(rig.entry().state, installed.state);
  EXPECT_EQ(rig.entry().readiness->status, LadaReadinessStatus::Ready);
  EXPECT_FALSE(rig.entry().installation_progress);
}

// Refusals that must come before the operation makes a folder: missing consent, shutdown, no
// accelerator, and selections that are too large.
TEST(LadaOperation, RefusalsBeforeAnyFolder) {
  ScopedEnv no_local(kLadaManifestVariable, std::nullopt);
  {
    OperationRig rig;
    // Nothing was installed: the add-on stays not installed, with the refusal as the reason.
    EXPECT_EQ(rig.run(false), "You must accept AGPL-3.0-only before installing LADA");
    EXPECT_EQ(rig.entry().state, AddonRunState::of(AddonRunState::Kind::NotInstalled));
    EXPECT_EQ(rig.entry().readiness->status, LadaReadinessStatus::NotInstalled);
    EXPECT_EQ(rig.entry().readiness->reason, "You must accept AGPL-3.0-only before installing LADA");

    // What an earlier, incomplete install left stays an error, with something to remove.
    tessara::testing::write_file(rig.data / "addons" / "lada" / "partial.bin", "half");
    EXPECT_EQ(rig.run(false), "You must accept AGPL-3.0-only before installing LADA");
    EXPECT_EQ(rig.entry().state, AddonRunState::error("You must accept AGPL-3.0-only before installing LADA"));
    EXPECT_EQ(rig.entry().readiness->status, LadaReadinessStatus::RuntimeFailure);

    const AddonRunEntry before = rig.entry();
    // The consent is given this time, so shutdown is the only ground for refusal. It must leave
    // the recorded state alone instead of replacing it with its own text.
    rig.manager->shutting_down() = true;
    EXPECT_EQ(rig.run(), "Application shutdown is in progress");
    EXPECT_EQ(rig.entry().state, before.state);
  }
  {
    // Declared before the rig, whose options point into this folder.
    TempDir empty;
    OperationRig rig([&](LadaOptions& o) { o.accelerator_roots = tessara::testing::write_empty_host(empty.path()); });
    const std::string failure = rig.run();
    EXPECT_NE(failure.find("No supported NVIDIA CUDA or Intel XPU accelerator was detected"), std::string::npos)
        << failure;
    EXPECT_FALSE(fs::exists(rig.data / "addons"));
  }
  // Selections summing to the limits go on (the packages are not there); one byte more does not.
  struct Case {
    std::uint64_t extra_download;
    std::uint64_t extra_installed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, 0, "Failed to download linux_x86_64_common: HTTP status 404 Not Found"},
      {1, 0, "The selected LADA packages exceed the maximum download size"},
      {0, 1, "The selected LADA packages exceed the maximum installed size"},
  };
  for (const auto& k : cases) {
    OperationRig rig;
    // The three sizes below add up to exactly the limit: 3 x 7,158,278,826 = 21,474,836,478, and
    // the two added ones make 21,474,836,480. One extra byte then goes over it.
    const std::uint64_t third = kLadaMaxDownloadSize / 3;  // 7,158,278,826 with 2 left over
    const std::map<std::string, std::uint64_t> sizes = {
        {kCommon, third}, {kLadaCudaPackage, third + 1 + k.extra_download}, {kLadaModelPackage, third + 1}};
    core::Json m = rig.host.own.manifest_json();
    for (const auto& [key, size] : sizes) {
      m["packages"][key]["size"] = size;
      // Three equal thirds meet the limit exactly only while it is a multiple of 3. If the limit
      // changes to another number, the extra byte would no longer exceed it and the third case
      // would fail.
      m["packages"][key]["installed_size"] = kLadaMaxInstalledSize / 3 + (key == kCommon ? k.extra_installed : 0);
      // The trust root records package sizes as well, so it has to follow the manifest or the two
      // would disagree.
      rig.host.own.root.packages[key].size = size;
    }
    rig.host.own.write_manifest(m);
    // The options took the trust root before the sizes changed, so it is set again and the manager
    // is rebuilt from it.
    rig.options.trust_root = rig.host.own.root;
    rig.manager.emplace(rig.data.path(), rig.options);
    // The manifest is still served but the packages are not. Reaching the 404 therefore proves
    // that the sizes were accepted, without downloading gigabytes.
    rig.host.override_reply = [&](const std::string& path) -> std::optional<HttpsReply> {
      if (path.find(".tar.zst") != std::string::npos) return reply(404, "");
      return std::nullopt;
    };
    EXPECT_EQ(rig.run(), k.expected);
    EXPECT_TRUE(rig.leftovers().empty());
    // The addons folder exists only in the case that got as far as downloading; the size refusals
    // come before it is made.
    EXPECT_EQ(fs::exists(rig.data / "addons"), k.extra_download + k.extra_installed == 0);
  }
  // Here the sum itself would overflow: UINT64_MAX + 1 wraps to 0, which a comparison with the
  // limit alone would accept.
  LadaReleaseManifest huge;
  huge.packages["a"].size = UINT64_MAX;
  huge.packages["b"].size = 1;
  EXPECT_EQ(std::get<std::string>(lada_selection_sizes(huge, {"a", "b"})), "LADA download size overflow");
  // The download sizes go back to 0 here, so that sum passes and only the installed sizes
  // overflow.
  huge.packages["a"] = {"", "", 0, UINT64_MAX};
  huge.packages["b"] = {"", "", 0, 1};
  EXPECT_EQ(std::get<std::string>(lada_selection_sizes(huge, {"a", "b"})), "LADA installed size overflow");
}

}  // namespace
}  // namespace tessara::addons
