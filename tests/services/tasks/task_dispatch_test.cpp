/*
 * Sends JSON payloads through run_task and checks which task body is called, with which arguments,
 * and which error text comes back. The bodies are lambdas that append their arguments to a shared
 * Recorder, so no real scan or tagging happens. The helper run drives the coroutine to its end and
 * turns an AppError into its display text, with an empty string for success. Effects outside the
 * bodies are read from the task_queue table and the captured log. The recorder lasts for a whole
 * test, so loops clear its calls before each case.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

#include "core/log.h"
#include "db/directory_db.h"
#include "services/tasks/queue_fixture.h"
#include "services/tasks/task_dispatch.h"
#include "services/tasks/task_paths.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using core::AppError;
using core::Json;
using testing::QueueFixture;
using testing::run_coroutine;

// Bodies that write down how they were called.
struct Recorder {
  // Guards add, so a body may record from a thread other than the test's. The tests read calls
  // without the lock, which is sound only because they do so after the run has returned.
  std::mutex mu;
  std::vector<Json> calls;  // {"body": name, ...arguments}
  void add(Json call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

std::string library_of(const db::LibraryHandle& lib) { return lib->uuid; }

// Every lambda holds its own shared_ptr to the recorder and copies its arguments into JSON at
// once, so nothing recorded refers to memory of the finished run. Only scan, verify and tag record
// the library; a check on library choice has to use one of them.
TaskBodies recording_bodies(std::shared_ptr<Recorder> rec) {
  TaskBodies b;
  b.run_directory_scan = [rec](const AppStatePtr&, const db::LibraryHandle& lib, const std::string& path,
                               std::int64_t dir, bool recursive, bool clean_deleted, bool fast_import) {
    rec->add({{"body", "scan"}, {"library", library_of(lib)}, {"path", path}, {"dir", dir},
              {"recursive", recursive}, {"clean_deleted", clean_deleted}, {"fast_import", fast_import}});
  };
  b.run_file_verification = [rec](std::optional<std::int64_t> dir, const db::LibraryHandle& lib) {
    // A missing folder id is stored as JSON null, which keeps it apart from a folder whose id is
    // 0.
    rec->add({{"body", "verify"}, {"library", library_of(lib)}, {"dir", dir ? Json(*dir) : Json(nullptr)}});
  };
  // The captured recorder lives in the closure and not in the coroutine frame, so the closure must
  // outlast the coroutine. The run helper sees to that: its bodies argument stays alive until
  // run_coroutine has returned.
  b.tag_image = [rec](AppStatePtr, db::LibraryHandle lib, std::int64_t dir,
                      std::int64_t image) -> boost::asio::awaitable<void> {
    rec->add({{"body", "tag"}, {"library", library_of(lib)}, {"dir", dir}, {"image", image}});
    co_return;
  };
  b.refresh_hash_and_dimensions = [rec](const std::string& path, const db::LibraryHandle&, std::int64_t dir,
                                        std::int64_t image) {
    rec->add({{"body", "refresh"}, {"path", path}, {"dir", dir}, {"image", image}});
  };
  b.extract_image_metadata = [rec](const db::LibraryHandle&, std::int64_t image, std::optional<std::int64_t> dir,
                                   const std::string& path) {
    rec->add({{"body", "extract"}, {"path", path}, {"dir", dir ? Json(*dir) : Json(nullptr)}, {"image", image}});
  };
  b.complete_directory_imports = [rec](const AppStatePtr&, const db::LibraryHandle&, std::int64_t dir,
                                       core::CancellationToken) {
    rec->add({{"body", "complete"}, {"dir", dir}});
  };
  b.age_detect = [rec](AppStatePtr, db::LibraryHandle, Json payload) -> boost::asio::awaitable<void> {
    rec->add({{"body", "age"}, {"payload", payload}});
    co_return;
  };
  return b;
}

class TaskDispatchTest : public ::testing::Test, public QueueFixture {
 protected:
  // The error text of the run, or "" for success.
  std::string run(const std::string& type, const Json& payload, const TaskBodies& bodies,
                  const MountRoots& mounts = {}) {
    // Only AppError is caught. Any other exception type would escape and fail the test, so the
    // tests also show that run_task lets nothing else out.
    try {
      run_coroutine(run_task(state, type, payload, core::CancellationToken(), bodies, mounts));
      return "";
    } catch (const AppError& e) {
      return e.display();
    }
  }
  std::string run(const std::string& type, const Json& payload) { return run(type, payload, recording_bodies(rec)); }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  tessara::testing::TempDir files;
  core::log::Capture logs;
};

TEST_F(TaskDispatchTest, MissingOrMistypedRequiredKeysFailWithTheirTexts) {
  struct Case {
    std::string type;
    Json payload;
    std::string error;
  };
  // A value of the wrong type gives the same text as a missing key. 12.0 is a floating-point
  // number in JSON terms, and 9223372036854775808 is one above the largest signed 64-bit value, so
  // it is refused and does not wrap to a negative id. The tag cases also fix the order of the
  // checks: a null payload lacks both keys, and image_id is the one reported.
  const std::vector<Case> cases{
      {"scan_directory", Json{{"directory_path", "/x"}}, "Internal error: Missing directory_id"},
      {"scan_directory", Json{{"directory_id", 1}}, "Internal error: Missing directory_path"},
      {"scan_directory", Json{{"directory_id", 1}, {"directory_path", 5}}, "Internal error: Missing directory_path"},
      {"upload", Json{{"directory_id", 1}}, "Internal error: Missing image_id in upload task"},
      {"upload", Json{{"image_id", 1}}, "Internal error: Missing directory_id in upload task"},
      {"tag", Json{{"directory_id", 1}, {"image_id", 12.0}}, "Internal error: Missing image_id in tag task"},
      {"tag", Json{{"directory_id", 1}, {"image_id", "12"}}, "Internal error: Missing image_id in tag task"},
      {"tag", Json{{"directory_id", 1}, {"image_id", 9223372036854775808ull}},
       "Internal error: Missing image_id in tag task"},
      {"tag", Json{{"image_id", 1}}, "Internal error: Missing directory_id in tag task"},
      {"tag", Json(nullptr), "Internal error: Missing image_id in tag task"},
      {"complete_directory_imports", Json{{"directory_id", true}}, "Internal error: Missing directory_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.type, c.payload), c.error) << c.type << " " << c.payload.dump();
  // A payload that fails its check must stop the task before a body has run.
  EXPECT_TRUE(rec->calls.empty());
}

TEST_F(TaskDispatchTest, IdsAreSigned64BitIntegersOnly) {
  // The check is on type and range alone: a negative id is passed on unchanged, and so is the
  // largest signed 64-bit value.
  EXPECT_EQ(run("tag", Json{{"directory_id", 3}, {"image_id", -5}}), "");
  EXPECT_EQ(run("tag", Json{{"directory_id", 3}, {"image_id", 9223372036854775807ll}}), "");
  ASSERT_EQ(rec->calls.size(), 2u);
  EXPECT_EQ(rec->calls[0]["image"], -5);
  EXPECT_EQ(rec->calls[1]["image"], 9223372036854775807ll);
}

TEST_F(TaskDispatchTest, ScanWithOnlyIdAndPathScansRecursivelyWithFastImportAndQueuesCompletion) {
  // The folder has to exist, or at least have a readable parent, because a scan of an offline path
  // is skipped before its body is called.
  const auto folder = files.path().string();
  EXPECT_EQ(run("scan_directory", Json{{"directory_id", 4}, {"directory_path", folder}}), "");
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->calls[0], (Json{{"body", "scan"}, {"library", primary_uuid()}, {"path", folder}, {"dir", 4},
                                 {"recursive", true}, {"clean_deleted", false}, {"fast_import", true}}));
  // The follow-up: priority 200, the folder, and the primary library.
  auto r = row(conn()->query_one<std::int64_t>("SELECT MAX(id) FROM task_queue"));
  EXPECT_EQ(r.task_type, "complete_directory_imports");
  EXPECT_EQ(r.priority, 200);
  // Comparing parsed JSON makes the order of the keys irrelevant. The library uuid is there
  // although the scan's own payload named no library.
  EXPECT_EQ(Json::parse(*r.payload),
            (Json{{"directory_id", 4}, {"directory_path", folder}, {"library_id", primary_uuid()}}));
  // A second scan's follow-up repeats the waiting one: refused, and still a success.
  EXPECT_EQ(run("scan_directory", Json{{"directory_id", 4}, {"directory_path", folder}}), "");
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(TaskDispatchTest, FlagsCountOnlyJsonBooleans) {
  const auto folder = files.path().string();
  struct Case {
    Json extra;
    bool recursive, clean_deleted, fast_import;
  };
  // Any value that is not a boolean leaves the flag at its default: recursive on, clean_deleted
  // off, fast_import on. So "no" and 0 do not switch recursion off, and 1 does not switch the
  // clean-up on.
  const std::vector<Case> cases{
      {Json{{"recursive", "no"}, {"clean_deleted", 1}}, true, false, true},
      {Json{{"recursive", false}, {"clean_deleted", true}, {"fast_import", false}}, false, true, false},
      {Json{{"recursive", 0}, {"fast_import", nullptr}}, true, false, true},
  };
  for (const auto& c : cases) {
    rec->calls.clear();
    Json payload{{"directory_id", 1}, {"directory_path", folder}};
    // The case's keys are laid over the two required ones, so each payload is valid and only the
    // flags vary.
    payload.update(c.extra);
    EXPECT_EQ(run("scan_directory", payload), "");
    ASSERT_EQ(rec->calls.size(), 1u);
    EXPECT_EQ(rec->calls[0]["recursive"], c.recursive) << c.extra.dump();
    EXPECT_EQ(rec->calls[0]["clean_deleted"], c.clean_deleted) << c.extra.dump();
    EXPECT_EQ(rec->calls[0]["fast_import"], c.fast_import) << c.extra.dump();
  }
  // Without fast import nothing is queued after the scan.
  EXPECT_EQ(conn()->query_one<std::int64_t>("SELECT COUNT(*) FROM task_queue"), 1);
}

TEST_F(TaskDispatchTest, OfflineDriveSkipsFolderTasksButMissingFolderUnderLiveParentDoesNot) {
  // No ancestor of a relative path under a folder that does not exist can be read.
  const std::string offline = "tessara-no-such-drive-7f3a/media/folder";
  // A skipped task reports success and not an error, so an unplugged drive does not use up the
  // task's attempts. The body is not called, so nothing acts on files that only seem to be gone.
  EXPECT_EQ(run("scan_directory", Json{{"directory_id", 8}, {"directory_path", offline}}), "");
  EXPECT_EQ(run("complete_directory_imports", Json{{"directory_id", 8}, {"directory_path", offline}}), "");
  EXPECT_TRUE(rec->calls.empty());
  EXPECT_TRUE(logs.contains("[TaskQueue] Skipping scan for directory #8 — drive offline"));
  EXPECT_TRUE(logs.contains("[TaskQueue] Skipping complete_imports for directory #8 — drive offline"));

  // Here the parent folder is readable, so the folder itself is missing while its drive is
  // present. The scan body must run in that case.
  const auto missing = (files.path() / "gone").string();
  EXPECT_EQ(run("scan_directory", Json{{"directory_id", 9}, {"directory_path", missing}, {"fast_import", false}}), "");
  // Without a directory_path there is nothing to test for being offline, so the body is called.
  EXPECT_EQ(run("complete_directory_imports", Json{{"directory_id", 9}}), "");
  ASSERT_EQ(rec->calls.size(), 2u);
  EXPECT_EQ(rec->calls[0]["body"], "scan");
  EXPECT_EQ(rec->calls[1]["body"], "complete");

  EXPECT_TRUE(path_or_ancestor_exists(files.path() / "a" / "b" / "c"));
  EXPECT_FALSE(path_or_ancestor_exists(offline));
  EXPECT_FALSE(path_or_ancestor_exists(""));
}

TEST_F(TaskDispatchTest, AFolderUnderAMountRootWhoseDiskWentIsOffline) {
  // A temporary folder stands in for /mnt and /media; the disks below them come and go.
  const auto mnt = files.path() / "mnt";
  const auto media = files.path() / "media";
  // The disks are created and then removed so that their parents, mnt and media/user, stay behind
  // as they would after an unmount. disk3 is kept as the counterexample, with no photos folder in
  // it.
  fs::create_directories(mnt / "disk1" / "photos");
  fs::create_directories(media / "user" / "disk2" / "photos");
  fs::create_directories(media / "user" / "disk3");
  fs::create_directories(files.path() / "home" / "user");
  fs::remove_all(mnt / "disk1");
  fs::remove_all(media / "user" / "disk2");
  const MountRoots mounts{{mnt, media}};
  // The process id makes it very unlikely that such a folder exists on the machine running the
  // test.
  const std::string gone_root = "/mnt/tessara-gone-" + std::to_string(::getpid()) + "-7f3a/photos";
  struct Case {
    std::string path;
    MountRoots mounts;
    bool offline;
  };
  // The nearest existing ancestor decides. For mnt/disk1/photos that is mnt itself, a mount root,
  // which proves nothing about the disk, so the path is offline. For media/user/disk3/photos it is
  // disk3, below the roots, so only the folder is missing. MountRoots{{}} passes an empty list of
  // roots, which makes mnt an ordinary folder, while a plain {} keeps the default roots.
  const std::vector<Case> cases{
      {(mnt / "disk1" / "photos").string(), mounts, true},            // the disk's mount folder went
      {(media / "user" / "disk2" / "photos").string(), mounts, true},  // /media/$USER stays, the disk went
      {(media / "user" / "disk3" / "photos").string(), mounts, false}, // the disk is there, the folder is not
      {(files.path() / "home" / "user" / "photos").string(), mounts, false},
      {(mnt / "disk1" / "photos").string(), MountRoots{{}}, false},   // not a mount root: a missing folder
      {"/tessara-no-such-root-7f3a/photos", {}, true},                 // only "/" is left
      {gone_root, {}, true},                                           // the real /mnt, or "/" without it
  };
  // Each case gets its own directory id, 21 to 27. The log capture spans the whole loop, so with a
  // shared id the skip line of an earlier case would satisfy the check of a later one.
  std::int64_t id = 20;
  for (const auto& c : cases) {
    rec->calls.clear();
    ++id;
    EXPECT_EQ(path_or_ancestor_exists(c.path, c.mounts), !c.offline) << c.path;
    // fast_import is off so that the scans queue no follow-up rows.
    EXPECT_EQ(run("scan_directory", Json{{"directory_id", id}, {"directory_path", c.path}, {"fast_import", false}},
                  recording_bodies(rec), c.mounts),
              "")
        << c.path;
    EXPECT_EQ(run("complete_directory_imports", Json{{"directory_id", id}, {"directory_path", c.path}},
                  recording_bodies(rec), c.mounts),
              "")
        << c.path;
    // An online path lets both the scan and the completion reach their bodies, which makes two
    // calls; an offline one lets neither through.
    EXPECT_EQ(rec->calls.size(), c.offline ? 0u : 2u) << c.path;
    EXPECT_EQ(logs.contains(fmt::format("[TaskQueue] Skipping scan for directory #{} — drive offline", id)), c.offline)
        << c.path;
  }
}

TEST_F(TaskDispatchTest, LibraryIsResolvedFirstForEveryTaskType) {
  // An unknown task type on its own succeeds with a warning. The error here shows that the library
  // is looked up before the type is examined.
  EXPECT_EQ(run("no_such_type", Json{{"library_id", "lib-x"}}), "Not found: Library 'lib-x' not found or not mounted");
  EXPECT_EQ(run("upload", Json{{"library_id", "lib-x"}, {"image_id", 1}, {"directory_id", 1}}),
            "Not found: Library 'lib-x' not found or not mounted");

  tessara::testing::TempDir other_root;
  auto other = db::open_library(other_root.path(), "Other");
  // The uuid is copied out before the library is moved into the registry, since the moved-from
  // object can no longer be relied on for it.
  const std::string other_uuid = other.uuid;
  db::register_library(*state->libraries, std::move(other));
  // Only the other library's uuid selects that library. The word primary, the primary's own uuid,
  // a number and null all lead to the primary one, so a library_id that is not text counts as not
  // given.
  for (const Json& lib : {Json(other_uuid), Json("primary"), Json(primary_uuid()), Json(7), Json(nullptr)}) {
    rec->calls.clear();
    EXPECT_EQ(run("tag", Json{{"library_id", lib}, {"image_id", 1}, {"directory_id", 1}}), "");
    ASSERT_EQ(rec->calls.size(), 1u);
    EXPECT_EQ(rec->calls[0]["library"], lib == Json(other_uuid) ? other_uuid : primary_uuid()) << lib.dump();
  }
}

TEST_F(TaskDispatchTest, UnknownTypesAreMatchedCaseSensitivelyAndSucceedWithAWarning) {
  // The payload would be valid for tag, so the capital letter is the only reason that no body is
  // called.
  EXPECT_EQ(run("Tag", Json{{"image_id", 1}, {"directory_id", 1}}), "");
  EXPECT_TRUE(rec->calls.empty());
  EXPECT_TRUE(logs.contains("[WARN] [TaskQueue] Unknown task type: Tag"));
}

TEST_F(TaskDispatchTest, UploadOnlyLogs) {
  // Uploads have no entry in TaskBodies. The task checks its two ids, writes the log line and
  // ends.
  EXPECT_EQ(run("upload", Json{{"image_id", 4}, {"directory_id", 2}}), "");
  EXPECT_TRUE(rec->calls.empty());
  EXPECT_TRUE(logs.contains("[INFO] [TaskQueue] Upload task processed for image #4 in directory #2"));
}

TEST_F(TaskDispatchTest, VerifyAndAgeDetectPassTheirArguments) {
  EXPECT_EQ(run("verify_files", Json::object()), "");
  EXPECT_EQ(run("verify_files", Json{{"directory_id", 6}}), "");
  // The age_detect body receives the whole payload as it is, not single values picked from it, so
  // the comparison below covers every key.
  const Json age{{"image_id", 3}, {"directory_id", 2}, {"image_path", "/p.png"}};
  EXPECT_EQ(run("age_detect", age), "");
  ASSERT_EQ(rec->calls.size(), 3u);
  EXPECT_EQ(rec->calls[0], (Json{{"body", "verify"}, {"library", primary_uuid()}, {"dir", nullptr}}));
  EXPECT_EQ(rec->calls[1]["dir"], 6);
  EXPECT_EQ(rec->calls[2]["payload"], age);
}

TEST_F(TaskDispatchTest, ExtractMetadataSteps) {
  // The file must really exist, because a path that is not on disk ends the task before
  // extraction.
  const auto image = (files.path() / "a.png").string();
  tessara::testing::write_file(image, "x");
  struct Case {
    const char* what;
    Json payload;
    std::vector<std::string> bodies;
  };
  // A missing image id or a missing file ends the task quietly, with success and no body called.
  // The refresh step comes before extract and needs both complete_import as the boolean true and a
  // directory_id; lacking either, only extract runs.
  const std::vector<Case> cases{
      {"no image id", Json{{"image_path", image}, {"directory_id", 1}}, {}},
      {"file missing", Json{{"image_id", 2}, {"image_path", image + ".gone"}}, {}},
      {"plain", Json{{"image_id", 2}, {"image_path", image}}, {"extract"}},
      {"complete import", Json{{"image_id", 2}, {"directory_id", 1}, {"image_path", image}, {"complete_import", true}},
       {"refresh", "extract"}},
      {"complete import without folder", Json{{"image_id", 2}, {"image_path", image}, {"complete_import", true}},
       {"extract"}},
      {"complete import as text", Json{{"image_id", 2}, {"directory_id", 1}, {"image_path", image},
                                       {"complete_import", "true"}},
       {"extract"}},
  };
  for (const auto& c : cases) {
    rec->calls.clear();
    EXPECT_EQ(run("extract_metadata", c.payload), "") << c.what;
    std::vector<std::string> bodies;
    // The order of the names matters as well: the vectors compare element by element, so extract
    // before refresh would fail.
    for (auto& call : rec->calls) bodies.push_back(call["body"]);
    EXPECT_EQ(bodies, c.bodies) << c.what;
  }
}

TEST_F(TaskDispatchTest, ExtractMetadataFindsThePathInTheDirectoryDatabase) {
  const auto image = (files.path() / "b.png").string();
  tessara::testing::write_file(image, "x");
  const auto& library = *state->libraries->primary();
  {
    auto dir_conn = db::directory_db_pool(library.directory_dbs, 5).get();
    // The path is spread over two tables: image_files holds it and refers to the image through
    // image_id, here 9.
    dir_conn->execute("INSERT INTO images (id, filename, file_hash) VALUES (9, 'b.png', 'h')");
    dir_conn->execute("INSERT INTO image_files (image_id, original_path, file_exists) VALUES (9, ?1, 1)", image);
  }
  EXPECT_EQ(lookup_image_file_path(library, 5, 9), image);
  EXPECT_EQ(lookup_image_file_path(library, 5, 10), std::nullopt);
  // A folder without a database gets none, and no database is made for it.
  EXPECT_EQ(lookup_image_file_path(library, 6, 9), std::nullopt);
  EXPECT_FALSE(db::directory_db_exists(library.directory_dbs.directories(), 6));

  // The payload has no image_path, so the path must come from the database of folder 5. The file
  // was written above because it still has to exist on disk.
  EXPECT_EQ(run("extract_metadata", Json{{"image_id", 9}, {"directory_id", 5}}), "");
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->calls[0], (Json{{"body", "extract"}, {"path", image}, {"dir", 5}, {"image", 9}}));
}

TEST_F(TaskDispatchTest, KnownTypeWithoutItsBodyFailsNamingTheBody) {
  // Folder and image are real so that each task gets as far as calling its body. With a missing
  // image file, extract_metadata would end with success and the absent body would go unnoticed.
  const auto folder = files.path().string();
  const auto image = (files.path() / "c.png").string();
  tessara::testing::write_file(image, "x");
  // A default TaskBodies has no body set at all.
  const TaskBodies none;
  struct Case {
    std::string type;
    Json payload;
    std::string body;
  };
  // Every payload is complete, which leaves the absent body as the only cause of an error. With
  // complete_import the refresh body is named, as it is the first one needed; without it the error
  // names extract_image_metadata.
  const std::vector<Case> cases{
      {"scan_directory", Json{{"directory_id", 1}, {"directory_path", folder}}, "run_directory_scan"},
      {"verify_files", Json::object(), "run_file_verification"},
      {"tag", Json{{"directory_id", 1}, {"image_id", 1}}, "tag_image"},
      {"extract_metadata", Json{{"image_id", 1}, {"image_path", image}}, "extract_image_metadata"},
      {"extract_metadata", Json{{"image_id", 1}, {"directory_id", 1}, {"image_path", image}, {"complete_import", true}},
       "refresh_hash_and_dimensions"},
      {"complete_directory_imports", Json{{"directory_id", 1}}, "complete_directory_imports"},
      {"age_detect", Json{{"image_id", 1}}, "age_detect"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.type, c.payload, none), "Internal error: Task body not available: " + c.body) << c.type;
}

TEST_F(TaskDispatchTest, BodyErrorsAndOtherExceptionsReachTheCaller) {
  TaskBodies bodies = recording_bodies(rec);
  // An AppError from a body passes through with its own kind, so the caller still sees that the
  // service was unavailable.
  bodies.run_file_verification = [](std::optional<std::int64_t>, const db::LibraryHandle&) {
    throw AppError::service_unavailable("later");
  };
  EXPECT_EQ(run("verify_files", Json::object(), bodies), "Service unavailable: later");
  // Any other exception is turned into an internal AppError that keeps the original text. Since
  // run catches nothing but AppError, the conversion must happen inside run_task.
  bodies.run_file_verification = [](std::optional<std::int64_t>, const db::LibraryHandle&) {
    throw std::runtime_error("crashed");
  };
  EXPECT_EQ(run("verify_files", Json::object(), bodies), "Internal error: Task join error: crashed");
}

}  // namespace
}  // namespace tessara::services
