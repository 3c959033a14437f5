/*
 * Supplies the interpreter for add-ons, either one found on the search path or a pinned build kept
 * under the data folder. ensure_python_runtime tries the system first, then takes a process-wide
 * mutex, picks the manifest asset for this build's target and either validates an existing install
 * folder or installs a new one. An installation is put together in a staging folder and moved to
 * its final name by one rename, so no half-unpacked tree is put under that name. The receipt,
 * which holds the archive's digest, ties the folder to the pinned asset.
 */
#include "addons/python_runtime.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "addons/python_interpreter.h"
#include "core/app_error.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/file_exchange.h"
#include "platform/file_io.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "tessara_lib::addons::python_runtime";

// Covers threads of this process only; install_runtime deals with a second process when its rename
// fails.
std::mutex& python_runtime_lock() {
  static std::mutex m;
  return m;
}

// An empty file reads as an empty string, not nullopt, so it counts as a receipt whose digest must
// still match.
std::optional<std::string> read_receipt(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The digest text alone, no line end.
std::optional<std::string> write_receipt(const fs::path& path, const std::string& digest) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return core::os_error_text(errno);
  std::size_t done = 0;
  while (done < digest.size()) {
    ssize_t w = ::write(fd.get(), digest.data() + done, digest.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::os_error_text(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  // The digest is flushed before the caller's rename publishes the folder; a failed flush ends the
  // installation.
  if (::fsync(fd.get()) != 0) return core::os_error_text(errno);
  return std::nullopt;
}

fs::path runtime_interpreter(const fs::path& runtime_folder) { return runtime_folder / "python" / "bin" / "python3"; }

// The asset's URL, or its file name under the configured mirror.
std::string asset_url(const Asset& asset, const std::optional<std::string>& base_url) {
  if (!base_url) return asset.url;
  // A base of "mirror/py//" and a URL ending in "/a.tar.gz" give "mirror/py/a.tar.gz".
  std::string base = *base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto slash = asset.url.rfind('/');
  return base + "/" + (slash == std::string::npos ? asset.url : asset.url.substr(slash + 1));
}

// <runtimes>/.python-install-XXXXXX, created 0700 with a fresh random suffix.
std::optional<fs::path> make_staging(const fs::path& runtimes, std::string& error) {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Only a name already taken is tried again; mkdir refuses an existing path, so a returned folder
  // is new and belongs to this call.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      error = "random number generator failed";
      return std::nullopt;
    }
    std::string name = ".python-install-";
    // 62 is the length of kAlnum without its closing NUL: byte 200 gives index 14, the letter O.
    for (unsigned char b : random) name += kAlnum[b % 62];
    fs::path dir = runtimes / name;
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) {
      error = core::os_error_text(errno);
      return std::nullopt;
    }
  }
  error = core::os_error_text(EEXIST);
  return std::nullopt;
}

