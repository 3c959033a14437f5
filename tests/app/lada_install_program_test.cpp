// The restoration add-on installed, cancelled, rolled back and interrupted through the real program
// (the test build of it, which takes the release's pins, the host's CA and the accelerator host from
// its environment), against a release this test builds and serves over loopback HTTPS.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/file_io.h"
#include "services/metadata/generation_sidecar.h"
#include "support/https_server.h"
#include "support/lada_release.h"
#include "support/lada_trust_root_json.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAccept = R"({"accepted_license": true})";

fs::path lada_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "brindlehub-lada-test"; }

// The release on loopback HTTPS; each archive's answer can be replaced while the program runs.
class ReleaseHost {
 public:
  // Given the package key and its archive; nullopt: the archive as it is.
  using Answer = std::function<std::optional<HttpsReply>(const std::string& key, const fs::path& archive)>;

  explicit ReleaseHost(std::size_t padding = 0) : release_(server_.url("/lada/0.1.0"), padding) {
    for (const char* key : {addons::kLadaCommonPackage, addons::kLadaCudaPackage, addons::kLadaXpuPackage,
                            addons::kLadaModelPackage})
      archives_[std::string(addons::lada_archive_name(key))] = key;
    write_file(files_ / "trust-root.json", lada_trust_root_to_json(release_.root).dump());
  }

  void answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // The program's environment: its pins, the host's authority, the accelerator host, the probe's control file.
  Program::Env env(std::optional<fs::path> host = std::nullopt) const {
    return {{"TESSARA_TEST_LADA_TRUST_ROOT", (files_ / "trust-root.json").string()},
            {"TESSARA_TEST_LADA_CA_FILE", server_.ca_file().string()},
            {"TESSARA_TEST_LADA_HOST_ROOT", host.value_or(release_.tmp / "host").string()},
            {kLadaProbeControlVariable, control().string()},
            {"TESSARA_LADA_RELEASE_MANIFEST", std::nullopt}};
  }
  fs::path control() const { return files_ / "probe-control.json"; }

 private:
  HttpsReply serve(const std::string& path) {
    if (path == "/lada/0.1.0/release-manifest.json") return body(read_file(release_.manifest_path()));
    auto it = archives_.find(fs::path(path).filename().string());
    if (it == archives_.end()) {
      HttpsReply missing = body("");
      missing.status = 404;
      return missing;
    }
    Answer a;
    {
      std::lock_guard lock(mu_);
      a = answer_;
    }
    const fs::path archive = release_.archive(it->second);
    if (a)
      if (auto r = a(it->second, archive)) return std::move(*r);
    return file(archive);
  }
  // Archives are streamed from their files: a large release is never held in memory.
  static HttpsReply file(const fs::path& archive) {
    HttpsReply r;
    r.file = archive;
    return r;
  }
  static HttpsReply body(std::string text) {
    HttpsReply r;
    r.body = std::move(text);
    return r;
  }

  std::mutex mu_;
  Answer answer_;
  std::map<std::string, std::string> archives_;  // archive name -> package key
  HttpsServer server_{[this](const std::string& path) { return serve(path); }};
  LadaRelease release_;
  TempDir files_;
};

HttpsReply throttled(const fs::path& archive) {
  HttpsReply r;
  r.file = archive;
  r.piece = 16 * 1024;
  r.piece_delay = 15ms;
  return r;
}
HttpsReply stalled(const fs::path& archive) {
  HttpsReply r;
  r.file = archive;
  r.stall_after = fs::file_size(archive) / 2;
  return r;
}

core::Json lada_record(std::uint16_t port) {
  auto r = http(port, "GET", "/api/addons");
  if (r.status != 200) return nullptr;
  const core::Json all = core::Json::parse(r.body);
  for (const auto& a : all["addons"])
    if (a.value("id", "") == "lada") return a;
  return nullptr;
}
std::string stage_of(std::uint16_t port) {
  const core::Json a = lada_record(port);
  if (a.is_null() || !a.contains("installation_progress")) return "";
  return a["installation_progress"]["stage"].get<std::string>();
}
std::string detail(const ProgramReply& r) {
  try {
    return core::Json::parse(r.body).value("detail", "");
  } catch (const std::exception&) {
    return r.body;
  }
}
std::future<ProgramReply> post_async(std::uint16_t port, const std::string& target) {
  return std::async(std::launch::async, [port, target] { return http(port, "POST", target, kAccept, 180s); });
}

