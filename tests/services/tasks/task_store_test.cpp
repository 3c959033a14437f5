/*
 * Checks claiming and the start-up reset of queued tasks directly against the primary library's
 * task_queue table, with no worker running. The tests insert rows with chosen status, priority and
 * times, let claim_next_task or reset_stuck_tasks act on them, and read the results back. A claim
 * moves one row to processing, so claiming until nothing comes back yields the queue's order. The
 * last test does this from four threads on one pool.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "services/tasks/queue_fixture.h"
#include "services/tasks/task_store.h"
#include "services/tasks/task_queue_start.h"

namespace tessara::services {
namespace {

using testing::QueueFixture;

class TaskStoreTest : public ::testing::Test, public QueueFixture {
 protected:
  const db::DbPool& pool() { return state->libraries->primary()->pool; }
  // The status is left to the column's default, which has to be pending for the claims to see the
  // row. With a null next_attempt_at the claim sorts by created_at instead.
  std::int64_t row_at(int priority, const char* created_at, const char* next_attempt_at) {
    auto c = conn();
    c->execute(
        "INSERT INTO task_queue (task_type, payload, priority, created_at, next_attempt_at) "
        "VALUES ('tag', '{}', ?1, ?2, ?3)",
        priority, created_at, next_attempt_at);
    return c->last_insert_rowid();
  }
};

TEST_F(TaskStoreTest, ClaimsByPriorityThenRetryOrCreationTimeThenCreationTime) {
  const auto low_old = row_at(0, "2020-01-01 00:00:00", nullptr);
  const auto high_new = row_at(10, "2020-01-05 00:00:00", nullptr);
  // Created first, but its retry time sorts it after high_new.
  const auto high_retry_late = row_at(10, "2020-01-01 00:00:00", "2020-01-06 00:00:00");
  // Created last, but its (past) retry time sorts it first among priority 10.
  const auto high_retry_early = row_at(10, "2020-01-09 00:00:00", "2020-01-02 00:00:00");
  // Same sort time as high_retry_early; the earlier creation wins.
  const auto high_tie = row_at(10, "2020-01-02 00:00:00", nullptr);
  // Not yet due: never claimed now, whatever its priority.
  const auto future = row_at(99, "2020-01-01 00:00:00", "2999-01-01 00:00:00");
  // At priority 50 this row would lead the order if the claim did not look at the status.
  const auto done = row_at(50, "2020-01-01 00:00:00", nullptr);
  conn()->execute("UPDATE task_queue SET status = 'completed' WHERE id = ?1", done);

  std::vector<std::int64_t> order;
  while (auto task = claim_next_task(pool())) {
    EXPECT_EQ(row(task->id).status, "processing");
    EXPECT_TRUE(row(task->id).started_at.has_value());
    order.push_back(task->id);
  }
  // Sort times within priority 10 are 2, 2, 5 and 6 January. low_old, from 1 January, still comes
  // last because priority is compared first.
  EXPECT_EQ(order, (std::vector<std::int64_t>{high_tie, high_retry_early, high_new, high_retry_late, low_old}));
  EXPECT_EQ(row(future).status, "pending");
}

TEST_F(TaskStoreTest, ClaimedTaskCarriesTypePayloadAndAttempts) {
  const auto id = insert_row("scan_directory", std::string(R"({"directory_id":3})"), "pending", 0, 2);
  // Priority -1 puts this row behind the first, which has 0, so the two claims come in a known
  // order.
  const auto null_payload = insert_row("tag", std::nullopt, "pending", -1);
  auto task = claim_next_task(pool());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->id, id);
  EXPECT_EQ(task->task_type, "scan_directory");
  EXPECT_EQ(task->payload, R"({"directory_id":3})");
  // Claiming does not count as an attempt: the stored 2 comes back unchanged.
  EXPECT_EQ(task->attempts, 2);
  task = claim_next_task(pool());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->id, null_payload);
  EXPECT_FALSE(task->payload.has_value());
  EXPECT_FALSE(claim_next_task(pool()));
}

TEST_F(TaskStoreTest, StartReturnsProcessingRowsToPendingKeepingAttempts) {
  const auto stuck = insert_row("tag", std::string("{}"), "processing", 0, 2);
  conn()->execute(
      "UPDATE task_queue SET started_at = datetime('now'), next_attempt_at = datetime('now') WHERE id = ?1", stuck);
  const auto failed = insert_row("tag", std::string("{}"), "failed", 0, 3);
  const auto completed = insert_row("tag", std::string("{}"), "completed");

  EXPECT_EQ(reset_stuck_tasks(*state), 1);
  auto r = row(stuck);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.attempts, 2);
  EXPECT_FALSE(r.started_at);
  EXPECT_FALSE(r.next_attempt_at);
  EXPECT_EQ(row(failed).status, "failed");
  EXPECT_EQ(row(completed).status, "completed");
  EXPECT_EQ(reset_stuck_tasks(*state), 0);
}

TEST_F(TaskStoreTest, ConcurrentClaimsTakeEveryRowExactlyOnce) {
  for (int i = 0; i < 200; ++i) insert_row("tag", std::string("{}"), "pending", i % 3);
  std::vector<std::vector<std::int64_t>> claimed(4);
  std::vector<std::thread> threads;
  // Each thread fills a vector of its own, so no lock is needed; the vectors are read only after
  // the joins.
  for (auto& mine : claimed)
    threads.emplace_back([&] {
      while (auto task = claim_next_task(pool())) mine.push_back(task->id);
    });
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  // Both counts are needed: a row claimed twice would give a total of 201 with 200 distinct ids, a
  // lost row 199 for both.
  std::size_t total = 0;
  for (auto& mine : claimed) {
    total += mine.size();
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(total, 200u);
  EXPECT_EQ(all.size(), 200u);
}

}  // namespace
}  // namespace tessara::services
