/*
 * Checks the installed models, writes the files that describe a deployment, and swaps a staged
 * folder into place. build_lada_deployment makes the record from the manifest, and
 * write_lada_deployment_files turns record, manifest and probe settings into three synced JSON
 * files, with deployment.json last. activate_lada_deployment then renames the staged folder to its
 * final name, keeping the previous one as a backup until the new one is in place. Paths inside the
 * files name the folder given in the record, which may differ from the one being written to.
 * Failures are returned as text, and nullopt means success.
 */
#include "addons/lada_install/lada_deployment_files.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/crypto.h"
#include "core/json_records.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/file_io.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLadaDeploymentFilesTarget = "tessara_lib::addons::lada_install";

core::OrderedJson identity_json(const LadaReleaseIdentity& i) {
  core::OrderedJson o = core::OrderedJson::object();
  o["repository"] = i.repository;
  o["revision"] = i.revision;
  o["license"] = i.license;
  return o;
}

core::OrderedJson artifact_json(const LadaArtifact& a) {
  core::OrderedJson o = core::OrderedJson::object();
  o["url"] = a.url;
  o["sha256"] = a.sha256;
  o["size"] = a.size;
  // A size the manifest does not give is written as null, so the key is present for every
  // artifact.
  o["installed_size"] = a.installed_size ? core::OrderedJson(*a.installed_size) : core::OrderedJson(nullptr);
  return o;
}

// Throws for a path that is not valid UTF-8, since its bytes could not be stored in JSON and read
// back unchanged. The message uses the lossy form to stay printable. write_lada_deployment_files
// turns the exception into its serialize error.
std::string deployment_path_text(const fs::path& p) {
  if (!core::is_valid_utf8(p.native())) throw std::invalid_argument("path is not valid UTF-8: " + services::from_utf8_lossy(p.native()));
  return p.native();
}

// Makes a rename or removal durable in the folder that holds it.
void sync_folder(const fs::path& folder) {
  // Best effort: a failed open or fsync is ignored, because the rename or removal has already
  // taken effect and callers could not undo it here.
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Present when its metadata can be read.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  // Does not follow a symbolic link, so a dangling link still counts as present and is moved or
  // removed like a folder.
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

// Hashes the model files one after another and stops at the first that cannot be opened, cannot be
// read or does not match. An empty list succeeds without touching the disk.
std::optional<std::string> verify_lada_models(const fs::path& folder, const std::vector<LadaModel>& models) {
  std::vector<char> buffer;
  for (const auto& model : models) {
    const fs::path path = folder / "models" / model.name;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fmt::format("Failed to open {}: {}", path.string(), core::os_error_text(errno));
    // Allocated once, after the first successful open, and reused for the later models. Reading in
    // pieces keeps memory use independent of model size.
    if (buffer.empty()) buffer.resize(kLadaModelReadPiece);
    std::optional<core::Sha256> sha;
    try {
      sha.emplace();
    } catch (const std::exception&) {
      return fmt::format("Failed to verify {}: SHA-256 digest failed", path.string());
    }
    std::uint64_t count = 0;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      // A signal interrupted the read before any data arrived; nothing was consumed, so the call
      // is repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fmt::format("Failed to verify {}: {}", path.string(), core::os_error_text(errno));
      if (n == 0) break;
      sha->update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      count += static_cast<std::uint64_t>(n);
    }
    // Digest and byte count must both match. The digest is compared as text, so the manifest has
    // to hold lower-case hex; an upper-case digest would fail even for the right file.
    if (core::lower_hex(sha->finish()) != model.sha256 || count != model.size)
      return fmt::format("Installed LADA model failed verification: {}", model.name);
  }
  return std::nullopt;
}

// Fills the record from the manifest without touching the disk. The folder should be the one the
// deployment will finally live in, because both paths below are built from it.
LadaDeployment build_lada_deployment(const fs::path& folder, const LadaReleaseManifest& m, LadaBackend backend,
                                     const std::string& package_key) {
  LadaDeployment d;
  d.addon_version = m.version;
  d.protocol_version = m.protocol_version;
  d.upstream_revision = m.upstream.revision;
  d.model_revision = m.model_repository.revision;
  d.backend_compatibility = m.backend_compatibility;
  d.selected_backend = backend;
  d.selected_package = package_key;
  // Only the common, selected and model packages are recorded, not every package in the manifest.
  // A key the manifest lacks is skipped without an error, so the map may hold fewer than three
  // digests.
  for (const std::string& key : {std::string(kLadaCommonPackage), package_key, std::string(kLadaModelPackage)}) {
    auto it = m.packages.find(key);
    if (it != m.packages.end()) d.artifact_sha256[key] = it->second.sha256;
  }
  d.executable = folder / kLadaProbeProgram;
  d.probe_config = folder / "probe.json";
  return d;
}

