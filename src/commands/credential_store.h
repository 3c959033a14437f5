#pragma once
// The paired-server secrets the desktop page hands to the process: one opaque JSON object kept in
// <data dir>/.credentials/paired-server-credentials.json, encrypted with the per-user credential
// key, and cached in memory so repeated loads and unchanged stores do no file work.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/json.h"

namespace tessara::commands {

inline constexpr std::size_t kMaxCredentialMembers = 128;
inline constexpr std::size_t kMaxCredentialBytes = 262'144;

class PairedServerCredentials {
 public:
  // `data_dir` settles the data folder; it throws std::exception whose text is passed on unchanged.
  explicit PairedServerCredentials(std::function<std::filesystem::path()> data_dir) : data_dir_(std::move(data_dir)) {}

  // Both throw CommandError with the text the page receives.
  core::Json load();
  void store(const core::Json& credentials);

  std::filesystem::path path() const;

 private:
  std::function<std::filesystem::path()> data_dir_;
  std::mutex mu_;
  std::optional<core::Json> cache_;
};

// Deep equality that tells an integer from a number written with a fraction (1 != 1.0).
bool json_identical(const core::Json& a, const core::Json& b);

}  // namespace tessara::commands
