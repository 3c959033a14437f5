#pragma once
// Which accelerator flavour of the restoration bundle suits this machine: what is known of its
// NVIDIA and Intel GPUs, the choice made from that and the user's preference, and the refusal
// texts when neither fits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "addons/lada/lada_manifest.h"
#include "addons/lada/lada_readiness.h"

namespace tessara::addons {

struct AcceleratorDetection {
  std::optional<std::string> nvidia_driver_version;
  std::optional<std::string> nvidia_detail;
  bool nvidia_present = false;
  bool nvidia_driver_loaded = false;
  std::optional<std::string> xpu_kernel_driver;
  std::optional<std::string> xpu_detail;
  bool xpu_present = false;
  bool xpu_render_node = false;
};

struct LadaBackendSelection {
  LadaBackend backend = LadaBackend::Cuda;
  std::string package;
  std::optional<std::string> variant;  // CUDA only
  std::string driver;
};

struct LadaBackendRefusal {
  std::string message;
  LadaReadinessStatus status = LadaReadinessStatus::AcceleratorUnavailable;
};

// Where the machine's accelerators are looked for; tests point these at fixture trees.
struct AcceleratorRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
};

// The major number of the first run of digits and dots that holds a dot: "550.54.14" → 550,
// "NVIDIA 535.183.01 (open)" → 535, "570" → none.
std::optional<std::uint32_t> driver_major_version(std::string_view text);

std::variant<LadaBackendSelection, LadaBackendRefusal> select_lada_backend(const AcceleratorDetection& d,
                                                                         LadaBackendPreference p,
                                                                         const LadaBackendCompatibility& c);

// What the probe reports when the runtime could not use an accelerator: the selection's refusal,
// or, when a backend would be chosen, that its driver failed the installed runtime.
LadaBackendRefusal driver_issue_readiness(const AcceleratorDetection& host, LadaBackendPreference p,
                                          const LadaBackendCompatibility& c);

// Reads the PCI devices, the NVIDIA driver's version file and the DRM render nodes under `roots`.
// Blocking file reads.
AcceleratorDetection detect_accelerators(const AcceleratorRoots& roots);

}  // namespace tessara::addons