// Members appear in the file in the order they are assigned here, so moving a line changes the
// bytes written.
core::OrderedJson lada_release_manifest_json(const LadaReleaseManifest& m) {
  core::OrderedJson models = core::OrderedJson::array();
  for (const auto& model : m.models) {
    core::OrderedJson o = core::OrderedJson::object();
    o["name"] = model.name;
    o["role"] = model.role;
    o["variant"] = model.variant;
    o["default"] = model.is_default;
    o["size"] = model.size;
    o["sha256"] = model.sha256;
    o["source_url"] = model.source_url;
    models.push_back(std::move(o));
  }
  core::OrderedJson packages = core::OrderedJson::object();
  for (const auto& [key, artifact] : m.packages) packages[key] = artifact_json(artifact);  // map: byte order
  core::OrderedJson o = core::OrderedJson::object();
  o["schema_version"] = m.schema_version;
  o["addon_id"] = m.addon_id;
  o["version"] = m.version;
  o["protocol_version"] = m.protocol_version;
  o["license"] = m.license;
  o["source_url"] = m.source_url;
  o["upstream"] = identity_json(m.upstream);
  o["model_repository"] = identity_json(m.model_repository);
  o["models"] = std::move(models);
  o["backend_compatibility"] = lada_backend_compatibility_json(m.backend_compatibility);
  o["packages"] = std::move(packages);
  o["corresponding_source"] = artifact_json(m.corresponding_source);
  return o;
}

// These ten keys are the ones load_lada_deployment requires. Renaming or dropping one here makes
// the written record fail to load, and the add-on then counts as not installed.
core::OrderedJson lada_deployment_json(const LadaDeployment& d) {
  core::OrderedJson sha = core::OrderedJson::object();
  for (const auto& [key, digest] : d.artifact_sha256) sha[key] = digest;  // map: byte order
  core::OrderedJson o = core::OrderedJson::object();
  o["addon_version"] = d.addon_version;
  o["protocol_version"] = d.protocol_version;
  o["upstream_revision"] = d.upstream_revision;
  o["model_revision"] = d.model_revision;
  o["backend_compatibility"] = lada_backend_compatibility_json(d.backend_compatibility);
  o["selected_backend"] = std::string(lada_backend_word(d.selected_backend));
  o["selected_package"] = d.selected_package;
  o["artifact_sha256"] = std::move(sha);
  o["executable"] = deployment_path_text(d.executable);
  o["probe_config"] = deployment_path_text(d.probe_config);
  return o;
}

// The revisions come from the pins, while the model list comes from the manifest. A folder name
// that is not valid UTF-8 does not fail here, since the paths are converted lossily; it is refused
// later, when lada_deployment_json checks the record's paths.
core::Json lada_probe_config_json(const LadaReleaseManifest& m, const fs::path& folder, const LadaTrustRoot& pins,
                                  LadaBackendPreference configured) {
  core::Json models = core::Json::array();
  for (const auto& model : m.models)
    models.push_back({{"name", model.name},
                      {"role", model.role},
                      {"variant", model.variant},
                      {"default", model.is_default},
                      {"size", model.size},
                      {"sha256", model.sha256},
                      {"path", services::from_utf8_lossy((folder / "models" / model.name).native())}});
  return {{"protocol_version", 1},
          {"upstream_revision", pins.upstream.revision},
          {"expected_upstream_revision", pins.upstream.revision},
          {"model_revision", pins.model_repository.revision},
          {"requested_backend", std::string(lada_preference_word(configured))},
          {"fp16", true},
          {"model_probe_size", 256},
          {"model_probe_frames", 2},
          {"max_probe_seconds", 90.0},
          {"models", std::move(models)}};
}

// Overwrites the file in place and returns success only after fsync. A failure part way can leave
// a truncated file behind, so callers must treat the target folder as unfinished on error.
std::optional<std::string> write_durable_file(const fs::path& path, std::string_view bytes, std::string_view label) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fmt::format("Failed to create {}: {}", label, core::os_error_text(errno));
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd.get(), bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fmt::format("Failed to write {}: {}", label, core::os_error_text(errno));
    // Without this exit, a write that accepts nothing would repeat forever.
    if (w == 0) return fmt::format("Failed to write {}: failed to write whole buffer", label);
    // write may take only part of the data. With 10 bytes left and 6 accepted, the next round
    // offers the remaining 4.
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  if (::fsync(fd.get()) != 0) return fmt::format("Failed to sync {}: {}", label, core::os_error_text(errno));
  return std::nullopt;
}

