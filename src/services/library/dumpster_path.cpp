#include "services/library/dumpster_path.h"

#include <system_error>

#include "core/app_error.h"
#include "services/library/watched_paths.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {

namespace fs = std::filesystem;

bool dumpster_path_given(const std::optional<std::string>& dumpster_path) {
  return dumpster_path && !trim_unicode(*dumpster_path).empty();
}

std::optional<fs::path> resolve_dumpster_root(const server::AppState& state,
                                              const std::optional<std::string>& dumpster_path,
                                              bool loopback_caller) {
  if (!dumpster_path_given(dumpster_path)) return std::nullopt;
  const fs::path given(*dumpster_path);
  if (!given.is_absolute()) throw core::AppError::bad_request("dumpster_path must be an absolute path");
  std::error_code ec;
  fs::path root = fs::weakly_canonical(given.lexically_normal(), ec);
  if (ec) root = given.lexically_normal();
  if (root.has_relative_path() && !root.has_filename()) root = root.parent_path();  // no trailing "/"
  if (loopback_caller) return root;

  // The folder may not exist yet: whatever is missing below its nearest existing ancestor holds no
  // link, so that ancestor lying in a watched folder decides.
  fs::path existing = root;
  while (!fs::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
  try {
    resolve_watched_file_path(state, existing.string());
  } catch (const core::AppError& e) {
    if (e.kind() == core::AppError::Kind::Forbidden || e.kind() == core::AppError::Kind::BadRequest)
      throw core::AppError::forbidden("dumpster_path must lie inside a watched directory");
    throw;
  }
  return root;
}

}  // namespace tessara::services
