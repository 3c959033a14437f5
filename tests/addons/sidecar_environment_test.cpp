// What a sidecar is started with: the command, the environment list, the loader path.
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "addons/addon_catalog.h"
#include "addons/addon_sidecar.h"
#include "addons/inference_runtime.h"
#include "addons/requirements.h"
#include "core/log.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using namespace std::chrono_literals;

// A map holds one value per key, so it hides order and repeats. The first test therefore compares
// the key order on the list itself before it looks up values here.
std::map<std::string, std::string> as_map(const SidecarEnv& env) { return {env.begin(), env.end()}; }

// The value a launch sets for `key`, nullopt when it leaves the variable as inherited.
std::optional<std::string> set_value(const platform::ProcessOptions& o, const std::string& key) {
  std::optional<std::string> out;
  // The loop runs to the end instead of stopping at the first match, so the last pair wins: {X, 1}
  // followed by {X, 2} gives 2.
  for (const auto& [k, v] : o.env)
    if (k == key) out = v;
  return out;
}

// Sets or unsets the loader path for one scope and puts the previous state back at its end. The
// variable belongs to the whole process, so nested objects must end in reverse order, which local
// variables do by themselves.
class ScopedLoaderPath {
 public:
  explicit ScopedLoaderPath(const std::optional<std::string>& value) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards. An empty old_ means the variable was unset, which is not the same as set
    // to an empty string.
    if (const char* v = std::getenv("LD_LIBRARY_PATH")) old_ = v;
    if (value) ::setenv("LD_LIBRARY_PATH", value->c_str(), 1);
    else ::unsetenv("LD_LIBRARY_PATH");
  }
  ~ScopedLoaderPath() {
    if (old_) ::setenv("LD_LIBRARY_PATH", old_->c_str(), 1);
    else ::unsetenv("LD_LIBRARY_PATH");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SidecarEnvironment, TaggerValuesWithTheirFallbacks) {
  // Computed from the catalogue's own package list, so a changed package does not break this test.
  const std::string desired = dependency_revision(sidecar_pip_packages("auto-tagger", find_addon("auto-tagger")->python_packages));
  struct Case {
    std::optional<std::string> settings;  // settings.json, none when nullopt
    std::string model, device, threshold, character;
  };
  // Each setting falls back by itself. In the third row the string "0.9" is not a number, so the
  // threshold stays 0.35 while its neighbour 0.5 is taken. The number 1 must come out as "1", not
  // "1.0", and an array where the object belongs gives all the fallbacks.
  const std::vector<Case> cases = {
      {std::nullopt, "vit-v3", "auto", "0.35", "0.75"},
      {R"({"auto_tagger": {"general_threshold": 1}})", "vit-v3", "auto", "1", "0.75"},
      {R"({"auto_tagger": {"general_threshold": "0.9", "character_threshold": 0.5}})", "vit-v3", "auto", "0.35", "0.5"},
      {R"({"auto_tagger": {"model": "eva", "device": "cuda", "general_threshold": 0.1}})", "eva", "cuda", "0.1", "0.75"},
      {R"({"auto_tagger": {"model": 5, "device": null}})", "vit-v3", "auto", "0.35", "0.75"},
      {R"({"auto_tagger": [1, 2]})", "vit-v3", "auto", "0.35", "0.75"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one row's settings.json away from the next; the first row
    // has no such file at all.
    TempDir data;
    if (c.settings) write_file(data / "settings.json", *c.settings);
    const fs::path folder = data / "addons/auto-tagger";
    auto env = sidecar_environment(data.path(), "auto-tagger", folder);
    std::vector<std::string> keys;
    for (const auto& kv : env) keys.push_back(kv.first);
    // Comparing whole vectors pins the order and also fails on an extra or missing variable.
    EXPECT_EQ(keys, (std::vector<std::string>{"TESSARA_DATA_DIR", "TAGGER_MODEL_DIR", "TAGGER_MODEL",
                                              "TAGGER_REQUESTED_DEVICE", "TAGGER_THRESHOLD",
                                              "TAGGER_CHARACTER_THRESHOLD", "TAGGER_DEPLOYMENT_DESIRED",
                                              "TAGGER_DEPLOYMENT_INSTALLED", "TAGGER_DEPLOYMENT_RUNTIME",
                                              "TAGGER_DEPLOYMENT_WARNING"}));
    // Looking up an absent key in a map yields an empty string, so the checks for "" below would
    // also pass for a missing variable. The key comparison above rules that out.
    auto m = as_map(env);
    const std::string label = c.settings.value_or("<none>");
    EXPECT_EQ(m["TESSARA_DATA_DIR"], data.path().string()) << label;
    EXPECT_EQ(m["TAGGER_MODEL_DIR"], (data.path() / "models/tagger" / c.model).string()) << label;
    EXPECT_EQ(m["TAGGER_MODEL"], c.model) << label;
    EXPECT_EQ(m["TAGGER_REQUESTED_DEVICE"], c.device) << label;
    EXPECT_EQ(m["TAGGER_THRESHOLD"], c.threshold) << label;
    EXPECT_EQ(m["TAGGER_CHARACTER_THRESHOLD"], c.character) << label;
    EXPECT_EQ(m["TAGGER_DEPLOYMENT_DESIRED"], desired) << label;
    // No deployment record.
    EXPECT_EQ(m["TAGGER_DEPLOYMENT_INSTALLED"], "") << label;
    EXPECT_EQ(m["TAGGER_DEPLOYMENT_RUNTIME"], "unknown") << label;
    EXPECT_EQ(m["TAGGER_DEPLOYMENT_WARNING"], "") << label;
  }
}

TEST(SidecarEnvironment, TaggerDeploymentRecordAndOtherSidecars) {
  TempDir data;
  const fs::path folder = data / "addons/auto-tagger";
  // The record's "have", "cpu" and "GPU failed" come back as the installed, runtime and warning
  // variables.
  AddonDependencyDeployment record{"want", "have", "cpu", core::Json::object(), std::string("GPU failed")};
  write_file(folder / "dependency-deployment.json", dependency_deployment_json(record));
  auto m = as_map(sidecar_environment(data.path(), "auto-tagger", folder));
  EXPECT_EQ(m["TAGGER_DEPLOYMENT_INSTALLED"], "have");
  EXPECT_EQ(m["TAGGER_DEPLOYMENT_RUNTIME"], "cpu");
  EXPECT_EQ(m["TAGGER_DEPLOYMENT_WARNING"], "GPU failed");

  for (const char* id : {"cast", "svp", "age-detector", "whisper-subtitles", "brindle-create"}) {
    auto env = sidecar_environment(data.path(), id, data / "addons" / id);
    // Equality on the list means the data folder is the single variable these add-ons get, with no
    // tagger value among them.
    EXPECT_EQ(env, (SidecarEnv{{"TESSARA_DATA_DIR", data.path().string()}})) << id;
  }
}

TEST(SidecarCommand, UvicornOnTheAddonsPortWithTheListAdded) {
  TempDir tmp;
  // A known value is set first, so the check below shows that a launch without NVIDIA folders
  // leaves even an existing loader path alone.
  ScopedLoaderPath loader(std::string("/opt/lib"));
  const fs::path folder = tmp / "addons/cast";
  auto o = sidecar_process_options(folder / "venv/bin/python", folder, folder / "venv", 18006, "cast",
                                   {{"TESSARA_DATA_DIR", "/d"}, {"Path", "/only/here"}, {"X", "1"}});
  EXPECT_EQ(o.argv, (std::vector<std::string>{(folder / "venv/bin/python").string(), "-m", "uvicorn", "app:app",
                                              "--port", "18006", "--host", "127.0.0.1"}));
  EXPECT_EQ(o.cwd, folder);
  EXPECT_EQ(o.stdin_mode, platform::Stdio::Null);
  EXPECT_EQ(o.stdout_mode, platform::Stdio::Pipe);
  EXPECT_EQ(o.stderr_mode, platform::Stdio::Pipe);
  // The child inherits everything the launch does not override, which is why nullopt from
  // set_value means inherited rather than absent.
  EXPECT_FALSE(o.clear_env);
  EXPECT_EQ(set_value(o, "PYTHONUNBUFFERED"), "1");
  EXPECT_EQ(set_value(o, "TESSARA_DATA_DIR"), "/d");
  EXPECT_EQ(set_value(o, "X"), "1");
  // A search-path pair of the list, whatever its case, sets PATH; without NVIDIA folders the loader
  // path is left as inherited.
  EXPECT_EQ(set_value(o, "PATH"), "/only/here");
  // The pair is renamed to PATH, not passed on under both spellings.
  EXPECT_EQ(set_value(o, "Path"), std::nullopt);
  EXPECT_EQ(set_value(o, "LD_LIBRARY_PATH"), std::nullopt);

  auto plain = sidecar_process_options("py", folder, folder / "venv", 1, "cast", {});
  EXPECT_EQ(set_value(plain, "PATH"), std::nullopt);
}

TEST(SidecarCommand, NvidiaLibraryFoldersGoFirstOnTheLoaderPath) {
  TempDir tmp;
  const fs::path venv = tmp / "venv";
  const fs::path nvidia = venv / "lib/python3.11/site-packages/nvidia";
  fs::create_directories(nvidia / "cudnn/lib");
  fs::create_directories(nvidia / "cublas/lib");
  fs::create_directories(nvidia / "nvjitlink");  // no lib folder
  // The link's target does have a lib folder, so being a link is the one reason for leaving it
  // out.
  fs::create_directories(tmp / "elsewhere/lib");
  fs::create_directory_symlink(tmp / "elsewhere", nvidia / "linked");  // links do not count
  write_file(nvidia / "__init__.py", "");

  // The twin differs from cublas/lib in letter case alone and is dropped as a repeat of the folder
  // put in front. The second /opt/a goes too, which leaves cublas, cudnn, /opt/a and /opt/b.
  std::string twin = (nvidia / "CUBLAS/lib").string();
  ScopedLoaderPath loader("/opt/a:" + twin + ":/opt/b:/opt/a");
  auto o = sidecar_process_options(venv / "bin/python", tmp.path(), venv, 1, "auto-tagger", {});
  EXPECT_EQ(set_value(o, "LD_LIBRARY_PATH"),
            (nvidia / "cublas/lib").string() + ":" + (nvidia / "cudnn/lib").string() + ":/opt/a:/opt/b");
  EXPECT_EQ(set_value(o, "PATH"), std::nullopt);

  // This object saves the value set by the one above and is destroyed first, so the original value
  // still comes back at the end. With nothing inherited the result must not end in a colon, since
  // the loader reads an empty entry as the current directory.
  ScopedLoaderPath unset(std::nullopt);
  auto bare = sidecar_process_options(venv / "bin/python", tmp.path(), venv, 1, "auto-tagger", {});
  EXPECT_EQ(set_value(bare, "LD_LIBRARY_PATH"),
            (nvidia / "cublas/lib").string() + ":" + (nvidia / "cudnn/lib").string());
}

}  // namespace
}  // namespace tessara::addons
