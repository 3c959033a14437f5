#pragma once
// The single-item routes under /api/images: the item's file, thumbnail, detail record and preview
// frames, its rating and favourite mark, its deletion, the upload of a new item, and the size of a
// file named by its path. This header holds what they share: the item locator's query record, the
// required-id checks and the registration.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/request_readers.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/library/file_tracker.h"
#include "services/media/thumbnail_on_demand.h"
#include "services/media/video_preview.h"

namespace tessara::routes::images {

// Target of the media responder's log lines.
inline constexpr std::string_view kSingleLogTarget = "tessara_lib::routes::images::single";

// The locator in the query string. Other parameters (the media token) are ignored; a present but
// empty value counts as present.
struct MediaQuery {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::optional<std::string> file_hash;

  static constexpr auto schema() {
    return server::record("MediaQuery", server::field("directory_id", &MediaQuery::directory_id),
                          server::field("library_id", &MediaQuery::library_id),
                          server::field("file_hash", &MediaQuery::file_hash));
  }
};

struct ItemRouteOptions {
  // Where removable drives are mounted: a file whose nearest existing folder is one of these is on
  // a drive that is away (503), not missing (404). Tests use folders of their own.
  services::MountRoots mounts;
  // How missing thumbnails are made (tests count generations and bring their own decode limiter).
  services::OnDemandThumbnailOptions thumbnails;
  // How preview frames are generated (tests count and slow down the ffmpeg runs).
  services::PreviewOptions previews;
};

// The routes that need both ids: BadRequest "directory_id is required", then "library_id is
// required", in that order.
std::pair<std::int64_t, std::string> required_locator(const MediaQuery& query);

// Registers the routes on the "/api/images" group.
void register_image_item_routes(server::RouteGroup& images, std::shared_ptr<core::AppState> state,
                                ItemRouteOptions options = {});

}  // namespace tessara::routes::images
