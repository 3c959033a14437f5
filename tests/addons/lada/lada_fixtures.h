/*
 * Supplies test data that fits together: a trust root with invented pins, and a manifest built
 * from that root so the two agree until a test changes one of them. A test normally makes the
 * root, with its own download base if it runs a server, then builds the JSON and alters it. The
 * deployment record is a fixed text of its own and does not follow changes to the root.
 */
#pragma once
// Restoration add-on fixtures: a deployment record that loads, a trust root with test values and
// the release manifest that matches it.
#include <string>

#include "addons/lada/lada_manifest.h"
#include "addons/lada/lada_trust_root.h"
#include "core/json.h"

namespace tessara::testing {

// The compatibility block repeats the values in lada_manifest_json by hand, and the deployment
// test compares them literally, so the copies have to be kept in step.
inline constexpr const char* kValidLadaDeployment = R"({
  "addon_version": "0.1.0", "protocol_version": 1,
  "upstream_revision": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "model_revision": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "backend_compatibility": {
    "cuda": {"package": "linux_x86_64_cuda", "variant": "cu128", "minimum_driver_major": 570},
    "xpu": {"package": "linux_x86_64_xpu", "kernel_drivers": ["i915", "xe"], "requires_render_node": true}
  },
  "selected_backend": "cuda", "selected_package": "linux_x86_64_cuda",
  "artifact_sha256": {}, "executable": "/x/runtime/bin/tessara-lada-sidecar", "probe_config": "/x/probe.json"
})";

// A digest of 64 hex digits made of one repeated letter.
inline std::string lada_digest(char c) { return std::string(64, c); }

// Test values for every pin; `download_base` decides where packages and the manifest are looked for.
inline addons::LadaTrustRoot test_lada_trust_root(const std::string& download_base = "https://downloads.test/lada/0.1.0") {
  addons::LadaTrustRoot r;
  r.source_url = "https://source.test/lada/tree/v0.1.0";
  r.download_base = download_base;
  // Revisions are 40 characters long and differ between the two repositories, so mixing them up
  // would show as a mismatch.
  r.upstream = {"https://code.test/lada/lada", std::string(40, '1')};
  r.model_repository = {"https://models.test/lada/lada-models", std::string(40, '2')};
  // Keyed by file name. Digests and sizes differ between entries, so a pin checked against the
  // wrong model cannot pass unnoticed. One detection model and one restoration model are defaults.
  r.models = {
      {"lada_mosaic_detection_model_v2.pt", {lada_digest('a'), "detection", "v2", 1000, false}},
      {"lada_mosaic_detection_model_v4_accurate.pt", {lada_digest('b'), "detection", "v4-accurate", 2000, false}},
      {"lada_mosaic_detection_model_v4_fast.pt", {lada_digest('c'), "detection", "v4-fast", 3000, true}},
      {"lada_mosaic_restoration_model_generic_v1.2.pth", {lada_digest('d'), "restoration", "basicvsrpp-v1.2", 4000, true}},
  };
  r.packages = {
      {"linux_x86_64_common", {lada_digest('e'), 5000}},
      {"linux_x86_64_cuda", {lada_digest('f'), 6000}},
      {"linux_x86_64_xpu", {lada_digest('0'), 7000}},
      {"model_bundle", {lada_digest('9'), 8000}},
  };
  return r;
}

// The manifest that `root` trusts, as JSON (keys byte-ordered; tests mutate it).
inline core::Json lada_manifest_json(const addons::LadaTrustRoot& root) {
  core::Json models = core::Json::array();
  for (const auto& [name, m] : root.models) {
    core::Json entry = {{"name", name},       {"role", m.role},     {"variant", m.variant},
                        {"size", m.size},     {"sha256", m.sha256}, {"source_url", addons::lada_model_source_url(root, name)}};
    // The key is written only for defaults; a model without it is read as not default, which is
    // why the unmarked entries still match their pins.
    if (m.is_default) entry["default"] = true;
    models.push_back(entry);
  }
  core::Json packages = core::Json::object();
  // Addresses follow from the download base and the archive name, so a root with another base
  // still matches its manifest. The installed size has no pin and is simply three times the
  // download, 5000 giving 15000; a test with a very large pin must replace it to stay under the
  // limit.
  for (const auto& [key, pin] : root.packages)
    packages[key] = {{"url", root.download_base + "/" + std::string(addons::lada_archive_name(key))},
                     {"sha256", pin.sha256},
                     {"size", pin.size},
                     {"installed_size", pin.size * 3}};
  // A braced list of pairs that each start with a string becomes an object, while {"i915", "xe"}
  // holds plain strings and becomes an array. The version, protocol and licence are literals here
  // and do not come from the root.
  return {
      {"schema_version", 1},
      {"addon_id", "lada"},
      {"version", "0.1.0"},
      {"protocol_version", 1},
      {"license", "AGPL-3.0-only"},
      {"source_url", root.source_url},
      {"upstream", {{"repository", root.upstream.repository}, {"revision", root.upstream.revision}, {"license", "AGPL-3.0-only"}}},
      {"model_repository",
       {{"repository", root.model_repository.repository}, {"revision", root.model_repository.revision}, {"license", "AGPL-3.0-only"}}},
      {"models", models},
      {"backend_compatibility",
       {{"cuda", {{"package", "linux_x86_64_cuda"}, {"variant", "cu128"}, {"minimum_driver_major", 570}}},
        {"xpu", {{"package", "linux_x86_64_xpu"}, {"kernel_drivers", {"i915", "xe"}}, {"requires_render_node", true}}}}},
      {"packages", packages},
      {"corresponding_source", {{"url", root.download_base + "/source.tar.zst"}, {"sha256", lada_digest('7')}, {"size", 9000}}},
  };
}

}  // namespace tessara::testing
