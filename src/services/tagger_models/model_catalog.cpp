/*
 * Holds the table of known models and answers questions about them from two sources: the files
 * below the data directory and the download states kept in memory. Lookups hand out pointers into
 * the one table, and the disk check and the status report both build their paths through the same
 * folder function. The status report combines both sources, so its status and its on_disk flag can
 * differ.
 */
#include "services/tagger_models/model_catalog.h"

#include <cmath>
#include <system_error>

#include "services/tagger_models/model_downloads.h"

namespace tessara::services::tagger_models {

namespace fs = std::filesystem;

std::string_view status_text(ModelDownloadStatus status) {
  switch (status) {
    case ModelDownloadStatus::NotDownloaded: return "not_downloaded";
    case ModelDownloadStatus::Downloading: return "downloading";
    case ModelDownloadStatus::Downloaded: return "downloaded";
    case ModelDownloadStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "not_downloaded";
}

const std::vector<ModelSpec>& model_catalog() {
  // Built once on the first call and never changed, so pointers and references into it stay valid
  // while the program runs.
  static const std::vector<ModelSpec> catalog = {
      {"vit-v3", "ViT V3", "WD14 ViT V3 image tagger", "tagger/vit-v3", "SmilingWolf/wd-vit-tagger-v3",
       {{"model.onnx", {}, {}, {}}, {"selected_tags.csv", {}, {}, {}}}},
      {"eva02-large-v3", "EVA02 Large V3", "Higher-quality WD14 EVA02 Large V3 image tagger", "tagger/eva02-large-v3",
       "SmilingWolf/wd-eva02-large-tagger-v3", {{"model.onnx", {}, {}, {}}, {"selected_tags.csv", {}, {}, {}}}},
      {"swinv2-v3", "SwinV2 V3", "WD14 SwinV2 V3 image tagger", "tagger/swinv2-v3", "SmilingWolf/wd-swinv2-tagger-v3",
       {{"model.onnx", {}, {}, {}}, {"selected_tags.csv", {}, {}, {}}}},
      {"age-detector", "Age Detection Model", "Deep learning model for apparent age detection", "age-detector",
       "onnx-community/age-detection", {{"model.onnx", {}, {}, {}}}},
  };
  return catalog;
}

const ModelSpec* find_model(std::string_view name) {
  for (const ModelSpec& m : model_catalog())
    if (m.name == name) return &m;
  return nullptr;
}

fs::path model_dir(const fs::path& data_dir, const ModelSpec& model) { return data_dir / "models" / model.folder; }

bool model_files_present(const fs::path& data_dir, const ModelSpec& model) {
  const fs::path dir = model_dir(data_dir, model);
  for (const ModelFile& f : model.files) {
    // With an error code the check does not throw: a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    if (!fs::is_regular_file(dir / f.name, ec)) return false;
  }
  return true;
}

core::Json model_status_value(const ModelSpec& model, const fs::path& data_dir, const ModelDownloads& downloads) {
  const bool on_disk = model_files_present(data_dir, model);
  core::Json out = core::Json::object();
  // A recorded failure is reported as "failed" even when the files are there; on_disk below then
  // still says true.
  if (const auto state = downloads.get(model.name)) {
    out["status"] = std::string(status_text(state->status));
    // JSON has no form for NaN or infinity, so such a progress is sent as null.
    out["progress"] = std::isfinite(state->progress) ? core::Json(state->progress) : core::Json(nullptr);
    out["error"] = state->error ? core::Json(*state->error) : core::Json(nullptr);
  } else {
    // With no recorded state the disk alone decides, and progress is either 0 or 100.
    out["status"] = on_disk ? "downloaded" : "not_downloaded";
    out["progress"] = on_disk ? 100.0 : 0.0;
    out["error"] = nullptr;
  }
  out["name"] = model.name;
  out["display_name"] = model.display_name;
  out["description"] = model.description;
  out["model_dir"] = model_dir(data_dir, model).string();
  out["on_disk"] = on_disk;
  core::Json files = core::Json::array();
  for (const ModelFile& f : model.files) files.push_back(f.name);
  out["files"] = std::move(files);
  return out;
}

}  // namespace tessara::services::tagger_models
