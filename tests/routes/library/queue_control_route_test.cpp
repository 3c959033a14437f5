// The queue-control routes on the real listener: each route's one-key answer and the rows it
// changes, the pause flag with its log lines, and the same routes behind the access-control layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/run_coroutine.h"
#include "library_server.h"
#include "server/build_router.h"
#include "server/middleware/access_control.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::routes::library::testing {
namespace {

// Writes one row straight into the primary library's queue, bypassing the server's own enqueue
// path. The type and status are put in quotes here, while payload_sql and completed_sql are pasted
// in as SQL expressions. The caller therefore passes "'{}'" for text, "NULL" for no value, or a
// call such as "datetime('now', '-25 hours')" that SQLite evaluates on insert.
void add_task(DirectoryServer& s, std::int64_t id, const std::string& type, const std::string& status,
              const std::string& payload_sql = "'{}'", const std::string& completed_sql = "NULL") {
  s.exec(s.primary(), "INSERT INTO task_queue (id, task_type, payload, status, priority, created_at, completed_at) "
                      "VALUES (" + std::to_string(id) + ", '" + type + "', " + payload_sql + ", '" + status +
                          "', 0, datetime('now'), " + completed_sql + ")");
}

// Pastes the condition into the statement as it stands; the default "1" is true for each row, so
// it returns the whole queue. Ordering by id lets the result be compared with a literal list
// whatever order the rows were changed in.
std::vector<std::int64_t> task_ids(const DirectoryServer& s, const std::string& where = "1") {
  auto conn = s.primary().pool.get();
  auto st = conn->prepare("SELECT id FROM task_queue WHERE " + where + " ORDER BY id");
  std::vector<std::int64_t> out;
  while (st.step()) out.push_back(st.get<std::int64_t>(0));
  return out;
}

using Ids = std::vector<std::int64_t>;

// Compares whole bodies, since each route reports its count under a key of its own (deleted,
// cancelled, duplicates_removed, cleared, retried) and a client reads that exact key. An empty
// queue is a success with zero, even for a directory id that was never created.
TEST(QueueControlRoutes, EmptyQueueAnswersZeroUnderEachKey) {
  auto s = library_server();
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"POST", "/api/library/queue/reset"}, R"({"deleted":0})"},
      {{"DELETE", "/api/library/clear-pending-tasks"}, R"({"cancelled":0})"},
      {{"POST", "/api/library/clear-duplicate-tasks"}, R"({"duplicates_removed":0})"},
      {{"DELETE", "/api/library/queue/pending/directory/7"}, R"({"cleared":0})"},
      {{"DELETE", "/api/library/queue/pending"}, R"({"cleared":0})"},
      {{"POST", "/api/library/queue/retry-failed"}, R"({"retried":0})"},
      {{"DELETE", "/api/library/queue/completed"}, R"({"cleared":0})"},
  };
  for (const auto& [route, body] : cases) {
    Reply r = s->request(route.first, route.second);
    EXPECT_EQ(r.status, 200u) << route.second;
    EXPECT_EQ(r.body, body) << route.second;
  }
}

// Runs the narrow clear before the full reset, so that each count covers different rows: tasks 1
// and 4 go first, then 2 and 3.
TEST(QueueControlRoutes, ResetAndPendingClearsDeleteTheirRows) {
  auto s = library_server();
  add_task(*s, 1, "tag", "pending");
  add_task(*s, 2, "scan_directory", "processing");
  add_task(*s, 3, "tag", "completed", "'{}'", "datetime('now')");
  add_task(*s, 4, "tag", "pending");
  // Puts the next attempt a minute ahead, the state of a task backing off after a failed run, to
  // show that the pending clear goes by status and ignores this time.
  s->exec(s->primary(), "UPDATE task_queue SET next_attempt_at = datetime('now', '+60 seconds') WHERE id = 4");
  // Waiting for a retry is still pending.
  EXPECT_EQ(s->request("DELETE", "/api/library/queue/pending").body, R"({"cleared":2})");
  EXPECT_EQ(task_ids(*s), (Ids{2, 3}));
  // Reset ignores status: the row still marked processing goes together with the completed one.
  EXPECT_EQ(s->post("/api/library/queue/reset", "", std::nullopt).body, R"({"deleted":2})");
  EXPECT_TRUE(task_ids(*s).empty());
}

