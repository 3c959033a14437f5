#include "services/library/batch_move.h"

#include <system_error>
#include <utility>

#include "core/app_error.h"
#include "platform/no_replace_move.h"
#include "services/library/item_locator.h"
#include "services/library/path_holders.h"

namespace tessara::services {

namespace fs = std::filesystem;

std::string numbered_file_name(const std::string& name, std::uint64_t n) {
  if (n == 0) return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + "_" + std::to_string(n);
  return name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot);
}

namespace {

bool name_taken(const fs::path& p) {
  std::error_code ec;
  const auto type = fs::symlink_status(p, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

struct MovedFile {
  fs::path path;
  // Imports of the new path wait until its row names it.
  core::KeyedLock::Guard claim;
};

// Moves the file to the first free name in `folder`; a name taken at the last moment gives way to
// the next one. Returns the new path, claimed in `library`; throws Internal "Failed to move file: {}".
MovedFile move_into(const fs::path& source, const fs::path& folder, const db::LibraryContext& library) {
  const std::string name = source.filename().string();
  for (std::uint64_t n = 0;; ++n) {
    const fs::path target = folder / numbered_file_name(name, n);
    if (name_taken(target)) continue;
    core::KeyedLock::Guard claim = claim_library_path(library, target.string());
    try {
      platform::move_exact_no_replace(source, target);
      return {target, std::move(claim)};
    } catch (const platform::MoveError& e) {
      if (e.step() == platform::MoveError::Step::DestinationTaken) continue;
      // After a failed removal of the source the copy stays; the row keeps naming the source.
      throw core::AppError::internal(std::string("Failed to move file: ") + e.what());
    }
  }
}

}  // namespace

BatchOutcome run_batch_move(const db::LibraryRegistry& registry, const std::vector<BatchItemLocator>& items,
                            const std::vector<std::int64_t>& image_ids, std::int64_t target_directory_id,
                            const DirectoryVisible& visible) {
  std::optional<std::string> target_text;
  {
    auto conn = registry.primary()->pool.get();
    try {
      target_text =
          conn->query_optional<std::string>("SELECT path FROM watch_directories WHERE id = ?1", target_directory_id);
    } catch (const core::AppError&) {
    }
  }
  if (!target_text || !admits(visible, *registry.primary(), target_directory_id))
    throw core::AppError::not_found("Target directory not found");
  const fs::path target(*target_text);
  std::error_code ec;
  if (!fs::is_directory(target, ec)) throw core::AppError::bad_request("Target directory path does not exist on disk");

  auto handle = [&](std::int64_t image_id, const LocatedItem& item) {
    if (!item.directory_id) throw core::AppError::not_found("Image not found");
    db::DbPool pool = open_directory_pool(*item.library, *item.directory_id);
    auto conn = pool.get();
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
      auto st = conn->prepare("SELECT id, original_path FROM image_files WHERE image_id = ?1");
      st.bind(1, image_id);
      while (st.step()) rows.emplace_back(st.get<std::int64_t>(0), st.get<std::string>(1));
    }
    std::optional<std::string> source_folder;
    try {
      source_folder = item.library->pool.get()->query_optional<std::string>(
          "SELECT path FROM watch_directories WHERE id = ?1", *item.directory_id);
    } catch (const core::AppError&) {
    }
    bool moved = false;
    for (const auto& [row_id, path] : rows) {
      if (!name_taken(path)) continue;
      const MovedFile moved_file = move_into(path, target, *item.library);
      const fs::path& now = moved_file.path;
      try {
        conn->execute("UPDATE image_files SET original_path = ?1 WHERE id = ?2", now.string(), row_id);
        // The target folder's imports must find the file here, not take it as new.
        if (!source_folder || !stored_path_inside(now.string(), *source_folder))
          note_outside_holding(*item.library, *item.directory_id, now.string());
      } catch (...) {
        // The row still names the old place: the file goes back there when it can.
        try {
          platform::move_exact_no_replace(now, path);
        } catch (const std::exception&) {
        }
        throw;
      }
      moved = true;
    }
    return moved;
  };
  return run_batch(registry, items, image_ids, handle, visible);
}

}  // namespace tessara::services
