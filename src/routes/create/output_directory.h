#pragma once
// POST /output-directory: the folder "Created Images" in a library's root, made a watched image
// directory, so generated images have a ready place to be saved.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "server/request_readers.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::server {
class RouteGroup;
}

namespace tessara::routes::create {

inline constexpr std::string_view kCreatedImagesName = "Created Images";
inline constexpr std::size_t kOutputDirectoryBodyLimit = 4096;

struct OutputDirectoryRequest {
  std::optional<std::string> library_id;
  static constexpr auto schema() {
    return server::record("OutputDirectoryRequest", server::field("library_id", &OutputDirectoryRequest::library_id));
  }
};

// The id in add_watch_directory's reply; a reply without a non-negative integer id is
// 500 "Directory was not registered".
std::int64_t registered_directory_id(const core::Json& reply);

void register_output_directory_route(server::RouteGroup& group, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::create
