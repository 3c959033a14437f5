/*
 * Runs the LADA runtime probe against real shell scripts and checks both the returned readiness
 * and the readiness.json left on disk. ProbeBed builds a throwaway deployment folder; a test calls
 * script() to lay down the report and the executable, then probe() to run the coroutine to its
 * end. Later tests cover the output caps of the managed command runner and the verification that
 * goes through AddonManager. The scripts and process checks rely on a POSIX shell, signals and
 * /proc.
 */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "addons/addon_manager.h"
#include "addons/lada/lada_deployment.h"
#include "addons/lada/lada_fixtures.h"
#include "addons/lada/lada_probe.h"
#include "addons/managed_command.h"
#include "core/json.h"
#include "core/run_coroutine.h"
#include "support/test_env.h"
#include "support/program_fixture.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessara::testing::read_file;
using tessara::testing::run_coroutine;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// Baseline that passes as ready; the table below spoils a field or two of it per case. Each call
// parses a fresh object, so an edit in one case cannot leak into the next.
core::Json ready_report() {
  return core::Json::parse(R"({
    "addon_version": "0.1.0", "protocol_version": 1,
    "upstream_revision": "1111111111111111111111111111111111111111", "revision_compatible": true,
    "model_revision": "2222222222222222222222222222222222222222", "model_revision_compatible": true,
    "weights_ready": true, "requested_backend": "auto", "active_backend": "cuda", "ready": true,
    "backend_evidence": {"active": "cuda", "tensor_operation": true},
    "model_evidence": {"model_path_operation": true}, "unknown_extra": 5})");
}

// A deployment folder whose probe program is a shell script: it records its argv and thread
// variables, prints report.json, then runs `tail` (shell lines) and exits with `code`.
struct ProbeBed {
  // Declared first because the initializer of folder uses it, and members are initialized in
  // declaration order.
  TempDir tmp;
  fs::path folder = tmp / "lada";
  LadaDeployment record;
  LadaProbeContext context;

  // The record is read through the real loader, so a fixture the loader rejects makes std::get
  // throw here rather than letting a test run on an empty record.
  ProbeBed() {
    write_file(folder / "deployment.json", tessara::testing::kValidLadaDeployment);
    record = std::get<LadaDeployment>(load_lada_deployment(folder));
    // Both paths are replaced after loading, so the run starts the script in the temporary folder
    // and not whatever path the fixture text holds.
    record.executable = folder / "runtime/bin/tessara-lada-sidecar";
    record.probe_config = folder / "probe.json";
    // One empty directory fills all three context paths, which keeps the result independent of the
    // hardware of the host.
    fs::create_directories(tmp / "no-accelerators");
    auto root = tessara::testing::test_lada_trust_root();
    context = {root.upstream.revision, root.model_repository.revision,
               {tmp / "no-accelerators", tmp / "no-accelerators", tmp / "no-accelerators"}};
  }

  // Must run before probe(), unless a missing program is the point of the test. The report goes
  // through a file and `cat`, so its quotes need no shell escaping. The exit line follows the
  // tail, so a tail that loops or kills the shell never reaches `code`.
  void script(const std::string& report, const std::string& tail, int code = 0) {
    write_file(folder / "report.json", report);
    // The script uses relative names, so it depends on being started with the deployment folder as
    // its working directory. One argument goes on each line of argv.txt, which lets a test compare
    // the whole command line as text.
    write_file(record.executable,
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > argv.txt\n"
               "printf '%s %s %s %s' \"$OMP_NUM_THREADS\" \"$MKL_NUM_THREADS\" \"$OPENBLAS_NUM_THREADS\" "
               "\"$NUMEXPR_NUM_THREADS\" > threads.txt\n"
               "cat report.json\n" +
                   tail + "\nexit " + std::to_string(code) + "\n");
    // Without the execute bit the kernel refuses to start the script, and each case would end as a
    // spawn failure.
    fs::permissions(record.executable, fs::perms::owner_all);
  }

  // Blocks until the coroutine finishes. The default limit is generous so that a slow machine does
  // not turn an ordinary case into a timeout.
  LadaReadiness probe(std::chrono::milliseconds limit = 60s) {
    return run_coroutine(lada_runtime_probe(limit, folder, record, LadaBackendPreference::Auto, context));
  }
};

