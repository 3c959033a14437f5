#pragma once
// A primary library in a fresh temporary folder with the shared state the services need (events,
// task queue), removed with its folder when the object goes away.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/events.h"
#include "core/log.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::bench {

struct BenchLibrary {
  std::filesystem::path root;
  std::shared_ptr<core::AppState> state;

  BenchLibrary() {
    core::log::set_stdout(false);
    std::string dir = (std::filesystem::temp_directory_path() / "tessara-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    root = dir;
    state = std::make_shared<core::AppState>();
    state->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(root, "Local Library"));
    state->events = std::make_shared<core::EventBus>();
    state->task_queue = std::make_shared<services::TaskQueue>();
  }
  ~BenchLibrary() {
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  BenchLibrary(const BenchLibrary&) = delete;
  BenchLibrary& operator=(const BenchLibrary&) = delete;

  const db::LibraryContext& primary() const { return *state->libraries->primary(); }
  const db::DbPool& pool() const { return primary().pool; }
};

}  // namespace tessara::bench
