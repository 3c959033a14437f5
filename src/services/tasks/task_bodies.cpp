/*
 * Binds each slot of the table the dispatcher works from to the function that does that task's
 * work. The table is built once, on first use, and then handed out by const reference, so callers
 * share a single instance.
 */
#include "services/tasks/task_bodies.h"

#include "services/tagging/age_detect_task.h"
#include "services/tagging/auto_tag_task.h"
#include "services/tasks/complete_directory_imports.h"
#include "services/tasks/extract_metadata.h"
#include "services/tasks/refresh_hash.h"
#include "services/tasks/scan_directory.h"
#include "services/tasks/verify_files.h"

namespace tessara::services {
namespace {

TaskBodies make_registered_task_bodies() {
  TaskBodies bodies;
  bodies.run_directory_scan = scan_directory_task_body;
  bodies.run_file_verification = run_file_verification;
  bodies.refresh_hash_and_dimensions = refresh_hash_and_dimensions;
  bodies.extract_image_metadata = extract_image_metadata;
  bodies.complete_directory_imports = complete_directory_imports_task_body;
  bodies.tag_image = [](AppStatePtr state, db::LibraryHandle library, std::int64_t directory_id, std::int64_t image_id) {
    return tag_image(std::move(state), std::move(library), directory_id, image_id);
  };
  bodies.age_detect = [](AppStatePtr state, db::LibraryHandle library, core::Json payload) {
    return age_detect(std::move(state), std::move(library), std::move(payload));
  };
  return bodies;
}

}  // namespace

// C++ guards the initialisation of a function-local static, so several threads may make the first
// call at the same time; later calls only return the reference.
const TaskBodies& registered_task_bodies() {
  static const TaskBodies bodies = make_registered_task_bodies();
  return bodies;
}

}  // namespace tessara::services
