// The real program with the two tagging add-ons as fakes: tag and age_detect tasks end to end.
// The add-ons keep their fixed ports (18001, 18002), so the test runs itself again inside a
// network namespace of its own (`unshare -rn`, loopback brought up) and does its work there.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "db/sqlite.h"
#include "platform/process.h"
#include "support/image_fixtures.h"
#include "support/program_fixture.h"
#include "support/namespace_required.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::eventually;
using tessara::testing::http;
using tessara::testing::Program;
using tessara::testing::program_path;
using tessara::testing::TempDir;

constexpr const char* kInsideVar = "TESSARA_TEST_IN_NETNS";

bool bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// The sidecar both fake interpreters run: /health, /predict and /detect. While the file "hold"
// exists in the control folder an answer is held back (the file "held" tells that one waits).
constexpr const char* kFakeSidecar = R"py(import json, os, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ctl = sys.argv[1]
port = int(sys.argv[sys.argv.index("--port") + 1])
with open(os.path.join(ctl, "%d.pid" % port), "w") as f:
    f.write(str(os.getpid()))

class Handler(BaseHTTPRequestHandler):
    def reply(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply(200 if self.path == "/health" else 404, {"status": "ok"})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        if os.path.exists(os.path.join(ctl, "hold")):
            open(os.path.join(ctl, "held"), "w").close()
            while os.path.exists(os.path.join(ctl, "hold")):
                time.sleep(0.05)
        if self.path == "/predict":
            self.reply(200, {"tags": [{"name": "Blue Sky", "confidence": 0.9},
                                      {"name": "cloud", "confidence": 0.6, "category": "general"},
                                      {"name": "blue sky", "confidence": 0.4}], "rating": "general"})
        elif self.path == "/detect" and os.path.exists(body["file_path"]):
            self.reply(200, {"num_faces": 2, "faces": [], "min_age": 12, "max_age": 34, "detected_ages": "34,12"})
        else:
            self.reply(404, {"detail": "Image file not found"})

    def log_message(self, *args):
        pass

ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
)py";

// An interpreter that passes the start's checks: its version, the package installs, the inference
// runtime probe; uvicorn runs the fake sidecar.
void write_fake_venv(const fs::path& venv, const fs::path& sidecar, const fs::path& ctl) {
  const std::string probe =
      R"({"onnxruntime":"1.23.2","packages":{"onnxruntime-gpu":"1.23.2","nvidia-cublas-cu12":"12.0",)"
      R"("nvidia-cuda-runtime-cu12":"12.0","nvidia-cudnn-cu12":"9.24.0.43"},"available_providers":["CUDAExecutionProvider"]})";
  const fs::path python = venv / "bin" / "python";
  tessara::testing::write_file(python, "#!/bin/sh\n"
                                       "case \"$1\" in\n"
                                       "  --version) echo 'Python 3.11.2'; exit 0;;\n"
                                       "  -c) echo '" + probe + "'; exit 0;;\n"
                                       "  -m) if [ \"$2\" = uvicorn ]; then shift 2; exec /usr/bin/python3 '" +
                                       sidecar.string() + "' '" + ctl.string() +
                                       "' \"$@\"; fi; exit 0;;\n"
                                       "esac\n"
                                       "exit 0\n");
  ::chmod(python.c_str(), 0755);
}

void tagging_program_sql(const fs::path& db, const std::string& statement) {
  platform::ProcessOptions o;
  o.argv = {"sqlite3", "-cmd", ".timeout 60000", db.string(), statement};
  o.timeout = std::chrono::minutes(2);
  auto r = platform::run_process(o);
  ASSERT_TRUE(r.success()) << r.stderr_text;
}

// One value as text ("" for none).
std::string query(const fs::path& db, const std::string& statement) {
  auto c = db::Connection::open(db, db::OpenMode::ReadOnly);
  c.exec("PRAGMA busy_timeout = 60000");
  auto st = c.prepare(statement);
  if (!st.step() || st.is_null(0)) return "";
  return st.column_type(0) == db::ColumnType::Text ? st.get<std::string>(0) : std::to_string(st.get<std::int64_t>(0));
}

std::string task_state(const fs::path& data, std::int64_t id) {
  return query(data / "library.db",
               "SELECT status || '|' || COALESCE(error_message, '') FROM task_queue WHERE id = " + std::to_string(id));
}

std::int64_t add_tag_task(const fs::path& data, std::int64_t dir, std::int64_t image) {
  const fs::path db = data / "library.db";
  tagging_program_sql(db, "INSERT INTO task_queue (task_type, payload) VALUES ('tag', '{\"directory_id\":" + std::to_string(dir) +
              ",\"image_id\":" + std::to_string(image) + "}')");
  return std::stoll(query(db, "SELECT MAX(id) FROM task_queue"));
}

