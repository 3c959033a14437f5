/*
 * Decides whether a client named a dumpster folder at all and passes a named one on to the shared
 * check, together with the open libraries, the caller's origin and its visibility filter.
 */
#include "services/library/dumpster_path.h"

#include "core/app_state.h"
#include "services/library/directory_prune.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {

namespace fs = std::filesystem;

bool dumpster_path_given(const std::optional<std::string>& dumpster_path) {
  return dumpster_path && !trim_unicode(*dumpster_path).empty();
}

std::optional<fs::path> resolve_dumpster_root(const core::AppState& state,
                                              const std::optional<std::string>& dumpster_path,
                                              bool loopback_caller, const VisibleDirectoryFilter& visible) {
  // A blank value such as "  " ends here like an absent one.
  if (!dumpster_path_given(dumpster_path)) return std::nullopt;
  // One rule for every route that takes a client's dumpster folder (prune shares it).
  return resolve_client_dumpster(*state.libraries, dumpster_path, loopback_caller, visible);
}

}  // namespace tessara::services
