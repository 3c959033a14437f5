// The real program starts the carried auto-tagger and age-detector apps through the add-on start
// route, in a network namespace of the test's own so that their fixed ports are free. The venvs see
// Debian's packages; the auto-tagger's also sees the test stand-ins (an ONNX runtime over OpenCV)
// through a .pth file and has a current deployment record, so the start's runtime probe passes and
// no pip runs. The tag and age_detect tasks then go through the running apps.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "addons/addon_catalog.h"
#include "addons/addon_paths.h"
#include "addons/inference_runtime.h"
#include "addons/requirements.h"
#include "core/json.h"
#include "db/sqlite.h"
#include "platform/process.h"
#include "services/tasks/task_bodies.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::app::sidecar_program {
namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;
using namespace std::chrono_literals;
using tessara::testing::eventually;
using tessara::testing::plain_http;
using tessara::testing::Program;
using tessara::testing::TempDir;

constexpr std::uint16_t kSidecarAppsProgramPort = 8790;
constexpr std::uint16_t kTaggerPort = 18001;
constexpr std::uint16_t kAgePort = 18002;
const fs::path kSidecarAppsProgramSidecars = TESSARA_SIDECARS_DIR;

// Throws on a failed or timed-out script, with its stderr in the message, so a broken preparation
// step ends the test there instead of showing up later as a puzzling add-on error.
void run_python(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {"/usr/bin/python3"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = 2min;
  auto r = platform::run_process(o);
  if (!r.success()) throw std::runtime_error("python3 failed: " + r.stderr_text);
}

// The record a CPU fallback leaves, for the requirement list the start computes.
void write_cpu_deployment(const fs::path& addon_folder) {
  const ta::AddonDescriptor* d = ta::find_addon("auto-tagger");
  // The requirement list comes from the same catalog entry that the program uses, and both
  // revisions below are computed from it. A change to the catalog's packages therefore does not
  // make this record stale.
  const ta::Requirements gpu = ta::sidecar_pip_packages("auto-tagger", d->python_packages);
  // In these nested lists a list made up of key and value pairs becomes an object, so packages and
  // preload are objects, while available_providers holds one plain string and becomes an array of
  // one element.
  core::Json probe = {{"onnxruntime", "1.23.2"},
                      {"available_providers", {"CPUExecutionProvider"}},
                      {"packages", {{"onnxruntime", "1.23.2"}}},
                      {"preload", {{"attempted", false}, {"succeeded", nullptr}, {"error", nullptr}}}};
  ta::AddonDependencyDeployment record{ta::dependency_revision(gpu), ta::dependency_revision(ta::cpu_requirements(gpu)),
                                       "cpu", probe,
                                       "GPU runtime probe failed: no CUDA here; restored the verified CPU inference "
                                       "runtime; use Repair to retry CUDA"};
  tessara::testing::write_file(addon_folder / "dependency-deployment.json", ta::dependency_deployment_json(record));
}

// Prepares everything on disk, then enters the namespace, then starts the program. A step that
// cannot be done fills skip or failure and returns early, leaving program empty, so a test must
// pass the object to TESSARA_REQUIRE_SET_UP before it uses program. Since tmp is declared first it
// is destroyed last, after the destructor has ended the program that works inside it.
struct AppsDeployment {
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path photos = tmp / "photos";
  std::optional<tessara::testing::LoopbackNamespace> netns;
  std::optional<Program> program;
  std::string skip;     // what the machine lacks
  std::string failure;  // what failed

  AppsDeployment() {
    if (!fs::exists(tessara::testing::program_path())) {
      failure = "program not built: " + tessara::testing::program_path().string();
      return;
    }
    const fs::path tagger_venv = ta::addon_venv_dir(data, "auto-tagger");
    // Both venvs are in place before the program starts, so the start route finds them instead of
    // having to build its own.
    tessara::testing::make_standin_venv(tagger_venv, kSidecarAppsProgramSidecars / "auto-tagger/tests/standins");
    write_cpu_deployment(ta::addon_dir(data, "auto-tagger"));
    tessara::testing::make_fixture_venv(ta::addon_venv_dir(data, "age-detector"));
    // The model goes into the folder where the tagger looks for vit-v3. The health check later
    // compares the reported size with the model.onnx found there.
    run_python({(kSidecarAppsProgramSidecars / "auto-tagger/tests/tiny_model.py").string(), (data / "models/tagger/vit-v3").string()});
    fs::create_directories(photos);
    // A plain blue picture makes the tiny model's answer predictable: the tests expect exactly the
    // tags blue_theme and blue_hair_girl for it.
    run_python({"-c", "import sys; from PIL import Image; Image.new('RGB', (64, 48), (0, 0, 255)).save(sys.argv[1])",
                (photos / "blue.png").string()});

    // This has to come before the program is started. A child process inherits the network
    // namespace of the thread that creates it, so the program and the apps it launches bind their
    // fixed ports inside, where this thread's own HTTP requests also reach them.
    netns.emplace();
    if (!netns->error().empty()) {
      // The call returns a reference to one of the two strings, so the same message ends up either
      // as a reason to skip or as a failure.
      tessara::testing::namespace_unavailable_slot(skip, failure) =
          "cannot make a network namespace here: " + netns->error();
      return;
    }
    // The folder must exist before the program gets it as TMPDIR. Temporary files then land under
    // tmp and go away with it.
    fs::create_directories(tmp / "tmp");
    program.emplace(data, kSidecarAppsProgramPort, Program::Env{{"TMPDIR", (tmp / "tmp").string()}});
  }
  ~AppsDeployment() {
    program.reset();  // inside the namespace, before the thread leaves it
    netns.reset();
  }
};

std::string read(const fs::path& p) { return tessara::testing::read_file(p); }

// With exceptions turned off, text that is not JSON gives a discarded value instead of a throw.
// Its is_object() is false, which lets a poll treat such a reply as not ready yet.
core::Json sidecar_apps_program_json_of(const std::string& body) { return core::Json::parse(body, nullptr, false); }

// Adds the photos folder and waits for its image: (directory id, image id).
std::pair<std::int64_t, std::int64_t> import_photos(AppsDeployment& s) {
  auto created = plain_http(kSidecarAppsProgramPort, "POST", "/api/directories", "application/json",
                            core::Json{{"path", s.photos.string()}, {"name", "Photos"}}.dump());
  if (created.status != 200) throw std::runtime_error("directory not added: " + created.body);
  const auto directory_id = sidecar_apps_program_json_of(created.body)["id"].get<std::int64_t>();
  // Stays 0 if no image turns up in time, which is why the callers assert that the id is greater
  // than 0 before they use it.
  std::int64_t image_id = 0;
  eventually(
      [&] {
        auto listed = sidecar_apps_program_json_of(plain_http(kSidecarAppsProgramPort, "GET", "/api/images").body);
        // An unreadable reply, a reply without the images key and an empty list all count as not
        // yet, so the poll simply goes on.
        if (!listed.is_object() || !listed.contains("images") || listed["images"].empty()) return false;
        image_id = listed["images"][0]["id"].get<std::int64_t>();
        return true;
      },
      120s);
  return {directory_id, image_id};
}

// Writes a task row as the guardians would and waits for it to end: (status, error message).
std::pair<std::string, std::string> run_task(AppsDeployment& s, const std::string& type, const core::Json& payload,
                                             int priority) {
  std::int64_t id = 0;
  {
    auto db = db::Connection::open(s.data / "library.db");
    // The running program uses the same database file, so a lock is waited for up to 10 seconds
    // instead of failing the insert at once.
    db.exec("PRAGMA busy_timeout = 10000");
    db.execute("INSERT INTO task_queue (task_type, payload, priority) VALUES (?1, ?2, ?3)", type, payload.dump(),
               priority);
    // SQLite keeps this value per connection, so rows that the program inserts meanwhile cannot
    // change it. The enclosing block then closes the writing connection before the polling starts.
    id = db.last_insert_rowid();
  }
  std::pair<std::string, std::string> out;
  eventually(
      [&] {
        // Each poll opens its own read-only connection, so no connection stays open between polls
        // while the program works on the queue.
        auto db = db::Connection::open(s.data / "library.db", db::OpenMode::ReadOnly);
        db.exec("PRAGMA busy_timeout = 10000");
        out.first = db.query_one<std::string>("SELECT status FROM task_queue WHERE id = ?1", id);
        // The NULL test sits in the query so that a missing message gives no row and then an empty
        // string, and a NULL is never read into a std::string.
        out.second =
            db.query_optional<std::string>(
                  "SELECT error_message FROM task_queue WHERE id = ?1 AND error_message IS NOT NULL", id)
                .value_or("");
        // Any other status keeps the poll going. If the 180 seconds run out, the last status seen
        // is returned, and the caller's comparison with completed then fails and shows it.
        return out.first == "completed" || out.first == "failed";
      },
      180s);
  return out;
}

// Goes from the outside in: both apps are started through the program's route, the deployed files
// are compared with the tree, and then the apps are asked directly on their own ports.
TEST(SidecarAppsProgram, StartRouteDeploysAndServesBothApps) {
  AppsDeployment s;
  TESSARA_REQUIRE_SET_UP(s);
  ASSERT_TRUE(s.program->ready(120s)) << s.program->output();

  auto started = plain_http(kSidecarAppsProgramPort, "POST", "/api/addons/auto-tagger/start");
  ASSERT_EQ(started.status, 200) << started.body << s.program->output();
  started = plain_http(kSidecarAppsProgramPort, "POST", "/api/addons/age-detector/start");
  ASSERT_EQ(started.status, 200) << started.body << s.program->output();

  // The carried files are written as they are in the tree.
  for (const char* file : {"auto-tagger/app.py", "auto-tagger/runtime_probe.py", "auto-tagger/tagger_models.py",
                           "auto-tagger/tagger_ratings.py", "auto-tagger/tagger_diagnostic.py", "age-detector/app.py"})
    EXPECT_EQ(read(s.data / "addons" / file), read(kSidecarAppsProgramSidecars / file)) << file;

  auto health = sidecar_apps_program_json_of(plain_http(kTaggerPort, "GET", "/health").body);
  // Starting the app does not load the model. These two values are the baseline for the second
  // health request, made after a prediction, where execution_state has become cpu.
  EXPECT_EQ(health["model_loaded"], false);
  EXPECT_EQ(health["execution_state"], "not_run");

  // This goes straight to the tagger's port and not through the program, so a failure here lies
  // with the app or its environment and not with the task queue.
  auto predicted = plain_http(kTaggerPort, "POST", "/predict", "application/json",
                              core::Json{{"file_path", (s.photos / "blue.png").string()}}.dump());
  ASSERT_EQ(predicted.status, 200) << predicted.body << s.program->output();
  auto tags = sidecar_apps_program_json_of(predicted.body)["tags"];
  // An assertion and not an expectation, because the lines below index into the list.
  ASSERT_EQ(tags.size(), 2u) << predicted.body;
  EXPECT_EQ(tags[0]["name"], "blue_theme");
  EXPECT_EQ(tags[1]["name"], "blue_hair_girl");

  // The platform's environment reached the app.
  health = sidecar_apps_program_json_of(plain_http(kTaggerPort, "GET", "/health").body);
  EXPECT_EQ(health["execution_state"], "cpu");
  EXPECT_EQ(health["runtime_diagnostics"]["deployment"]["runtime"], "cpu");
  // The size is read from the file on disk, so the check still holds when the tiny model script
  // writes a different number of bytes.
  EXPECT_EQ(health["model_identity"]["bytes"], fs::file_size(s.data / "models/tagger/vit-v3/model.onnx"));

  auto age = plain_http(kAgePort, "GET", "/health");
  EXPECT_EQ(age.status, 200);
  // The whole object is compared, so a backend that is added or missing fails the test as much as
  // one that is reported as available.
  EXPECT_EQ(sidecar_apps_program_json_of(age.body)["backends"],
            (core::Json{{"insightface", false}, {"mivolo", false}, {"opencv", false}}));
  // The program copies the app's stderr into its own output under this prefix. At least one such
  // line must be there; the exact number is left open.
  EXPECT_GT(s.program->count("[Addon:auto-tagger][stderr] "), 0u) << s.program->output();
}

// Started and answering, with the photos folder imported: (directory id, image id).
std::pair<std::int64_t, std::int64_t> start_both_and_import(AppsDeployment& s) {
  // Problems are thrown here because the fatal gtest assertions can only be used in functions that
  // return void, and this one returns the ids.
  if (!s.program->ready(120s)) throw std::runtime_error("program not ready: " + s.program->output());
  for (const char* id : {"auto-tagger", "age-detector"}) {
    auto started = plain_http(kSidecarAppsProgramPort, "POST", std::string("/api/addons/") + id + "/start");
    if (started.status != 200) throw std::runtime_error(std::string(id) + " did not start: " + started.body);
  }
  return import_photos(s);
}

TEST(SidecarAppsProgram, TagTaskStoresTheTinyModelsTags) {
  // Checked before the deployment is built, so a program without this task body fails at once and
  // not after the long set-up and the wait in run_task.
  ASSERT_TRUE(services::registered_task_bodies().tag_image) << "the program has no body for the tag task";
  AppsDeployment s;
  TESSARA_REQUIRE_SET_UP(s);
  const auto [directory_id, image_id] = start_both_and_import(s);
  ASSERT_GT(image_id, 0) << s.program->output();

  const auto [status, error] = run_task(s, "tag", {{"directory_id", directory_id}, {"image_id", image_id}}, 0);
  ASSERT_EQ(status, "completed") << error << s.program->output();
  // The links between images and tags are in the directory's own database, named after its id
  // (directories/1.db for id 1), while the tag names are in library.db. Each link is therefore
  // looked up through the second connection instead of with a join.
  auto dir = db::Connection::open(s.data / "directories" / (std::to_string(directory_id) + ".db"),
                                  db::OpenMode::ReadOnly);
  auto lib = db::Connection::open(s.data / "library.db", db::OpenMode::ReadOnly);
  std::vector<std::string> names;
  // is_manual = 0 restricts the result to tags set automatically, the kind this task is expected
  // to store.
  auto links = dir.prepare("SELECT tag_id FROM image_tags WHERE image_id = ?1 AND is_manual = 0");
  links.bind_all(image_id);
  while (links.step())
    names.push_back(
        lib.query_one<std::string>("SELECT name || ':' || category FROM tags WHERE id = ?1", links.get<std::int64_t>(0)));
  // The query has no ORDER BY, so the names are sorted to make the comparison independent of row
  // order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blue_hair_girl:character", "blue_theme:general"}));
  // The count must be exactly 1: a task that ran twice would log the line twice even if the stored
  // tags looked the same.
  EXPECT_EQ(s.program->count("[TaskQueue] Tagged directory #" + std::to_string(directory_id) + " image #" +
                             std::to_string(image_id) + " with 2 automatic tags"),
            1u);
}

// Without MiVOLO (not in Debian), the Haar cascade alone cannot estimate ages: the sidecar answers
// 503, and the task logs that answer once and completes (no retries), storing nothing.
TEST(SidecarAppsProgram, AgeDetectTaskCompletesWithTheSidecarsRefusal) {
  ASSERT_TRUE(services::registered_task_bodies().age_detect) << "the program has no body for the age_detect task";
  AppsDeployment s;
  TESSARA_REQUIRE_SET_UP(s);
  const auto [directory_id, image_id] = start_both_and_import(s);
  ASSERT_GT(image_id, 0) << s.program->output();

  const auto [status, error] = run_task(s, "age_detect", {{"directory_id", directory_id}, {"image_id", image_id}}, 10);
  // Only an expectation, so that the log and the database are still examined when the status is
  // wrong.
  EXPECT_EQ(status, "completed") << error;
  EXPECT_EQ(s.program->count("[TaskQueue] age-detector returned 503 Service Unavailable for image #" +
                             std::to_string(image_id) +
                             ": {\"detail\":\"MiVOLO required for age estimation with OpenCV detector\"}"),
            1u)
      << s.program->output();
  auto dir = db::Connection::open(s.data / "directories" / (std::to_string(directory_id) + ".db"), db::OpenMode::ReadOnly);
  // The row of the image exists with or without a result, so the query asks for a value that is
  // not NULL. No row coming back then means that nothing was stored.
  EXPECT_FALSE(dir.query_optional<std::string>("SELECT age_detection_data FROM images WHERE id = ?1 AND "
                                               "age_detection_data IS NOT NULL",
                                               image_id))
      << "nothing stored";
}

}  // namespace
}  // namespace tessara::app::sidecar_program