// Signal 0 delivers nothing and just tests whether the pid exists; ESRCH means it does not, while
// a permission error means it does. A killed process that nobody has reaped yet still answers, so
// a zombie is counted as gone too.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself hold spaces or a ')', so the search starts
  // from the right. In "42 (a) b) Z 1" the last ')' is followed by a space, and the state letter
  // is two places on. An empty line, as when the process vanishes before the read, gives false.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(LadaProbe, ReadyReportIsProvenAndPersisted) {
  ProbeBed bed;
  bed.script(ready_report().dump(), "");
  LadaReadiness r = bed.probe();
  EXPECT_EQ(r.status, LadaReadinessStatus::Ready) << r.reason.value_or("");
  EXPECT_EQ(r.reason, std::nullopt);
  EXPECT_EQ(r.active_backend, LadaBackend::Cuda);
  ASSERT_TRUE(r.probe_evidence);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.probe_evidence->items()) keys.push_back(k);
  // The list leaves out unknown_extra and gains backend_error, issues, model_error and reason,
  // which the report did not have: evidence is the fixed set of known fields, not a copy of the
  // input.
  EXPECT_EQ(keys, (std::vector<std::string>{"active_backend", "addon_version", "backend_error", "backend_evidence",
                                            "issues", "model_error", "model_evidence", "model_revision",
                                            "model_revision_compatible", "protocol_version", "ready", "reason",
                                            "requested_backend", "revision_compatible", "upstream_revision",
                                            "weights_ready"}));
  EXPECT_EQ(read_file(bed.folder / "readiness.json"), lada_readiness_file_text(r));
  // The shell's "$@" excludes the program path, so the list starts at the subcommand.
  EXPECT_EQ(read_file(bed.folder / "argv.txt"),
            "probe\n--config\n" + (bed.folder / "probe.json").string() + "\n--backend\nauto\n");
  EXPECT_EQ(read_file(bed.folder / "threads.txt"), "1 1 1 1");
}