std::optional<std::string> write_lada_deployment_files(const fs::path& target, const LadaReleaseManifest& manifest,
                                                       const LadaDeployment& record, LadaBackendPreference configured,
                                                       const LadaTrustRoot& pins) {
  // Two folders are in play: files are written to target, but the model paths inside them use this
  // one. With target /a/new and probe_config /a/lada/probe.json, probe.json lands in /a/new and
  // names /a/lada/models, which is right once the folder has been renamed.
  const fs::path folder = record.probe_config.parent_path();
  // A bare file name such as probe.json has no parent and is refused before anything is written.
  if (folder.empty()) return std::string("LADA probe configuration has no deployment directory");
  std::string bytes;
  try {
    bytes = core::dump_pretty(lada_probe_config_json(manifest, folder, pins, configured));
  } catch (const std::exception& e) {
    return fmt::format("Failed to serialize LADA probe configuration: {}", e.what());
  }
  if (auto failure = write_durable_file(target / "probe.json", bytes, "LADA probe configuration")) return failure;
  try {
    bytes = core::dump_pretty(lada_release_manifest_json(manifest));
  } catch (const std::exception& e) {
    return fmt::format("Failed to serialize LADA release manifest: {}", e.what());
  }
  if (auto failure = write_durable_file(target / "release-manifest.json", bytes, "LADA release manifest"))
    return failure;
  try {
    bytes = core::dump_pretty(lada_deployment_json(record));
  } catch (const std::exception& e) {
    return fmt::format("Failed to serialize LADA deployment: {}", e.what());
  }
  // Written last because a loadable deployment.json is what marks the add-on as installed; an
  // earlier failure returns before this file is written.
  return write_durable_file(target / "deployment.json", bytes, "LADA deployment");
}

// The disk operations activation depends on, as replaceable functions. Each returns an error code
// instead of throwing, and an empty code means success.
LadaActivationSteps real_lada_activation_steps() {
  LadaActivationSteps s;
  s.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  s.remove_all = [](const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return ec;
  };
  return s;
}

// Staging, final folder and backup should be on one filesystem, because a rename cannot cross to
// another. On failure the staged folder is not removed here.
std::optional<std::string> activate_lada_deployment(const fs::path& staging, const fs::path& final_folder,
                                                    const fs::path& backup, const LadaActivationSteps& steps) {
  const fs::path parent = final_folder.parent_path();
  if (parent.empty()) return std::string("LADA deployment has no managed parent directory");
  // Leftovers of an earlier activation go first, since renaming a folder onto one that is not
  // empty fails.
  if (metadata_readable(backup)) {
    if (auto ec = steps.remove_all(backup))
      return fmt::format("Failed to clear old LADA rollback data: {}", core::os_error_text(ec.value()));
  }
  // First install: there is nothing to preserve, so one rename finishes the job and no backup is
  // made.
  if (!metadata_readable(final_folder)) {
    if (auto ec = steps.rename(staging, final_folder))
      return fmt::format("Failed to activate the verified LADA deployment: {}", core::os_error_text(ec.value()));
    sync_folder(parent);
    return std::nullopt;
  }
  // The active folder is moved aside, not deleted, so that it can be put back. Until the next
  // rename succeeds, nothing exists under the final name.
  if (auto ec = steps.rename(final_folder, backup))
    return fmt::format("Failed to preserve the active LADA deployment: {}", core::os_error_text(ec.value()));
  sync_folder(parent);
  if (auto ec = steps.rename(staging, final_folder)) {
    // Puts the previous deployment back; an empty error code means it worked, and the folder is
    // then synced. If this fails too, the old files stay under the backup name. Either way the
    // caller gets the error of the activation rename.
    if (!steps.rename(backup, final_folder)) sync_folder(parent);
    return fmt::format("Failed to activate the verified LADA deployment: {}", core::os_error_text(ec.value()));
  }
  sync_folder(parent);
  // The new deployment is already active, so a backup that cannot be removed is only logged. The
  // next activation tries again to clear it before its first rename.
  if (auto ec = steps.remove_all(backup)) {
    core::log::warn(kLadaDeploymentFilesTarget, "Failed to remove old LADA deployment backup: {}", core::os_error_text(ec.value()));
  } else {
    sync_folder(parent);
  }
  return std::nullopt;
}

}  // namespace tessara::addons
