/*
 * Ends rows of a task_queue table through finish_task and checks three results: the status text it
 * returns, the columns it leaves in the row and the lines it logs. A test first puts a row into
 * the processing state, then finishes it with success, an error or a tripped cancel flag, and
 * reads the row back over the fixture's connection. The attempt count is handed to finish_task by
 * the caller, so a test has to pass the number that the row holds. Retry wake-ups are scheduled on
 * an io_context that runs only when a test drives it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "services/tasks/queue_fixture.h"
#include "services/tasks/task_completion.h"

namespace tessara::services {
namespace {

using core::AppError;
using testing::QueueFixture;

class TaskCompletionTest : public ::testing::Test, public QueueFixture {
 protected:
  // Filling started_at gives the retry test something to lose: a failed attempt that goes back to
  // pending must leave the column null.
  std::int64_t processing_row(std::int64_t attempts) {
    auto id = insert_row("tag", std::string("{}"), "processing", 0, attempts);
    conn()->execute("UPDATE task_queue SET started_at = datetime('now') WHERE id = ?1", id);
    return id;
  }
  std::string finish(std::int64_t id, std::int64_t attempts, std::optional<AppError> error, bool cancelled = false) {
    return finish_task(*state, "tag", error, id, attempts, cancelled, io.get_executor());
  }
  // Seconds from now until the row's retry time, bounded by SQLite's clock read around the call.
  void expect_retry_in(std::int64_t id, std::int64_t before, std::int64_t after, std::int64_t delay) {
    // Both sides are whole Unix seconds, so the clock may tick during the call. With a delay of 2
    // and readings of 100 before and 101 after, 102 and 103 are both accepted.
    auto at = conn()->query_one<std::int64_t>(
        "SELECT CAST(strftime('%s', next_attempt_at) AS INTEGER) FROM task_queue WHERE id = ?1", id);
    EXPECT_GE(at, before + delay);
    EXPECT_LE(at, after + delay);
  }
  boost::asio::io_context io;
  core::log::Capture logs;
};

TEST_F(TaskCompletionTest, FailuresRetryAfterOneThenTwoSecondsAndTheThirdFails) {
  const auto id = processing_row(0);

  auto before = db_now();
  EXPECT_EQ(finish(id, 0, AppError::internal("boom 1")), "pending");
  auto r = row(id);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.error_message, "Internal error: boom 1");
  EXPECT_FALSE(r.started_at);
  EXPECT_FALSE(r.completed_at);
  expect_retry_in(id, before, db_now(), 1);
  EXPECT_TRUE(logs.contains("[WARN] [TaskQueue] Task #" + std::to_string(id) +
                            " (tag) failed (attempt 1/3), retrying in 1s: Internal error: boom 1"));

  // The first failure left the row pending. It has to be processing again before the next finish,
  // because an outcome for a row in another state is not written to it.
  conn()->execute("UPDATE task_queue SET status = 'processing' WHERE id = ?1", id);
  before = db_now();
  EXPECT_EQ(finish(id, 1, AppError::not_found("boom 2")), "pending");
  EXPECT_EQ(row(id).attempts, 2);
  expect_retry_in(id, before, db_now(), 2);
  EXPECT_TRUE(logs.contains("failed (attempt 2/3), retrying in 2s: Not found: boom 2"));

  conn()->execute("UPDATE task_queue SET status = 'processing' WHERE id = ?1", id);
  // Two earlier attempts plus this one reach the limit of three, so the row fails for good: no
  // retry time is left and completed_at is set.
  EXPECT_EQ(finish(id, 2, AppError::internal("boom 3")), "failed");
  r = row(id);
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(r.error_message, "Internal error: boom 3");
  EXPECT_FALSE(r.next_attempt_at);
  EXPECT_TRUE(r.completed_at);
  EXPECT_TRUE(logs.contains("[ERROR] [TaskQueue] Task #" + std::to_string(id) +
                            " (tag) permanently failed after 3 attempts: Internal error: boom 3"));
}

TEST_F(TaskCompletionTest, SuccessClearsErrorAndKeepsAttempts) {
  const auto id = processing_row(2);
  // Leftovers of an earlier failure are planted here, so the null checks below show that success
  // clears them and not merely that they were never set.
  conn()->execute("UPDATE task_queue SET error_message = 'old', next_attempt_at = datetime('now') WHERE id = ?1", id);
  EXPECT_EQ(finish(id, 2, std::nullopt), "completed");
  auto r = row(id);
  EXPECT_EQ(r.attempts, 2);
  EXPECT_FALSE(r.error_message);
  EXPECT_FALSE(r.next_attempt_at);
  EXPECT_TRUE(r.completed_at);
}

TEST_F(TaskCompletionTest, TrippedTokenRecordsCancelledWhateverTheOutcome) {
  // The empty optional is a success and the other a failure. The cancel flag wins over both, and
  // attempts stays at 0 even for the failure.
  for (auto outcome : {std::optional<AppError>{}, std::optional<AppError>{AppError::internal("x")}}) {
    const auto id = processing_row(0);
    EXPECT_EQ(finish(id, 0, outcome, true), "cancelled");
    auto r = row(id);
    EXPECT_EQ(r.attempts, 0);
    EXPECT_TRUE(r.completed_at);
    EXPECT_TRUE(logs.contains("[INFO] [TaskQueue] Task #" + std::to_string(id) + " (tag) cancelled"));
  }
}

TEST_F(TaskCompletionTest, RowChangedByAdministrationKeepsItsState) {
  const auto id = processing_row(0);
  // The row changes while its task is still running. The late failure must not overwrite it:
  // finish returns the stored status, and attempts stays at 0 although the failure would have made
  // it 1.
  conn()->execute("UPDATE task_queue SET status = 'cancelled', completed_at = datetime('now') WHERE id = ?1", id);
  EXPECT_EQ(finish(id, 0, AppError::internal("late failure")), "cancelled");
  EXPECT_EQ(row(id).attempts, 0);
  EXPECT_TRUE(logs.contains("permanently failed after 1 attempts: Internal error: late failure"));
  EXPECT_EQ(io.poll(), 0u);  // no wake-up scheduled

  // The same holds for a late success, which must not turn a cancelled row into a completed one.
  const auto ok = processing_row(0);
  conn()->execute("UPDATE task_queue SET status = 'cancelled' WHERE id = ?1", ok);
  EXPECT_EQ(finish(ok, 0, std::nullopt), "cancelled");
}

TEST_F(TaskCompletionTest, DeletedRowIsADatabaseError) {
  const auto id = processing_row(0);
  conn()->execute("DELETE FROM task_queue WHERE id = ?1", id);
  try {
    finish(id, 0, std::nullopt);
    // FAIL records the failure and returns from the test instead of throwing, so the catch below
    // sees only what finish_task threw.
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Internal error: Database error: Query returned no rows");
  }
}

TEST_F(TaskCompletionTest, StoredErrorTextIsCutTo4096Characters) {
  std::string message;
  // Two-byte characters make a limit counted in bytes differ from one counted in characters, which
  // pure ASCII text would hide.
  for (int i = 0; i < 5000; ++i) message += "\xC3\xA9";  // é, two bytes each
  const auto id = processing_row(0);
  finish(id, 0, AppError::internal(message));
  auto stored = *row(id).error_message;
  EXPECT_EQ(conn()->query_one<std::int64_t>("SELECT length(error_message) FROM task_queue WHERE id = ?1", id), 4096);
  EXPECT_TRUE(stored.starts_with("Internal error: \xC3\xA9"));
  // The prefix takes 16 of the 4096 characters, which leaves 4080 two-byte ones: 16 + 8160 = 8176
  // bytes. The cut therefore falls between characters and never splits one.
  EXPECT_EQ(stored.size(), std::string("Internal error: ").size() + 2 * (4096 - 16));
}

TEST_F(TaskCompletionTest, RetryWakesIdleWorkersWhenDue) {
  const auto id = processing_row(0);
  TaskQueueTimings quick;
  // A delay of zero makes the wake-up due at once, so io.run() below returns without a real wait.
  // By then the notifier's generation must have moved on by exactly one.
  quick.retry_delay_seconds = [](std::int64_t) { return std::int64_t{0}; };
  const auto before = state->task_queue->task_wakeup->generation();
  EXPECT_EQ(finish_task(*state, "tag", AppError::internal("x"), id, 0, false, io.get_executor(), quick), "pending");
  EXPECT_TRUE(logs.contains("retrying in 0s"));
  io.run();
  EXPECT_EQ(state->task_queue->task_wakeup->generation(), before + 1);
}

}  // namespace
}  // namespace tessara::services
