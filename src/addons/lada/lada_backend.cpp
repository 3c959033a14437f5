/*
 * Reads the machine's PCI, driver and render node files into an AcceleratorDetection, then picks
 * the CUDA or XPU bundle from it or words a refusal. detect_accelerators does the file access;
 * select_lada_backend works only on the detection, the preference and the compatibility limits
 * passed in, so it can run on made-up values. driver_issue_readiness runs the same selection again
 * to explain a runtime that failed. Nothing is kept between calls. Outside x86-64 Linux the
 * detection stays at its defaults, which the selection turns into AcceleratorUnavailable.
 */
#include "addons/lada/lada_backend.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoAccelerator = "No supported NVIDIA CUDA or Intel XPU accelerator was detected";

bool digit_or_dot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Runs of digits and dots, in order.
std::vector<std::string_view> version_runs(std::string_view text) {
  // The runs are views into `text`, so the caller's string must outlive them. "x86_64 Module
  // 550.54.14" gives "86", "64" and "550.54.14"; callers tell versions from stray numbers by
  // looking for a dot.
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!digit_or_dot(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && digit_or_dot(text[j])) ++j;
    runs.push_back(text.substr(i, j - i));
    i = j;
  }
  return runs;
}

// When no GPU was found, any message passed in is dropped, so a driver text is never shown for
// hardware that is absent. The general driver text covers a GPU that was found but has no detail.
LadaBackendRefusal finish_refusal(bool found, std::optional<std::string> message) {
  if (!found) return {kNoAccelerator, LadaReadinessStatus::AcceleratorUnavailable};
  return {message ? *message : std::string("A detected accelerator has no compatible driver"),
          LadaReadinessStatus::IncompatibleDriver};
}

std::optional<std::string> read_first_line(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  // Streams to end of file instead of asking for the size first, because files under /proc
  // commonly report a size of zero. An empty file gives an empty string, not nullopt.
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The PCI id or class as a number ("0x10de\n").
std::optional<unsigned long> read_hex(const fs::path& file) {
  auto line = read_first_line(file);
  if (!line) return std::nullopt;
  std::string_view v = *line;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
  // from_chars in base 16 does not accept a "0x" prefix, so it has to be removed first.
  if (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0) v.remove_prefix(2);
  unsigned long out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 16);
  // The whole remainder must be hex: "0x10de" gives 4318, while an empty line or trailing text
  // gives nullopt.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing or unreadable folder gives an empty list, and an error midway keeps the entries read
  // so far; neither throws. The iteration order is unspecified, hence the sort, which makes the
  // choice of render node repeatable.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Compares what the paths resolve to, not their spelling: sysfs reaches one device through
  // different links under class/drm and bus/pci/devices.
  return fs::equivalent(a, b, ec) && !ec;
}

