#include "services/desktop/direct_file.h"

namespace tessara::services {

std::variant<DirectMediaFile, std::string> classify_direct_media_path(const std::filesystem::path&) {
  return std::string("direct media files are not available in this build");
}

}  // namespace tessara::services
