/*
 * Supplies the shell defaults that need no display, and the directory allow-list. allow_directory
 * stores each root in a textually normalised and a link-resolved form; is_allowed resolves the
 * requested file and compares it with those roots. One mutex guards the list, and the file-system
 * lookups run before it is taken.
 */
#include "platform/shell.h"

#include <system_error>

#include "core/log.h"

namespace tessara::platform {
namespace fs = std::filesystem;
namespace {

// Component-wise prefix test, so "/media/a" never admits "/media/ab".
bool is_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // the empty last element of a path ending in a separator
    // Running out of p first means p lies above the root: root /media/a with p /media fails at
    // "a".
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

void add_unique(std::vector<fs::path>& roots, fs::path p) {
  for (const auto& r : roots)
    if (r == p) return;
  roots.push_back(std::move(p));
}

}  // namespace

fs::path Shell::log_dir() const { return core::log::default_log_dir(); }

void Shell::write_clipboard_image(std::shared_ptr<const ClipboardImage>, ClipboardDone done) {
  done(std::string("no clipboard is available without a display"));
}

std::optional<std::string> AssetScope::allow_directory(const fs::path& dir) {
  const std::string& text = dir.native();
  if (text.empty()) return std::string("empty path");
  if (text.find('\0') != std::string::npos) return std::string("path contains a NUL byte");
  if (!dir.is_absolute()) return "path is not absolute: " + text;

  fs::path normal = dir.lexically_normal();
  // Normalising keeps a trailing separator, so "/media/a/" would be stored beside "/media/a"; "/"
  // itself stays as it is.
  if (normal.has_filename() == false && normal != normal.root_path()) normal = normal.parent_path();
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);

  std::lock_guard lock(mu_);
  add_unique(roots_, normal);
  // A directory that cannot be resolved, such as one not yet created, is kept in its normalised
  // form only.
  if (!ec) add_unique(roots_, canonical);
  return std::nullopt;
}

bool AssetScope::is_allowed(const fs::path& file) const {
  std::error_code ec;
  fs::path canonical = fs::canonical(file, ec);
  // Resolving first means a link inside a root is judged by its target.
  if (ec) return false;
  std::lock_guard lock(mu_);
  for (const auto& root : roots_)
    if (is_within(root, canonical)) return true;
  return false;
}

std::vector<fs::path> AssetScope::entries() const {
  std::lock_guard lock(mu_);
  return roots_;
}

}  // namespace tessara::platform
