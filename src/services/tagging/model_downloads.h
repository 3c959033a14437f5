#pragma once
// Tagger model downloads, by model name, kept by the model routes: entries are created and
// replaced, never removed while the program runs.
#include <string>

#include "core/concurrent_map.h"
#include "services/tagger_models/model_catalog.h"

namespace tessara::services {

class ModelDownloads : public core::ConcurrentMap<std::string, tagger_models::ModelDownloadState> {};

}  // namespace tessara::services
