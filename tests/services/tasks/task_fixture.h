#pragma once
// A primary library with one watched folder on disk and its catalogue, for the task-body tests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/log.h"
#include "db/directory_db.h"
#include "services/tasks/queue_fixture.h"
#include "services/tasks/task_dispatch.h"
#include "support/test_env.h"

namespace tessara::services::testing {

class TaskFixture : public QueueFixture {
 public:
  TaskFixture() { std::filesystem::create_directories(folder()); }

  const std::filesystem::path& root() const { return state->libraries->primary()->root; }
  const db::LibraryContext& library() const { return *state->libraries->primary(); }
  std::filesystem::path folder() const { return files_.path() / "watched"; }
  const std::filesystem::path& files() const { return files_.path(); }

  // A watched_directories row for `path`; returns its id.
  std::int64_t add_watch_directory(const std::filesystem::path& path) {
    auto c = conn();
    c->execute("INSERT INTO watch_directories (path, name) VALUES (?1, ?2)", path.string(), path.filename().string());
    return c->last_insert_rowid();
  }
  db::PooledConnection dir_conn(std::int64_t directory_id) const {
    return db::directory_db_pool(library().directory_dbs, directory_id).get();
  }

  // Runs a task through the dispatcher with the registered bodies; the error text or "".
  std::string run(const std::string& type, const core::Json& payload,
                  core::CancellationToken token = core::CancellationToken()) {
    try {
      run_coroutine(run_task(state, type, payload, std::move(token)));
      return "";
    } catch (const core::AppError& e) {
      return e.display();
    }
  }

 private:
  tessara::testing::TempDir files_;
};

}  // namespace tessara::services::testing
