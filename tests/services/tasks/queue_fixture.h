#pragma once
// A primary library in a temporary folder with the parts of the application state the task queue
// uses, plus small helpers to look at task_queue rows and the events sent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/json.h"
#include "core/run_coroutine.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/tasks/task_queue_control.h"
#include "support/test_env.h"

namespace tessara::services::testing {

struct TaskRow {
  std::string task_type;
  std::optional<std::string> payload;
  std::string status;
  std::int64_t priority = 0;
  std::int64_t attempts = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> next_attempt_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
};

class QueueFixture {
 public:
  QueueFixture();
  ~QueueFixture();

  std::shared_ptr<core::AppState> state;

  const std::string& primary_uuid() const { return state->libraries->primary()->uuid; }
  db::PooledConnection conn() const { return state->libraries->primary()->pool.get(); }

  // Inserts a row as it stands (no duplicate rules); returns its id.
  std::int64_t insert_row(const std::string& task_type, const std::optional<std::string>& payload,
                          const std::string& status = "pending", std::int64_t priority = 0, std::int64_t attempts = 0);
  TaskRow row(std::int64_t id) const;
  std::int64_t count_rows() const;
  // SQLite's now, in whole Unix seconds.
  std::int64_t db_now() const;

 private:
  tessara::testing::TempDir dir_;
};

// Collects the frames sent on library_events as (type, compact data text).
class EventLog {
 public:
  explicit EventLog(const core::EventBus& bus);
  struct Event {
    std::string type;
    std::string data;  // the "data" member as compact JSON text, keys as sent
  };
  // Drains the channel and returns every event seen so far.
  std::vector<Event> events();
  std::vector<Event> of_type(const std::string& type);

 private:
  core::EventReceiver receiver_;
  std::vector<Event> seen_;
};

// Polls `pred` every few milliseconds; false when it did not hold within a generous bound.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(180));

using ::tessara::testing::run_coroutine;

}  // namespace tessara::services::testing
