/*
 * Sends scan requests to a test server and reads the task queue to see what each one left there.
 * Adding a folder already queues a first scan, and a waiting scan keeps a new one from being
 * queued, so the tests call settle_scans before a request whose own task they want to see. Scans
 * of mounted libraries sit in the primary library's queue too, told apart by the library_id in
 * their payload.
 */
#include <gtest/gtest.h>

#include "directory_server.h"

namespace tessara::routes::directories::testing {
namespace {

using core::Json;

// Without a query the id is looked up in the primary library.
std::string scan(std::int64_t id, const std::string& query = "") {
  return "/api/directories/" + std::to_string(id) + "/scan" + query;
}

void settle_scans(DirectoryServer& s) { s.exec(s.primary(), "UPDATE task_queue SET status = 'completed'"); }

TEST(ScanDirectoryRoute, QueuesAScanWithTheStoredSettings) {
  DirectoryServer s;
  const fs::path folder = s.make_folder("pics");
  const std::int64_t id = s.add(folder, {{"recursive", false}});
  settle_scans(s);
  // A disabled directory can be scanned on demand.
  s.exec(s.primary(), "UPDATE watch_directories SET enabled = 0");

  Reply r = s.post(scan(id), "", std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;
  auto tasks = s.scan_tasks();
  // The first task came from adding the folder, the second from this request, so tasks[1] is the
  // new one.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(r.body, Json({{"message", "Scan queued"}, {"task_id", tasks[1].id}}).dump());
  EXPECT_EQ(tasks[1].priority, 300);
  // Comparing the dumped text fixes the exact set of members and their types. The false for
  // recursive comes from the stored row, as the request had no body.
  EXPECT_EQ(tasks[1].payload.dump(), Json({{"clean_deleted", false},
                                           {"directory_id", id},
                                           {"directory_path", fs::canonical(folder).string()},
                                           {"fast_import", true},
                                           {"library_id", s.primary_uuid()},
                                           {"recursive", false}})
                                         .dump());

  settle_scans(s);
  // Members the route does not know, such as "other", are ignored and do not fail the request.
  Reply with_body = s.post(scan(id), R"({"clean_deleted":true,"other":1})");
  ASSERT_EQ(with_body.status, 200u) << with_body.body;
  EXPECT_EQ(s.scan_tasks().back().payload["clean_deleted"], true);

  settle_scans(s);
  ASSERT_EQ(s.post(scan(id), "{}").status, 200u);
  EXPECT_EQ(s.scan_tasks().back().payload["clean_deleted"], false);
}

TEST(ScanDirectoryRoute, AWaitingScanOfTheSameDirectoryAndLibraryIsNotRepeated) {
  DirectoryServer s;
  const std::string mounted = s.mount_library();
  const std::int64_t id = s.add(s.make_folder("p"));  // its first scan is still pending
  Reply again = s.post(scan(id), "", std::nullopt);
  ASSERT_EQ(again.status, 200u) << again.body;
  // A repeat is still a success; the null task_id is what tells the caller that nothing was
  // queued.
  EXPECT_EQ(again.body, R"({"message":"Scan queued","task_id":null})");
  // A scan already being processed holds back a new one just as a pending one does.
  s.exec(s.primary(), "UPDATE task_queue SET status = 'processing'");
  EXPECT_EQ(s.post(scan(id), "", std::nullopt).json()["task_id"], nullptr);
  EXPECT_EQ(s.scan_tasks().size(), 1u);

  // The same id in another library is another directory.
  const std::int64_t other = s.add(s.make_folder("m"), {{"library_id", mounted}});
  // Each library numbers its own rows, so the first folder in each gets the same id. The rest of
  // the test needs this: with different ids it would not show that the library is compared as
  // well.
  ASSERT_EQ(other, id);
  settle_scans(s);
  s.exec(s.primary(), "UPDATE task_queue SET status = 'pending' WHERE id = 1");  // primary's waits again
  Reply m = s.post(scan(other, "?library_id=" + mounted), "", std::nullopt);
  ASSERT_EQ(m.status, 200u) << m.body;
  EXPECT_TRUE(m.json()["task_id"].is_number_integer()) << m.body;
  EXPECT_EQ(s.scan_tasks().back().payload["library_id"], mounted);
}

TEST(ScanDirectoryRoute, Refusals) {
  DirectoryServer s;
  const std::string mounted = s.mount_library();
  const fs::path gone = s.make_folder("gone");
  const std::int64_t id = s.add(gone);
  const std::int64_t in_mounted = s.add(s.make_folder("m1"), {{"library_id", mounted}});
  s.add(s.make_folder("m2"), {{"library_id", mounted}});
  // The mounted library has two rows and the primary one, so the second mounted id exists in the
  // mounted library alone.
  const std::int64_t only_mounted = in_mounted + 1;
  settle_scans(s);
  // Must be taken before the folder is deleted, because fs::canonical fails on a path that does
  // not exist.
  const std::string stored = fs::canonical(gone).string();
  fs::remove_all(gone);

  Reply r = s.post(scan(id), "", std::nullopt);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.detail(), "Directory path does not exist on disk: " + stored);

  // Only existence matters: a file where the folder was passes.
  tessara::testing::write_file(stored, "now a file");
  EXPECT_EQ(s.post(scan(id), "", std::nullopt).status, 200u);

  Reply none = s.post(scan(only_mounted), "", std::nullopt);  // looked up in the primary library
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.detail(), "Directory not found");
  EXPECT_EQ(s.post(scan(only_mounted, "?library_id=" + mounted), "", std::nullopt).status, 200u);
  Reply lib = s.post(scan(id, "?library_id=Primary"), "", std::nullopt);
  EXPECT_EQ(lib.status, 404u);
  EXPECT_EQ(lib.detail(), "Library 'Primary' not found or not mounted");

  Reply text = s.post(scan(id), "clean", "text/plain");
  EXPECT_EQ(text.status, 415u);
  EXPECT_EQ(text.body, "Expected request with `Content-Type: application/json`");
  Reply typed = s.post(scan(id), R"({"clean_deleted":"yes"})");
  EXPECT_EQ(typed.status, 422u);
  // An empty body declared as JSON is a 400, while the requests above with no body and no content
  // type are accepted.
  Reply empty_json = s.post(scan(id), "");
  EXPECT_EQ(empty_json.status, 400u);
}

}  // namespace
}  // namespace tessara::routes::directories::testing