std::vector<std::string> leftovers(const fs::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "addons", ec))
    if (e.path().filename().string().rfind(".lada-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}
// Each file's digest by its path; the stand-in probe's own pid file is left out.
std::map<std::string, std::string> tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().filename() != "probe.pid")
      out[fs::relative(e.path(), root).string()] = services::metadata::file_sha256_hex(e.path());
  return out;
}

const std::vector<std::string> kStages = {"resolving", "downloading", "installing", "validating", "probing", "activating"};
const std::map<std::string, std::string> kStageReasons = {
    {"resolving", "Loading trusted LADA release metadata"},
    {"downloading", "Downloading and verifying LADA packages"},
    {"installing", "Extracting the verified LADA packages"},
    {"validating", "Validating the installed LADA models"},
    {"probing", "Running the bounded accelerator and model probe"},
    {"activating", "Activating the verified LADA deployment"}};

TEST(LadaInstallProgram, InstallCancelRollback) {
  ReleaseHost host(2 << 20);
  TempDir data;
  const fs::path lada = data / "addons" / "lada";
  std::map<std::string, std::string> installed_tree;
  core::Json installed_readiness;
  {
    Program program(data.path(), free_port(), host.env(), {}, lada_program());
    ASSERT_TRUE(program.ready()) << program.output();
    const std::uint16_t port = program.port();

    // A download held half-way: a second install and a probe are refused, then the cancel.
    host.answer([](const std::string& key, const fs::path& archive) -> std::optional<HttpsReply> {
      if (key == addons::kLadaCommonPackage) return stalled(archive);
      return std::nullopt;
    });
    auto first = post_async(port, "/api/addons/lada/install");
    ASSERT_TRUE(eventually([&] { return stage_of(port) == "downloading"; }, 60s, 20ms));
    const core::Json progress = lada_record(port)["installation_progress"];
    auto second = http(port, "POST", "/api/addons/lada/install", kAccept);
    EXPECT_EQ(second.status, 500);
    EXPECT_EQ(detail(second), "Failed to install addon 'lada': Another LADA operation is already in progress");
    EXPECT_EQ(lada_record(port)["installation_progress"], progress);
    auto probe = core::Json::parse(http(port, "POST", "/api/addons/lada/probe").body);
    EXPECT_EQ(probe["readiness"]["status"], "probing");
    EXPECT_EQ(probe["readiness"]["reason"], "Another LADA operation is already in progress");

    auto cancel = http(port, "POST", "/api/addons/lada/install/cancel");
    EXPECT_EQ(cancel.body, R"({"addon_id":"lada","status":"cancelling"})");
    auto cancelled = first.get();
    EXPECT_EQ(cancelled.status, 500);
    EXPECT_EQ(detail(cancelled), "Failed to install addon 'lada': LADA installation was cancelled");
    EXPECT_TRUE(leftovers(data.path()).empty());
    core::Json after = lada_record(port);
    // A first install that was cancelled left nothing: not installed, the cancel as the reason.
    EXPECT_EQ(after["status"], "not_installed");
    EXPECT_EQ(after["readiness"]["status"], "not_installed");
    EXPECT_EQ(after["readiness"]["reason"], "LADA installation was cancelled");
    EXPECT_FALSE(after.contains("installation_progress"));

    // Throttled bodies: the progress is watched while it runs.
    host.answer([](const std::string&, const fs::path& archive) { return std::optional(throttled(archive)); });
    auto install = post_async(port, "/api/addons/lada/install");
    // Each record is checked as it is seen: a long install does not pile them up.
    std::size_t records = 0;
    std::size_t stage = 0;
    std::uint64_t completed = 0;
    bool saw_download = false;
    auto check = [&](const core::Json& a) {
      ++records;
      EXPECT_EQ(a["status"], "repairing");
      const auto& p = a["installation_progress"];
      const std::string word = p["stage"];
      const auto at = static_cast<std::size_t>(std::find(kStages.begin(), kStages.end(), word) - kStages.begin());
      ASSERT_LT(at, kStages.size()) << word;
      EXPECT_GE(at, stage);
      stage = at;
      EXPECT_EQ(a["readiness"]["reason"], kStageReasons.at(word));
      EXPECT_LE(p["completed_bytes"].get<std::uint64_t>(), p["total_bytes"].get<std::uint64_t>());
      EXPECT_GE(p["completed_bytes"].get<std::uint64_t>(), completed);
      completed = p["completed_bytes"];
      if (word == "downloading") {
        saw_download = true;
        EXPECT_TRUE(p["package"].is_string());
      }
    };
    while (install.wait_for(10ms) != std::future_status::ready) {
      core::Json a = lada_record(port);
      if (a.is_object() && a.contains("installation_progress")) check(a);
    }
    auto done = install.get();
    ASSERT_EQ(done.status, 200) << done.body;
    auto answer = core::Json::parse(done.body);
    EXPECT_EQ(answer["status"], "installed");
    EXPECT_EQ(answer["readiness"]["status"], "ready");
    EXPECT_EQ(answer["readiness"]["active_backend"], "cuda");
    EXPECT_GT(records, 0u);
    EXPECT_TRUE(saw_download);

    for (const char* name : {"runtime", "models", "probe.json", "release-manifest.json", "deployment.json",
                             "readiness.json"})
      EXPECT_TRUE(fs::exists(lada / name)) << name;
    for (const char* name : {"probe.json", "release-manifest.json", "deployment.json", "readiness.json"})
      EXPECT_EQ(read_file(lada / name).find(".lada-staging"), std::string::npos) << name;
    EXPECT_TRUE(leftovers(data.path()).empty());
    core::Json now = lada_record(port);
    EXPECT_EQ(now["status"], "installed");
    EXPECT_EQ(now["readiness"]["status"], "ready");
    installed_tree = tree_bytes(lada);
    installed_readiness = now["readiness"];

    // A probe that says no: the update fails with its reason and the deployment stays.
    host.answer({});
    write_file(host.control(), R"({"ready": false, "reason": "the stand-in probe refused"})");
    auto refused = http(port, "POST", "/api/addons/lada/update", kAccept, 120s);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(detail(refused), "Failed to repair addon 'lada': the stand-in probe refused");
    fs::remove(host.control());
    EXPECT_EQ(tree_bytes(lada), installed_tree);
    EXPECT_TRUE(leftovers(data.path()).empty());
    EXPECT_EQ(lada_record(port)["status"], "installed");
    EXPECT_EQ(lada_record(port)["readiness"], installed_readiness);
  }
  {
    // The staged folder cannot be moved in: the previous deployment stays, byte for byte.
    Program::Env env = host.env();
    env.emplace_back("TESSARA_TEST_LADA_FAIL_RENAME", ".lada-staging-");
    Program program(data.path(), free_port(), env, {}, lada_program());
    ASSERT_TRUE(program.ready()) << program.output();
    ASSERT_TRUE(eventually([&] { return program.count("LADA startup verification finished with Ready") > 0; }, 60s));
    const core::Json before = lada_record(program.port());
    auto failed = http(program.port(), "POST", "/api/addons/lada/update", kAccept, 120s);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(detail(failed).rfind("Failed to repair addon 'lada': Failed to activate the verified LADA deployment: ", 0),
              0u)
        << failed.body;
    EXPECT_EQ(tree_bytes(lada), installed_tree);
    EXPECT_TRUE(leftovers(data.path()).empty());
    const core::Json after = lada_record(program.port());
    EXPECT_EQ(after["status"], before["status"]);
    EXPECT_EQ(after["readiness"], before["readiness"]);
  }
}