// The name of the folder a "driver" link points to.
std::optional<std::string> driver_name(const fs::path& device) {
  std::error_code ec;
  // Reads the link without following it, so only its last component counts:
  // "../../bus/pci/drivers/i915" gives "i915".
  fs::path target = fs::read_symlink(device / "driver", ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

bool opens_read_write(const fs::path& node) {
  // Really opening the node tests this process's own access, which the node's mere existence would
  // not show.
  int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

std::optional<std::uint32_t> driver_major_version(std::string_view text) {
  for (std::string_view run : version_runs(text)) {
    const auto dot = run.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string_view major = run.substr(0, dot);
    std::uint32_t out = 0;
    auto [p, ec] = std::from_chars(major.data(), major.data() + major.size(), out, 10);
    // The part before the first dot holds only digits, so this fails only when the number
    // overflows 32 bits; the search then goes on to the next run.
    if (ec == std::errc() && p == major.data() + major.size()) return out;
  }
  return std::nullopt;
}

std::variant<LadaBackendSelection, LadaBackendRefusal> select_lada_backend(const AcceleratorDetection& d,
                                                                         LadaBackendPreference p,
                                                                         const LadaBackendCompatibility& c) {
  // Both candidates are worked out before the preference is looked at. CUDA needs a loaded driver
  // whose major number reaches the minimum: with a minimum of 550, "550.54.14" passes and
  // "535.183.01" does not.
  std::optional<LadaBackendSelection> cuda;
  if (d.nvidia_driver_version && d.nvidia_driver_loaded) {
    auto major = driver_major_version(*d.nvidia_driver_version);
    if (major && *major >= c.cuda.minimum_driver_major)
      cuda = LadaBackendSelection{LadaBackend::Cuda, c.cuda.package, c.cuda.variant, *d.nvidia_driver_version};
  }
  std::optional<LadaBackendSelection> xpu;
  // XPU needs a render node that opened and a kernel driver whose name exactly equals one on the
  // compatibility list; no version is compared.
  if (d.xpu_kernel_driver && d.xpu_render_node &&
      std::find(c.xpu.kernel_drivers.begin(), c.xpu.kernel_drivers.end(), *d.xpu_kernel_driver) !=
          c.xpu.kernel_drivers.end())
    xpu = LadaBackendSelection{LadaBackend::Xpu, c.xpu.package, std::nullopt, *d.xpu_kernel_driver};

  // Used only in refusal texts; "unknown" covers a loaded driver whose version file held no dotted
  // number.
  const std::string version = d.nvidia_driver_version.value_or("unknown");
  switch (p) {
    case LadaBackendPreference::Cuda: {
      if (cuda) return *cuda;
      std::optional<std::string> m = d.nvidia_detail;
      // A loaded driver that got this far is too old or has no readable version, so the text names
      // the required major in place of the detection's detail.
      if (d.nvidia_driver_loaded)
        m = fmt::format("NVIDIA driver {} is installed, but this {} bundle requires driver {} or newer", version,
                        c.cuda.variant, c.cuda.minimum_driver_major);
      return finish_refusal(d.nvidia_present, m);
    }
    case LadaBackendPreference::Xpu:
      if (xpu) return *xpu;
      return finish_refusal(d.xpu_present, d.xpu_detail);
    case LadaBackendPreference::Auto:
      break;
  }
  // Auto prefers CUDA when both backends fit.
  if (cuda) return *cuda;
  if (xpu) return *xpu;
  std::optional<std::string> m;
  // A detection detail wins over the version text. An Intel GPU whose node opens but whose driver
  // is not listed leaves `m` empty, and finish_refusal supplies its general text.
  if (d.nvidia_detail) m = d.nvidia_detail;
  else if (d.xpu_detail) m = d.xpu_detail;
  else if (d.nvidia_driver_loaded)
    m = fmt::format("NVIDIA driver {} is incompatible with the available {} bundle", version, c.cuda.variant);
  return finish_refusal(d.nvidia_present || d.xpu_present, m);
}

LadaBackendRefusal driver_issue_readiness(const AcceleratorDetection& host, LadaBackendPreference p,
                                          const LadaBackendCompatibility& c) {
  auto chosen = select_lada_backend(host, p, c);
  if (auto* refusal = std::get_if<LadaBackendRefusal>(&chosen)) return *refusal;
  return {"The selected accelerator is present, but the installed runtime could not use its driver",
          LadaReadinessStatus::IncompatibleDriver};
}

AcceleratorDetection detect_accelerators(const AcceleratorRoots& roots) {
  AcceleratorDetection d;
#if defined(__linux__) && defined(__x86_64__)
  constexpr unsigned long kNvidia = 0x10de;
  constexpr unsigned long kIntel = 0x8086;
  std::vector<fs::path> intel_devices;
  for (const auto& device : sorted_entries(roots.sys / "bus/pci/devices")) {
    auto vendor = read_hex(device / "vendor");
    auto cls = read_hex(device / "class");
    // The class code's top byte is the base class: 0x030000 >> 16 is 3 and kept, 0x020000 >> 16 is
    // 2 and skipped. A device with an unreadable id is skipped too.
    if (!vendor || !cls || (*cls >> 16) != 0x03) continue;  // display controllers only
    if (*vendor == kNvidia) d.nvidia_present = true;
    if (*vendor == kIntel) intel_devices.push_back(device);
  }

  if (auto version_file = read_whole(roots.proc / "driver/nvidia/version")) {
    // Being able to read the file is what counts as loaded, even if no version is found in it.
    d.nvidia_driver_loaded = true;
    for (std::string_view run : version_runs(*version_file)) {
      // Takes the first run with a dot, which passes over the "86" and "64" of an "x86_64" earlier
      // in the text.
      if (run.find('.') != std::string_view::npos) {
        d.nvidia_driver_version = std::string(run);
        break;
      }
    }
  }
  if (d.nvidia_present && !d.nvidia_driver_loaded)
    d.nvidia_detail = "An NVIDIA GPU is present, but the NVIDIA kernel driver is not loaded";

  d.xpu_present = !intel_devices.empty();
  // The render nodes that belong to an Intel GPU; the first one that opens decides.
  for (const auto& node : sorted_entries(roots.sys / "class/drm")) {
    const std::string name = node.filename().string();
    if (name.rfind("renderD", 0) != 0) continue;
    const bool intel = std::any_of(intel_devices.begin(), intel_devices.end(),
                                   [&](const fs::path& dev) { return same_file(node / "device", dev); });
    if (!intel) continue;
    auto driver = driver_name(node / "device");
    const bool usable = opens_read_write(roots.dev / "dri" / name);
    // The first Intel node's driver is kept as a fallback and replaced by that of the first node
    // that opens. If renderD128 on i915 fails and renderD129 on xe opens, the result is xe, so
    // driver and usable node belong together.
    if (!d.xpu_kernel_driver || (usable && !d.xpu_render_node)) d.xpu_kernel_driver = driver;
    if (usable) {
      d.xpu_render_node = true;
      break;
    }
  }
  if (d.xpu_present && !d.xpu_render_node) d.xpu_detail = "An Intel GPU is present, but no usable render node was found";
#else
  (void)roots;
#endif
  return d;
}

}  // namespace tessara::addons
