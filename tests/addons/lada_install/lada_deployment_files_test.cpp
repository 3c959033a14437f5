/*
 * Tests how a staging folder becomes the active LADA deployment: model files are verified, records
 * are written and folders are swapped by rename. The records go into staging but hold paths under
 * the final folder, so they stay correct after the rename without being rewritten. The functions
 * under test return nothing on success and an error text on failure. LadaBundle supplies the
 * manifest, model bytes and trust root, and the last test checks the result of its whole deploy().
 */
#include <algorithm>
#include <functional>
#include <map>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "addons/lada/lada_deployment.h"
#include "addons/lada_install/lada_deployment_files.h"
#include "core/json.h"
#include "core/log.h"
#include "support/lada_bundle.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::LadaBundle;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// Reads keys in file order. Some of the lists compared below are not alphabetical, which a JSON
// type that sorts its keys would hide.
std::vector<std::string> keys_in_order(const core::OrderedJson& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST(LadaDeploymentFiles, ModelVerification) {
  LadaBundle bundle;
  // The damage goes to this first model, so the error text must name it even when other models are
  // intact.
  const std::string name = bundle.manifest.models.front().name;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    // Empty stands for success, matched by value_or("") in the loop.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"intact", [](const fs::path&) {}, ""},
      {"one byte longer", [](const fs::path& p) { write_file(p, read_file(p) + "x"); },
       "Installed LADA model failed verification: " + name},
      {"one byte changed",
       [](const fs::path& p) {
         std::string b = read_file(p);
         // Flips the lowest bit of the first byte and keeps the length, so a size comparison would
         // pass and the content itself has to be checked. The row before this one changes the size
         // instead.
         b[0] ^= 1;
         write_file(p, b);
       },
       "Installed LADA model failed verification: " + name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // All models are written intact first, so the damage that follows is the one difference
    // between the rows.
    for (const auto& [n, bytes] : bundle.model_bytes) write_file(tmp / "models" / n, bytes);
    c.damage(tmp / "models" / name);
    EXPECT_EQ(verify_lada_models(tmp.path(), bundle.manifest.models).value_or(""), c.message);
  }
  // A file that cannot be opened gets its own message with the system error, not the failed
  // verification text. An empty model list succeeds even though there is no models folder.
  TempDir empty;
  EXPECT_EQ(verify_lada_models(empty.path(), bundle.manifest.models),
            "Failed to open " + (empty / "models" / name).string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(verify_lada_models(empty.path(), {}), std::nullopt);
}

TEST(LadaDeploymentFiles, WrittenFilesAndTheirForms) {
  LadaBundle bundle;
  // Upper case shows that the digest reaches the deployment record with its case unchanged.
  bundle.manifest.packages.at("linux_x86_64_common").sha256 = std::string(64, 'E');
  TempDir tmp;
  const fs::path final_folder = tmp / "addons/lada";
  const fs::path staging = tmp / "addons/.lada-staging-1";
  // The staging folder has to exist beforehand; the writer does not create it, as the last check
  // of this test shows.
  fs::create_directories(staging);
  // Built from the final folder although the files go to staging.
  auto record = build_lada_deployment(final_folder, bundle.manifest, LadaBackend::Cuda, "linux_x86_64_cuda");
  // The Xpu preference is deliberately unlike the Cuda backend of the record: the preference goes
  // to requested_backend in probe.json and does not alter the record.
  ASSERT_EQ(write_lada_deployment_files(staging, bundle.manifest, record, LadaBackendPreference::Xpu, bundle.root),
            std::nullopt);

  const std::string probe_text = read_file(staging / "probe.json");
  auto probe = core::OrderedJson::parse(probe_text);
  EXPECT_EQ(keys_in_order(probe),
            (std::vector<std::string>{"expected_upstream_revision", "fp16", "max_probe_seconds", "model_probe_frames",
                                      "model_probe_size", "model_revision", "models", "protocol_version",
                                      "requested_backend", "upstream_revision"}));
  // Checked as text because 90 and 90.0 would compare equal once parsed.
  EXPECT_NE(probe_text.find("\"max_probe_seconds\": 90.0,\n"), std::string::npos);
  EXPECT_EQ(probe["requested_backend"], "xpu");
  EXPECT_EQ(probe["upstream_revision"], bundle.root.upstream.revision);
  EXPECT_EQ(probe["model_revision"], bundle.root.model_repository.revision);
  // Asserted before the first element is read, so an empty array stops the test here.
  ASSERT_EQ(probe["models"].size(), bundle.manifest.models.size());
  EXPECT_EQ(keys_in_order(probe["models"][0]),
            (std::vector<std::string>{"default", "name", "path", "role", "sha256", "size", "variant"}));
  for (const auto& m : probe["models"])
    EXPECT_EQ(m["path"], (final_folder / "models" / m["name"].get<std::string>()).string());

  // The round trip through the real loader shows that what was written is also accepted when read
  // back, with the paths still under the final folder.
  auto loaded = load_lada_deployment(staging);
  ASSERT_TRUE(std::holds_alternative<LadaDeployment>(loaded)) << std::get<std::string>(loaded);
  const auto& d = std::get<LadaDeployment>(loaded);
  EXPECT_EQ(d.executable, final_folder / "runtime/bin/tessara-lada-sidecar");
  EXPECT_EQ(d.probe_config, final_folder / "probe.json");
  EXPECT_EQ(d.artifact_sha256, (std::map<std::string, std::string>{{"linux_x86_64_common", std::string(64, 'E')},
                                                                    {"linux_x86_64_cuda", tessara::testing::lada_digest('f')},
                                                                    {"model_bundle", tessara::testing::lada_digest('9')}}));
  // Unlike the alphabetical probe.json, this file and the manifest below have a fixed key order of
  // their own.
  EXPECT_EQ(keys_in_order(core::OrderedJson::parse(read_file(staging / "deployment.json"))),
            (std::vector<std::string>{"addon_version", "protocol_version", "upstream_revision", "model_revision",
                                      "backend_compatibility", "selected_backend", "selected_package",
                                      "artifact_sha256", "executable", "probe_config"}));
  const std::string manifest_text = read_file(staging / "release-manifest.json");
  EXPECT_EQ(keys_in_order(core::OrderedJson::parse(manifest_text)),
            (std::vector<std::string>{"schema_version", "addon_id", "version", "protocol_version", "license",
                                      "source_url", "upstream", "model_repository", "models", "backend_compatibility",
                                      "packages", "corresponding_source"}));
  EXPECT_TRUE(std::holds_alternative<LadaReleaseManifest>(parse_lada_release_manifest(manifest_text)));
  EXPECT_EQ(manifest_text.find(staging.string()), std::string::npos);

  // A bare file name has an empty parent path, so no deployment folder can be derived from it.
  record.probe_config = "probe.json";
  EXPECT_EQ(write_lada_deployment_files(staging, bundle.manifest, record, LadaBackendPreference::Auto, bundle.root),
            "LADA probe configuration has no deployment directory");
  // The byte 0xFF cannot occur in valid UTF-8, so the path cannot be written as JSON. The failure
  // must come back as text and not escape as an exception.
  auto unnamed = build_lada_deployment(tmp / "bad\xff", bundle.manifest, LadaBackend::Cuda, "linux_x86_64_cuda");
  EXPECT_EQ(write_lada_deployment_files(staging, bundle.manifest, unnamed, LadaBackendPreference::Auto, bundle.root)
                .value_or("")
                .rfind("Failed to serialize LADA deployment: ", 0),
            0u);
  // Two faults at once: the bare probe path and the absent folder. The path error is reported, so
  // that check comes before any file is created. Once the path is restored below, the absent
  // folder shows up as the error.
  EXPECT_EQ(write_lada_deployment_files(tmp / "absent", bundle.manifest, record, LadaBackendPreference::Auto,
                                        bundle.root),
            "LADA probe configuration has no deployment directory");
  record.probe_config = final_folder / "probe.json";
  EXPECT_EQ(write_lada_deployment_files(tmp / "absent", bundle.manifest, record, LadaBackendPreference::Auto,
                                        bundle.root),
            "Failed to create LADA probe configuration: No such file or directory (os error 2)");
}

// An addons folder with the staging folder and, when asked, an active deployment and a stale backup.
struct ActivationBed {
  // Has to precede the paths, whose initializers are built from it in declaration order.
  TempDir tmp;
  fs::path addons = tmp / "addons";
  fs::path staging = addons / ".lada-staging-op";
  fs::path final_folder = addons / "lada";
  fs::path backup = addons / ".lada-backup-op";
  // The marker text tells the folders apart after a swap: new for staging, old for the active one,
  // stale for a leftover backup.
  explicit ActivationBed(bool active, bool stale_backup = false) {
    write_file(staging / "marker", "new");
    if (active) write_file(final_folder / "marker", "old");
    if (stale_backup) write_file(backup / "marker", "stale");
  }
  // Sorted because directory order is unspecified. Listing the whole addons folder also reveals a
  // staging or backup folder left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(addons)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The blocks follow the swap in its possible outcomes: the active folder moves to backup, staging
// moves to the final name, then the backup is deleted. How a failure is handled depends on which
// of these steps it hits.
TEST(LadaActivation, SwapsAndRollsBack) {
  {
    ActivationBed first(false);
    ASSERT_EQ(activate_lada_deployment(first.staging, first.final_folder, first.backup), std::nullopt);
    EXPECT_EQ(read_file(first.final_folder / "marker"), "new");
    EXPECT_EQ(first.names(), (std::vector<std::string>{"lada"}));
  }
  {
    // Renaming a folder onto one that is not empty fails, so the stale backup has to be cleared
    // before the active folder can take its name.
    ActivationBed again(true, true);
    ASSERT_EQ(activate_lada_deployment(again.staging, again.final_folder, again.backup), std::nullopt);
    EXPECT_EQ(read_file(again.final_folder / "marker"), "new");
    EXPECT_EQ(again.names(), (std::vector<std::string>{"lada"}));
  }
  {
    ActivationBed failing(true);
    auto steps = real_lada_activation_steps();
    // Copied before the member is replaced; calling steps.rename inside the lambda would make it
    // call itself.
    auto real_rename = steps.rename;
    // Fails for the staging folder alone. The move to backup and the move back both use the real
    // rename, so the rollback can restore the old folder.
    steps.rename = [&](const fs::path& from, const fs::path& to) {
      if (from == failing.staging) return std::make_error_code(std::errc::permission_denied);
      return real_rename(from, to);
    };
    EXPECT_EQ(activate_lada_deployment(failing.staging, failing.final_folder, failing.backup, steps),
              "Failed to activate the verified LADA deployment: Permission denied (os error 13)");
    EXPECT_EQ(read_file(failing.final_folder / "marker"), "old");
    EXPECT_FALSE(fs::exists(failing.backup));
  }
  {
    ActivationBed stuck(true);
    auto steps = real_lada_activation_steps();
    // Deleting the backup comes after the new folder is in place, so a failure there is logged as
    // a warning and activation still succeeds. The old files stay in the backup folder.
    steps.remove_all = [](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };
    // Has to exist before the call so that the warning is caught.
    core::log::Capture cap;
    EXPECT_EQ(activate_lada_deployment(stuck.staging, stuck.final_folder, stuck.backup, steps), std::nullopt);
    EXPECT_EQ(read_file(stuck.final_folder / "marker"), "new");
    EXPECT_EQ(read_file(stuck.backup / "marker"), "old");
    EXPECT_EQ(cap.count("[tessara_lib::addons::lada_install][WARN] Failed to remove old LADA deployment backup: "
                        "Device or resource busy (os error 16)"),
              1u);
  }
  {
    ActivationBed preserved(true);
    auto steps = real_lada_activation_steps();
    // Here the first rename, active to backup, already fails. Nothing has moved, so there is
    // nothing to roll back.
    steps.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::io_error); };
    EXPECT_EQ(activate_lada_deployment(preserved.staging, preserved.final_folder, preserved.backup, steps),
              "Failed to preserve the active LADA deployment: Input/output error (os error 5)");
    EXPECT_EQ(read_file(preserved.final_folder / "marker"), "old");
  }
  // Bare relative names have no parent path, and the call is refused on that ground.
  EXPECT_EQ(activate_lada_deployment("staging", "lada", "backup"), "LADA deployment has no managed parent directory");
}

// The second deploy meets an active folder, so it takes the replacing path and must leave neither
// staging nor backup behind.
TEST(LadaDeploymentFiles, BundleDeploysAndReinstalls) {
  LadaBundle bundle;
  TempDir data;
  ASSERT_EQ(bundle.deploy(data.path()), std::nullopt);
  ASSERT_EQ(bundle.deploy(data.path()), std::nullopt);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data / "addons")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"lada"}));
  // A staging path in either record would point to a folder that no longer exists after the swap.
  const std::string record = read_file(data / "addons/lada/deployment.json");
  EXPECT_EQ(record.find(".lada-staging-"), std::string::npos);
  EXPECT_EQ(read_file(data / "addons/lada/probe.json").find(".lada-staging-"), std::string::npos);
  // The staged probe's readiness moved with the folder.
  EXPECT_NE(read_file(data / "addons/lada/readiness.json").find("\"status\": \"ready\""), std::string::npos);
}

}  // namespace
}  // namespace tessara::addons