// Follows the same rows through three routes in turn. Cancelling keeps a row and marks it
// finished, retrying must pass over it, and the clear of finished tasks finally deletes it. The
// order matters, because each step reads the state the one before it left.
TEST(QueueControlRoutes, CancelPendingFinishesRowsThatTheClearRemovesAndRetryLeaves) {
  auto s = library_server();
  add_task(*s, 1, "tag", "pending");
  add_task(*s, 2, "tag", "pending");
  add_task(*s, 3, "scan_directory", "pending");
  add_task(*s, 4, "tag", "processing");
  s->exec(s->primary(), "UPDATE task_queue SET attempts = 2 WHERE id = 2");

  // An empty task_type is a filter on the empty type, not a missing filter, so it matches no task.
  // If it were read as missing, this call would cancel all three pending rows.
  EXPECT_EQ(s->request("DELETE", "/api/library/clear-pending-tasks?task_type=").body, R"({"cancelled":0})");
  // The unknown parameter is ignored and the tag filter still applies: tasks 1 and 2 are
  // cancelled, the pending scan (3) and the processing tag task (4) are not.
  EXPECT_EQ(s->request("DELETE", "/api/library/clear-pending-tasks?task_type=tag&other=1").body,
            R"({"cancelled":2})");
  EXPECT_EQ(task_ids(*s, "status = 'cancelled' AND error_message = 'Cancelled by user' AND completed_at IS NOT NULL"),
            (Ids{1, 2}));
  // Cancelling leaves the attempt count alone, so the row still tells how often the task had run.
  EXPECT_EQ(s->query_int(s->primary(), "SELECT attempts FROM task_queue WHERE id = 2"), 2);
  EXPECT_EQ(task_ids(*s, "status = 'pending'"), (Ids{3}));
  EXPECT_EQ(task_ids(*s, "status = 'processing'"), (Ids{4}));

  // Not failed, so a retry leaves them cancelled.
  EXPECT_EQ(s->post("/api/library/queue/retry-failed", "", std::nullopt).body, R"({"retried":0})");
  EXPECT_EQ(task_ids(*s, "status = 'cancelled'"), (Ids{1, 2}));
  // Finished now: the clear of finished tasks takes them once their second has passed.
  std::int64_t cleared = 0;
  // Times written by datetime('now') have whole seconds, so with an age of zero a row cancelled in
  // the current second does not count as older yet. The request is repeated until that second is
  // over, and the counts are added up because early calls may answer 0.
  EXPECT_TRUE(eventually([&] {
    cleared += s->request("DELETE", "/api/library/queue/completed?older_than_hours=0").json()["cleared"].get<int>();
    return cleared == 2;
  }));
  EXPECT_EQ(task_ids(*s), (Ids{3, 4}));

  // Without the parameter, pending tasks of each type are cancelled; here only task 3 is left, as
  // 4 is processing.
  EXPECT_EQ(s->request("DELETE", "/api/library/clear-pending-tasks").body, R"({"cancelled":1})");
  // A repeated parameter is refused rather than resolved to its first or last value. The answer is
  // plain text, so it is compared as a body and not parsed as JSON.
  Reply twice = s->request("DELETE", "/api/library/clear-pending-tasks?task_type=a&task_type=b");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `task_type`");
}

// Only pending rows are compared, by type and exact payload text. Task 3 repeats 1 and is removed;
// 2 holds the same JSON without the space and stays; 4 has another type. Tasks 7, 8 and 9 have the
// payload of 1 but are processing or failed, so they neither go nor count as the row to keep.
TEST(QueueControlRoutes, DuplicatesAreEqualTypeAndByteEqualPayloadKeepingTheLowestId) {
  auto s = library_server();
  add_task(*s, 1, "scan_directory", "pending", R"('{"directory_id": 3}')");
  add_task(*s, 2, "scan_directory", "pending", R"('{"directory_id":3}')");
  add_task(*s, 3, "scan_directory", "pending", R"('{"directory_id": 3}')");
  add_task(*s, 4, "verify_files", "pending", R"('{"directory_id": 3}')");
  // Two missing payloads count as equal, so 6 is removed in favour of 5. A plain SQL "=" never
  // holds between two NULLs, so a rewrite of the comparison has to keep this case.
  add_task(*s, 5, "tag", "pending", "NULL");
  add_task(*s, 6, "tag", "pending", "NULL");
  add_task(*s, 7, "scan_directory", "processing", R"('{"directory_id": 3}')");
  add_task(*s, 8, "scan_directory", "failed", R"('{"directory_id": 3}')");
  add_task(*s, 9, "scan_directory", "failed", R"('{"directory_id": 3}')");
  EXPECT_EQ(s->post("/api/library/clear-duplicate-tasks", "", std::nullopt).body, R"({"duplicates_removed":2})");
  EXPECT_EQ(task_ids(*s), (Ids{1, 2, 4, 5, 7, 8, 9}));
}

