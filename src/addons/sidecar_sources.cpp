/*
 * Looks up an add-on's carried files in the generated bundle table and writes a table of files
 * under the add-on's folder, throwing on the first failure and leaving files already written in
 * place.
 */
#include "addons/sidecar_sources.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

const SidecarBundle* find_bundle(std::string_view id) {
  for (const auto& b : generated_sidecar_bundles())
    if (b.id == id) return &b;
  return nullptr;
}

}  // namespace

// An unknown id gives nullopt, which differs from an empty source table; addon_lock_files answers
// both cases with an empty span.
std::optional<std::span<const SourceFile>> addon_source_files(std::string_view id) {
  if (const auto* b = find_bundle(id)) return b->sources;
  return std::nullopt;
}

std::span<const SourceFile> addon_lock_files(std::string_view id) {
  if (const auto* b = find_bundle(id)) return b->locks;
  return {};
}

void write_addon_sources(const fs::path& addon_folder, std::span<const SourceFile> table) {
  for (const auto& f : table) {
    const fs::path target = addon_folder / fs::path(std::string(f.name));
    fs::create_directories(target.parent_path());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), target.string());
    std::string_view left = f.content;
    while (!left.empty()) {
      ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of zero bytes is reported as EIO instead of looping on, and errno is saved
        // before close can change it.
        int err = n < 0 ? errno : EIO;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), target.string());
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // A delayed write error may surface only at close.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), target.string());
  }
}

}  // namespace tessara::addons
