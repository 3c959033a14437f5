/*
 * Runs Python interpreters as child processes to find one on a path list, to check the app's own
 * runtime and to make virtual environments. Each run passes its arguments as a list, sets an
 * output cap and waits for the result. A child that cannot start and one that exits with a failure
 * get different texts, except in the search, which skips the candidate in both cases.
 */
#include "addons/python_interpreter.h"

#include <array>
#include <cstdlib>

#include <fmt/core.h>

#include "addons/addon_paths.h"
#include "core/log.h"
#include "platform/process.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {
constexpr const char* kPythonInterpreterTarget = "tessara_lib::addons::sidecar";
// The order is the preference: the first candidate within the bounds wins, not the newest. With
// bounds 11 to 13, a python3 that is 3.11 is taken even when python3.13 exists.
constexpr std::array<const char*, 6> kCandidates = {"python3", "python", "python3.12", "python3.13", "python3.11",
                                                    "python3.10"};
}  // namespace

std::optional<fs::path> find_system_python(std::uint8_t lowest, std::uint8_t highest,
                                           std::optional<std::string> path_list) {
  if (!path_list) {
    const char* env = std::getenv("PATH");
    path_list = env ? env : "";
  }
  for (const char* name : kCandidates) {
    auto resolved = platform::find_in_path(name, *path_list);
    if (!resolved) continue;
    platform::ProcessOptions o;
    o.argv = {resolved->string(), "--version"};
    o.max_output_bytes = 64 * 1024;
    platform::ProcessResult r;
    try {
      r = platform::run_process(o);
    } catch (const platform::SpawnError&) {
      continue;
    }
    if (!r.success()) continue;
    // Old Python versions print their version to stderr, so both streams are searched.
    auto minor = parse_python_minor(services::from_utf8_lossy(r.stdout_text) + services::from_utf8_lossy(r.stderr_text));
    if (!minor || *minor < lowest || *minor > highest) continue;
    return resolved;
  }
  return std::nullopt;
}

std::optional<std::string> check_python_runtime(const fs::path& interpreter) {
  platform::ProcessOptions o;
  // -I keeps PYTHON* variables, the user's site folder and the working folder out of the check. A
  // missing module or a version other than 3.12 raises, which makes the exit code non-zero, so
  // both end in the same message below.
  o.argv = {interpreter.string(), "-I", "-c", "import sys, ssl, venv, ensurepip; assert sys.version_info[:2] == (3, 12)"};
  o.max_output_bytes = 64 * 1024;
  platform::ProcessResult r;
  try {
    r = platform::run_process(o);
  } catch (const platform::SpawnError& e) {
    return fmt::format("Could not start the app's Python runtime: {}", e.what());
  }
  if (!r.success()) return std::string("The app's Python runtime failed its Python 3.12/venv/SSL check.");
  return std::nullopt;
}

std::optional<std::string> create_addon_venv(const fs::path& interpreter, const fs::path& venv_dir,
                                             bool system_site_packages) {
  core::log::info(kPythonInterpreterTarget, "[Addon] Creating venv at {} using {}", venv_dir.string(), interpreter.string());
  platform::ProcessOptions o;
  o.argv = {interpreter.string(), "-m", "venv"};
  if (system_site_packages) o.argv.push_back("--system-site-packages");
  o.argv.push_back(venv_dir.string());
  o.max_output_bytes = 1024 * 1024;
  platform::ProcessResult r;
  try {
    r = platform::run_process(o);
  } catch (const platform::SpawnError& e) {
    return fmt::format("Failed to run python -m venv: {}", e.what());
  }
  if (!r.success()) {
    std::string err = services::from_utf8_lossy(r.stderr_text);
    return fmt::format("venv creation failed: {}", services::trim_unicode(err));
  }
  core::log::info(kPythonInterpreterTarget, "[Addon] venv created successfully at {}", venv_dir.string());
  return std::nullopt;
}

}  // namespace tessara::addons