// Each row differs from a match in one respect: the id as text, as a real number or out of range,
// a payload that is no JSON object, another type, status or directory. Only 1 and 2 match 7.
TEST(QueueControlRoutes, DirectoryClearMatchesOnlyIntegerIdsOfPendingTagTasks) {
  auto s = library_server();
  add_task(*s, 1, "tag", "pending", R"('{"directory_id":7,"image_id":1}')");
  // The library named in the payload plays no part in this clear: the row goes because its
  // directory_id is 7.
  add_task(*s, 2, "tag", "pending", R"('{"directory_id": 7, "library_id": "other-library"}')");
  add_task(*s, 3, "tag", "pending", R"('{"directory_id":"7"}')");
  add_task(*s, 4, "tag", "pending", R"('{"directory_id":7.0}')");
  // This number is 2^64 + 7, which would become 7 if it were cut to 64 bits. It must stay
  // unmatched.
  add_task(*s, 5, "tag", "pending", R"('{"directory_id":18446744073709551623}')");
  add_task(*s, 6, "tag", "pending", "'not json'");
  add_task(*s, 7, "tag", "pending", "'[7]'");
  add_task(*s, 8, "age_detect", "pending", R"('{"directory_id":7}')");
  add_task(*s, 9, "tag", "processing", R"('{"directory_id":7}')");
  add_task(*s, 10, "tag", "pending", R"('{"directory_id":8}')");
  add_task(*s, 11, "tag", "pending", "NULL");
  add_task(*s, 12, "tag", "pending", R"('{"directory_id":-7}')");

  // The path segment is parsed as a signed integer, so "+7" means 7 and "-7" below is a valid id
  // that finds task 12. A word is refused with 400 before the queue is touched.
  EXPECT_EQ(s->request("DELETE", "/api/library/queue/pending/directory/+7").body, R"({"cleared":2})");
  EXPECT_EQ(task_ids(*s), (Ids{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(s->request("DELETE", "/api/library/queue/pending/directory/-7").body, R"({"cleared":1})");

  Reply bad = s->request("DELETE", "/api/library/queue/pending/directory/seven");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL: ")) << bad.body;
}

// A retry makes the task look as if it had not run: attempts back to 0 and start, finish and
// next-attempt times cleared. The last error message is kept.
TEST(QueueControlRoutes, RetryFailedResetsTheRunAndWakesTheWorkers) {
  auto s = library_server();
  add_task(*s, 1, "tag", "failed", "'{}'", "datetime('now')");
  add_task(*s, 2, "tag", "completed", "'{}'", "datetime('now')");
  s->exec(s->primary(), "UPDATE task_queue SET attempts = 3, error_message = 'boom', started_at = datetime('now'), "
                        "next_attempt_at = datetime('now') WHERE id = 1");
  // The generation is read before the first request and compared after the second, so the
  // difference of 2 means one wake-up for each call, including the one that found nothing to
  // retry.
  auto& wakeup = *s->state().task_queue->task_wakeup;
  const auto before = wakeup.generation();
  EXPECT_EQ(s->post("/api/library/queue/retry-failed", "", std::nullopt).body, R"({"retried":1})");
  EXPECT_EQ(task_ids(*s, "status = 'pending' AND attempts = 0 AND error_message = 'boom' AND started_at IS NULL "
                         "AND next_attempt_at IS NULL AND completed_at IS NULL"),
            (Ids{1}));
  EXPECT_EQ(task_ids(*s, "status = 'completed'"), (Ids{2}));
  // Nothing to retry still wakes them.
  EXPECT_EQ(s->post("/api/library/queue/retry-failed", "", std::nullopt).body, R"({"retried":0})");
  EXPECT_EQ(wakeup.generation(), before + 2);
}

// With no parameter, the rows of 25 and 30 hours go and the one of 23 hours stays, so the default
// age lies between. Both the status and the completion time must fit.
TEST(QueueControlRoutes, ClearCompletedTakesFinishedRowsOlderThanTheGivenHours) {
  auto s = library_server();
  add_task(*s, 1, "tag", "completed", "'{}'", "datetime('now', '-25 hours')");
  add_task(*s, 2, "tag", "failed", "'{}'", "datetime('now', '-23 hours')");
  add_task(*s, 3, "tag", "cancelled", "'{}'", "datetime('now', '-30 hours')");
  add_task(*s, 4, "tag", "failed");  // never finished: no completion time
  // Has an old completion time but is still pending, so the status alone keeps it in the queue at
  // any age.
  add_task(*s, 5, "tag", "pending", "'{}'", "datetime('now', '-30 hours')");
  add_task(*s, 6, "tag", "completed", "'{}'", "datetime('now', '-3 hours')");

  // A negative age gives "--2 hours", which SQLite refuses: nothing matches.
  EXPECT_EQ(s->request("DELETE", "/api/library/queue/completed?older_than_hours=-2").body, R"({"cleared":0})");
  EXPECT_EQ(s->request("DELETE", "/api/library/queue/completed").body, R"({"cleared":2})");
  EXPECT_EQ(task_ids(*s), (Ids{2, 4, 5, 6}));
  // Age zero takes the remaining finished rows, 2 and 6. Task 4 stays although it failed, because
  // a comparison with its NULL completion time is never true.
  EXPECT_EQ(s->request("DELETE", "/api/library/queue/completed?older_than_hours=0").body, R"({"cleared":2})");
  EXPECT_EQ(task_ids(*s), (Ids{4, 5}));

  // The hours must be one whole number. An empty value is an error here, unlike the empty
  // task_type above, which is a valid text.
  for (const char* q : {"older_than_hours=", "older_than_hours=1.5", "older_than_hours=1&older_than_hours=2"}) {
    Reply r = s->request("DELETE", std::string("/api/library/queue/completed?") + q);
    EXPECT_EQ(r.status, 400u) << q;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
}

// The capture is opened before the server and outlives it, so lines from the server's whole life
// are in it when they are counted.
TEST(QueueControlRoutes, PauseAndResumeSetTheFlagAndLogUnderTheQueueTarget) {
  core::log::Capture log;
  {
    auto s = library_server();
    EXPECT_EQ(s->get("/api/library/queue/paused").body, R"({"paused":false})");
    EXPECT_EQ(s->post("/api/library/queue/pause", "", std::nullopt).body, R"({"paused":true})");
    EXPECT_EQ(s->post("/api/library/queue/pause", "", std::nullopt).body, R"({"paused":true})");
    // The route sets the flag in the shared queue state itself, the one the answer of the paused
    // route is checked against.
    EXPECT_TRUE(s->state().task_queue->paused->load());
    EXPECT_EQ(s->get("/api/library/queue/paused").body, R"({"paused":true})");

    // Resuming must also wake the workers, or those already waiting would not notice that the flag
    // was cleared.
    auto& wakeup = *s->state().task_queue->task_wakeup;
    const auto before = wakeup.generation();
    EXPECT_EQ(s->post("/api/library/queue/resume", "", std::nullopt).body, R"({"paused":false})");
    EXPECT_EQ(wakeup.generation(), before + 1);
    EXPECT_EQ(s->get("/api/library/queue/paused").body, R"({"paused":false})");
    // Leaves the queue paused as this server ends, which gives the check of the next start
    // something to prove.
    s->post("/api/library/queue/pause", "", std::nullopt);
  }
  std::size_t paused = 0, resumed = 0;
  for (const auto& line : log.lines()) {
    // Compares only the end of the line, so whatever precedes the target does not matter. Pausing
    // an already paused queue logs again, hence three lines for three calls.
    if (line.ends_with("[tessara_lib::services::task_queue][INFO] [TaskQueue] Paused")) ++paused;
    if (line.ends_with("[tessara_lib::services::task_queue][INFO] [TaskQueue] Resumed")) ++resumed;
  }
  EXPECT_EQ(paused, 3u);
  EXPECT_EQ(resumed, 1u);
  // The flag lives only in the running program: the next start begins unpaused.
  auto next = library_server();
  EXPECT_EQ(next->get("/api/library/queue/paused").body, R"({"paused":false})");
}

// Pauses before the workers start, so that none can take the task early. The row is written
// without any wake-up; the one sent by resume is what makes the workers look.
TEST(QueueControlRoutes, TasksQueuedWhilePausedRunAfterResume) {
  auto s = library_server();
  s->post("/api/library/queue/pause", "", std::nullopt);
  s->start_workers();
  // A verification naming no folder completes at once when it runs.
  add_task(*s, 1, "verify_files", "pending");
  s->post("/api/library/queue/resume", "", std::nullopt);
  EXPECT_TRUE(eventually([&] { return task_ids(*s, "status = 'completed'") == Ids{1}; }));
}

// A page of another site reaching the server through loopback must not change the queue.
TEST(QueueControlRoutes, ForeignOriginWritesAreRefusedAndLeaveTheQueue) {
  auto s = library_server();
  add_task(*s, 1, "tag", "pending");
  add_task(*s, 2, "tag", "failed", "'{}'", "datetime('now', '-48 hours')");
  // Lends the server's state to the router without owning it: the deleter does nothing, and s must
  // outlive the router. It does, as locals are destroyed in reverse order.
  std::shared_ptr<core::AppState> state(&s->state(), [](core::AppState*) {});
  server::RouterConfig config;
  config.data_dir = s->primary().root;
  config.groups.push_back({"/api/library", [state](server::RouteGroup& g) { register_library_routes(g, state); }});
  config.access_control = server::access_control_layer(server::make_access_control_state(*state));
  const server::Router router = server::build_router(config);

  // Builds the request by hand and dispatches it without a socket, which lets the test choose the
  // peer address and headers. The path and query are split here because no HTTP parser does it; a
  // null origin leaves the header out altogether.
  auto send = [&](const char* method, const std::string& target, const char* origin) {
    server::Request req;
    req.method = method;
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      req.has_query = true;
      req.query = target.substr(q + 1);
    }
    req.headers.add("Host", "127.0.0.1:8790");
    if (origin) req.headers.add("Origin", origin);
    req.peer = server::PeerAddress{boost::asio::ip::make_address("127.0.0.1"), 40000};
    return tessara::testing::run_coroutine(router.dispatch(req));
  };
  const std::string refusal =
      R"({"detail":"Requests that change data are only accepted from the BrindleHub page or from clients that send no Origin header.","error":"Cross-origin request refused"})";
  const std::vector<std::pair<const char*, std::string>> writes = {
      {"POST", "/api/library/queue/reset"},
      {"DELETE", "/api/library/clear-pending-tasks"},
      {"POST", "/api/library/clear-duplicate-tasks"},
      {"DELETE", "/api/library/queue/pending/directory/1"},
      {"DELETE", "/api/library/queue/pending"},
      {"POST", "/api/library/queue/retry-failed"},
      {"POST", "/api/library/queue/pause"},
      {"POST", "/api/library/queue/resume"},
      {"DELETE", "/api/library/queue/completed"},
  };
  for (const auto& [method, target] : writes) {
    server::Response r = send(method, target, "http://evil.example");
    EXPECT_EQ(r.status, 403u) << target;
    EXPECT_EQ(*r.text_body(), refusal) << target;
  }
  EXPECT_EQ(task_ids(*s), (Ids{1, 2}));
  // One pending row means that neither the cancel (which would leave 0) nor the retry (which would
  // make 2) reached the queue.
  EXPECT_EQ(s->query_int(s->primary(), "SELECT COUNT(*) FROM task_queue WHERE status = 'pending'"), 1);
  EXPECT_FALSE(s->state().task_queue->paused->load());
  // The page itself and clients without an Origin go through.
  EXPECT_EQ(send("GET", "/api/library/queue/paused", "http://evil.example").status, 200u);
  // The same retry that was refused above succeeds without an Origin header and returns task 2 to
  // pending.
  EXPECT_EQ(*send("POST", "/api/library/queue/retry-failed", nullptr).text_body(), R"({"retried":1})");
}

}  // namespace
}  // namespace tessara::routes::library::testing
