#pragma once
// The dumpster folder a client names for files it sets aside: checked before anything moves.
// Blocking (file system and database).
#include <filesystem>
#include <optional>
#include <string>

#include "services/library/watched_paths.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// Whether a client's dumpster_path counts as given: at least one character that is not Unicode
// white space.
bool dumpster_path_given(const std::optional<std::string>& dumpster_path);

// The folder to use for a client's dumpster_path, or nothing when none is given (the default
// dumpster then applies). A given path must be absolute (BadRequest "dumpster_path must be an
// absolute path"); it is normalised with links resolved in the part that exists. A caller other
// than loopback may only name a place owned by a watched directory of an open library that
// `visible` admits, the caller's own (Forbidden "dumpster_path must lie inside a watched
// directory"); the database failures of that check pass through.
std::optional<std::filesystem::path> resolve_dumpster_root(const core::AppState& state,
                                                           const std::optional<std::string>& dumpster_path,
                                                           bool loopback_caller, const VisibleDirectoryFilter& visible);

}  // namespace tessara::services
