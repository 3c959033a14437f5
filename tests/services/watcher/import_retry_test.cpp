#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/runtime.h"
#include "db/pool.h"
#include "services/library/import_failure.h"
#include "services/library/importer.h"
#include "services/media/image_decode.h"
#include "services/tasks/task_types.h"
#include "services/watcher/watch_events.h"
#include "services/watcher/watched_file_tasks.h"
#include "services/watcher/watcher_fixture.h"
#include "support/no_free_descriptors.h"

namespace tessara::services::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WatcherOptions import_retry_waits(int passing_retries) {
  WatcherOptions o = short_waits();
  o.passing_retry_delay = 20ms;
  o.passing_retries = passing_retries;
  return o;
}

// Long enough that no import gives up while a test holds its trouble.
constexpr int kImportRetryPatience = 100'000;

// No free descriptor, and library.db's idle connections on loan, so that whatever needs the
// library's database has to open a connection of its own and cannot. The connections can be given
// back before the descriptors.
class NoDescriptorsForTheLibrary {
 public:
  explicit NoDescriptorsForTheLibrary(const db::LibraryContext& library) {
    while (auto c = library.pool.try_get()) held_.push_back(std::move(*c));
    none_.emplace();
  }
  void give_back_connections() { held_.clear(); }
  int stopped_by() const { return none_->stopped_by(); }

 private:
  std::vector<db::PooledConnection> held_;
  std::optional<tessara::testing::NoFreeDescriptors> none_;
};

class ImportRetry : public WatcherFixture {
 protected:
  ImportRetry() : WatcherFixture(import_retry_waits(kImportRetryPatience)) {
    // What a running program has open before any file arrives: libvips, the runtime's timer
    // machinery and the blocking pool all open descriptors of their own when first used.
    ensure_vips_started();
    std::promise<void> warmed;
    auto warm = [](std::promise<void>& done) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_await core::run_blocking([] {});
      done.set_value();
    };
    boost::asio::co_spawn(executor(), warm(warmed), boost::asio::detached);
    warmed.get_future().wait();
  }
  fs::path arrived(const std::string& name, std::uint8_t shade) {
    fs::create_directories(files() / "staging");
    const fs::path staged = files() / "staging" / name;
    tessara::testing::write_solid(staged, 8, 8, {shade, 20, 20, 255});
    fs::rename(staged, folder() / name);
    return folder() / name;
  }
  std::int64_t completion_tasks() { return tasks_of(std::string(kTaskCompleteDirectoryImports)); }
};

// The event of a file that arrives while the process has no descriptor to spare: neither the
// folder's settings nor library.db nor the file can be opened. Nothing is dropped: once descriptors
// are back the file is in the catalogue, with its completion task, and no scan was asked for.
TEST_F(ImportRetry, AFileThatArrivesWithoutAFreeDescriptorIsImportedOnceTheyAreBack) {
  const auto id = add_directory(folder());
  const fs::path file = arrived("late.png", 1);
  const auto library = state->libraries->primary();
  const WatchContext context{executor(), state, library, id, folder().string(), true, watcher->watches->options};
  platform::WatchEvent created;
  created.kind = platform::WatchEventKind::Create;
  created.paths = {file};
  core::log::Capture capture;

  std::optional<NoDescriptorsForTheLibrary> lack(std::in_place, *library);
  ASSERT_EQ(lack->stopped_by(), EMFILE);
  watch_event_handler(context, created);
  ASSERT_TRUE(eventually([&] {
    return capture.contains("[WARN] [Watcher] Import of " + file.string() +
                            " failed for a passing reason, retrying in 20ms (retry 1/100000): Internal error: "
                            "Connection pool error: timed out waiting for connection: unable to open database file");
  }));
  EXPECT_TRUE(capture.contains("[WARN] [Watcher] Cannot read directory media settings yet"));

  // The settings can be read again, the file still cannot be opened: the importer's own failure
  // passes too (a second call means the first one was put off, not given up).
  lack->give_back_connections();
  ASSERT_TRUE(eventually([&] { return imports() >= 2; }));
  EXPECT_EQ(capture.count("failed for a passing reason"), 1u);

  lack.reset();
  ASSERT_TRUE(eventually([&] { return capture.contains("[INFO] [Watcher] Imported: late.png"); }));
  EXPECT_EQ(file_rows(id, file), 1);
  EXPECT_TRUE(eventually([&] { return completion_tasks() == 1; }));
  EXPECT_EQ(capture.count("[ERROR]"), 0u);
  EXPECT_EQ(tasks_of(std::string(kTaskScanDirectory)), 0);
}

