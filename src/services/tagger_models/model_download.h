#pragma once
// Fetching a model's files from the model hub in the background: each file is streamed into
// "<file>.part" in the model's folder, flushed to disk and only then moved to its own name, so a
// file under its own name is always whole. Progress and failures are recorded in the model's
// download state; nothing is returned to a caller.
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "services/tagger_models/model_catalog.h"

namespace tessara::services {
class ModelDownloads;
}

namespace tessara::services::tagger_models {

// The file's address on the hub: its pinned revision, or "main" when the pin is not filled yet.
std::string model_file_url(std::string_view hub_url, const ModelSpec& model, const ModelFile& file);

// The model as downloads see it: the catalogue entry with the files the options put in its place.
ModelSpec model_for_download(const ModelSpec& model, const ModelDownloads& downloads);

// Fetches the files of `model` missing from `dir`, recording progress under the model's name.
// Runs as a task of its own; transfers and file work run on the blocking pool.
boost::asio::awaitable<void> run_model_download(ModelSpec model, std::filesystem::path dir,
                                                std::shared_ptr<ModelDownloads> downloads);

}  // namespace tessara::services::tagger_models
