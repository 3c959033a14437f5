#pragma once
// Directory prune: every file of every non-favourite image of a watched directory is moved to a
// dumpster folder and its rows and thumbnail leave the catalogue; favourites stay. Files are
// moved before any row is deleted, and never over an existing file, so an interrupted prune can be
// run again to the same end. Blocking; meant for the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/library.h"
#include "platform/file_exchange.h"
#include "services/library/watched_paths.h"

namespace tessara::services {

struct PruneOptions {
  // Callers on this machine may name any folder; others only one inside a watched directory.
  bool caller_is_local = true;
  // For callers from elsewhere: the watched directories whose places their dumpster may be (empty: all).
  VisibleDirectoryFilter visible;
  const platform::FileSteps* steps = &platform::real_file_steps();
};

// The dumpster folder named by the client: blank (or absent) means none. BadRequest "dumpster_path
// must be an absolute path" for a relative one; otherwise the path with its existing part's links
// resolved and "." and ".." taken out (place_of_path). Forbidden "dumpster_path must lie inside a
// watched directory" when a caller from elsewhere names a place that no watched directory of
// `registry` which `visible` admits owns (owning_directories, PathUse::Place): one outside them
// all, and one whose owner is hidden from the caller alike.
std::optional<std::filesystem::path> resolve_client_dumpster(const db::LibraryRegistry& registry,
                                                             const std::optional<std::string>& dumpster_path,
                                                             bool caller_is_local,
                                                             const VisibleDirectoryFilter& visible = {});

// {"directory_id","dumpster_path","failed","moved"}. The dumpster is <client folder>/<library
// uuid>/<directory id>, else <directory folder>/dumpster, with the folder layout below the watched
// folder repeated inside it; a taken name gets "_N" before its extension. Throws NotFound
// "Directory not found", BadRequest "Directory path does not exist", the dumpster refusals, the
// directory database's open error and "Connection pool error: {}" / "Database error: {}" before
// anything moves; file failures later are logged and counted in `failed`, their rows kept.
core::Json run_directory_prune(const db::LibraryRegistry& registry, const db::LibraryContext& library,
                               std::int64_t directory_id, const std::optional<std::string>& dumpster_path,
                               const PruneOptions& options = {});

}  // namespace tessara::services
