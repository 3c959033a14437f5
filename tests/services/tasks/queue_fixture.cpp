/*
 * Sets up the state the task tests run on and reads back what a task leaves behind. The
 * constructor opens a library in a temporary folder and puts its registry, an event bus and a task
 * queue into one shared AppState. The row helpers go to the task_queue table through the primary
 * library's pool, while EventLog listens on the bus. An EventLog has to exist before the work it
 * is to observe, since it subscribes on construction.
 */
#include "services/tasks/queue_fixture.h"

#include <thread>

#include "core/log.h"

namespace tessara::services::testing {

QueueFixture::QueueFixture() {
  core::log::set_stdout(false);
  state = std::make_shared<core::AppState>();
  state->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(dir_.path(), "Local Library"));
  state->events = std::make_shared<core::EventBus>();
  state->task_queue = std::make_shared<TaskQueue>();
}

QueueFixture::~QueueFixture() = default;

std::int64_t QueueFixture::insert_row(const std::string& task_type, const std::optional<std::string>& payload,
                                      const std::string& status, std::int64_t priority, std::int64_t attempts) {
  auto c = conn();
  c->execute("INSERT INTO task_queue (task_type, payload, status, priority, attempts) VALUES (?1, ?2, ?3, ?4, ?5)",
             task_type, payload, status, priority, attempts);
  // SQLite keeps the last row id per connection, so the insert and this call must share `c`; a
  // second conn() could return another one.
  return c->last_insert_rowid();
}

TaskRow QueueFixture::row(std::int64_t id) const {
  auto c = conn();
  auto st = c->prepare(
      "SELECT task_type, payload, status, priority, attempts, error_message, next_attempt_at, started_at, "
      "completed_at FROM task_queue WHERE id = ?1");
  st.bind(1, id);
  // A missing id throws, so a test never compares against a default TaskRow. The column numbers
  // below follow the order of the SELECT list.
  if (!st.step()) throw std::runtime_error("no task row " + std::to_string(id));
  TaskRow r;
  r.task_type = st.get<std::string>(0);
  r.payload = st.get<std::optional<std::string>>(1);
  r.status = st.get<std::string>(2);
  r.priority = st.get<std::int64_t>(3);
  r.attempts = st.get<std::int64_t>(4);
  r.error_message = st.get<std::optional<std::string>>(5);
  r.next_attempt_at = st.get<std::optional<std::string>>(6);
  r.started_at = st.get<std::optional<std::string>>(7);
  r.completed_at = st.get<std::optional<std::string>>(8);
  return r;
}

std::int64_t QueueFixture::count_rows() const {
  return conn()->query_one<std::int64_t>("SELECT COUNT(*) FROM task_queue");
}

std::int64_t QueueFixture::db_now() const {
  return conn()->query_one<std::int64_t>("SELECT CAST(strftime('%s', 'now') AS INTEGER)");
}

EventLog::EventLog(const core::EventBus& bus) : receiver_(bus.library_events.subscribe()) {}

std::vector<EventLog::Event> EventLog::events() {
  for (;;) {
    auto r = receiver_.try_recv();
    if (r.status != core::RecvStatus::Value) break;
    std::string_view frame = *r.value;
    frame.remove_prefix(std::string_view("data: ").size());
    frame.remove_suffix(2);
    // The data text is cut out of the frame as sent, so its key order is the sender's.
    auto envelope = core::Json::parse(frame);
    constexpr std::string_view kHead = "{\"data\":";
    // Searching from the end skips a "timestamp" key inside the data itself. For
    // {"data":{"a":1},"timestamp":… the head is 8 characters long and `end` is 15, so the 7
    // characters {"a":1} are kept.
    auto end = frame.rfind(",\"timestamp\":");
    if (!frame.starts_with(kHead) || end == std::string_view::npos) throw std::runtime_error("unexpected frame");
    seen_.push_back({envelope.at("type").get<std::string>(),
                     std::string(frame.substr(kHead.size(), end - kHead.size()))});
  }
  return seen_;
}

std::vector<EventLog::Event> EventLog::of_type(const std::string& type) {
  std::vector<Event> out;
  for (auto& e : events())
    if (e.type == type) out.push_back(e);
  return out;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts and
  // a zero bound still tests once.
  return pred();
}

}  // namespace tessara::services::testing