// Each row edits the ready report, adds shell lines after it and picks an exit code, so a row
// shows which signal wins when the report, stderr and the exit status disagree.
TEST(LadaProbe, OutcomesOfTheReportAndTheRun) {
  const std::string long_error(600, 'e');
  // The expected text is computed by the same function the probe result is held against, so
  // rewording it does not break the table. The temporary ProbeBed lives to the end of this full
  // expression, long enough for its record to be read.
  const std::string driver = driver_issue_readiness({}, LadaBackendPreference::Auto,
                                                    ProbeBed().record.backend_compatibility)
                                 .message;
  struct Case {
    const char* name;
    // Setting the value to null means that no report is printed at all.
    std::function<void(core::Json&)> edit;
    std::string tail;
    int code;
    LadaReadinessStatus status;
    std::string reason;  // a trailing "*" matches any rest
  };
  using S = LadaReadinessStatus;
  const auto none = [](core::Json&) {};
  // In the first rows, a line after the report makes the whole of stdout invalid JSON, and trimmed
  // stderr text, when there is some, replaces the parse error as the reason. `kill -9 $$` ends the
  // shell by a signal, so there is no exit code to name and the text says unknown.
  const std::vector<Case> cases = {
      {"log line after the report", none, "echo 'loaded weights'", 0, S::RuntimeFailure,
       "LADA runtime probe failed with exit code 0: invalid probe response: *"},
      {"stderr explains the failure", none, "echo 'loaded weights'; echo '  cuda broke  ' >&2", 0, S::RuntimeFailure,
       "LADA runtime probe failed with exit code 0: cuda broke"},
      {"ready with exit 3", none, "", 3, S::RuntimeFailure, "LADA runtime probe reported ready but exited with status 3"},
      {"ready then killed", none, "kill -9 $$", 0, S::RuntimeFailure,
       "LADA runtime probe reported ready but exited with status unknown"},
      {"other add-on version", [](core::Json& j) { j["addon_version"] = "0.2.0"; }, "", 0, S::RepairRequired,
       kLadaRepairText},
      {"missing add-on version", [](core::Json& j) { j.erase("addon_version"); }, "", 0, S::RepairRequired,
       kLadaRepairText},
      {"other backend than recorded",
       [](core::Json& j) {
         // Both fields change together so that the report agrees with itself and the mismatch lies
         // with the deployment record.
         j["active_backend"] = "xpu";
         j["backend_evidence"]["active"] = "xpu";
       },
       "", 0, S::RuntimeFailure, kLadaNotProvenText},
      {"no tensor operation, reason given",
       [](core::Json& j) {
         // The report still says ready and exits with 0, yet the failed tensor operation denies
         // Ready. The report's own reason is trimmed and takes the place of the general text.
         j["backend_evidence"]["tensor_operation"] = false;
         j["reason"] = "  no kernels ran ";
       },
       "", 0, S::RuntimeFailure, "no kernels ran"},
      {"weights invalid alone",
       [](core::Json& j) {
         j["ready"] = false;
         j["issues"] = {"weights_invalid"};
       },
       "", 1, S::RepairRequired, kLadaNotProvenText},
      {"backend error beats the driver",
       [](core::Json& j) {
         // Three explanations compete here. The backend error wins over the model error, and it
         // also turns what the issue alone would make AcceleratorUnavailable into RuntimeFailure.
         j["ready"] = false;
         j["issues"] = {"accelerator_unavailable"};
         j["backend_error"] = "CUDA driver too old";
         j["model_error"] = "ignored";
       },
       "", 1, S::RuntimeFailure, "CUDA driver too old"},
      {"accelerator unavailable alone",
       [](core::Json& j) {
         j["ready"] = false;
         j["issues"] = {"accelerator_unavailable"};
       },
       "", 1, S::AcceleratorUnavailable, driver},
      {"long backend error is bounded",
       [&](core::Json& j) {
         // 600 characters go in; 512 of them and an ellipsis come out.
         j["ready"] = false;
         j["backend_error"] = long_error;
       },
       "", 1, S::RuntimeFailure, std::string(512, 'e') + "\u2026"},
      {"repeated key", [](core::Json& j) { j = nullptr; }, "echo '{\"ready\": true, \"ready\": true}' >&1", 0, S::RuntimeFailure,
       "LADA runtime probe failed with exit code 0: invalid probe response: *"},
      {"report cut at the cap", [](core::Json& j) { j["reason"] = std::string(70'000, 'r'); }, "", 0,
       S::RuntimeFailure, "LADA runtime probe failed with exit code 0: invalid probe response: *"},
      {"grandchild keeps stdout open", none, "sleep 300 & echo $! > grandchild.txt", 0, S::Ready, ""},
      {"reads its standard input", none, "read line; cat", 0, S::Ready, ""},
  };
  // The last rows are about output and process handling. A 70,000-character reason is cut by the
  // output cap and no longer parses. A background sleep that holds stdout open must not keep the
  // probe from finishing, and `read line; cat` would wait until the time limit if standard input
  // stayed open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeBed bed;
    core::Json report = ready_report();
    c.edit(report);
    // A null report becomes an empty file, so stdout holds what the tail prints; the repeated key
    // row uses this to supply its own object.
    bed.script(report.is_null() ? "" : report.dump(), c.tail, c.code);
    LadaReadiness r = bed.probe();
    EXPECT_EQ(r.status, c.status) << r.reason.value_or("");
    // An empty expectation means that no reason is set, which differs from a reason holding an
    // empty string.
    if (c.reason.empty()) {
      EXPECT_EQ(r.reason, std::nullopt);
    } else if (c.reason.back() == '*') {
      // The search may match at position 0 alone, so this is a prefix test with the "*" removed.
      EXPECT_EQ(r.reason.value_or("").rfind(c.reason.substr(0, c.reason.size() - 1), 0), 0u) << *r.reason;
    } else {
      EXPECT_EQ(r.reason, c.reason);
    }
    EXPECT_EQ(read_file(bed.folder / "readiness.json"), lada_readiness_file_text(r));
    // Present just for the row that starts a background process. The probe has to end that process
    // as well; the two-minute wait is shorter than its 300-second sleep, so the sleep running out
    // cannot pass the check. Polling allows for a short delay between the kill and the exit.
    if (fs::exists(bed.folder / "grandchild.txt")) {
      const pid_t pid = std::stoi(read_file(bed.folder / "grandchild.txt"));
      EXPECT_TRUE(tessara::testing::eventually([&] { return gone(pid); }, 2min, 10ms)) << "grandchild " << pid << " still runs";
    }
  }
}

TEST(LadaProbe, ProgramThatNeverEndsTimesOut) {
  ProbeBed bed;
  // The shell stores its own pid before the endless loop, so the file is there when the limit
  // strikes.
  bed.script("", "echo $$ > leader.txt; while :; do sleep 1; done");
  LadaReadiness r = bed.probe(1500ms);
  EXPECT_EQ(r.status, LadaReadinessStatus::RuntimeFailure);
  EXPECT_EQ(r.reason, "LADA runtime probe timed out after 1.5 seconds");
  // Checked once, without polling: the script's shell must already be dead when the probe returns.
  EXPECT_TRUE(gone(std::stoi(read_file(bed.folder / "leader.txt"))));
}

// script() is not called, so the executable path names no file.
TEST(LadaProbe, MissingProgramIsASpawnFailure) {
  ProbeBed bed;
  LadaReadiness r = bed.probe();
  EXPECT_EQ(r.status, LadaReadinessStatus::RuntimeFailure);
  EXPECT_EQ(r.reason.value_or("").rfind("failed to spawn managed command: No such file or directory", 0), 0u)
      << r.reason.value_or("");
}

TEST(LadaProbe, BoundText) {
  EXPECT_EQ(bound_probe_text("  short \n"), "short");
  // Exactly at the limit the text stays whole, with no ellipsis.
  EXPECT_EQ(bound_probe_text(std::string(512, 'x')), std::string(512, 'x'));
  // Characters, not bytes, are counted.
  std::string accented;
  // Each of these characters takes two bytes in UTF-8, so 513 of them are 1026 bytes. A cut at 512
  // bytes would keep 256 characters instead of 512.
  for (int i = 0; i < 513; ++i) accented += "\u00e9";
  std::string cut;
  for (int i = 0; i < 512; ++i) cut += "\u00e9";
  EXPECT_EQ(bound_probe_text(accented), cut + "\u2026");
}

// 200,000 bytes are more than a Linux pipe holds by default, so a reader that merely stopped at
// its cap of 1000 would leave the writer blocked. Reaching exit code 7 shows that the surplus was
// read and dropped. The cap counts per stream: stderr keeps its 10 bytes.
TEST(ManagedCommand, CapsEachStreamAndDrainsTheRest) {
  TempDir tmp;
  auto run = run_coroutine(run_managed_command(
      "/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; head -c 10 /dev/zero | tr '\\0' b >&2; exit 7"},
      tmp.path(), 1000, 60s));
  auto* out = std::get_if<ManagedCommandOutput>(&run);
  ASSERT_NE(out, nullptr) << std::get<ManagedCommandError>(run).text();
  EXPECT_EQ(out->stdout_text, std::string(1000, 'a'));
  EXPECT_EQ(out->stderr_text, std::string(10, 'b'));
  EXPECT_EQ(out->exit_code, 7);
  // A nonzero exit is still an output value, not a ManagedCommandError; callers have to look at
  // success or exit_code.
  EXPECT_FALSE(out->success);
}