// The import went in, but its completion task (the thumbnail) could not be queued at that moment.
TEST_F(ImportRetry, ACompletionThatCannotBeQueuedYetIsQueuedLater) {
  const auto id = add_directory(folder());
  const fs::path file = arrived("thumb.png", 2);
  const auto library = state->libraries->primary();
  std::optional<NoDescriptorsForTheLibrary> lack;
  WatcherOptions o = import_retry_waits(kImportRetryPatience);
  o.import = [&](const core::AppState& s, const db::LibraryContext& lib, const std::string& p, std::int64_t d) {
    ImportOutcome outcome = import_file(s, lib, p, d, true);
    lack.emplace(lib);
    return outcome;
  };
  core::log::Capture capture;
  boost::asio::co_spawn(executor(),
                        import_watched_file(file.string(), state, library, id,
                                            std::make_shared<const WatcherOptions>(std::move(o))),
                        boost::asio::detached);
  ASSERT_TRUE(eventually([&] {
    return capture.contains(fmt::format("[WARN] [Watcher] Completion of directory {} not queued, retrying in 20ms", id));
  }));
  ASSERT_EQ(lack->stopped_by(), EMFILE);
  lack.reset();
  EXPECT_TRUE(eventually([&] { return completion_tasks() == 1; }));
  EXPECT_EQ(file_rows(id, file), 1);
  EXPECT_EQ(capture.count("Completion of directory"), 1u);
}

// A completion that cannot be queued for longer than its retries last is given up, and says so.
TEST_F(ImportRetry, ACompletionThatCannotBeQueuedForLongIsGivenUpWithALine) {
  const auto id = add_directory(folder());
  const fs::path file = arrived("never.png", 3);
  std::optional<NoDescriptorsForTheLibrary> lack;
  WatcherOptions o = import_retry_waits(2);
  o.import = [&](const core::AppState& s, const db::LibraryContext& lib, const std::string& p, std::int64_t d) {
    ImportOutcome outcome = import_file(s, lib, p, d, true);
    lack.emplace(lib);
    return outcome;
  };
  core::log::Capture capture;
  run_coroutine(import_watched_file(file.string(), state, state->libraries->primary(), id,
                                    std::make_shared<const WatcherOptions>(std::move(o))));
  ASSERT_EQ(lack->stopped_by(), EMFILE);
  lack.reset();
  EXPECT_TRUE(capture.contains(fmt::format(
      "[WARN] [Watcher] Completion of directory {} not queued after 2 retries: Internal error: Connection pool error: "
      "timed out waiting for connection",
      id)));
  EXPECT_EQ(completion_tasks(), 0);
  EXPECT_EQ(file_rows(id, file), 1);
}

