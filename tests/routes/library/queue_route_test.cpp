/*
 * Checks how queued tasks are listed, summarised and cancelled over HTTP. Rows are written
 * straight into the primary library's queue, then the routes are asked and their JSON, or the rows
 * they changed, are compared with literal values. List, summary and cancel have to agree on which
 * tasks a caller may see, which depends on the caller's address, the family lock and the flags of
 * the folder a payload names. The last test asks SQLite for its query plan, because the list's
 * order and its index have to stay in step.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/sync.h"
#include "library_server.h"
#include "services/tasks/task_overview.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::routes::library::testing {
namespace {

// Keeps the order of the answer, so comparing the result with a literal list checks the sorting as
// well as the selection.
std::vector<std::int64_t> ids_of(const core::Json& list) {
  std::vector<std::int64_t> out;
  for (const auto& t : list["tasks"]) out.push_back(t["id"].get<std::int64_t>());
  return out;
}

// Takes the creation time as a parameter because the list is sorted by it. The payload is stored
// as plain text and need not be JSON, which some tests rely on.
void add_task(DirectoryServer& s, std::int64_t id, const std::string& type, const std::string& status,
              int priority, const std::string& created, const std::string& payload = "{}") {
  s.exec(s.primary(), "INSERT INTO task_queue (id, task_type, payload, status, priority, created_at) VALUES (" +
                          std::to_string(id) + ", '" + type + "', '" + payload + "', '" + status + "', " +
                          std::to_string(priority) + ", '" + created + "')");
}

// The rows are chosen so that each sort key decides somewhere. Status comes first: processing task
// 5 leads with priority 0, and completed task 1 is last despite priority 9. Among pending tasks
// the higher priority wins, so 4 and 3 (both 5) precede 2 (1), and of those two the later created
// comes first.
TEST(TaskQueueRoutes, ListsInRunOrderWithFiltersAndPaging) {
  auto s = library_server();
  add_task(*s, 1, "tag", "completed", 9, "2024-05-01 10:00:00");
  add_task(*s, 2, "tag", "pending", 1, "2024-05-01 10:00:00");
  add_task(*s, 3, "scan_directory", "pending", 5, "2024-05-01 09:00:00", "abc");
  add_task(*s, 4, "tag", "pending", 5, "2024-05-01 13:45:09", "[1,2]");
  add_task(*s, 5, "tag", "processing", 0, "2024-05-01 10:00:00");
  add_task(*s, 6, "tag", "failed", 5, "2024-05-01 10:00:00");
  add_task(*s, 7, "tag", "cancelled", 5, "2024-05-01 10:00:00");

  core::Json all = s->get("/api/library/queue/tasks").json();
  EXPECT_EQ(ids_of(all), (std::vector<std::int64_t>{5, 4, 3, 2, 6, 7, 1}));
  EXPECT_EQ(all["total"], 7);
  // Second in the list, so this is task 4. Its payload comes back as parsed JSON and not as a
  // string.
  const core::Json& t4 = all["tasks"][1];
  EXPECT_EQ(t4["payload"], core::Json::parse("[1,2]"));
  EXPECT_EQ(t4["created_at"], "2024-05-01 13:45:09");
  // Task 3 holds the text "abc", which is not JSON. It is still listed, with an empty object as
  // payload.
  EXPECT_EQ(all["tasks"][2]["payload"], core::Json::object());
  // Finding the text at position 0 means the body starts with it. It pins the order of the keys
  // and that an unset completion time is sent as null, not left out.
  EXPECT_EQ(s->get("/api/library/queue/tasks?limit=1").body.find(R"({"tasks":[{"attempts":0,"completed_at":null,)"),
            0u);

  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
    std::int64_t total;
  };
  // The total counts what the filters match, before paging: limit=0 and an offset past the end
  // give no rows but still 7. A negative limit means no limit, so with offset 5 the last two tasks
  // come back. An empty status is a filter that matches nothing.
  const std::vector<Case> cases = {
      {"status=pending&task_type=tag", {4, 2}, 2},
      {"task_type=scan_directory", {3}, 1},
      {"status=", {}, 0},
      {"status=none", {}, 0},
      {"limit=0", {}, 7},
      {"limit=-1&offset=5", {7, 1}, 7},
      {"limit=2&offset=1", {4, 3}, 7},
      {"offset=7", {}, 7},
  };
  for (const auto& c : cases) {
    Reply r = s->get("/api/library/queue/tasks?" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
    EXPECT_EQ(ids_of(r.json()), c.ids) << c.query;
    EXPECT_EQ(r.json()["total"], c.total) << c.query;
  }
  // A row that cannot be read is left out of the page but counted.
  s->exec(s->primary(), "UPDATE task_queue SET payload = NULL WHERE id = 5");
  // Task 5 would be first, being the one in processing, so its absence shows in the front id.
  core::Json without = s->get("/api/library/queue/tasks").json();
  EXPECT_EQ(ids_of(without).front(), 4);
  EXPECT_EQ(without["total"], 7);
  // More than 200 asked: 200 read, the unreadable one among them left out.
  for (int i = 100; i < 400; ++i) add_task(*s, i, "tag", "completed", 0, "2024-01-01 00:00:00");
  // The cap is applied before unreadable rows are dropped. Of 307 rows the first 200 are read,
  // task 5 is one of them, and 199 remain.
  EXPECT_EQ(s->get("/api/library/queue/tasks?limit=1000").json()["tasks"].size(), 199u);
  EXPECT_EQ(s->get("/api/library/queue/tasks?limit=x").status, 400u);
}

// An empty queue gives empty objects and an empty list, with no zero entries for statuses that
// have no tasks.
TEST(TaskQueueRoutes, SummaryCountsByStatusAndTypeWithRecentFailures) {
  auto s = library_server();
  EXPECT_EQ(s->get("/api/library/queue").body, R"({"by_status":{},"pending_by_type":{},"recent_failures":[]})");
  add_task(*s, 1, "scan_directory", "pending", 0, "2024-01-01 00:00:00");
  add_task(*s, 2, "scan_directory", "pending", 0, "2024-01-01 00:00:00");
  add_task(*s, 3, "scan_directory", "processing", 0, "2024-01-01 00:00:00");
  add_task(*s, 4, "tag", "completed", 0, "2024-01-01 00:00:00");
  for (int i = 10; i < 22; ++i) add_task(*s, i, "tag", "failed", 0, "2024-01-01 00:00:00");
  // Uses the id as the second of completion, so task 21 is the latest failure and 10 the earliest.
  // Task 12 is skipped and keeps a NULL time.
  s->exec(s->primary(), "UPDATE task_queue SET completed_at = '2024-01-01 00:00:' || printf('%02d', id), "
                        "attempts = 3, error_message = 'boom' WHERE status = 'failed' AND id != 12");
  core::Json q = s->get("/api/library/queue").json();
  EXPECT_EQ(q["by_status"], core::Json::parse(R"({"completed":1,"failed":12,"pending":2,"processing":1})"));
  // Despite its name this count includes processing tasks: two pending scans and one running make
  // 3.
  EXPECT_EQ(q["pending_by_type"], core::Json::parse(R"({"scan_directory":3})"));
  // Eleven failures have a time and ten are returned: 21 down to 13, then 11. Task 10 falls off
  // along with 12.
  ASSERT_EQ(q["recent_failures"].size(), 10u);
  EXPECT_EQ(q["recent_failures"][0], core::Json::parse(R"({"attempts":3,"error":"boom","id":21,"type":"tag"})"));
  // The one without completed_at sorts last and falls off.
  for (const auto& f : q["recent_failures"]) EXPECT_NE(f["id"], 12);
}

// Any task that is not completed or already cancelled can be cancelled here: pending, failed and
// processing ones each answer with the status they had before.
TEST(TaskQueueRoutes, CancelMarksTheRowAndTripsARunningTask) {
  auto s = library_server();
  add_task(*s, 1, "tag", "pending", 0, "2024-01-01 00:00:00");
  add_task(*s, 2, "tag", "failed", 0, "2024-01-01 00:00:00");
  add_task(*s, 3, "tag", "processing", 0, "2024-01-01 00:00:00");
  add_task(*s, 4, "tag", "processing", 0, "2024-01-01 00:00:00");
  s->exec(s->primary(), "UPDATE task_queue SET error_message = 'kept', attempts = 2 WHERE id = 2");
  // The local token and the registered one share their state, so the test can watch it trip from
  // outside. Only task 3 gets one.
  core::CancellationToken token;
  s->state().task_queue->task_cancel_tokens->insert(3, token);

  Reply r = s->post("/api/library/queue/tasks/1/cancel", "", std::nullopt);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"cancelled":true,"previous_status":"pending","task_id":1})");
  EXPECT_EQ(s->query_int(s->primary(), "SELECT completed_at IS NOT NULL FROM task_queue WHERE id = 1"), 1);
  // A second cancel is an error and not a silent success, so the caller learns that this request
  // changed nothing.
  Reply again = s->post("/api/library/queue/tasks/1/cancel", "", std::nullopt);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.detail(), "Task 1 is already cancelled");

  EXPECT_EQ(s->post("/api/library/queue/tasks/2/cancel", "", std::nullopt).json()["previous_status"], "failed");
  // Reads both columns at once: the row is found only if the old error text was kept, and the
  // value is its unchanged attempt count.
  EXPECT_EQ(s->query_int(s->primary(), "SELECT attempts FROM task_queue WHERE id = 2 AND error_message = 'kept'"), 2);

  // The cancels of tasks 1 and 2 must not touch the token of another task.
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(s->post("/api/library/queue/tasks/3/cancel", "", std::nullopt).json()["previous_status"], "processing");
  EXPECT_TRUE(token.is_cancelled());
  // No token registered: still cancelled.
  EXPECT_EQ(s->post("/api/library/queue/tasks/4/cancel", "", std::nullopt).status, 200u);
  EXPECT_EQ(s->query_int(s->primary(), "SELECT COUNT(*) FROM task_queue WHERE status = 'cancelled'"), 4);

  // An unknown id gives 404, a finished task 400 and an id that is no number 400, so a client can
  // tell a missing task from one it is too late to cancel.
  Reply missing = s->post("/api/library/queue/tasks/999999/cancel", "", std::nullopt);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.detail(), "Task 999999 not found");
  s->exec(s->primary(), "UPDATE task_queue SET status = 'completed' WHERE id = 4");
  EXPECT_EQ(s->post("/api/library/queue/tasks/4/cancel", "", std::nullopt).detail(), "Task 4 is already completed");
  EXPECT_EQ(s->post("/api/library/queue/tasks/abc/cancel", "", std::nullopt).status, 400u);
}

// A task belongs to the folder its payload names, in the library it names ("primary" or none: the
// primary). Tasks of folders the caller may not see are neither listed, counted (in the list or the
// summary) nor cancelled, as if they did not exist; tasks naming no folder are everyone's.
TEST(TaskQueueRoutes, TasksOfFoldersTheCallerMayNotSeeAreAbsent) {
  auto s = library_server();
  const std::string primary = s->primary_uuid();
  const std::string mounted = s->mount_library();
  // Primary: 1 seen everywhere, 2 hidden from the local network, 3 not family-safe; mounted: 1
  // hidden from the local network.
  for (const auto& [dir, flags] : std::vector<std::pair<int, std::string>>{{1, "1, 1"}, {2, "0, 1"}, {3, "1, 0"}})
    s->exec(s->primary(), fmt::format("INSERT INTO watch_directories (id, path, lan_visible, family_safe) VALUES "
                                      "({0}, '/media/d{0}', {1})",
                                      dir, flags));
  // Directory ids are counted per library: this folder 1 is another one than the primary's folder
  // 1, which the local network may see. Looking up the id without its library would show task 5 to
  // the wrong caller.
  s->exec(*s->library(mounted), "INSERT INTO watch_directories (id, path, lan_visible) VALUES (1, '/media/m1', 0)");
  const std::vector<std::string> payloads = {
      fmt::format(R"({{"directory_id":1,"library_id":"{}"}})", primary),  // 1
      R"({"directory_id":2,"library_id":"primary","directory_path":"/media/d2"})",  // 2
      R"({"directory_id":2,"image_id":5,"image_path":"/media/d2/a.png"})",  // 3
      R"({"directory_id":3,"library_id":null})",  // 4
      fmt::format(R"({{"directory_id":1,"library_id":"{}"}})", mounted),  // 5
      R"({"directory_id":1,"library_id":"elsewhere"})",  // 6
      R"({"directory_id":"2"})",  // 7: no folder as an integer
      "{}",  // 8
      "abc",  // 9
      fmt::format(R"({{"directory_id":3,"library_id":"{}"}})", mounted),  // 10: no such folder there
  };
  for (std::size_t i = 0; i < payloads.size(); ++i)
    add_task(*s, static_cast<std::int64_t>(i + 1), "tag", "pending", 0, "2024-01-01 00:00:00", payloads[i]);
  // The error text contains a path of the hidden folder 2, so showing this failure in the summary
  // would reveal it.
  add_task(*s, 11, "tag", "failed", 0, "2024-01-01 00:00:00", R"({"directory_id":2})");
  s->exec(s->primary(), "UPDATE task_queue SET error_message = 'Cannot read /media/d2/a.png' WHERE id = 11");

  struct Case {
    const char* caller;
    bool locked;
    std::vector<std::int64_t> listed;
  };
  // From the local network, folder 2 and the mounted folder are hidden, and the lock also hides
  // folder 3 (task 4). Tasks 6 and 10 name a folder that cannot be found, and they show only to
  // the unlocked loopback caller, who sees everything. Tasks 7, 8 and 9 name no folder and are in
  // each list.
  const std::vector<Case> cases = {
      {"192.168.1.20", false, {1, 4, 7, 8, 9}},
      {"192.168.1.20", true, {1, 7, 8, 9}},
      {"127.0.0.1", true, {1, 2, 3, 5, 7, 8, 9, 11}},
      {"127.0.0.1", false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} locked={}", c.caller, c.locked));
    s->set_caller(c.caller);
    s->state().family_locked = c.locked;
    const core::Json all = s->get("/api/library/queue/tasks?limit=-1").json();
    std::vector<std::int64_t> ids = ids_of(all);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.listed);
    EXPECT_EQ(all["total"], c.listed.size());
    // A page counts the same tasks.
    const core::Json page = s->get("/api/library/queue/tasks?limit=1&status=pending").json();
    // Task 11 is the only failed one, so the rest of the visible tasks are pending. For the locked
    // loopback caller that is 7 of 8.
    const auto waiting = std::count_if(c.listed.begin(), c.listed.end(), [](std::int64_t id) { return id != 11; });
    EXPECT_EQ(page["total"], waiting);
    // So does the summary, and its failures name only tasks the caller may see.
    const bool failed_seen = std::find(c.listed.begin(), c.listed.end(), 11) != c.listed.end();
    // A status with no visible task has no key at all; a "failed":0 would not match.
    core::Json by_status = {{"pending", waiting}};
    if (failed_seen) by_status["failed"] = 1;
    const core::Json failures =
        failed_seen ? core::Json::parse(R"([{"attempts":0,"error":"Cannot read /media/d2/a.png","id":11,"type":"tag"}])")
                    : core::Json::array();
    const core::Json summary = s->get("/api/library/queue").json();
    EXPECT_EQ(summary["by_status"], by_status);
    EXPECT_EQ(summary["pending_by_type"], core::Json({{"tag", waiting}}));
    EXPECT_EQ(summary["recent_failures"], failures);
  }

  s->set_caller("192.168.1.20");
  s->state().family_locked = false;
  // Covers three ways of being hidden: a primary folder, a mounted one and an unknown library. The
  // text is the same as for an id that does not exist, so the answer does not give the task away.
  for (const std::int64_t hidden : {2, 5, 6}) {
    const Reply r = s->post(fmt::format("/api/library/queue/tasks/{}/cancel", hidden), "", std::nullopt);
    EXPECT_EQ(r.status, 404u) << r.body;
    EXPECT_EQ(r.detail(), fmt::format("Task {} not found", hidden));
  }
  EXPECT_EQ(s->query_int(s->primary(), "SELECT COUNT(*) FROM task_queue WHERE status = 'cancelled'"), 0);
  // Task 9 has a payload that is not JSON. It names no folder, so this caller may cancel it.
  for (const std::int64_t seen : {1, 9})
    EXPECT_EQ(s->post(fmt::format("/api/library/queue/tasks/{}/cancel", seen), "", std::nullopt).status, 200u);
  EXPECT_EQ(s->query_int(s->primary(), "SELECT COUNT(*) FROM task_queue WHERE status = 'cancelled'"), 2);
}

// The page is read by walking the index in list order, not by sorting the whole queue: the index
// expression must stay the list's ORDER BY word for word.
TEST(TaskQueueRoutes, ListOrderIsReadThroughItsIndex) {
  auto s = library_server();
  auto conn = s->primary().pool.get();
  // Builds the statement from the constant that holds the list's order, so a change to that
  // constant without one to the index shows up here. Column 3 of each plan row is its readable
  // description.
  auto st = conn->prepare("EXPLAIN QUERY PLAN SELECT id, payload FROM task_queue ORDER BY " +
                          std::string(services::kTaskListOrder) + " LIMIT 50 OFFSET 0");
  std::string plan;
  while (st.step()) plan += st.get<std::string>(3) + "\n";
  EXPECT_NE(plan.find("USING INDEX idx_task_queue_list_order"), std::string::npos) << plan;
  // SQLite reports a separate sorting step as a temporary B-tree. Its absence matters as much as
  // the index name, since a plan can use an index and still sort part of the order.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
}  // namespace tessara::routes::library::testing