// With no record on disk, verification reports NotInstalled and stores it in the manager's entry.
// With the lock held elsewhere, it answers Probing and leaves both the entry and the file alone.
TEST(LadaVerification, LockHeldElsewhereAndMissingRecord) {
  TempDir tmp;
  AddonManager m(tmp.path(), LadaOptions{tessara::testing::test_lada_trust_root(), {}, {}, false, {}});
  LadaReadiness r = run_coroutine(verify_lada_deployment(m, 60s));
  EXPECT_EQ(r.status, LadaReadinessStatus::NotInstalled);
  EXPECT_EQ(r.reason, "Install the LADA add-on to enable video restoration");
  EXPECT_EQ(m.entry("lada")->readiness->status, LadaReadinessStatus::NotInstalled);

  write_file(tmp / "addons/lada/deployment.json", tessara::testing::kValidLadaDeployment);
  write_file(tmp / "addons/lada/readiness.json", "earlier");
  LadaReadiness installing;
  installing.status = LadaReadinessStatus::Installing;
  // Installing differs from both results in this test, so an overwritten entry would show.
  m.update_entry("lada", [&](AddonRunEntry& e) { e.readiness = installing; });
  // The lock must stay in scope across the call below, or verification would acquire it and go
  // ahead with a real probe.
  auto held = m.operation_lock().try_lock();
  ASSERT_TRUE(held.owns_lock());
  r = run_coroutine(verify_lada_deployment(m, 60s));
  EXPECT_EQ(r.status, LadaReadinessStatus::Probing);
  EXPECT_EQ(r.reason, "Another LADA operation is already in progress");
  EXPECT_EQ(m.entry("lada")->readiness->status, LadaReadinessStatus::Installing);
  EXPECT_EQ(read_file(tmp / "addons/lada/readiness.json"), "earlier");
}

}  // namespace
}  // namespace tessara::addons