TEST(LadaInstallProgram, InterruptedInstallsRecover) {
  // The padding is the last model file, larger than a pipe holds.
  ReleaseHost host(1 << 20);
  TempDir data;
  const fs::path lada = data / "addons" / "lada";
  // Held inside the extraction: the model bundle's answer waits until the staging folder holds a
  // FIFO where the padding is to be written, so the extraction blocks writing into it once the
  // runtime and the models before it are out. The kill lands there.
  auto kill_while_extracting = [&](const char* target) {
    // Opened at the latest when this attempt ends, so the fixture's connection thread never waits on.
    struct Gate {
      std::atomic<bool> was_asked{false};
      std::promise<void> asked, go;
      std::shared_future<void> opened = go.get_future().share();
      bool open = false;
      void release() {
        if (!std::exchange(open, true)) go.set_value();
      }
    };
    auto gate = std::make_shared<Gate>();
    struct Opener {
      Gate& gate;
      ~Opener() { gate.release(); }
    } opener{*gate};
    std::future<void> asked = gate->asked.get_future();
    host.answer([gate](const std::string& key, const fs::path&) -> std::optional<HttpsReply> {
      if (key == addons::kLadaModelPackage && !gate->was_asked.exchange(true)) {
        gate->asked.set_value();
        gate->opened.wait_for(120s);
      }
      return std::nullopt;
    });
    Program program(data.path(), free_port(), host.env(), {}, lada_program());
    ASSERT_TRUE(program.ready()) << program.output();
    auto pending = post_async(program.port(), target);
    ASSERT_EQ(asked.wait_for(120s), std::future_status::ready) << program.output();
    const auto staged = leftovers(data.path());
    ASSERT_EQ(staged.size(), 1u);
    const fs::path models = data / "addons" / staged[0] / "models";
    fs::create_directories(models);
    ASSERT_EQ(::mkfifo((models / "padding.bin").c_str(), 0644), 0);
    platform::UniqueFd reader(::open((models / "padding.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    gate->release();
    pollfd p{reader.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 120'000), 1) << program.output();
    ASSERT_TRUE(p.revents & POLLIN) << program.output();
    EXPECT_EQ(stage_of(program.port()), "installing");
    EXPECT_TRUE(fs::exists(data / "addons" / staged[0] / "runtime" / "bin" / "tessara-lada-sidecar"));
    program.stop(SIGKILL);
    pending.wait();
    host.answer({});
  };

  // A first install: nothing of it survives the restart.
  kill_while_extracting("/api/addons/lada/install");
  std::map<std::string, std::string> installed_tree;
  {
    Program program(data.path(), free_port(), host.env(), {}, lada_program());
    ASSERT_TRUE(program.ready()) << program.output();
    EXPECT_TRUE(leftovers(data.path()).empty());
    EXPECT_FALSE(fs::exists(lada));
    EXPECT_EQ(lada_record(program.port())["status"], "not_installed");
    auto done = http(program.port(), "POST", "/api/addons/lada/install", kAccept, 180s);
    ASSERT_EQ(done.status, 200) << done.body;
    installed_tree = tree_bytes(lada);
  }

  // A reinstall: the previous deployment is what the restart finds, and it verifies.
  kill_while_extracting("/api/addons/lada/update");
  {
    Program program(data.path(), free_port(), host.env(), {}, lada_program());
    ASSERT_TRUE(program.ready()) << program.output();
    EXPECT_TRUE(leftovers(data.path()).empty());
    EXPECT_TRUE(eventually(
        [&] { return program.count("[AddonManager] LADA startup verification finished with Ready") > 0; }, 60s));
    auto now = tree_bytes(lada);
    now.erase("readiness.json");  // rewritten by the start-up verification
    installed_tree.erase("readiness.json");
    EXPECT_EQ(now, installed_tree);

    // SIGTERM while a download hangs: the exit does not wait for it.
    host.answer([](const std::string& key, const fs::path& archive) -> std::optional<HttpsReply> {
      if (key == addons::kLadaModelPackage) return stalled(archive);
      return std::nullopt;
    });
    auto pending = post_async(program.port(), "/api/addons/lada/update");
    ASSERT_TRUE(eventually([&] { return stage_of(program.port()) == "downloading"; }, 60s, 20ms));
    auto status = program.stop(SIGTERM);
    ASSERT_TRUE(status);
    pending.wait();
  }
  {
    Program program(data.path(), free_port(), host.env(), {}, lada_program());
    ASSERT_TRUE(program.ready()) << program.output();
    EXPECT_TRUE(leftovers(data.path()).empty());
    EXPECT_TRUE(fs::exists(lada / "deployment.json"));
  }
}

TEST(LadaInstallProgram, RefusedInstalls) {
  ReleaseHost host;
  {
    TempDir data;
    TempDir empty;
    Program program(data.path(), free_port(), host.env(write_empty_host(empty.path()).proc.parent_path()), {},
                    lada_program());
    ASSERT_TRUE(program.ready()) << program.output();
    auto r = http(program.port(), "POST", "/api/addons/lada/install", kAccept, 120s);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(detail(r).rfind("Failed to install addon 'lada': ", 0), 0u);
    EXPECT_NE(detail(r).find("No supported NVIDIA CUDA or Intel XPU accelerator was detected"), std::string::npos)
        << r.body;
    EXPECT_FALSE(fs::exists(data / "addons" / "lada"));
    EXPECT_TRUE(leftovers(data.path()).empty());
  }
  {
    // The shipped program carries no release values, whatever the environment says.
    TempDir data;
    Program program(data.path(), free_port(), host.env());
    ASSERT_TRUE(program.ready()) << program.output();
    auto r = http(program.port(), "POST", "/api/addons/lada/install", kAccept, 120s);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(detail(r), "Failed to install addon 'lada': LADA installation is not available in this build");
  }
}

}  // namespace
}  // namespace tessara::testing
