#pragma once
// A complete restoration release for install tests: the four package archives, the model files with
// their digests, a trust root pinning the archives' real digests and sizes, and the manifest that
// names them under `download_base`. The runtime's probe program is a /usr/bin/python3 script that
// checks the model paths and sizes in probe.json and reports a ready CUDA run with the trusted
// revisions; a JSON control file named by TESSARA_TEST_LADA_PROBE_CONTROL changes its answer
// ({"ready": false, "reason": "..."}), and it waits while a file "hold" lies in its folder.
// Also a host tree with a loaded NVIDIA 570.86.15 driver.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "addons/lada/lada_backend.h"
#include "addons/lada/lada_fixtures.h"
#include "addons/lada/lada_manifest.h"
#include "services/metadata/generation_sidecar.h"
#include "support/lada_bundle.h"
#include "support/raw_tar.h"
#include "support/test_env.h"

namespace tessara::testing {

inline constexpr const char* kLadaProbeControlVariable = "TESSARA_TEST_LADA_PROBE_CONTROL";

// A host whose only accelerator is an NVIDIA GPU with the 570.86.15 driver loaded.
inline addons::AcceleratorRoots write_nvidia_host(const std::filesystem::path& dir) {
  addons::AcceleratorRoots roots{dir / "proc", dir / "sys", dir / "dev"};
  const auto device = roots.sys / "bus/pci/devices/0000:01:00.0";
  write_file(device / "vendor", "0x10de\n");
  write_file(device / "class", "0x030000\n");
  write_file(roots.proc / "driver/nvidia/version",
             "NVRM version: NVIDIA UNIX x86_64 Kernel Module  570.86.15  Fri Jan 24 2025\n");
  std::filesystem::create_directories(roots.dev);
  return roots;
}

// A host with no accelerator at all.
inline addons::AcceleratorRoots write_empty_host(const std::filesystem::path& dir) {
  addons::AcceleratorRoots roots{dir / "proc", dir / "sys", dir / "dev"};
  for (const auto& p : {roots.proc, roots.sys, roots.dev}) std::filesystem::create_directories(p);
  return roots;
}

inline std::string lada_python_probe(const addons::LadaTrustRoot& root) {
  return std::string("#!/usr/bin/python3\n") +
         "import json, os, sys, time\n"
         "args = sys.argv[1:]\n"
         "cfg = json.load(open(args[args.index('--config') + 1]))\n"
         "backend = args[args.index('--backend') + 1]\n"
         "with open('probe.pid', 'w') as f: f.write(str(os.getpid()))\n"
         "while os.path.exists('hold'): time.sleep(0.05)\n"
         "control = {}\n"
         "path = os.environ.get('" + kLadaProbeControlVariable + "')\n"
         "if path and os.path.exists(path): control = json.load(open(path))\n"
         "weights = all(os.path.isfile(m['path']) and os.path.getsize(m['path']) == m['size'] for m in cfg['models'])\n"
         "report = {'addon_version': '0.1.0', 'protocol_version': 1,\n"
         "  'upstream_revision': '" + root.upstream.revision + "', 'revision_compatible': True,\n"
         "  'model_revision': '" + root.model_repository.revision + "', 'model_revision_compatible': True,\n"
         "  'weights_ready': weights, 'requested_backend': backend, 'active_backend': 'cuda',\n"
         "  'ready': control.get('ready', True), 'reason': control.get('reason'),\n"
         "  'backend_evidence': {'active': 'cuda', 'tensor_operation': True},\n"
         "  'model_evidence': {'model_path_operation': True}}\n"
         "print(json.dumps(report))\n";
}

struct LadaRelease {
  TempDir tmp;
  std::filesystem::path folder = tmp / "release";
  addons::LadaTrustRoot root;
  std::map<std::string, std::string> model_bytes;
  std::map<std::string, std::uint64_t> content_bytes;  // per package key: the file data it unpacks to
  addons::AcceleratorRoots host = write_nvidia_host(tmp / "host");

  // `padding` bytes of incompressible data join the model bundle (a file the manifest does not name).
  explicit LadaRelease(const std::string& download_base, std::size_t padding = 0) {
    root = test_lada_trust_root(download_base);
    for (auto& [name, model] : root.models) {
      model_bytes[name] = "weights of " + name;
      model.sha256 = sha256_hex(model_bytes[name]);
      model.size = model_bytes[name].size();
    }
    std::filesystem::create_directories(folder);
    const std::string probe = lada_python_probe(root);
    add(addons::kLadaCommonPackage, [](RawTar& t) {
      t.folder("runtime/bin/");
      t.file("runtime/bin/tessara-lada-sidecar", "#!/bin/sh\nexit 9\n", 0755);
      t.file("runtime/lib/common.txt", "common runtime\n");
    });
    add(addons::kLadaCudaPackage, [&](RawTar& t) { t.file("runtime/bin/tessara-lada-sidecar", probe, 0755); });
    add(addons::kLadaXpuPackage, [](RawTar& t) { t.file("runtime/lib/xpu.txt", "xpu runtime\n"); });
    add(addons::kLadaModelPackage, [&](RawTar& t) {
      t.folder("models/");
      for (const auto& [name, bytes] : model_bytes) t.file("models/" + name, bytes);
      if (padding > 0) {
        // Generated block by block as the archive is written: never held whole.
        t.raw(raw_tar_header({"models/padding.bin", '0', padding}));
        std::mt19937_64 gen(7);
        std::string block(std::size_t{1} << 20, '\0');
        for (std::size_t left = padding; left > 0;) {
          const std::size_t n = std::min(left, block.size());
          for (std::size_t i = 0; i + 8 <= n; i += 8) {
            const std::uint64_t v = gen();
            std::memcpy(block.data() + i, &v, 8);
          }
          t.raw(std::string_view(block.data(), n));
          left -= n;
        }
        t.raw(std::string((512 - padding % 512) % 512, '\0'));
      }
    });
    write_manifest(manifest_json());
  }

  std::filesystem::path archive(const std::string& key) const {
    return folder / std::string(addons::lada_archive_name(key));
  }

  // The manifest of this release (byte-ordered keys; tests change it before writing it).
  core::Json manifest_json() const {
    core::Json m = lada_manifest_json(root);
    for (auto& [key, value] : m["packages"].items())
      value["installed_size"] = content_bytes.at(key) + (1u << 20);
    return m;
  }
  void write_manifest(const core::Json& m) const { write_file(manifest_path(), m.dump()); }
  std::filesystem::path manifest_path() const { return folder / "release-manifest.json"; }

 private:
  void add(const std::string& key, const std::function<void(RawTar&)>& build) {
    std::uint64_t content = 0;
    write_tar_zst(archive(key), [&](RawTar& t) {
      build(t);
      t.end();
    });
    // The plain tar size: an upper bound of the file data is enough.
    RawTar counting([&](std::string_view bytes) { content += bytes.size(); });
    build(counting);
    content_bytes[key] = content;
    root.packages[key] = {services::metadata::file_sha256_hex(archive(key)), std::filesystem::file_size(archive(key))};
  }
};

}  // namespace tessara::testing
