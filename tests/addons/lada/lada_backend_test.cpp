/*
 * Checks both halves of accelerator handling: turning a description of the host into a backend
 * choice, and reading that description from the host's system directories. Hand-built
 * AcceleratorDetection values go through select_lada_backend against one fixed compatibility
 * record, while detect_accelerators runs on a fake directory tree. The first detection case passes
 * its result on to selection, which joins the two halves. The roots point into a temporary
 * directory, so the results do not depend on the hardware of the machine running the tests.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "addons/lada/lada_backend.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using P = LadaBackendPreference;
using S = LadaReadinessStatus;

// The refusal texts expected in the selection table quote these values (cu128, driver 570), so a
// change here needs the same change there.
LadaBackendCompatibility compat() {
  LadaBackendCompatibility c;
  c.cuda = {"linux_x86_64_cuda", "cu128", 570};
  c.xpu = {"linux_x86_64_xpu", {"i915", "xe"}, true};
  return c;
}

// Leaves nvidia_detail unset, so a refusal has to build its own message from the version.
AcceleratorDetection nvidia(const char* version) {
  AcceleratorDetection d;
  d.nvidia_present = true;
  d.nvidia_driver_loaded = true;
  d.nvidia_driver_version = version;
  return d;
}

// Leaves xpu_detail unset, so a refused Intel device gets the general message, as the "amdgpu" row
// shows.
AcceleratorDetection intel(const char* driver, bool node) {
  AcceleratorDetection d;
  d.xpu_present = true;
  d.xpu_kernel_driver = driver;
  d.xpu_render_node = node;
  return d;
}

// A major version counts only when a dot follows its digits, so a bare 570 gives nothing, while
// words before the number are passed over.
TEST(LadaBackend, DriverMajorVersion) {
  EXPECT_EQ(driver_major_version("550.54.14"), 550u);
  EXPECT_EQ(driver_major_version("NVIDIA 535.183.01 (open)"), 535u);
  EXPECT_EQ(driver_major_version("570"), std::nullopt);
  EXPECT_EQ(driver_major_version("v.1 then 12.3"), 12u);  // a run starting with its dot is skipped
  // Eleven nines exceed the 32-bit maximum of 4294967295; the result is no version rather than a
  // wrapped number.
  EXPECT_EQ(driver_major_version("99999999999.1"), std::nullopt);
  EXPECT_EQ(driver_major_version(""), std::nullopt);
}

TEST(LadaBackend, SelectionTable) {
  const std::string none = "No supported NVIDIA CUDA or Intel XPU accelerator was detected";
  auto old_driver = nvidia("565.57.01");
  auto old_driver_absent = old_driver;
  // The driver stays loaded and keeps its version. Only the presence flag differs, and that turns
  // an incompatible driver into no accelerator at all.
  old_driver_absent.nvidia_present = false;
  auto unknown_version = nvidia("x");
  // The "x" is a throwaway: with the version absent but the driver loaded, the message has to say
  // "unknown" in its place.
  unknown_version.nvidia_driver_version.reset();
  auto both = nvidia("570.86.15");
  both.xpu_present = true;
  both.xpu_kernel_driver = "xe";
  both.xpu_render_node = true;
  auto unloaded = AcceleratorDetection{};
  unloaded.nvidia_present = true;
  // No version is set here, so the detail sentence is what must come back as the refusal message.
  unloaded.nvidia_detail = "An NVIDIA GPU is present, but the NVIDIA kernel driver is not loaded";
  auto empty_detail = unloaded;
  // An explanation that is set but empty differs from one that is absent: it is handed on as it
  // stands and not replaced by a general sentence.
  empty_detail.nvidia_detail = "";
  // i915 is on the compatible list, so the missing render node is the sole reason for this
  // refusal.
  auto no_node = intel("i915", false);
  no_node.xpu_detail = "An Intel GPU is present, but no usable render node was found";

  // When chosen is set, status and message are not compared; the Ready and empty text in those
  // rows only fill the fields.
  struct Case {
    const char* what;
    AcceleratorDetection d;
    P pref;
    std::optional<LadaBackend> chosen;  // else refused with status/message
    S status;
    std::string message;
  };
  const Case cases[] = {
      {"cuda at the minimum", nvidia("570.86.15"), P::Cuda, LadaBackend::Cuda, S::Ready, ""},
      {"auto at the minimum", nvidia("570.86.15"), P::Auto, LadaBackend::Cuda, S::Ready, ""},
      {"old driver, cuda asked", old_driver, P::Cuda, std::nullopt, S::IncompatibleDriver,
       "NVIDIA driver 565.57.01 is installed, but this cu128 bundle requires driver 570 or newer"},
      {"old driver, not present", old_driver_absent, P::Cuda, std::nullopt, S::AcceleratorUnavailable, none},
      {"auto falls to xe with a node", intel("xe", true), P::Auto, LadaBackend::Xpu, S::Ready, ""},
      {"xpu asked, i915 without node", no_node, P::Xpu, std::nullopt, S::IncompatibleDriver,
       "An Intel GPU is present, but no usable render node was found"},
      {"cuda asked, only intel usable", intel("xe", true), P::Cuda, std::nullopt, S::AcceleratorUnavailable, none},
      {"both usable: cuda wins", both, P::Auto, LadaBackend::Cuda, S::Ready, ""},
      {"both usable: xpu asked", both, P::Xpu, LadaBackend::Xpu, S::Ready, ""},
      {"intel driver not listed", intel("amdgpu", true), P::Xpu, std::nullopt, S::IncompatibleDriver,
       "A detected accelerator has no compatible driver"},
      {"empty, auto", {}, P::Auto, std::nullopt, S::AcceleratorUnavailable, none},
      {"empty, cuda", {}, P::Cuda, std::nullopt, S::AcceleratorUnavailable, none},
      {"empty, xpu", {}, P::Xpu, std::nullopt, S::AcceleratorUnavailable, none},
      {"unknown version, auto", unknown_version, P::Auto, std::nullopt, S::IncompatibleDriver,
       "NVIDIA driver unknown is incompatible with the available cu128 bundle"},
      {"driver not loaded, auto", unloaded, P::Auto, std::nullopt, S::IncompatibleDriver,
       "An NVIDIA GPU is present, but the NVIDIA kernel driver is not loaded"},
      {"empty explanation stays empty", empty_detail, P::Auto, std::nullopt, S::IncompatibleDriver, ""},
  };
  for (const auto& c : cases) {
    auto r = select_lada_backend(c.d, c.pref, compat());
    if (c.chosen) {
      // std::get throws on the wrong alternative, so the kind is asserted first. A failed
      // assertion leaves the whole test, and later rows do not run.
      ASSERT_TRUE(std::holds_alternative<LadaBackendSelection>(r)) << c.what;
      const auto& s = std::get<LadaBackendSelection>(r);
      EXPECT_EQ(s.backend, *c.chosen) << c.what;
      if (s.backend == LadaBackend::Cuda) {
        EXPECT_EQ(s.package, "linux_x86_64_cuda");
        EXPECT_EQ(s.variant, "cu128");
        // The reported driver is the NVIDIA version for CUDA but the kernel module name for XPU.
        // Both dereferences rely on each row that expects a backend having set the matching field.
        EXPECT_EQ(s.driver, *c.d.nvidia_driver_version);
      } else {
        EXPECT_EQ(s.package, "linux_x86_64_xpu");
        EXPECT_EQ(s.variant, std::nullopt);
        EXPECT_EQ(s.driver, *c.d.xpu_kernel_driver);
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<LadaBackendRefusal>(r)) << c.what;
      EXPECT_EQ(std::get<LadaBackendRefusal>(r).status, c.status) << c.what;
      EXPECT_EQ(std::get<LadaBackendRefusal>(r).message, c.message) << c.what;
    }
  }

  // Driver 570.1 would pass selection, yet the answer is still an incompatible driver: this
  // function explains a runtime that failed, so a usable detection must not come back as Ready.
  // With nothing detected it reports an unavailable accelerator instead.
  auto usable = driver_issue_readiness(nvidia("570.1"), P::Auto, compat());
  EXPECT_EQ(usable.status, S::IncompatibleDriver);
  EXPECT_EQ(usable.message, "The selected accelerator is present, but the installed runtime could not use its driver");
  EXPECT_EQ(driver_issue_readiness({}, P::Auto, compat()).status, S::AcceleratorUnavailable);
}

// A sysfs/procfs/devfs look-alike: PCI devices with vendor and class, DRM render nodes linked to
// their device, a driver link per device, and /dev/dri nodes as plain files.
struct HostTree {
  // Has to stay above roots, whose initialiser uses it; members are initialised in the order they
  // are declared.
  TempDir tmp;
  AcceleratorRoots roots{tmp / "proc", tmp / "sys", tmp / "dev"};

  // Returns the device directory so that render_node can link to it. Passing no driver leaves out
  // the link, which is how an unbound device looks.
  fs::path pci(const std::string& slot, const char* vendor, const char* cls, std::optional<std::string> driver) {
    fs::path dev = roots.sys / "bus/pci/devices" / slot;
    // Sysfs attributes end in a newline, so the reader has to cope with one after the value.
    write_file(dev / "vendor", std::string(vendor) + "\n");
    write_file(dev / "class", std::string(cls) + "\n");
    if (driver) {
      // The driver is known by the name of the directory the link points to. Creating that
      // directory again is harmless, so two devices may share a driver.
      fs::create_directories(roots.sys / "bus/pci/drivers" / *driver);
      fs::create_directory_symlink(roots.sys / "bus/pci/drivers" / *driver, dev / "driver");
    }
    return dev;
  }
  // With node_file false the sysfs entry exists but its device node under dev does not. Each name
  // can be used once per tree, because creating a link that already exists throws.
  void render_node(const std::string& name, const fs::path& device, bool node_file) {
    fs::create_directories(roots.sys / "class/drm" / name);
    fs::create_directory_symlink(device, roots.sys / "class/drm" / name / "device");
    if (node_file) write_file(roots.dev / "dri" / name, "");
  }
};

// Each block builds its own tree, so no device carries over. The classes taken as GPUs here begin
// with 0x03 (0x030000, 0x030200, 0x038000); those beginning with 0x0403 are not.
TEST(LadaBackend, DetectionFromHostTrees) {
  {
    HostTree t;
    t.pci("0000:01:00.0", "0x10de", "0x030000", "nvidia");
    // The digits in x86_64 have no dot after them and the GCC line carries a dotted version of its
    // own, so the expected 570.86.15 must come from the first line.
    write_file(t.roots.proc / "driver/nvidia/version",
               "NVRM version: NVIDIA UNIX x86_64 Kernel Module  570.86.15  Fri Jan 24 2025\nGCC version:  gcc 12.2.0\n");
    auto d = detect_accelerators(t.roots);
    EXPECT_TRUE(d.nvidia_present);
    EXPECT_TRUE(d.nvidia_driver_loaded);
    EXPECT_EQ(d.nvidia_driver_version, "570.86.15");
    EXPECT_EQ(d.nvidia_detail, std::nullopt);
    EXPECT_FALSE(d.xpu_present);
    EXPECT_TRUE(std::holds_alternative<LadaBackendSelection>(select_lada_backend(d, P::Auto, compat())));
  }
  {
    HostTree t;  // the device is there, its driver is not; a non-display NVIDIA function is ignored
    t.pci("0000:01:00.0", "0x10de", "0x030200", std::nullopt);
    t.pci("0000:01:00.1", "0x10de", "0x040300", std::nullopt);
    auto d = detect_accelerators(t.roots);
    EXPECT_TRUE(d.nvidia_present);
    EXPECT_FALSE(d.nvidia_driver_loaded);
    EXPECT_EQ(d.nvidia_driver_version, std::nullopt);
    EXPECT_EQ(d.nvidia_detail, "An NVIDIA GPU is present, but the NVIDIA kernel driver is not loaded");
  }
  {
    HostTree t;
    auto gpu = t.pci("0000:00:02.0", "0x8086", "0x030000", "xe");
    t.render_node("card0", gpu, true);  // not a render node
    t.render_node("renderD128", gpu, true);
    auto d = detect_accelerators(t.roots);
    EXPECT_TRUE(d.xpu_present);
    EXPECT_EQ(d.xpu_kernel_driver, "xe");
    EXPECT_TRUE(d.xpu_render_node);
    EXPECT_EQ(d.xpu_detail, std::nullopt);
    EXPECT_FALSE(d.nvidia_present);
  }
  {
    HostTree t;
    auto gpu = t.pci("0000:00:02.0", "0x8086", "0x038000", "i915");
    t.pci("0000:00:1f.3", "0x8086", "0x040380", "snd_hda_intel");  // audio, not a GPU
    // The sysfs entry is there without its node, so the device counts as present with driver i915
    // but is not usable.
    t.render_node("renderD128", gpu, false);
    auto d = detect_accelerators(t.roots);
    EXPECT_TRUE(d.xpu_present);
    EXPECT_EQ(d.xpu_kernel_driver, "i915");
    EXPECT_FALSE(d.xpu_render_node);
    EXPECT_EQ(d.xpu_detail, "An Intel GPU is present, but no usable render node was found");
  }
  {
    HostTree t;
    // Only an empty sys directory is created. Missing device lists must give an empty detection,
    // not an error.
    fs::create_directories(t.roots.sys);
    auto d = detect_accelerators(t.roots);
    EXPECT_FALSE(d.nvidia_present || d.nvidia_driver_loaded || d.xpu_present || d.xpu_render_node);
    // The || tests whether each optional is set, so even an empty string would fail here.
    EXPECT_FALSE(d.nvidia_driver_version || d.nvidia_detail || d.xpu_kernel_driver || d.xpu_detail);
  }
}

}  // namespace
}  // namespace tessara::addons
