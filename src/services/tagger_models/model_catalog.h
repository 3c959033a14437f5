#pragma once
// The fixed catalogue of the tagger and age models, which of them are on disk, and the download
// state of each model as the status routes report it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tessara::services {
class ModelDownloads;
}

namespace tessara::services::tagger_models {

// One file of a model. The pin (revision, SHA-256, size) is a release input; empty here.
struct ModelFile {
  std::string name;
  std::string revision;
  std::string sha256;
  std::optional<std::uint64_t> size;
};

struct ModelSpec {
  std::string name;
  std::string display_name;
  std::string description;
  std::string folder;  // below <data>/models
  std::string repository;  // "owner/name" on the model hub
  std::vector<ModelFile> files;
};

enum class ModelDownloadStatus { NotDownloaded, Downloading, Downloaded, Failed };
std::string_view status_text(ModelDownloadStatus status);

struct ModelDownloadState {
  ModelDownloadStatus status = ModelDownloadStatus::NotDownloaded;
  double progress = 0.0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
};

// In list order.
const std::vector<ModelSpec>& model_catalog();
// Exact, case-sensitive.
const ModelSpec* find_model(std::string_view name);

std::filesystem::path model_dir(const std::filesystem::path& data_dir, const ModelSpec& model);
// Every file present as a regular file (links followed; a folder of that name does not count).
bool model_files_present(const std::filesystem::path& data_dir, const ModelSpec& model);
// A recorded download state wins over what is on disk. Keys in byte order.
core::Json model_status_value(const ModelSpec& model, const std::filesystem::path& data_dir,
                              const ModelDownloads& downloads);

}  // namespace tessara::services::tagger_models
