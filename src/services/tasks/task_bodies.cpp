#include "services/tasks/task_bodies.h"

#include "services/tasks/complete_directory_imports.h"
#include "services/tasks/extract_metadata.h"
#include "services/tasks/refresh_hash.h"
#include "services/tasks/scan_directory.h"
#include "services/tasks/verify_files.h"

namespace tessara::services {
namespace {

TaskBodies make_registered_task_bodies() {
  TaskBodies bodies;
  // One line per body as its service lands.
  bodies.run_directory_scan = scan_directory_task_body;
  bodies.run_file_verification = run_file_verification;
  bodies.refresh_hash_and_dimensions = refresh_hash_and_dimensions;
  bodies.extract_image_metadata = extract_image_metadata;
  bodies.complete_directory_imports = complete_directory_imports_task_body;
  return bodies;
}

}  // namespace

const TaskBodies& registered_task_bodies() {
  static const TaskBodies bodies = make_registered_task_bodies();
  return bodies;
}

}  // namespace tessara::services
