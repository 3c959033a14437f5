#include "services/desktop/asset_scope.h"

#include "core/log.h"
#include "db/library.h"
#include "platform/shell.h"
#include "core/app_state.h"

namespace tessara::services {

namespace {
constexpr const char* kTarget = "tessara_lib::server::state";
}

void allow_asset_directory(core::AppState& state, const std::filesystem::path& dir) {
  const auto* scope = state.asset_scope.get();
  if (!scope || !*scope) return;
  if (auto error = (*scope)->allow_directory(dir)) {
    core::log::warn(kTarget, "[AssetScope] Failed to allow '{}': {}", dir.string(), *error);
    return;
  }
  core::log::debug(kTarget, "[AssetScope] Allowed asset access to '{}'", dir.string());
}

void allow_watched_folders(core::AppState& state) {
  if (!state.libraries) return;
  for (const auto& library : db::all_libraries(*state.libraries)) {
    std::vector<std::string> paths;
    try {
      auto conn = library->pool.get();
      auto st = conn->prepare("SELECT path FROM watch_directories");
      try {
        while (st.step()) {
          if (st.column_type(0) != db::ColumnType::Text) continue;  // unreadable row: skipped
          paths.emplace_back(st.text_view(0));
        }
      } catch (const core::AppError&) {
        // A failure while stepping ends this library's rows; those read so far still count.
      }
    } catch (const core::AppError&) {
      continue;  // no connection, or the query cannot be prepared
    }
    for (const auto& p : paths) allow_asset_directory(state, p);
  }
}

}  // namespace tessara::services
