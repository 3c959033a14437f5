#include "services/task_queue/task_bodies.h"

namespace tessara::services {
namespace {

TaskBodies make_registered_task_bodies() {
  TaskBodies bodies;
  // One line per body as its service lands, e.g.
  //   bodies.run_directory_scan = run_directory_scan;
  return bodies;
}

}  // namespace

const TaskBodies& registered_task_bodies() {
  static const TaskBodies bodies = make_registered_task_bodies();
  return bodies;
}

}  // namespace tessara::services
