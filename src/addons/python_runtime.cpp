#include "addons/python_runtime.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/core.h>

#include "addons/python_interpreter.h"
#include "core/json.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

std::mutex& python_runtime_lock() {
  static std::mutex m;
  return m;
}

struct Asset {
  std::string target;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct Manifest {
  std::string release;
  std::vector<Asset> assets;
};

Outcome<Manifest> parse_manifest(const std::string& text) {
  try {
    core::Json j = core::Json::parse(text);
    Manifest m;
    m.release = j.at("release").get<std::string>();
    for (const auto& a : j.at("assets")) {
      m.assets.push_back(Asset{a.at("target").get<std::string>(), a.at("url").get<std::string>(),
                               a.at("sha256").get<std::string>(), a.at("size").get<std::uint64_t>()});
    }
    return m;
  } catch (const std::exception& e) {
    return fmt::format("Invalid bundled Python manifest: {}", e.what());
  }
}

std::optional<std::string> read_receipt(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

fs::path runtime_interpreter(const fs::path& runtime_folder) { return runtime_folder / "python" / "bin" / "python3"; }

}  // namespace

std::string_view python_runtime_target() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "unknown";
#endif
}

Outcome<fs::path> ensure_python_runtime(const fs::path& data_dir, bool prefer_exact_312,
                                        const PythonRuntimeConfig& config) {
  if (prefer_exact_312) {
    if (auto found = find_system_python(12, 12, config.path_list); found && !check_python_runtime(*found))
      return *found;
  } else if (auto found = find_system_python(10, 13, config.path_list)) {
    return *found;
  }

  std::lock_guard lock(python_runtime_lock());
  auto manifest = parse_manifest(config.manifest);
  if (auto* err = std::get_if<std::string>(&manifest)) return *err;
  const Manifest& m = std::get<Manifest>(manifest);
  const Asset* asset = nullptr;
  for (const auto& a : m.assets)
    if (a.target == python_runtime_target()) {
      asset = &a;
      break;
    }
  if (!asset) return std::string("No bundled Python runtime matches this desktop");

  const fs::path install = data_dir / "runtimes" / "python" /
                           fmt::format("{}-{}-{}", kPythonRuntimeVersion, m.release, asset->target);
  std::error_code ec;
  if (!fs::exists(install, ec)) return std::string("No bundled Python runtime matches this desktop");
  auto receipt = read_receipt(install / "archive.sha256");
  if (!receipt)
    return std::string("An incomplete Python runtime exists. Remove it from the app's runtimes folder and retry.");
  if (services::trim_unicode(*receipt) != asset->sha256)
    return std::string("The Python runtime receipt does not match this app's pinned runtime.");
  const fs::path interpreter = runtime_interpreter(install);
  if (auto failure = check_python_runtime(interpreter)) return *failure;
  return interpreter;
}

}  // namespace tessara::addons
