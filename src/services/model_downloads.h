#pragma once
// Tagger model downloads in progress, by model name, kept by the model download routes.
#include <memory>
#include <string>

#include "services/concurrent_map.h"

namespace tessara::services {

struct ModelDownloadProgress;

class ModelDownloads : public ConcurrentMap<std::string, std::shared_ptr<ModelDownloadProgress>> {};

}  // namespace tessara::services
