/*
 * Tests how an ONNX Runtime build is installed, probed and recorded for an add-on: the GPU set
 * comes first, the CPU set is the fallback, and a record lets later starts get by with a probe.
 * Most tests use FakePython, which hands out queued exit codes and output by run number, so a
 * chain of then() calls must follow the exact order of pip and probe runs. The list from calls()
 * then proves which commands ran. One test runs the probe program in a real interpreter, and
 * another uses a FIFO as the record to reach the gap between two reads.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "addons/inference_runtime.h"
#include "core/run_coroutine.h"
#include "fake_python.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::addons::testing::FakePython;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// The order counts: it is repeated in the revision string kG and in the pip command line
// install_gpu, so all three must change together.
const Requirements kGpuSet = {"uvicorn[standard]", "fastapi", "numpy", "Pillow", "huggingface-hub==1.18.0",
                              "onnxruntime-gpu[cuda,cudnn]==1.23.2", "nvidia-cudnn-cu12==9.24.0.43"};
// Revision of the GPU set: a prefix and the platform, then the requirements joined by '|' in list
// order. A record whose desired revision differs from this text is stale.
const std::string kG =
    "2026-07-21-cudnn-9.24.0.43:linux:uvicorn[standard]|fastapi|numpy|Pillow|huggingface-hub==1.18.0|"
    "onnxruntime-gpu[cuda,cudnn]==1.23.2|nvidia-cudnn-cu12==9.24.0.43";
// Revision of the CPU set derived from the same list: the two GPU entries drop out and plain
// onnxruntime takes their place at the same pin, 1.23.2.
const std::string kC =
    "2026-07-21-cudnn-9.24.0.43:linux:uvicorn[standard]|fastapi|numpy|Pillow|huggingface-hub==1.18.0|"
    "onnxruntime==1.23.2";

// Output of a healthy GPU probe. Tests copy it and change one field, so a failure can be traced to
// that field alone.
Json gpu_probe() {
  return Json::parse(R"({"onnxruntime":"1.23.2","available_providers":["CUDAExecutionProvider","CPUExecutionProvider"],
    "packages":{"onnxruntime-gpu":"1.23.2","nvidia-cublas-cu12":"12.9.1.4","nvidia-cuda-runtime-cu12":"12.9.79",
    "nvidia-cudnn-cu12":"9.24.0.43"},"preload":{"attempted":true,"succeeded":true,"error":null}})");
}
// Output of a healthy CPU probe. No preload is attempted here, so "succeeded" is null, which is
// distinct from the false of a failed preload.
Json cpu_probe() {
  return Json::parse(R"({"onnxruntime":"1.23.2","available_providers":["CPUExecutionProvider"],
    "packages":{"onnxruntime":"1.23.2"},"preload":{"attempted":false,"succeeded":null,"error":null}})");
}

// Ignores its arguments and returns no text, so the lock callback adds nothing to the outcomes
// compared below.
std::optional<std::string> no_locks(std::string_view, LockSet) { return std::nullopt; }

// Flattens an outcome into one string, so that success and error texts fit the same table column:
// the error itself, or "ok" when a Json value came back.
std::string failure_of(const Outcome<Json>& r) {
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "ok";
}

TEST(OnnxProbe, RevisionAndFailureTexts) {
  EXPECT_EQ(dependency_revision(kGpuSet), kG);
  EXPECT_EQ(dependency_revision(cpu_requirements(kGpuSet)), kC);

  struct Case {
    const char* name;
    // The build the probe is asked to confirm. The same output can pass for one and fail for the
    // other: healthy GPU output is "ok" for onnxruntime-gpu but "cpu absent" for onnxruntime.
    std::string distribution;
    int rc;
    std::string out;
    std::string err;
    std::string want;
  };
  // Applies one change to a fresh copy of the healthy GPU output. The added newline also checks
  // that white space after the JSON is accepted.
  auto gpu_with = [](const std::function<void(Json&)>& change) {
    Json j = gpu_probe();
    change(j);
    return j.dump() + "\n";
  };
  // Some cases have two defects and so fix the order of the checks. "old version" also has an
  // empty package list, yet the version is reported; "cpu absent" also holds the GPU package, yet
  // the missing onnxruntime is reported before the conflict.
  const Case cases[] = {
      {"exit", "onnxruntime", 1, "", "Traceback\nModuleNotFoundError: No module named 'onnxruntime'\n",
       "ONNX Runtime probe failed: Traceback\nModuleNotFoundError: No module named 'onnxruntime'"},
      {"not an object", "onnxruntime", 0, "[1]", "", "ONNX Runtime probe omitted package versions"},
      {"no packages", "onnxruntime", 0, R"({"onnxruntime":"1.23.2"})", "", "ONNX Runtime probe omitted package versions"},
      {"no version", "onnxruntime", 0, R"({"packages":{}})", "", "ONNX Runtime probe imported version None, expected 1.23.2"},
      {"old version", "onnxruntime", 0, R"({"onnxruntime":"1.22.0","packages":{}})", "",
       "ONNX Runtime probe imported version 1.22.0, expected 1.23.2"},
      {"cpu absent", "onnxruntime", 0, gpu_probe().dump(), "", "ONNX Runtime probe expected onnxruntime 1.23.2, got None"},
      {"cpu conflict", "onnxruntime", 0, gpu_with([](Json& j) { j["packages"]["onnxruntime"] = "1.23.2"; }), "",
       "ONNX Runtime CPU probe found a conflicting GPU distribution"},
      {"gpu wrong", "onnxruntime-gpu", 0, gpu_with([](Json& j) { j["packages"]["onnxruntime-gpu"] = "1.20.0"; }), "",
       "ONNX Runtime probe expected onnxruntime-gpu 1.23.2, got 1.20.0"},
      {"gpu conflict", "onnxruntime-gpu", 0, gpu_with([](Json& j) { j["packages"]["onnxruntime"] = "1.23.2"; }), "",
       "ONNX Runtime GPU probe found a conflicting CPU distribution"},
      {"preload no text", "onnxruntime-gpu", 0,
       gpu_with([](Json& j) { j["preload"] = {{"attempted", true}, {"succeeded", false}, {"error", nullptr}}; }), "",
       "ONNX Runtime GPU preload failed: unknown native library error"},
      {"preload text", "onnxruntime-gpu", 0,
       gpu_with([](Json& j) {
         j["preload"] = {{"attempted", true}, {"succeeded", false}, {"error", "libcudnn.so.9: cannot open"}};
       }),
       "", "ONNX Runtime GPU preload failed: libcudnn.so.9: cannot open"},
      {"missing cublas", "onnxruntime-gpu", 0, gpu_with([](Json& j) { j["packages"].erase("nvidia-cublas-cu12"); }), "",
       "ONNX Runtime GPU probe is missing nvidia-cublas-cu12"},
      {"no provider", "onnxruntime-gpu", 0,
       gpu_with([](Json& j) { j["available_providers"] = Json::array({"CPUExecutionProvider"}); }), "",
       "ONNX Runtime GPU probe could not load CUDAExecutionProvider"},
      // A runtime without preload_dlls skips the preload test.
      {"no preload", "onnxruntime-gpu", 0,
       gpu_with([](Json& j) { j["preload"] = {{"attempted", false}, {"succeeded", nullptr}, {"error", nullptr}}; }), "",
       "ok"},
      {"gpu ok", "onnxruntime-gpu", 0, gpu_probe().dump(), "", "ok"},
      {"cpu ok", "onnxruntime", 0, cpu_probe().dump(), "", "ok"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // A new fake for each case starts its run counter at zero, so the single queued reply belongs
    // to run 1.
    FakePython py(tmp / "venv");
    py.then(c.rc, c.out, c.err);
    EXPECT_EQ(failure_of(probe_onnx_runtime(tmp / "venv", c.distribution)), c.want) << c.name;
    // Exactly one run, whatever the result: a failed probe is not repeated.
    EXPECT_EQ(py.calls(), std::vector<std::string>{"-c <program>"}) << c.name;
  }

  TempDir tmp;
  FakePython py(tmp / "venv");
  py.then(0, "not json");
  // The text after the prefix comes from the JSON parser and is not fixed, so only the beginning
  // is compared: rfind with position 0 can match nowhere else.
  EXPECT_EQ(failure_of(probe_onnx_runtime(tmp / "venv", "onnxruntime")).rfind("ONNX Runtime probe returned invalid JSON: ", 0),
            0u);
  // There is no interpreter under this folder, so the error is about starting the process and not
  // about its output.
  EXPECT_EQ(failure_of(probe_onnx_runtime(tmp / "none", "onnxruntime")),
            "Failed to probe ONNX Runtime: No such file or directory (os error 2)");
}

TEST(OnnxProbe, MatchesRuntime) {
  EXPECT_TRUE(probe_matches_runtime("cuda", gpu_probe()));
  EXPECT_TRUE(probe_matches_runtime("cpu", cpu_probe()));
  EXPECT_FALSE(probe_matches_runtime("cpu", gpu_probe()));
  // A runtime name that is not known matches nothing, even with healthy output.
  EXPECT_FALSE(probe_matches_runtime("tpu", gpu_probe()));
  // The package is present and its preload succeeded, but 9.1.0 is not the pinned 9.24.0.43.
  // Presence alone is not enough for a match.
  Json old_cudnn = gpu_probe();
  old_cudnn["packages"]["nvidia-cudnn-cu12"] = "9.1.0";
  EXPECT_FALSE(probe_matches_runtime("cuda", old_cudnn));
  // Json without any named fields must give false and not an exception.
  EXPECT_FALSE(probe_matches_runtime("cpu", Json::array()));
}

// The probe program itself, run by the real interpreter against a stand-in runtime module.
TEST(OnnxProbe, ProgramRunsInARealInterpreter) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  TempDir tmp;
  fs::create_directories(tmp / "venv/bin");
  // The probe starts bin/python inside the venv, so this link is enough to put the real
  // interpreter there.
  fs::create_symlink("/usr/bin/python3", tmp / "venv/bin/python");
  const fs::path site = tmp / "site";
  // preload_dlls raises unless it receives the directory argument it expects, so the good run also
  // checks how the probe calls it. FAKE_PRELOAD_FAILS forces the same error for the second run.
  write_file(site / "onnxruntime/__init__.py",
             "import os\n__version__ = '1.23.2'\n"
             "def get_available_providers():\n    return ['CUDAExecutionProvider', 'CPUExecutionProvider']\n"
             "def preload_dlls(cuda=True, cudnn=True, msvc=True, directory=None):\n"
             "    if directory != '' or os.environ.get('FAKE_PRELOAD_FAILS'):\n"
             "        raise OSError('libcudnn.so.9: cannot open shared object file')\n");
  const std::pair<const char*, const char*> dists[] = {{"onnxruntime_gpu", "1.23.2"},
                                                       {"nvidia_cublas_cu12", "12.9.1.4"},
                                                       {"nvidia_cuda_runtime_cu12", "12.9.79"},
                                                       {"nvidia_cudnn_cu12", "9.24.0.43"}};
  // Python finds installed versions through .dist-info folders on the import path. Folder names
  // take underscores and the Name field takes hyphens: nvidia_cublas_cu12-12.9.1.4.dist-info
  // describes nvidia-cublas-cu12.
  for (const auto& [name, version] : dists) {
    std::string dist(name);
    for (auto& ch : dist)
      if (ch == '_') ch = '-';
    write_file(site / (std::string(name) + "-" + version + ".dist-info/METADATA"),
               "Metadata-Version: 2.1\nName: " + dist + "\nVersion: " + version + "\n");
  }
  ::setenv("PYTHONPATH", site.c_str(), 1);
  // Both probes run before the first assertion. An ASSERT that left the test early would skip the
  // unsetenv calls and leak the variables into later tests in this process.
  auto ok = probe_onnx_runtime(tmp / "venv", "onnxruntime-gpu");
  ::setenv("FAKE_PRELOAD_FAILS", "1", 1);
  auto failed = probe_onnx_runtime(tmp / "venv", "onnxruntime-gpu");
  ::unsetenv("FAKE_PRELOAD_FAILS");
  ::unsetenv("PYTHONPATH");

  // Must be fatal: std::get<Json> below would throw if the outcome held an error text.
  ASSERT_EQ(failure_of(ok), "ok");
  // Ties the handwritten gpu_probe() to what the real program prints, so the tests that use the
  // fake rest on a true format.
  EXPECT_EQ(std::get<Json>(ok), gpu_probe());
  EXPECT_EQ(failure_of(failed), "ONNX Runtime GPU preload failed: libcudnn.so.9: cannot open shared object file");
}

// Gives each test its own add-on folder and a fake whose queue starts at run 1. The order of the
// members matters: the paths are built from tmp and from each other, and py creates its folders
// under venv on construction. The command strings have the form that calls() returns, arguments
// joined by blanks without the interpreter.
struct Deployment : ::testing::Test {
  TempDir tmp;
  fs::path addon = tmp / "addons/auto-tagger";
  fs::path venv = addon / "venv";
  fs::path record = addon / "dependency-deployment.json";
  FakePython py{venv};
  // Run before a GPU install. It names both ONNX Runtime builds, since the probe rejects an
  // environment that holds the two together.
  const std::string uninstall_all = "-m pip uninstall -y onnxruntime onnxruntime-gpu nvidia-cudnn-cu12";
  const std::string install_gpu = "-m pip install --upgrade uvicorn[standard] fastapi numpy Pillow "
                                  "huggingface-hub==1.18.0 onnxruntime-gpu[cuda,cudnn]==1.23.2 "
                                  "nvidia-cudnn-cu12==9.24.0.43";
  // Cleanup before the fallback. Unlike uninstall_all it leaves out plain onnxruntime, the build
  // that is installed next.
  const std::string uninstall_gpu = "-m pip uninstall -y onnxruntime-gpu nvidia-cudnn-cu12";
  const std::string install_cpu = "-m pip install --upgrade uvicorn[standard] fastapi numpy Pillow "
                                  "huggingface-hub==1.18.0 onnxruntime==1.23.2";
  const std::string probe = "-c <program>";

  // Returns nothing on success and the error text on failure.
  std::optional<std::string> reconcile() { return reconcile_tagger_dependencies(kGpuSet, addon, venv, no_locks); }
  void write_record(const AddonDependencyDeployment& r) { write_file(record, dependency_deployment_json(r)); }
  // Only the runs after the first n, so a test can look at its latest step alone. n must not
  // exceed the number of runs so far, or the range would start past its end.
  std::vector<std::string> calls_since(std::size_t n) const {
    auto all = py.calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(n), all.end()};
  }
};

TEST_F(Deployment, FirstStartIsCudaThenReprobeOnly) {
  // Three replies for uninstall, install and probe. The pip runs need only their exit code; the
  // probe also needs output.
  py.then(0).then(0).then(0, gpu_probe().dump());
  EXPECT_EQ(reconcile(), std::nullopt);
  EXPECT_EQ(py.calls(), (std::vector<std::string>{uninstall_all, install_gpu, probe}));
  // The start and the end of the record are compared as bytes, which fixes key order and
  // indentation. The probe object between them is left out.
  const std::string bytes = read_file(record);
  EXPECT_EQ(bytes.rfind("{\n  \"desired_revision\": \"" + kG + "\",\n  \"installed_revision\": \"" + kG +
                            "\",\n  \"runtime\": \"cuda\",\n  \"probe\": {",
                        0),
            0u)
      << bytes;
  const std::string tail = "\n  },\n  \"warning\": null\n}";
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  EXPECT_EQ(std::distance(fs::directory_iterator(addon), fs::directory_iterator()), 3);  // venv, fake, record

  // The record is current now, so a second start costs one probe and no pip run. This reply is the
  // fourth in the queue and serves run 4.
  py.then(0, gpu_probe().dump());
  EXPECT_EQ(reconcile(), std::nullopt);
  EXPECT_EQ(calls_since(3), std::vector<std::string>{probe});
}

TEST_F(Deployment, GpuProbeFailureFallsBackToCpuAndIsNotRetried) {
  Json preload_failed = gpu_probe();
  preload_failed["preload"] = {{"attempted", true}, {"succeeded", false}, {"error", "no driver"}};
  // Six replies in order: uninstall, GPU install, failing GPU probe, GPU cleanup, CPU install,
  // good CPU probe.
  py.then(0).then(0).then(0, preload_failed.dump()).then(0).then(0).then(0, cpu_probe().dump());
  EXPECT_EQ(reconcile(), std::nullopt);
  EXPECT_EQ(py.calls(), (std::vector<std::string>{uninstall_all, install_gpu, probe, uninstall_gpu, install_cpu, probe}));
  auto r = read_dependency_deployment(addon);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->runtime, "cpu");
  // The desired revision stays that of the GPU set while the installed one is that of the CPU set.
  // Together with the warning, this marks a finished fallback and not an outdated record.
  EXPECT_EQ(r->desired_revision, kG);
  EXPECT_EQ(r->installed_revision, kC);
  EXPECT_EQ(r->probe, cpu_probe());
  EXPECT_EQ(r->warning, "GPU runtime probe failed: ONNX Runtime GPU preload failed: no driver; restored the verified "
                        "CPU inference runtime; use Repair to retry CUDA");

  // The fallback holds on the next start: the CPU build is probed again, and the GPU set is not
  // tried.
  py.then(0, cpu_probe().dump());
  EXPECT_EQ(reconcile(), std::nullopt);
  EXPECT_EQ(calls_since(6), std::vector<std::string>{probe});
}

TEST_F(Deployment, StaleRecordsDeployAgainFromTheGpuSet) {
  struct Case {
    const char* name;
    AddonDependencyDeployment record;
  };
  Json cpu_as_cuda = cpu_probe();
  // Each record departs from a current one in a single respect. The first would be a valid CPU
  // fallback if it carried a warning; without one it is deployed again.
  const Case cases[] = {
      {"cpu without warning", {kG, kC, "cpu", cpu_probe(), std::nullopt}},
      {"new desired revision", {"2025-01-01:linux:x", kG, "cuda", gpu_probe(), std::nullopt}},
      {"probe not matching", {kG, kG, "cuda", cpu_probe(), std::nullopt}},
      {"installed differs", {kG, kC, "cuda", gpu_probe(), std::nullopt}},
  };
  for (const auto& c : cases) {
    write_record(c.record);
    EXPECT_TRUE(dependency_deployment_stale(addon, kG, kC)) << c.name;
    // The fake and its counter live on through the loop, so earlier runs are counted and skipped.
    // A stale record is replaced without first probing the old installation, which makes three
    // runs per case: 1 to 3, then 4 to 6, and so on.
    const auto before = py.calls().size();
    py.then(0).then(0).then(0, gpu_probe().dump());
    // The fake's queue is positional: fill the runs that came before.
    EXPECT_EQ(reconcile(), std::nullopt) << c.name;
    EXPECT_EQ(calls_since(before), (std::vector<std::string>{uninstall_all, install_gpu, probe})) << c.name;
    EXPECT_EQ(read_dependency_deployment(addon)->runtime, "cuda");
  }
  // The two forms that count as current: a CPU fallback with its warning, and a GPU record in
  // which both revisions and the probe agree.
  write_record({kG, kC, "cpu", cpu_probe(), "GPU runtime probe failed: x"});
  EXPECT_FALSE(dependency_deployment_stale(addon, kG, kC));
  write_record({kG, kG, "cuda", gpu_probe(), std::nullopt});
  EXPECT_FALSE(dependency_deployment_stale(addon, kG, kC));
}

TEST_F(Deployment, FailedReprobeForcesADeploymentThatDeletesTheRecordFirst) {
  write_record({kG, kG, "cuda", gpu_probe(), std::nullopt});
  // Watching the record's path shows when it is deleted: it is there in run 1, the reprobe, and
  // gone by run 2, the uninstall.
  py.watch(record);
  // The second reply makes the uninstall fail, so the deployment stops there and no install
  // appears among the calls.
  py.then(1, "", "ImportError: libcuda.so.1").then(1, "", "pip is broken");
  EXPECT_EQ(reconcile(), "pip uninstall failed: pip is broken");
  EXPECT_EQ(py.calls(), (std::vector<std::string>{probe, uninstall_all}));
  EXPECT_TRUE(py.watched_present_at(1));
  // The record has to go before pip changes anything. Otherwise a deployment that stopped halfway
  // would leave a record of packages that are no longer there.
  EXPECT_FALSE(py.watched_present_at(2));
  EXPECT_FALSE(fs::exists(record));  // the next start tries again
}

TEST_F(Deployment, FallbackFailureTexts) {
  Json no_cuda = gpu_probe();
  no_cuda["available_providers"] = Json::array({"CPUExecutionProvider"});
  const std::string f = "ONNX Runtime GPU probe could not load CUDAExecutionProvider";
  struct Case {
    // Exit codes queued for run 4, the GPU cleanup, and run 5, the CPU install. The first three
    // runs are the same in both cases and end with a probe that lacks the CUDA provider.
    int cleanup_rc;
    int cpu_rc;
    std::string want;
  };
  const Case cases[] = {
      {1, 0, "GPU runtime probe failed: " + f + "; GPU cleanup also failed: pip uninstall failed: busy"},
      {0, 1, "GPU runtime probe failed: " + f + "; CPU runtime restoration also failed: pip install failed: busy"},
  };
  for (const auto& c : cases) {
    TempDir case_tmp;
    fs::path case_addon = case_tmp / "addons/auto-tagger";
    FakePython case_py(case_addon / "venv");
    case_py.then(0).then(0).then(0, no_cuda.dump()).then(c.cleanup_rc, "", "busy").then(c.cpu_rc, "", "busy");
    auto r = deploy_dependency_set(case_addon, case_addon / "venv", kGpuSet, true, no_locks);
    // A failed fallback returns an error text and not a deployment, and that text keeps the
    // original GPU failure in front of the second one.
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), c.want);
    // With no record left behind, the next start has nothing to accept and deploys again.
    EXPECT_FALSE(fs::exists(case_addon / "dependency-deployment.json"));
  }

  // A GPU probe that passes but shows another cuDNN is a mismatch, and falls back like a failure.
  {
    TempDir case_tmp;
    fs::path case_addon = case_tmp / "addons/auto-tagger";
    FakePython case_py(case_addon / "venv");
    Json old_cudnn = gpu_probe();
    old_cudnn["packages"]["nvidia-cudnn-cu12"] = "9.1.0";
    // The same six steps as after a failed probe; only the reason given in the warning differs.
    case_py.then(0).then(0).then(0, old_cudnn.dump()).then(0).then(0).then(0, cpu_probe().dump());
    auto r = deploy_dependency_set(case_addon, case_addon / "venv", kGpuSet, true, no_locks);
    ASSERT_TRUE(std::holds_alternative<AddonDependencyDeployment>(r));
    EXPECT_EQ(std::get<AddonDependencyDeployment>(r).warning,
              "GPU runtime probe failed: Installed cuda runtime does not match the exact managed dependency set; "
              "restored the verified CPU inference runtime; use Repair to retry CUDA");
  }

  // An installation that already fell back to the CPU build keeps its message as the warning.
  py.then(0).then(1, "", "no wheel").then(0).then(0).then(0, cpu_probe().dump());
  // Here the GPU install itself fails, so no GPU probe takes place: after the failed second run
  // come two more pip runs and the CPU probe, five replies in all. The warning therefore opens
  // with the pip error and has no "GPU runtime probe failed" prefix.
  auto r = deploy_dependency_set(addon, venv, kGpuSet, true, no_locks);
  ASSERT_TRUE(std::holds_alternative<AddonDependencyDeployment>(r));
  EXPECT_EQ(std::get<AddonDependencyDeployment>(r).warning,
            "pip install failed: no wheel; restored the CPU inference runtime; use Repair to retry CUDA");
  EXPECT_EQ(std::get<AddonDependencyDeployment>(r).installed_revision, kC);
}

TEST_F(Deployment, VerificationTexts) {
  EXPECT_EQ(failure_of(verify_dependency_deployment(addon, venv)), "Auto Tagger dependency deployment is missing");
  // The runtime name is rejected on its own, although the probe stored beside it is healthy.
  write_record({kG, kG, "tpu", gpu_probe(), std::nullopt});
  EXPECT_EQ(failure_of(verify_dependency_deployment(addon, venv)), "Unknown deployed inference runtime: tpu");
  write_record({kG, kG, "cuda", gpu_probe(), std::nullopt});
  Json old_cudnn = gpu_probe();
  old_cudnn["packages"]["nvidia-cudnn-cu12"] = "9.1.0";
  // This reply is queued for run 1, so the test also relies on the two checks above not having
  // started the interpreter.
  py.then(0, old_cudnn.dump());
  EXPECT_EQ(failure_of(verify_dependency_deployment(addon, venv)),
            "Committed cuda runtime no longer matches the exact managed dependency set");
  EXPECT_EQ(read_dependency_deployment(addon)->probe, gpu_probe());  // the record is not changed
}

TEST_F(Deployment, RecordWithoutWarningReadsAsNone) {
  // Leaves out "warning" and adds an unknown key: the first reads the same as null, and the second
  // is ignored.
  Json j = {{"desired_revision", kG}, {"installed_revision", kG}, {"runtime", "cuda"}, {"probe", gpu_probe()},
            {"extra", 1}};
  write_file(record, j.dump());
  auto r = read_dependency_deployment(addon);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warning, std::nullopt);
  EXPECT_FALSE(dependency_deployment_stale(addon, kG, kC));
  // The probe, unlike the warning, is required. Without it the whole record reads as absent.
  j.erase("probe");
  write_file(record, j.dump());
  EXPECT_FALSE(read_dependency_deployment(addon));
}

// The record is current when checked and gone when read again: a FIFO serves it once, then goes.
TEST_F(Deployment, RecordThatDisappearsBetweenCheckAndRead) {
  // A reader that opens a FIFO waits until a writer opens it too, which lets the thread below
  // decide exactly when the record vanishes.
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  const std::string bytes = dependency_deployment_json({kG, kG, "cuda", gpu_probe(), std::nullopt});
  std::thread writer([&] {
    int fd = -1;
    // Non-blocking opens until the first reader is there, so a broken test cannot hang here. The
    // reader's open blocks until then: giving up early would hang it on a busy machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // With O_NONBLOCK, opening a FIFO for writing fails as long as no reader has it open, hence
    // the retry every 5 ms.
    while (fd < 0 && std::chrono::steady_clock::now() < end) {
      fd = ::open(record.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // No reader came before the deadline, so there is nothing to serve. Otherwise the flag is
    // cleared next, so that the write waits for room and does not stop short.
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    (void)!::write(fd, bytes.data(), bytes.size());
    // Gone before the first reader sees its end, so the second read finds nothing.
    ::unlink(record.c_str());
    ::close(fd);
  });
  // With false, a current record is accepted without a new deployment. That takes the code past
  // the check and on to the second read, the one that finds nothing.
  auto r = deploy_dependency_set(addon, venv, kGpuSet, false, no_locks);
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "Auto Tagger dependency deployment disappeared");
  // The outcome depends on the record alone; neither pip nor the probe has run.
  EXPECT_TRUE(py.calls().empty());
}

TEST_F(Deployment, ReconciliationRunsOnTheBlockingPool) {
  write_record({kG, kG, "cuda", gpu_probe(), std::nullopt});
  py.then(0, gpu_probe().dump());
  // Runs the coroutine to its end and expects what a direct call gives for a current record: no
  // error and a single probe.
  auto result = tessara::testing::run_coroutine(spawn_dependency_reconciliation(kGpuSet, addon, venv, no_locks));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(py.calls(), std::vector<std::string>{probe});
}

}  // namespace
}  // namespace tessara::addons