// Removes the staging folder whatever the installation's outcome.
struct StagingGuard {
  fs::path dir;
  ~StagingGuard() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The receipt is compared before the interpreter is tried, and a folder that fails is reported,
// not repaired or replaced.
Outcome<fs::path> validate_install(const fs::path& install, const Asset& asset) {
  auto receipt = read_receipt(install / kReceiptFileName);
  if (!receipt) return std::string(kIncompleteRuntime);
  if (services::trim_unicode(*receipt) != asset.sha256) return std::string(kReceiptMismatch);
  const fs::path interpreter = runtime_interpreter(install);
  if (auto failure = check_python_runtime(interpreter)) return *failure;
  return interpreter;
}

Outcome<fs::path> install_runtime(const fs::path& runtimes, const fs::path& install, const Asset& pinned,
                                  const PythonRuntimeConfig& config) {
  std::error_code ec;
  fs::create_directories(runtimes, ec);
  if (ec) return fmt::format("Cannot create runtime storage: {}", core::os_error_text(ec.value()));
  std::string error;
  auto staging = make_staging(runtimes, error);
  if (!staging) return fmt::format("Cannot create Python install staging: {}", error);
  // Placed right after the folder exists, so every return below removes the staging folder and the
  // downloaded archive with it.
  StagingGuard guard{*staging};

  core::log::info(kLogTarget, "[PythonRuntime] Downloading pinned Python 3.12 for {}", pinned.target);
  Asset asset = pinned;
  asset.url = asset_url(pinned, config.base_url);
  const fs::path archive = *staging / "runtime.tar.gz";
  if (auto failure = download_python_archive(asset, archive, config.download)) return *failure;

  const fs::path unpacked = *staging / "runtime";
  if (::mkdir(unpacked.c_str(), 0755) != 0) return core::os_error_text(errno);
  if (auto failure = extract_python_archive(archive, unpacked, config.limits)) return *failure;
  // Tested before the receipt is written, so a runtime that cannot run here gets neither a receipt
  // nor the final name.
  if (auto failure = check_python_runtime(runtime_interpreter(unpacked))) return *failure;
  if (auto failure = write_receipt(unpacked / kReceiptFileName, asset.sha256)) return *failure;

  if (::rename(unpacked.c_str(), install.c_str()) != 0) {
    // Saved at once, since reading the receipt below can overwrite errno.
    const int rename_error = errno;
    // Another process may have published the same pinned runtime first.
    if (read_receipt(install / kReceiptFileName) != asset.sha256)
      return fmt::format("Could not publish Python runtime: {}", core::os_error_text(rename_error));
  } else {
    try {
      platform::real_file_steps().sync_dir(runtimes);
    } catch (const std::exception&) {
      // The rename stands; only its durability across a crash is in doubt.
    }
  }
  const fs::path interpreter = runtime_interpreter(install);
  if (auto failure = check_python_runtime(interpreter)) return *failure;
  return interpreter;
}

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

Outcome<PythonRuntimeManifest> parse_python_runtime_manifest(const std::string& text) {
  try {
    core::Json j = core::Json::parse(text);
    PythonRuntimeManifest m;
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

Outcome<fs::path> ensure_python_runtime(const fs::path& data_dir, bool prefer_exact_312,
                                        const PythonRuntimeConfig& config) {
  if (prefer_exact_312) {
    // check_python_runtime accepts 3.12 alone, so the wider 3.10 to 3.13 search below does not use
    // it. A 3.12 that fails it leads to the managed runtime.
    if (auto found = find_system_python(12, 12, config.path_list); found && !check_python_runtime(*found))
      return *found;
  } else if (auto found = find_system_python(10, 13, config.path_list)) {
    return *found;
  }

  // Taken only after the system search, so callers served by a system Python never wait for a
  // download. Locking is deferred to let the catch turn a failed lock into text while the lock
  // itself lives to the end of the function.
  std::unique_lock<std::mutex> lock(python_runtime_lock(), std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return std::string(kPythonInstallerLockFailed);
  }

  auto manifest = parse_python_runtime_manifest(config.manifest);
  if (auto* err = std::get_if<std::string>(&manifest)) return *err;
  const PythonRuntimeManifest& m = std::get<PythonRuntimeManifest>(manifest);
  const Asset* asset = nullptr;
  for (const auto& a : m.assets)
    if (a.target == python_runtime_target()) {
      asset = &a;
      break;
    }
  if (!asset) return std::string(kNoRuntimeForTarget);

  const fs::path runtimes = data_dir / "runtimes" / "python";
  // For example 3.12.15-20261001-x86_64-unknown-linux-gnu; a new version or release gets its own
  // folder instead of replacing the old one.
  const fs::path install = runtimes / fmt::format("{}-{}-{}", kPythonRuntimeVersion, m.release, asset->target);
  struct stat st {};
  // Looked up under the lock, so a thread that waited here finds the folder the first one
  // published.
  if (::stat(install.c_str(), &st) == 0) return validate_install(install, *asset);
  return install_runtime(runtimes, install, *asset, config);
}

}  // namespace tessara::addons
