#pragma once
// Web-video downloads by id, kept by the web-video playback routes.
#include <memory>
#include <string>

#include "core/concurrent_map.h"

namespace tessara::services {

struct WebDownload;

class WebDownloads : public core::ConcurrentMap<std::string, std::shared_ptr<WebDownload>> {};

}  // namespace tessara::services
