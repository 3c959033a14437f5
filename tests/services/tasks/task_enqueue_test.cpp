/*
 * Checks when enqueue_task inserts a row, when it refuses one as a repeat, and that only an insert
 * wakes waiting workers. It returns the new row's id, or an empty optional for a refusal. Folder
 * tasks are compared by the directory_id in their payload, and image tasks only when the caller
 * also passes an image id; both rules look at the library too, where a missing id means the
 * primary one. Rows that need an exact payload text or status are written with insert_row, since
 * enqueue_task would rewrite the payload.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "services/tasks/queue_fixture.h"
#include "services/tasks/task_enqueue.h"

namespace tessara::services {
namespace {

using core::Json;
using testing::QueueFixture;

class TaskEnqueueTest : public ::testing::Test, public QueueFixture {
 protected:
  // The image id comes before the priority here, the reverse of enqueue_task. Calls that set only
  // a priority therefore pass {} for the image id.
  std::optional<std::int64_t> enqueue(std::string_view type, const Json& payload,
                                      std::optional<std::int64_t> image_id = std::nullopt, int priority = 0) {
    return enqueue_task(*state, type, payload, priority, image_id);
  }
};

TEST_F(TaskEnqueueTest, InsertsPendingRowWithCompactSortedPayloadAndPrimaryUuid) {
  auto id = enqueue("scan_directory", Json{{"recursive", true}, {"directory_path", "/m"}, {"directory_id", 4}}, {}, 300);
  ASSERT_TRUE(id);
  auto r = row(*id);
  EXPECT_EQ(r.task_type, "scan_directory");
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.priority, 300);
  EXPECT_EQ(r.attempts, 0);
  // The text is compared byte for byte: keys in alphabetical order although recursive was given
  // first, no spaces, and the primary library's uuid filled in because the payload named none.
  EXPECT_EQ(r.payload, R"({"directory_id":4,"directory_path":"/m","library_id":")" + primary_uuid() +
                           R"(","recursive":true})");
  // A mounted library's id is kept as given.
  auto other = enqueue("tag", Json{{"image_id", 1}, {"directory_id", 2}, {"library_id", "lib-b"}});
  EXPECT_EQ(row(*other).payload, R"({"directory_id":2,"image_id":1,"library_id":"lib-b"})");
}

TEST_F(TaskEnqueueTest, FolderTaskRepeatIsRefusedWhileWaitingOnly) {
  const Json p{{"directory_id", 5}, {"directory_path", "/x"}};
  auto first = enqueue("scan_directory", p);
  ASSERT_TRUE(first);
  EXPECT_FALSE(enqueue("scan_directory", p));
  // For a scan a running row blocks a repeat just as a pending one does. Only once the row is
  // completed does the same payload go in again.
  conn()->execute("UPDATE task_queue SET status = 'processing' WHERE id = ?1", *first);
  EXPECT_FALSE(enqueue("scan_directory", p));
  conn()->execute("UPDATE task_queue SET status = 'completed' WHERE id = ?1", *first);
  EXPECT_TRUE(enqueue("scan_directory", p));
  // Another folder task type for the same folder is not a repeat.
  EXPECT_TRUE(enqueue("verify_files", p));
}

TEST_F(TaskEnqueueTest, FolderRuleMatchesTheWholeIdWhateverTheStoredSpacing) {
  struct Case {
    const char* stored;
    std::int64_t new_id;
    bool refused;
  };
  // The id has to match as a whole number: a stored 5 must not block 50 or 15, and a stored 50, 15
  // or -5 must not block 5. A space after the colon makes no difference, nor do further keys.
  const Case cases[] = {
      {R"({"directory_id":5})", 5, true},   {R"({"directory_id":5})", 50, false},
      {R"({"directory_id":5})", 15, false}, {R"({"directory_id": 5})", 5, true},
      {R"({"directory_id": 5, "x":1})", 5, true}, {R"({"directory_id":50})", 5, false},
      {R"({"directory_id":15})", 5, false}, {R"({"directory_id":-5})", 5, false},
      {R"({"directory_id":5,"library_id":"primary"})", 5, true},
      // Not JSON: no library can be read from it, so it blocks nothing.
      {R"("directory_id":5,)", 5, false},
  };
  for (const auto& c : cases) {
    conn()->execute("DELETE FROM task_queue");
    // Written directly because enqueue would store compact JSON, and the spacing under test would
    // be lost.
    insert_row("scan_directory", std::string(c.stored));
    EXPECT_EQ(!enqueue("scan_directory", Json{{"directory_id", c.new_id}}).has_value(), c.refused)
        << c.stored << " vs " << c.new_id;
  }
}

TEST_F(TaskEnqueueTest, FolderRuleIsPerLibrary) {
  ASSERT_TRUE(enqueue("scan_directory", Json{{"directory_id", 5}, {"library_id", "lib-a"}}));
  EXPECT_TRUE(enqueue("scan_directory", Json{{"directory_id", 5}, {"library_id", "lib-b"}}));
  // This row names no library and so belongs to the primary one. It is the row that the last two
  // calls below run into, one by the word primary and one by the uuid.
  EXPECT_TRUE(enqueue("scan_directory", Json{{"directory_id", 5}}));
  EXPECT_FALSE(enqueue("scan_directory", Json{{"directory_id", 5}, {"library_id", "lib-a"}}));
  EXPECT_FALSE(enqueue("scan_directory", Json{{"directory_id", 5}, {"library_id", "primary"}}));
  EXPECT_FALSE(enqueue("scan_directory", Json{{"directory_id", 5}, {"library_id", primary_uuid()}}));
}

TEST_F(TaskEnqueueTest, RunningImportCompletionDoesNotBlockButPendingDoes) {
  const Json p{{"directory_id", 5}};
  auto first = enqueue("complete_directory_imports", p, {}, 200);
  ASSERT_TRUE(first);
  EXPECT_FALSE(enqueue("complete_directory_imports", p, {}, 200));
  // Import completion differs from a scan here: once the row is running it no longer blocks, so
  // another completion can wait behind it.
  conn()->execute("UPDATE task_queue SET status = 'processing' WHERE id = ?1", *first);
  EXPECT_TRUE(enqueue("complete_directory_imports", p, {}, 200));
}

TEST_F(TaskEnqueueTest, FolderRuleNeedsAnIntegerDirectoryId) {
  // Text, a floating-point 5.0, a missing key and an array all give no integer folder id. The rule
  // then does not apply, and the second identical call is inserted as well.
  for (const Json& p : {Json{{"directory_id", "5"}}, Json{{"directory_id", 5.0}}, Json{{"other", 1}}, Json::array()}) {
    EXPECT_TRUE(enqueue("verify_files", p)) << p.dump();
    EXPECT_TRUE(enqueue("verify_files", p)) << p.dump();
  }
}

TEST_F(TaskEnqueueTest, ImageRuleTreatsAbsentPrimaryAndUuidAsOneLibrary) {
  const std::string uuid = primary_uuid();
  // Four ways of naming the primary library; the number 12 is not text and counts as absent. Each
  // one is tried as the stored row against each one as the new task, 16 pairs in all, and every
  // pair must be a repeat.
  const std::vector<Json> spellings{Json{{"image_id", 7}, {"directory_id", 3}},
                                    Json{{"image_id", 7}, {"directory_id", 3}, {"library_id", "primary"}},
                                    Json{{"image_id", 7}, {"directory_id", 3}, {"library_id", uuid}},
                                    Json{{"image_id", 7}, {"directory_id", 3}, {"library_id", 12}}};
  for (const auto& stored : spellings) {
    for (const auto& incoming : spellings) {
      // Emptying the table leaves a single stored row per pair, so a refusal can come only from
      // that row.
      conn()->execute("DELETE FROM task_queue");
      // Stored as given (not through enqueue) so older rows without the uuid are covered too.
      insert_row("tag", core::dump_compact(stored));
      EXPECT_FALSE(enqueue("tag", incoming, 7)) << stored.dump() << " vs " << incoming.dump();
    }
  }
}

TEST_F(TaskEnqueueTest, ImageRuleNeedsSameTypeImageFolderLibraryAndAWaitingRow) {
  struct Case {
    const char* what;
    std::string stored_type;
    std::optional<std::string> stored;
    std::string status;
    Json incoming;
    bool refused;
  };
  const Json tag73{{"image_id", 7}, {"directory_id", 3}};
  // Each case departs from the first in one respect to show what the rule depends on. A missing
  // folder matches only another missing folder, never folder 3. Ids such as 7.0 or "7" do not
  // equal 7. Payloads that are broken JSON, plain text or null must neither block the insert nor
  // make it fail.
  const std::vector<Case> cases{
      {"same", "tag", R"({"directory_id":3,"image_id":7})", "pending", tag73, true},
      {"running", "tag", R"({"directory_id":3,"image_id":7})", "processing", tag73, true},
      {"finished", "tag", R"({"directory_id":3,"image_id":7})", "completed", tag73, false},
      {"failed", "tag", R"({"directory_id":3,"image_id":7})", "failed", tag73, false},
      {"other type", "age_detect", R"({"directory_id":3,"image_id":7})", "pending", tag73, false},
      {"other folder", "tag", R"({"directory_id":4,"image_id":7})", "pending", tag73, false},
      {"other image", "tag", R"({"directory_id":3,"image_id":8})", "pending", tag73, false},
      {"other library", "tag", R"({"directory_id":3,"image_id":7,"library_id":"lib-b"})", "pending", tag73, false},
      {"row without folder", "tag", R"({"image_id":7})", "pending", tag73, false},
      {"both without folder", "tag", R"({"image_id":7})", "pending", Json{{"image_id", 7}}, true},
      {"new without folder", "tag", R"({"directory_id":3,"image_id":7})", "pending", Json{{"image_id", 7}}, false},
      {"fractional id", "tag", R"({"directory_id":3,"image_id":7.0})", "pending", tag73, false},
      {"text id", "tag", R"({"directory_id":3,"image_id":"7"})", "pending", tag73, false},
      {"not json", "tag", R"({"directory_id":3,"image_id":7)", "pending", tag73, false},
      {"not json text", "tag", "image_id 7", "pending", tag73, false},
      {"null payload", "tag", std::nullopt, "pending", tag73, false},
  };
  for (const auto& c : cases) {
    conn()->execute("DELETE FROM task_queue");
    // The image id passed below is 7 in every case, so the differences come from the stored row
    // and the incoming payload.
    insert_row(c.stored_type, c.stored, c.status);
    EXPECT_EQ(!enqueue("tag", c.incoming, 7).has_value(), c.refused) << c.what;
  }
}

TEST_F(TaskEnqueueTest, ImageRuleLooksUpCandidatesThroughTheIndex) {
  std::string sql = "EXPLAIN QUERY PLAN SELECT payload FROM task_queue WHERE task_type = ?1 AND ";
  // SQLite uses an index on an expression only if the query contains that same expression. The
  // shared constant is therefore bound to the index definition, and changing one without the other
  // would turn the lookup into a scan.
  sql.append(kTaskImageIdExpr).append(" = ?2 AND status IN (?3, ?4)");
  auto plan = conn()->prepare(sql);
  // Column 3 of a query plan row is its readable detail, which names the index in use.
  std::string details;
  while (plan.step()) details.append(plan.get<std::string>(3)).append("\n");
  EXPECT_NE(details.find("idx_task_queue_image_id"), std::string::npos) << details;
}

TEST_F(TaskEnqueueTest, WithoutImageIdImageTasksAreNeverRefused) {
  const Json p{{"image_id", 7}, {"directory_id", 3}};
  // The image_id in the payload does not switch the rule on; only the separate argument does. The
  // folder rule stays out of it too, although directory_id is present, because tag is not a folder
  // task.
  EXPECT_TRUE(enqueue("tag", p));
  EXPECT_TRUE(enqueue("tag", p));
  EXPECT_EQ(count_rows(), 2);
}

TEST_F(TaskEnqueueTest, InsertWakesWaitingWorkersAndRefusalDoesNot) {
  auto& wakeup = *state->task_queue->task_wakeup;
  // The generation grows by one with each wake-up, so comparing numbers shows a wake-up even
  // though no worker is waiting.
  const auto before = wakeup.generation();
  ASSERT_TRUE(enqueue("tag", Json{{"image_id", 1}, {"directory_id", 1}}, 1));
  EXPECT_EQ(wakeup.generation(), before + 1);
  EXPECT_FALSE(enqueue("tag", Json{{"image_id", 1}, {"directory_id", 1}}, 1));
  EXPECT_EQ(wakeup.generation(), before + 1);

  // A waiter parked on the notifier is released by the insert.
  boost::asio::io_context io;
  const auto seen = wakeup.generation();
  // The waiter is given the generation seen before the insert. The 180 seconds are only an upper
  // bound: the insert should end the wait long before that, and true is the expected result of
  // being woken.
  auto waited = boost::asio::co_spawn(io, wakeup.wait_for(std::chrono::seconds(180), seen), boost::asio::use_future);
  io.poll();  // runs the waiter up to its wait
  // Image 2 is used because image 1 is still pending from above, and a refused repeat would wake
  // nobody.
  ASSERT_TRUE(enqueue("tag", Json{{"image_id", 2}, {"directory_id", 1}}, 2));
  io.run();
  EXPECT_TRUE(waited.get());
}

TEST_F(TaskEnqueueTest, DatabaseFailureIsReportedAndNothingIsWoken) {
  // With the table gone the enqueue cannot succeed. The unchanged generation at the end shows that
  // workers are not woken for a row that was never stored.
  conn()->execute("DROP TABLE task_queue");
  const auto before = state->task_queue->task_wakeup->generation();
  try {
    enqueue("tag", Json{{"image_id", 1}});
    FAIL() << "expected an error";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::AppError::Kind::Internal);
    EXPECT_TRUE(e.message().starts_with("Database error: ")) << e.message();
  }
  EXPECT_EQ(state->task_queue->task_wakeup->generation(), before);
}

}  // namespace
}  // namespace tessara::services
