#pragma once
// A complete restoration bundle for tests: model files with real digests, the trust root and the
// release manifest that name them, package archives whose runtime carries a shell-script probe
// program that reports a ready CUDA run, and the install steps that turn them into an active
// deployment. The probe waits while a file "hold" exists in its folder until "release" appears.
#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <openssl/evp.h>

#include "addons/lada/lada_fixtures.h"
#include "addons/lada/lada_manifest.h"
#include "addons/lada/lada_probe.h"
#include "addons/lada_install/lada_deployment_files.h"
#include "addons/lada_install/lada_extract.h"
#include "core/run_coroutine.h"
#include "core/text.h"
#include "support/raw_tar.h"

namespace tessara::testing {

inline std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

struct LadaBundle {
  addons::LadaTrustRoot root = test_lada_trust_root();
  addons::LadaReleaseManifest manifest;
  std::map<std::string, std::string> model_bytes;

  LadaBundle() {
    for (auto& [name, model] : root.models) {
      model_bytes[name] = "weights of " + name;
      model.sha256 = sha256_hex(model_bytes[name]);
      model.size = model_bytes[name].size();
    }
    manifest = std::get<addons::LadaReleaseManifest>(addons::parse_lada_release_manifest(lada_manifest_json(root).dump()));
  }

  std::string probe_script() const {
    const std::string report =
        core::Json{{"addon_version", "0.1.0"},
                   {"protocol_version", 1},
                   {"upstream_revision", root.upstream.revision},
                   {"revision_compatible", true},
                   {"model_revision", root.model_repository.revision},
                   {"model_revision_compatible", true},
                   {"weights_ready", true},
                   {"requested_backend", "auto"},
                   {"active_backend", "cuda"},
                   {"ready", true},
                   {"backend_evidence", {{"active", "cuda"}, {"tensor_operation", true}}},
                   {"model_evidence", {{"model_path_operation", true}}}}
            .dump();
    return "#!/bin/sh\n"
           "if [ -e hold ]; then while [ ! -e release ]; do sleep 0.05; done; fi\n"
           "cat <<'REPORT'\n" +
           report + "\nREPORT\n";
  }

  // The common, CUDA and model packages, in extraction order.
  std::vector<addons::LadaPackageArchive> write_archives(const std::filesystem::path& dir) const {
    std::vector<addons::LadaPackageArchive> out;
    auto add = [&](const std::string& key, const std::function<void(RawTar&)>& build) {
      const auto path = dir / (key + ".tar.zst");
      write_tar_zst(path, [&](RawTar& t) {
        build(t);
        t.end();
      });
      out.push_back({key, path, 1 << 20, addons::lada_package_layer(key)});
    };
    add("linux_x86_64_common", [](RawTar& t) {
      t.folder("runtime/bin/");
      t.file("runtime/bin/tessara-lada-sidecar", "#!/bin/sh\nexit 9\n", 0755);
    });
    add("linux_x86_64_cuda", [&](RawTar& t) { t.file("runtime/bin/tessara-lada-sidecar", probe_script(), 0755); });
    add("model_bundle", [&](RawTar& t) {
      t.folder("models/");
      for (const auto& [name, bytes] : model_bytes) t.file("models/" + name, bytes);
    });
    return out;
  }

  // The install's steps from the archives to an active <data>/addons/lada: extract into a staging
  // folder, verify the models, write the files naming the staging folder, probe the staged bundle,
  // write them again naming the final folder, activate. nullopt on success, else the failure.
  std::optional<std::string> deploy(const std::filesystem::path& data_dir) const {
    namespace fs = std::filesystem;
    const fs::path addons_dir = data_dir / "addons";
    const std::string op = core::uuid_v4();
    const fs::path staging = addons_dir / (".lada-staging-" + op);
    const fs::path final_folder = addons_dir / "lada";
    const fs::path downloads = data_dir / ("lada-download-" + op);
    fs::create_directories(staging);
    fs::create_directories(downloads);
    std::atomic<bool> cancelled{false};
    if (auto f = addons::extract_lada_packages(write_archives(downloads), staging, cancelled)) return f;
    fs::remove_all(downloads);
    if (auto f = addons::verify_lada_models(staging, manifest.models)) return f;
    const auto cuda = addons::LadaBackend::Cuda;
    auto staged = addons::build_lada_deployment(staging, manifest, cuda, "linux_x86_64_cuda");
    if (auto f = addons::write_lada_deployment_files(staging, manifest, staged, addons::LadaBackendPreference::Auto, root))
      return f;
    addons::LadaProbeContext ctx{root.upstream.revision, root.model_repository.revision, {}};
    auto readiness = run_coroutine(addons::lada_runtime_probe(std::chrono::seconds(60), staging, staged,
                                                              addons::LadaBackendPreference::Auto, ctx));
    if (readiness.status != addons::LadaReadinessStatus::Ready) return readiness.reason.value_or("probe not ready");
    auto record = addons::build_lada_deployment(final_folder, manifest, cuda, "linux_x86_64_cuda");
    if (auto f = addons::write_lada_deployment_files(staging, manifest, record, addons::LadaBackendPreference::Auto, root))
      return f;
    return addons::activate_lada_deployment(staging, final_folder, addons_dir / (".lada-backup-" + op));
  }
};

}  // namespace tessara::testing
