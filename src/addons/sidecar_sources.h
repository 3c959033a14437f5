#pragma once
// The Python sidecar sources the program carries, one fixed table per add-on, written into the
// add-on folder whenever it is installed or started so the sidecar on disk always matches the
// program. The tables (and the package locks kept beside the sources) are generated at build time
// from sidecars/<id>/; a table holds the files present there.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace tessara::addons {

struct SourceFile {
  std::string_view name;  // relative, "/" before a subfolder
  std::string_view content;
};

// An add-on's carried files as the build generated them.
struct SidecarBundle {
  std::string_view id;
  std::span<const SourceFile> sources;
  std::span<const SourceFile> locks;
};

// The source table of `id` (exact match), nullopt for an add-on without one.
std::optional<std::span<const SourceFile>> addon_source_files(std::string_view id);
// The package locks carried for `id` (empty when none).
std::span<const SourceFile> addon_lock_files(std::string_view id);

// Where a start or installation takes its table from; tests put fixture apps here.
using SourceProvider = std::function<std::optional<std::span<const SourceFile>>(std::string_view id)>;

// Writes each entry under `addon_folder` in table order, creating missing parent folders and
// replacing existing files. Throws std::system_error; the callers word the failure.
void write_addon_sources(const std::filesystem::path& addon_folder, std::span<const SourceFile> table);

// The tables generated from sidecars/ (see cmake/sidecar_sources.cmake).
std::span<const SidecarBundle> generated_sidecar_bundles();

}  // namespace tessara::addons
