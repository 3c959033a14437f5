/*
 * Checks how an add-on's package list is put together and how it is installed into its virtual
 * environment. The first tests are pure list work: the catalog's packages gain the common server
 * packages, the tagger's runtime is exchanged for a CUDA pair, and a CPU list is derived from
 * that. The install tests then pass such lists to install_requirements with a scripted interpreter
 * in the environment, and compare the recorded pip commands, the lock files, the log and the
 * returned message. The order of the pip runs matters, because a failure decides which run comes
 * next.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/addon_catalog.h"
#include "addons/requirements.h"
#include "core/log.h"
#include "platform/process.h"
#include "fake_python.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::addons::testing::FakePython;
using tessara::testing::read_file;
using tessara::testing::TempDir;

// The id must be one the catalog knows, since the descriptor is used directly.
Requirements packages_of(std::string_view id) {
  const AddonDescriptor* d = find_addon(id);
  return sidecar_pip_packages(id, d->python_packages);
}

// Order is part of the expectation: the two server packages, then the catalog's own, then the CUDA
// pair at the end.
const Requirements kRequirementsGpuSet = {"uvicorn[standard]", "fastapi", "numpy", "Pillow", "huggingface-hub==1.18.0",
                              "onnxruntime-gpu[cuda,cudnn]==1.23.2", "nvidia-cudnn-cu12==9.24.0.43"};
const Requirements kCpuTwin = {"uvicorn[standard]", "fastapi", "numpy", "Pillow", "huggingface-hub==1.18.0",
                               "onnxruntime==1.23.2"};

TEST(SidecarRequirements, ListsPerAddon) {
  EXPECT_EQ(packages_of("auto-tagger"), kRequirementsGpuSet);
  EXPECT_EQ(packages_of("cast"),
            (Requirements{"uvicorn[standard]", "fastapi", "pychromecast==14.0.10", "async-upnp-client", "aiohttp"}));
  for (auto id : {"lada", "curation-game", "wd14-sidecar"})
    EXPECT_EQ(packages_of(id), (Requirements{"uvicorn[standard]", "fastapi"})) << id;
  // The age detector keeps its unpinned runtime; only the tagger's gives way to the CUDA pair.
  auto age = packages_of("age-detector");
  // Searched for as exact text, so a pinned or extended spelling would not satisfy it.
  EXPECT_NE(std::find(age.begin(), age.end(), "onnxruntime"), age.end());

  // The bare name and the == pin are dropped, while onnxruntime-extensions and onnxruntime>=1
  // survive. The match is therefore on the name alone or followed by ==, not on the prefix.
  const std::string_view odd[] = {"onnxruntime==1.2", "onnxruntime", "onnxruntime-extensions", "onnxruntime>=1",
                                  "numpy"};
  EXPECT_EQ(sidecar_pip_packages("auto-tagger", odd),
            (Requirements{"uvicorn[standard]", "fastapi", "onnxruntime-extensions", "onnxruntime>=1", "numpy",
                          "onnxruntime-gpu[cuda,cudnn]==1.23.2", "nvidia-cudnn-cu12==9.24.0.43"}));
}

TEST(SidecarRequirements, CpuTwin) {
  EXPECT_EQ(cpu_requirements(kRequirementsGpuSet), kCpuTwin);
  const Requirements plain = {"uvicorn[standard]", "fastapi", "numpy"};
  // A list without the CUDA pair comes back unchanged, so the conversion can be applied to any
  // add-on's list.
  EXPECT_EQ(cpu_requirements(plain), plain);
  // Whole-text comparison: the cuDNN pin goes, other pins of it stay; the runtime keeps its place.
  EXPECT_EQ(cpu_requirements({"onnxruntime-gpu[cuda,cudnn]==1.23.2", "a", "nvidia-cudnn-cu12==9.1",
                              "nvidia-cudnn-cu12==9.24.0.43"}),
            (Requirements{"onnxruntime==1.23.2", "a", "nvidia-cudnn-cu12==9.1"}));
  // The lock set follows from the packages in the list, not from the add-on's id, which this call
  // does not receive.
  EXPECT_EQ(lock_set_of(kRequirementsGpuSet), LockSet::Gpu);
  EXPECT_EQ(lock_set_of(kCpuTwin), LockSet::Cpu);
  EXPECT_EQ(lock_set_of(plain), LockSet::Plain);
}

// Locks for the tagger's two sets only.
std::optional<std::string> tagger_locks(std::string_view, LockSet set) {
  // No lock for a plain list is what sends the last test down the unpinned path.
  if (set == LockSet::Plain) return std::nullopt;
  return std::string(set == LockSet::Gpu ? "gpu lock\n" : "cpu lock\n");
}

struct InstallFixture : ::testing::Test {
  // The members initialise in this order and each path is built from the one before, so they must
  // not be rearranged. Lock files belong in the add-on's folder, beside the environment.
  TempDir tmp;
  fs::path addon = tmp / "addons/auto-tagger";
  fs::path venv = addon / "venv";
  std::string gpu_lock() const { return (addon / "requirements-gpu.lock").string(); }
  std::string cpu_lock() const { return (addon / "requirements-cpu.lock").string(); }
  const std::string uninstall_all = "-m pip uninstall -y onnxruntime onnxruntime-gpu nvidia-cudnn-cu12";
  // Leaves out plain onnxruntime, unlike the command above. This is the cleanup after a failed GPU
  // install, before the CPU runtime is put in.
  const std::string uninstall_gpu = "-m pip uninstall -y onnxruntime-gpu nvidia-cudnn-cu12";
};

TEST_F(InstallFixture, CleanGpuInstallIsTwoRunsFromTheLock) {
  FakePython py(venv);
  core::log::Capture cap;
  EXPECT_EQ(install_requirements("auto-tagger", kRequirementsGpuSet, venv, tagger_locks), std::nullopt);
  // The uninstall comes first so that no other variant of the runtime is left beside the new one.
  // The install names the lock file and requires hashes; the package list itself is not on the
  // command line.
  EXPECT_EQ(py.calls(), (std::vector<std::string>{uninstall_all, "-m pip install --require-hashes -r " + gpu_lock()}));
  EXPECT_EQ(read_file(addon / "requirements-gpu.lock"), "gpu lock\n");
  // The list, not the lock, is what the log shows.
  EXPECT_EQ(cap.count("[Addon] Installing deps via " + (venv / "bin/python").string() +
                      ": [\"uvicorn[standard]\", \"fastapi\", \"numpy\", \"Pillow\", \"huggingface-hub==1.18.0\", "
                      "\"onnxruntime-gpu[cuda,cudnn]==1.23.2\", \"nvidia-cudnn-cu12==9.24.0.43\"]"),
            1u);
  EXPECT_EQ(cap.count("[tessara_lib::addons::sidecar][INFO] [Addon] Dependencies installed successfully"), 1u);
}

TEST_F(InstallFixture, GpuFailureFallsBackToCpuInThreeMessageForms) {
  struct Case {
    int cleanup_rc;
    int cpu_rc;
    std::string want;
  };
  // The CPU install is tried even when the cleanup fails, as in the second row, and the cleanup
  // error is then woven into the message. The third row has no hint to use Repair, because no
  // runtime was restored.
  const Case cases[] = {
      {0, 0, "pip install failed: no CUDA wheel; restored the CPU inference runtime; use Repair to retry CUDA"},
      {1, 0,
       "pip install failed: no CUDA wheel; restored the CPU inference runtime after GPU cleanup failed: pip uninstall "
       "failed: locked file; use Repair to retry CUDA"},
      {0, 1, "pip install failed: no CUDA wheel; CPU runtime restoration also failed: pip install failed: no space"},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps recorded calls and lock files from carrying over to the
    // next.
    TempDir case_tmp;
    fs::path case_venv = case_tmp / "addons/auto-tagger/venv";
    FakePython py(case_venv);
    // The replies are used in call order: uninstall succeeds, the GPU install fails, then cleanup
    // and CPU install follow the row. The GPU failure writes to both streams, and the expected
    // message holds just the trimmed stderr, without "collected".
    py.then(0).then(1, "collected\n", "  no CUDA wheel\n").then(c.cleanup_rc, "", "locked file").then(c.cpu_rc, "",
                                                                                                     "no space\n");
    core::log::Capture cap;
    EXPECT_EQ(install_requirements("auto-tagger", kRequirementsGpuSet, case_venv, tagger_locks), c.want);
    auto calls = py.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], uninstall_gpu);
    EXPECT_EQ(calls[3], "-m pip install --require-hashes -r " +
                            (case_tmp / "addons/auto-tagger/requirements-cpu.lock").string());
    EXPECT_EQ(cap.count("[tessara_lib::addons::manager][WARN] [Addon:auto-tagger] GPU runtime installation failed; "
                        "restoring CPU runtime"),
              1u);
  }
}

TEST_F(InstallFixture, UninstallFailuresStopBeforeInstalling) {
  // No interpreter at all.
  auto missing = install_requirements("auto-tagger", kRequirementsGpuSet, venv, tagger_locks);
  // The environment does not exist yet, so the process cannot start, and the text carries the
  // system's error 2, no such file.
  EXPECT_EQ(missing, "Failed to run pip uninstall: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(addon / "requirements-gpu.lock"));

  // A real environment made without pip.
  platform::ProcessOptions make;
  // Here the interpreter starts but has no pip, so the uninstall exits non-zero and its stderr is
  // passed on.
  make.argv = {"/usr/bin/python3", "-m", "venv", "--without-pip", venv.string()};
  ASSERT_TRUE(platform::run_process(make).success());
  auto no_pip = install_requirements("auto-tagger", kRequirementsGpuSet, venv, tagger_locks);
  ASSERT_TRUE(no_pip);
  EXPECT_EQ(no_pip->rfind("pip uninstall failed: ", 0), 0u) << *no_pip;
  EXPECT_NE(no_pip->find("No module named pip"), std::string::npos) << *no_pip;
  // The lock is written after the uninstall has succeeded, so a failure there leaves no lock file
  // that would suggest an install had begun.
  EXPECT_FALSE(fs::exists(addon / "requirements-gpu.lock"));
}

TEST_F(InstallFixture, PlainListWithoutLockInstallsUnpinnedAfterAWarning) {
  fs::path cast_venv = tmp / "addons/cast/venv";
  FakePython py(cast_venv);
  core::log::Capture cap;
  const Requirements list = {"uvicorn[standard]", "fastapi", "aiohttp"};
  EXPECT_EQ(install_requirements("cast", list, cast_venv, tagger_locks), std::nullopt);
  // A plain list has no runtime variants to clear, so there is no uninstall run. Without a lock
  // the package names go on the command line with --upgrade.
  EXPECT_EQ(py.calls(), (std::vector<std::string>{"-m pip install --upgrade uvicorn[standard] fastapi aiohttp"}));
  EXPECT_EQ(cap.count("[WARN] [Addon] No pinned package lock for addon 'cast'; installing unpinned packages"), 1u);

  // An empty list succeeds without starting the interpreter; the recorded calls stay at the one
  // from above.
  EXPECT_EQ(install_requirements("cast", {}, cast_venv, tagger_locks), std::nullopt);
  EXPECT_EQ(cap.count("[Addon] No Python dependencies to install"), 1u);
  EXPECT_EQ(py.calls().size(), 1u);
}

}  // namespace
}  // namespace tessara::addons
