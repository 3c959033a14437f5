#pragma once
// The task dispatcher: resolves the task's library, reads the body's arguments out of the payload
// by task type and runs the body. It never touches the task's row; the worker records the outcome.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "core/sync.h"
#include "services/library/file_tracker.h"
#include "services/tasks/task_bodies.h"

namespace tessara::services {

// What a worker awaits for each claimed task; failure is thrown as AppError.
using TaskRunner =
    std::function<boost::asio::awaitable<void>(AppStatePtr, std::string, core::Json, core::CancellationToken)>;

// Runs one task with the registered bodies. Throws AppError: not found
// "Library '{}' not found or not mounted" for an unknown library_id, internal errors for missing
// payload keys and bodies, and whatever the body throws. An unknown task type logs a warning and
// succeeds.
boost::asio::awaitable<void> run_task(AppStatePtr state, std::string task_type, core::Json payload,
                                      core::CancellationToken token);
// The same with the given bodies, and the mount roots behind the offline-drive check.
boost::asio::awaitable<void> run_task(AppStatePtr state, std::string task_type, core::Json payload,
                                      core::CancellationToken token, TaskBodies bodies, MountRoots mounts = {});

}  // namespace tessara::services
