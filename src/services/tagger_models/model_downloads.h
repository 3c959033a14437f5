#pragma once
// Tagger model downloads, by model name, kept by the model routes: entries are created and
// replaced, never removed while the program runs. The object also carries how downloads are made
// (hub address, time-outs, pins), so tests and release checks can point them elsewhere.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/concurrent_map.h"
#include "services/tagger_models/model_catalog.h"

namespace tessara::services {

struct ModelDownloadOptions {
  // Scheme and host (and optionally a path prefix) of the model hub, without a trailing slash.
  std::string hub_url = std::string(kModelHubUrl);
  // From sending the request to the end of the body, per file.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(3600);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  long max_redirects = 10;
  // Files (with their pins) that replace a catalogue entry's files, by model name.
  std::map<std::string, std::vector<tagger_models::ModelFile>> files;
  // Moves a finished ".part" file into place; a seam so a failed move can be shown.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)> rename =
      nullptr;

  static constexpr std::string_view kModelHubUrl = "https://huggingface.co";
};

// The options of the running program: the hub address from TESSARA_MODEL_HUB_URL when it is set.
ModelDownloadOptions production_model_download_options();

class ModelDownloads : public core::ConcurrentMap<std::string, tagger_models::ModelDownloadState> {
 public:
  explicit ModelDownloads(ModelDownloadOptions options = {}) : options_(std::move(options)) {}
  const ModelDownloadOptions& options() const { return options_; }

 private:
  ModelDownloadOptions options_;
};

}  // namespace tessara::services
