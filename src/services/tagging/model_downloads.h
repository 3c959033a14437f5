#pragma once
// Tagger model downloads in progress, by model name, kept by the model download routes.
#include <memory>
#include <string>

#include "core/concurrent_map.h"

namespace tessara::services {

struct ModelDownloadProgress;

class ModelDownloads : public core::ConcurrentMap<std::string, std::shared_ptr<ModelDownloadProgress>> {};

}  // namespace tessara::services