// What each failure of the import step leads to, by its type and codes, whatever its text says: a
// failure of the file's own or of a damaged database ends the import at once with the failure line;
// one that passes by itself is tried again, after the quick retries when a database is busy or
// locked, a bounded number of times, and says so once.
TEST_F(ImportRetry, OnlyFailuresThatPassAreTriedAgainAndNotForEver) {
  const auto id = add_directory(folder());
  const auto busy = [] { throw db::DbError(SQLITE_BUSY, "database is locked"); };
  const auto locked_text = std::string("Internal error: Database error: database is locked");
  struct Case {
    const char* name;
    std::function<void()> fail;
    int failures;  // calls that fail before the import step succeeds
    int calls;     // calls made in all
    std::vector<std::string> lines;  // "{}" stands for the file's path
    bool imported;
  } cases[] = {
      {"damaged.png", [] { throw db::DbError(SQLITE_CORRUPT, "database disk image is malformed"); }, 1000, 1,
       {"[ERROR] [Watcher] Import error for {}: Internal error: Database error: database disk image is malformed"},
       false},
      {"unreadable.png",
       [] { throw FileReadError(core::AppError::internal("Hash error: Input/output error (os error 5)"), EIO); }, 1000,
       1, {"[ERROR] [Watcher] Import error for {}: Internal error: Hash error: Input/output error (os error 5)"}, false},
      {"busy-for-good.png", busy, 1000, 5,
       {"[WARN] [Watcher] DB busy importing {}, retrying in 20ms (attempt 1/3)",
        "[WARN] [Watcher] DB busy importing {}, retrying in 40ms (attempt 2/3)",
        "[WARN] [Watcher] Import of {} failed for a passing reason, retrying in 20ms (retry 1/2): " + locked_text,
        "[ERROR] [Watcher] Import failed after 2 retries for {}: " + locked_text},
       false},
      {"busy-then-free.png", busy, 4, 5,
       {"[WARN] [Watcher] Import of {} failed for a passing reason, retrying in 20ms (retry 1/2): " + locked_text,
        "[INFO] [Watcher] Imported: busy-then-free.png"},
       true},
      {"table-locked.png", [] { throw db::DbError(SQLITE_LOCKED, "database table is locked"); }, 2, 3,
       {"[WARN] [Watcher] DB busy importing {}, retrying in 20ms (attempt 1/3)",
        "[WARN] [Watcher] DB busy importing {}, retrying in 40ms (attempt 2/3)",
        "[INFO] [Watcher] Imported: table-locked.png"},
       true},
      {"locked-in-words-only.png", [] { throw core::AppError::internal("Database error: database is locked"); }, 1000,
       1, {"[ERROR] [Watcher] Import error for {}: Internal error: Database error: database is locked"}, false},
      {"pool-timed-out.png", [] { throw db::PoolError(std::nullopt, true); }, 1, 2,
       {"[WARN] [Watcher] Import of {} failed for a passing reason, retrying in 20ms (retry 1/2): Internal error: "
        "Connection pool error: timed out waiting for connection",
        "[INFO] [Watcher] Imported: pool-timed-out.png"},
       true},
      {"no-descriptor.png",
       [] { throw FileReadError(core::AppError::internal("Hash error: Too many open files (os error 24)"), EMFILE); },
       2, 3, {"[INFO] [Watcher] Imported: no-descriptor.png"}, true},
  };
  std::uint8_t shade = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = arrived(c.name, shade++);
    WatcherOptions o = import_retry_waits(2);
    int calls = 0;
    o.import = [&](const core::AppState& s, const db::LibraryContext& lib, const std::string& p, std::int64_t d) {
      if (++calls <= c.failures) c.fail();
      return import_file(s, lib, p, d, true);
    };
    core::log::Capture capture;
    run_coroutine(import_watched_file(file.string(), state, state->libraries->primary(), id,
                                      std::make_shared<const WatcherOptions>(std::move(o))));
    EXPECT_EQ(calls, c.calls);
    for (auto line : c.lines) {
      if (const auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, file.string());
      EXPECT_TRUE(capture.contains(line)) << line;
    }
    // Said once however often it is put off.
    EXPECT_LE(capture.count("failed for a passing reason"), 1u);
    EXPECT_EQ(file_rows(id, file), c.imported ? 1 : 0);
  }
}

}  // namespace
}  // namespace tessara::services::testing
