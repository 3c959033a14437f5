/*
 * Turns the present files of one watched directory into queued metadata tasks. The directory is
 * first confirmed in the library's database, then its file rows are read into memory, and only
 * after that are tasks added, so neither connection is held while queueing.
 */
#include "services/library/metadata_reextraction.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/log.h"
#include "core/app_state.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

namespace {
constexpr std::string_view kMetadataReextractionTarget = "tessara_lib::routes::directories";
}

core::Json queue_metadata_reextraction(const db::LibraryHandle& library, const core::AppState& state,
                                       std::int64_t directory_id) {
  {
    // Taken outside the try, so a pool failure keeps its own error instead of becoming "Directory
    // not found".
    auto conn = library->pool.get();
    try {
      if (!conn->query_optional<std::string>("SELECT path FROM watch_directories WHERE id = ?1", directory_id))
        throw core::AppError::not_found("Directory not found");
    } catch (const core::AppError&) {
      throw core::AppError::not_found("Directory not found");
    }
  }

  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    db::DbPool pool = db::directory_db_pool(library->directory_dbs, directory_id);
    auto dir = pool.get();
    auto st = dir->prepare(
        "SELECT i.id, f.original_path FROM images i JOIN image_files f ON f.image_id = i.id "
        "WHERE f.file_exists = 1");
    try {
      while (st.step()) {
        if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text) continue;
        rows.emplace_back(st.get<std::int64_t>(0), st.get<std::string>(1));
      }
    } catch (const db::DbError& e) {
      // A read that fails partway still queues the rows already collected; with none collected the
      // error goes to the caller.
      if (rows.empty()) throw;
    }
  }

  std::int64_t queued = 0;
  for (const auto& [image_id, path] : rows) {
    core::Json payload = core::Json::object();
    payload["directory_id"] = directory_id;
    payload["image_id"] = image_id;
    payload["image_path"] = path;
    payload["library_id"] = library->uuid;
    try {
      // Only a call that returns a task id is counted, and a failure for one row does not stop the
      // rest.
      if (enqueue_task(state, kTaskExtractMetadata, payload, kReextractMetadataPriority, image_id)) ++queued;
    } catch (const core::AppError& e) {
      core::log::warn(kMetadataReextractionTarget, "[ReextractMetadata] Failed to enqueue task for image #{}: {}", image_id, e.display());
    }
  }

  core::Json answer = core::Json::object();
  answer["directory_id"] = directory_id;
  answer["message"] = fmt::format("Queued metadata extraction for {} images", queued);
  answer["queued"] = queued;
  // Counts file rows, not distinct images: one image with two present files adds 2. With 5 rows,
  // one of them already waiting and one failing, the answer has queued 3 and total_images 5.
  answer["total_images"] = static_cast<std::int64_t>(rows.size());
  return answer;
}

}  // namespace tessara::services
