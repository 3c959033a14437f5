/*
 * Runs real worker loops against the primary library's queue, with the task bodies replaced by a
 * fake whose behaviour the payload picks. A test queues a row, start() spawns the loops, and the
 * outcome is observed from outside through the row, the published events, the captured log and the
 * fake's own records. The loops run on the runtime's threads, so the tests poll with eventually
 * before they assert. stop() has to see the loops end before the fixture's members are destroyed.
 * The last test puts the real task bodies back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "services/tasks/queue_fixture.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_worker.h"

namespace tessara::services {
namespace {

using core::AppError;
using core::Json;
using testing::EventLog;
using testing::eventually;
using testing::QueueFixture;

// Task behaviour chosen by the payload's "mode": "ok", "fail", "block" (wait for the task's
// cancellation token, then fail) or "vanish" (delete the task's own row, then succeed).
struct FakeRuns {
  std::atomic<int> runs{0};
  // Guards payloads, which workers append to from several threads; runs is atomic and can be read
  // without it.
  std::mutex mu;
  std::vector<Json> payloads;
};

// The parameters are taken by value so that the coroutine's frame owns them: the lambda that calls
// this has returned by the time the body runs on.
boost::asio::awaitable<void> fake_run(AppStatePtr state, std::shared_ptr<FakeRuns> fake, Json payload,
                                      core::CancellationToken token) {
  ++fake->runs;
  {
    // The lock's scope ends before the co_await below, so the mutex is not held while the
    // coroutine is suspended.
    std::lock_guard lock(fake->mu);
    fake->payloads.push_back(payload);
  }
  // A payload that is not an object, such as the null made from unreadable text, has no mode to
  // look up and counts as "ok".
  const std::string mode = payload.is_object() ? payload.value("mode", "ok") : "ok";
  if (mode == "fail") throw AppError::internal("failed on purpose");
  if (mode == "vanish") {
    // The body is not told its task's id, so it finds its own row by the mode in the payload.
    auto conn = state->libraries->primary()->pool.get();
    conn->execute("DELETE FROM task_queue WHERE json_extract(payload, '$.mode') = 'vanish'");
  }
  if (mode == "block") {
    // Throwing after the token trips makes a cancelled run look like a failed one, and the worker
    // has to tell the two apart.
    co_await token.wait();
    throw AppError::internal("interrupted");
  }
}

class TaskWorkerTest : public ::testing::Test, public QueueFixture {
 protected:
  // Shortens the waits so that polling, retries and errors take milliseconds. The run lambda
  // ignores the task type and captures its own shared_ptr to the fake instead of the fixture.
  TaskWorkerTest() {
    options.timings.pause_poll = std::chrono::milliseconds(10);
    options.timings.idle_wait = std::chrono::milliseconds(50);
    options.timings.error_sleep = std::chrono::milliseconds(10);
    options.timings.finish_retry_first = std::chrono::milliseconds(10);
    options.timings.finish_retry_max = std::chrono::milliseconds(40);
    // With no delay a failed task is due again at once, so its three runs follow each other
    // directly.
    options.timings.retry_delay_seconds = [](std::int64_t) { return std::int64_t{0}; };
    options.run = [fake = fake](AppStatePtr state, std::string, Json payload, core::CancellationToken token) {
      return fake_run(std::move(state), fake, std::move(payload), std::move(token));
    };
  }
  ~TaskWorkerTest() override { stop(); }

  // Sets the running flag before spawning, since the loops are handed that flag. The options are
  // handed over here too, so a test that changes them must do so before this call.
  void start(std::size_t workers) {
    auto& q = *state->task_queue;
    q.running->store(true);
    auto permits = std::make_shared<core::AsyncSemaphore>(workers);
    for (std::size_t i = 0; i < workers; ++i)
      loops.push_back(boost::asio::co_spawn(
          runtime.executor(), task_worker_loop(state, i, q.running, q.paused, permits, q.task_wakeup, options),
          boost::asio::use_future));
  }
  // Can be called more than once: the destructor's call finds no loops left after a test has
  // stopped them itself.
  void stop() {
    auto& q = *state->task_queue;
    q.running->store(false);
    // The flag is cleared first, so that a woken worker sees it and leaves. Without the wake-up, a
    // worker parked for the ten-minute idle wait of EnqueueWakesAnIdleWorker would outlast the 180
    // seconds allowed below.
    q.task_wakeup->notify_all();
    for (auto& f : loops) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(180)), std::future_status::ready) << "worker did not stop";
      // Rethrows an exception that escaped the loop, so it does not go unnoticed.
      f.get();
    }
    loops.clear();
  }
  std::int64_t enqueue(const Json& payload, std::string_view type = "scan_directory") {
    auto id = enqueue_task(*state, type, payload, 0, std::nullopt);
    // ASSERT macros cannot be used in a function that returns a value, so a refused enqueue ends
    // the test by throwing.
    if (!id) throw std::runtime_error("not queued");
    return *id;
  }
  // Spells the JSON out as text, so that comparing it also checks the key order. Without a
  // directory the event holds "directory_id":null.
  std::string final_event(std::int64_t id, const std::string& status, std::optional<std::int64_t> dir = {}) {
    return "{\"directory_id\":" + (dir ? std::to_string(*dir) : std::string("null")) + ",\"library_id\":\"" +
           primary_uuid() + "\",\"status\":\"" + status + "\",\"task_id\":" + std::to_string(id) +
           ",\"task_type\":\"scan_directory\"}";
  }

  // Members are destroyed in reverse order, so the runtime goes before the events, options, fake
  // and log capture that its workers use.
  core::log::Capture logs;
  std::shared_ptr<FakeRuns> fake = std::make_shared<FakeRuns>();
  TaskWorkerOptions options;
  EventLog events{*state->events};
  core::Runtime runtime{2};
  std::vector<std::future<void>> loops;
};

TEST_F(TaskWorkerTest, CompletedTaskIsAnnouncedWithSortedKeys) {
  start(1);
  const auto id = enqueue(Json{{"directory_id", 5}, {"mode", "ok"}});
  ASSERT_TRUE(eventually([&] { return !events.of_type("task_completed").empty(); }));
  auto all = events.events();
  // Exactly two: queueing the task publishes no event of its own.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].type, "task_started");
  EXPECT_EQ(all[0].data, "{\"directory_id\":5,\"library_id\":\"" + primary_uuid() + "\",\"task_id\":" + std::to_string(id) +
                             ",\"task_type\":\"scan_directory\"}");
  EXPECT_EQ(all[1].type, "task_completed");
  EXPECT_EQ(all[1].data, final_event(id, "completed", 5));
  EXPECT_EQ(row(id).status, "completed");
  EXPECT_TRUE(logs.contains("[TaskQueue] Processing task #" + std::to_string(id) + " (scan_directory) [attempt 1]"));
  EXPECT_TRUE(logs.contains("[TaskQueue] Worker 0 started"));
  // The stop line is written as the loop ends, so the loop has to be finished before the log is
  // checked.
  stop();
  EXPECT_TRUE(logs.contains("[TaskQueue] Worker 0 stopped"));
}

TEST_F(TaskWorkerTest, UnreadablePayloadStillRunsAsNullAndAnnouncesNulls) {
  // Inserted directly because enqueue takes a Json value and could not store this text. The logged
  // attempt is the stored count plus one, so 1 here shows as attempt 2 below.
  const auto id = insert_row("scan_directory", std::string("not json"), "pending", 0, 1);
  start(1);
  ASSERT_TRUE(eventually([&] { return !events.of_type("task_completed").empty(); }));
  EXPECT_EQ(events.of_type("task_started").size(), 1u);
  EXPECT_EQ(events.of_type("task_completed")[0].data, final_event(id, "completed"));
  EXPECT_TRUE(logs.contains("(scan_directory) [attempt 2]"));
  std::lock_guard lock(fake->mu);
  ASSERT_EQ(fake->payloads.size(), 1u);
  EXPECT_TRUE(fake->payloads[0].is_null());
}

TEST_F(TaskWorkerTest, FailingTaskIsRetriedThenFailsOnTheThirdRun) {
  start(1);
  const auto id = enqueue(Json{{"directory_id", 2}, {"mode", "fail"}});
  ASSERT_TRUE(eventually([&] { return row(id).status == "failed"; }));
  // The row can already read failed before its event has arrived, so the events are awaited
  // separately.
  ASSERT_TRUE(eventually([&] { return events.of_type("task_updated").size() == 3; }));
  auto updates = events.of_type("task_updated");
  EXPECT_EQ(updates[0].data, final_event(id, "pending", 2));
  EXPECT_EQ(updates[1].data, final_event(id, "pending", 2));
  EXPECT_EQ(updates[2].data, final_event(id, "failed", 2));
  EXPECT_EQ(events.of_type("task_started").size(), 3u);
  EXPECT_TRUE(events.of_type("task_completed").empty());
  EXPECT_EQ(fake->runs.load(), 3);
  auto r = row(id);
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(r.error_message, "Internal error: failed on purpose");
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_TRUE(logs.contains("(scan_directory) [attempt " + std::to_string(attempt) + "]"));
}

TEST_F(TaskWorkerTest, TaskCancelledWhileRunningStaysCancelled) {
  start(1);
  auto& tokens = *state->task_queue->task_cancel_tokens;
  // What the administration's cancel does (mark the row, then trip the token), and the token alone.
  for (bool mark_row : {true, false}) {
    const std::int64_t dir = mark_row ? 3 : 4;
    const auto id = enqueue(Json{{"directory_id", dir}, {"mode", "block"}});
    // The token is there only while the task is with a worker; cancelling earlier would find
    // nothing to trip.
    ASSERT_TRUE(eventually([&] { return tokens.get(id).has_value(); }));
    if (mark_row)
      conn()->execute("UPDATE task_queue SET status = 'cancelled', completed_at = datetime('now') WHERE id = ?1", id);
    ASSERT_TRUE(tokens.cancel(id));
    ASSERT_TRUE(eventually([&] { return row(id).status != "processing"; }));
    // In the first round the row was already marked cancelled by the test, so the wait above
    // passes at once. The token's removal is what shows that the worker has let go of the task.
    ASSERT_TRUE(eventually([&] { return tokens.size() == 0; }));
    auto r = row(id);
    EXPECT_EQ(r.status, "cancelled");
    // The interrupted run threw, yet it is neither counted as an attempt nor queued again.
    EXPECT_EQ(r.attempts, 0);
    EXPECT_TRUE(r.completed_at);
    // The event log spans both rounds, hence one update after the first and two after the second.
    ASSERT_TRUE(eventually([&] { return events.of_type("task_updated").size() == (mark_row ? 1u : 2u); }));
    EXPECT_EQ(events.of_type("task_updated").back().data, final_event(id, "cancelled", dir));
  }
  EXPECT_EQ(fake->runs.load(), 2);
  EXPECT_TRUE(events.of_type("task_completed").empty());
}

TEST_F(TaskWorkerTest, PausedQueueClaimsNothingUntilResumed) {
  // Set before the workers start, so that none can claim in between.
  state->task_queue->paused->store(true);
  start(2);
  const auto id = enqueue(Json{{"directory_id", 4}});
  // Many pause polls pass; nothing may be claimed meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(events.of_type("task_started").empty());
  EXPECT_EQ(row(id).status, "pending");
  // No wake-up is sent: the workers notice the change through their own 10 ms poll of the flag.
  state->task_queue->paused->store(false);
  ASSERT_TRUE(eventually([&] { return row(id).status == "completed"; }));
}

TEST_F(TaskWorkerTest, EnqueueWakesAnIdleWorker) {
  // The idle wait is longer than the test's bound: only the enqueue's wake-up can start the task.
  options.timings.idle_wait = std::chrono::minutes(10);
  start(1);
  ASSERT_TRUE(eventually([&] { return logs.contains("[TaskQueue] Worker 0 started"); }));
  // Give the worker time to find the queue empty and park. Should it not have parked yet, its
  // claim simply finds the task: the test can then miss a fault but never fails wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto id = enqueue(Json{{"directory_id", 6}});
  ASSERT_TRUE(eventually([&] { return row(id).status == "completed"; }));
}

TEST_F(TaskWorkerTest, FailedFinishIsRetriedUntilTheRowLeavesProcessing) {
  // Only the change to completed is refused, so the claim's change to processing still goes
  // through.
  conn()->exec(
      "CREATE TRIGGER refuse_completion BEFORE UPDATE OF status ON task_queue WHEN NEW.status = 'completed' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  start(1);
  const auto id = enqueue(Json{{"directory_id", 7}});
  const std::string error_line = "[TaskQueue] Worker 0 error: Internal error: Database error: injected failure";
  ASSERT_TRUE(eventually([&] { return logs.count(error_line) >= 3; }));
  EXPECT_EQ(row(id).status, "processing");
  EXPECT_TRUE(events.of_type("task_completed").empty());

  conn()->exec("DROP TRIGGER refuse_completion");
  ASSERT_TRUE(eventually([&] { return !events.of_type("task_completed").empty(); }));
  EXPECT_EQ(row(id).status, "completed");
  EXPECT_EQ(events.of_type("task_completed")[0].data, final_event(id, "completed", 7));
  // Only the finish was repeated; the body, already done, did not run again.
  EXPECT_EQ(fake->runs.load(), 1);
}

TEST_F(TaskWorkerTest, FinishOfADeletedRowIsGivenUp) {
  start(1);
  enqueue(Json{{"directory_id", 8}, {"mode", "vanish"}});
  ASSERT_TRUE(eventually([&] { return logs.contains("Query returned no rows"); }));
  // The worker gives that finish up and goes on with the next task.
  const auto next = enqueue(Json{{"directory_id", 9}});
  ASSERT_TRUE(eventually([&] { return !events.of_type("task_completed").empty(); }));
  // The first completion event belongs to the second task, so none was published for the deleted
  // row.
  EXPECT_EQ(events.of_type("task_completed")[0].data, final_event(next, "completed", 9));
  EXPECT_TRUE(events.of_type("task_updated").empty());
  EXPECT_EQ(fake->runs.load(), 2);
}

TEST_F(TaskWorkerTest, FailedClaimIsLoggedAndTheWorkerCarriesOn) {
  // Renamed before the worker starts, so its very first claim fails. The name has to be restored
  // before enqueue, which inserts into the same table.
  conn()->exec("ALTER TABLE task_queue RENAME TO task_queue_away");
  start(1);
  const std::string error_line = "[TaskQueue] Worker 0 error: Internal error: Database error: no such table: task_queue";
  // A second line shows that the worker claimed again after the first error instead of ending.
  ASSERT_TRUE(eventually([&] { return logs.count(error_line) >= 2; }));
  conn()->exec("ALTER TABLE task_queue_away RENAME TO task_queue");
  const auto id = enqueue(Json{{"directory_id", 1}});
  ASSERT_TRUE(eventually([&] { return row(id).status == "completed"; }));
}

TEST_F(TaskWorkerTest, SeveralWorkersRunEveryTaskOnce) {
  std::vector<std::int64_t> ids;
  // Queued before the start, so that all three workers find a full queue and compete for it.
  for (int i = 0; i < 30; ++i) ids.push_back(enqueue(Json{{"directory_id", 100 + i}}));
  start(3);
  ASSERT_TRUE(eventually([&] { return events.of_type("task_completed").size() == 30; }));
  EXPECT_EQ(fake->runs.load(), 30);
  // Each event's text holds its task's id, so 30 distinct texts mean 30 different tasks; a task
  // started twice would add nothing to the set.
  std::set<std::string> announced;
  for (auto& e : events.of_type("task_started")) announced.insert(e.data);
  EXPECT_EQ(announced.size(), 30u);
}

TEST_F(TaskWorkerTest, AScanOfAFolderOnAGoneDiskCompletesAtOnceWithoutRetry) {
  options.run = TaskWorkerOptions{}.run;  // the real dispatcher and bodies
  start(1);
  // The process id makes a folder name under /mnt that is not expected to exist, so its disk
  // counts as gone.
  const std::string folder = "/mnt/tessara-gone-" + std::to_string(::getpid()) + "-disk/photos";
  const auto id = enqueue(Json{{"directory_id", 5}, {"directory_path", folder}});
  ASSERT_TRUE(eventually([&] { return !events.of_type("task_completed").empty(); }));
  const auto r = row(id);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.error_message, std::nullopt);
  EXPECT_TRUE(logs.contains("[TaskQueue] Skipping scan for directory #5 — drive offline"));
  EXPECT_EQ(events.of_type("task_started").size(), 1u);
  EXPECT_TRUE(events.of_type("task_updated").empty());
  EXPECT_EQ(count_rows(), 1);  // no follow-up for a folder that was not scanned
}

}  // namespace
}  // namespace tessara::services