std::int64_t add_directory(std::uint16_t port, const fs::path& folder) {
  auto r = http(port, "POST", "/api/directories",
                Json{{"path", folder.string()}, {"auto_age_detect", true}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? Json::parse(r.body)["id"].get<std::int64_t>() : -1;
}

std::string links(const fs::path& data, std::int64_t dir) {
  auto c = db::Connection::open(data / "directories" / (std::to_string(dir) + ".db"), db::OpenMode::ReadOnly);
  c.exec("PRAGMA busy_timeout = 60000");
  auto st = c.prepare("SELECT image_id, tag_id, confidence, is_manual FROM image_tags ORDER BY image_id, tag_id");
  std::string out;
  while (st.step())
    out += fmt::format("{}:{}:{}:{} ", st.get<std::int64_t>(0), st.get<std::int64_t>(1), st.get<double>(2),
                       st.get<std::int64_t>(3));
  return out;
}

std::string tags(const fs::path& data) {
  auto c = db::Connection::open(data / "library.db", db::OpenMode::ReadOnly);
  c.exec("PRAGMA busy_timeout = 60000");
  auto st = c.prepare("SELECT id, name, category, post_count FROM tags ORDER BY id");
  std::string out;
  while (st.step())
    out += fmt::format("{}:{}:{}:{} ", st.get<std::int64_t>(0), st.get<std::string>(1), st.get<std::string>(2),
                       st.get<std::int64_t>(3));
  return out;
}

// Ends the fake sidecar whose pid the file holds, unless it has ended already: the pid may name
// another process by now (no pid namespace here), so it is signalled only while it still runs the
// fake from this test's control folder.
void kill_pid_file(const fs::path& file) {
  std::ifstream f(file);
  int pid = 0;
  if (!(f >> pid) || pid <= 0) return;
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (args.find((file.parent_path().parent_path() / "fake_sidecar.py").string()) != std::string::npos)
    ::kill(pid, SIGKILL);
}

void run_inside() {
  ASSERT_TRUE(bring_loopback_up());
  TempDir tmp;
  const fs::path data = tmp / "data", ctl = tmp / "ctl", sidecar = tmp / "fake_sidecar.py";
  fs::create_directories(ctl);
  tessara::testing::write_file(sidecar, kFakeSidecar);
  const fs::path first = tmp / "first", second = tmp / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  tessara::testing::write_solid(first / "a.png", 24, 24);
  tessara::testing::write_solid(second / "b.png", 32, 32);
  const std::uint16_t port = tessara::testing::free_port();
  const fs::path library_db = data / "library.db";

  // No add-on installed: age detection skips, tagging fails for good after three runs.
  {
    Program program(data, port);
    ASSERT_TRUE(program.ready()) << program.output();
    ASSERT_EQ(add_directory(port, first), 1);
    ASSERT_TRUE(eventually([&] { return program.count("[TaskQueue] Skipping age detect for image #1 (age-detector not running)") > 0; },
                           std::chrono::seconds(120)))
        << program.output();
    const std::int64_t task = add_tag_task(data, 1, 1);
    ASSERT_TRUE(eventually([&] { return task_state(data, task).rfind("failed|", 0) == 0; }, std::chrono::seconds(120)))
        << task_state(data, task);
    EXPECT_EQ(query(library_db, "SELECT attempts FROM task_queue WHERE id = " + std::to_string(task)), "3");
    EXPECT_EQ(task_state(data, task),
              "failed|Internal error: Auto Tagger is not running for directory 1, image 1 (status: NotInstalled)");
    EXPECT_EQ(query(data / "directories/1.db", "SELECT COUNT(*) FROM images WHERE age_detection_data IS NOT NULL"), "0");
    EXPECT_EQ(tags(data), "");
  }

  // Both add-ons installed (the fakes) and started through the start route.
  write_fake_venv(data / "addons/auto-tagger/venv", sidecar, ctl);
  write_fake_venv(data / "addons/age-detector/venv", sidecar, ctl);
  std::string expected_links1, expected_links2, expected_tags;
  {
    Program program(data, port);
    ASSERT_TRUE(program.ready()) << program.output();
    for (const char* id : {"auto-tagger", "age-detector"}) {
      auto r = http(port, "POST", std::string("/api/addons/") + id + "/start");
      ASSERT_EQ(r.status, 200) << id << ": " << r.body << program.output();
    }
    ASSERT_EQ(add_directory(port, second), 2);
    const fs::path second_db = data / "directories/2.db";
    ASSERT_TRUE(eventually([&] { return query(second_db, "SELECT COUNT(*) FROM images WHERE age_detection_data IS NOT NULL") == "1"; },
                           std::chrono::seconds(120)))
        << program.output();
    EXPECT_EQ(query(second_db, "SELECT num_faces || '|' || min_detected_age || '|' || max_detected_age || '|' || "
                               "detected_ages || '|' || age_detection_data FROM images"),
              R"(2|12|34|34,12|{"detected_ages":"34,12","faces":[],"max_age":34,"min_age":12,"num_faces":2})");

    const std::int64_t t1 = add_tag_task(data, 1, 1), t2 = add_tag_task(data, 2, 1);
    ASSERT_TRUE(eventually([&] { return task_state(data, t1) == "completed|" && task_state(data, t2) == "completed|"; },
                           std::chrono::seconds(120)))
        << task_state(data, t1) << " / " << task_state(data, t2) << program.output();
    // The program's output reaches the test through a pipe read on its own thread, so a line written
    // before a task completed may still be on its way when the completion is seen in the database.
    for (const char* line : {"[TaskQueue] Tagged directory #1 image #1 with 3 automatic tags",
                             "[TaskQueue] Tagged directory #2 image #1 with 3 automatic tags"}) {
      EXPECT_TRUE(eventually([&] { return program.count(line) >= 1; })) << line;
      EXPECT_EQ(program.count(line), 1u) << line;
    }
    expected_tags = tags(data);
    expected_links1 = links(data, 1);
    expected_links2 = links(data, 2);
    EXPECT_EQ(expected_tags, "1:blue_sky:general:2 2:cloud:general:2 ");
    EXPECT_EQ(expected_links1, "1:1:0.9:0 1:2:0.6:0 ");
    EXPECT_EQ(expected_links2, expected_links1);
  }

  // Killed while the tagger holds back its answer; after a restart the task runs again.
  {
    auto program = std::make_unique<Program>(data, port);
    ASSERT_TRUE(program->ready()) << program->output();
    // Resumed at start when the exit kept them enabled, else started here; both answer 200.
    for (const char* id : {"auto-tagger", "age-detector"})
      ASSERT_EQ(http(port, "POST", std::string("/api/addons/") + id + "/start").status, 200) << program->output();
    tessara::testing::write_file(ctl / "hold", "");
    const std::int64_t task = add_tag_task(data, 1, 1);
    ASSERT_TRUE(eventually([&] { return fs::exists(ctl / "held"); }, std::chrono::seconds(120))) << program->output();
    program->stop(SIGKILL);
    program.reset();
    // The sidecars outlive a killed program: end them so the restart can have their ports.
    kill_pid_file(ctl / "18001.pid");
    kill_pid_file(ctl / "18002.pid");
    fs::remove(ctl / "hold");
    EXPECT_EQ(task_state(data, task), "processing|");

    Program restarted(data, port);
    ASSERT_TRUE(restarted.ready()) << restarted.output();
    // The workers may meet the task before the add-on is back; a retry then finds it running.
    ASSERT_TRUE(eventually([&] { return task_state(data, task).rfind("completed|", 0) == 0; }, std::chrono::seconds(120)))
        << task_state(data, task) << restarted.output();
    EXPECT_EQ(tags(data), expected_tags);
    EXPECT_EQ(links(data, 1), expected_links1);
    EXPECT_EQ(links(data, 2), expected_links2);
    restarted.stop();
  }
  kill_pid_file(ctl / "18001.pid");
  kill_pid_file(ctl / "18002.pid");
  EXPECT_EQ(query(library_db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(data / "directories/1.db", "PRAGMA integrity_check"), "ok");
}

TEST(TaggingProgram, TagAndAgeTasksEndToEnd) {
  if (std::getenv(kInsideVar)) {
    run_inside();
    return;
  }
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  platform::ProcessOptions probe;
  probe.argv = {"/usr/bin/unshare", "-rn", "true"};
  if (!fs::exists(probe.argv[0]) || !platform::run_process(probe).success())
    TESSARA_NAMESPACE_UNAVAILABLE() << "cannot make a network namespace here (unshare -rn refused)";
  platform::ProcessOptions o;
  o.argv = {"/usr/bin/unshare", "-rn", fs::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=TaggingProgram.TagAndAgeTasksEndToEnd"};
  o.env = {{kInsideVar, "1"}};
  o.timeout = std::chrono::minutes(10);
  auto r = platform::run_process(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.success()) << r.stdout_text << r.stderr_text;
}

}  // namespace
}  // namespace tessara::app
