/*
 * Holds the raw form of the two image list queries and declares their conversion into service
 * requests. A record starts from its member defaults, its schema ties URL parameter names to
 * members, and a conversion function then checks and clamps the values. Optional members keep an
 * absent parameter apart from a given one, so a filter nobody asked for reaches the services as
 * unset. Paging must be taken from the converted request, since the record still holds the
 * client's numbers.
 */
#pragma once
// The query records of GET /api/images and GET /api/images/folders, and how they become the list
// filter and the folder request. The three checks the list makes itself are here too.
#include <cstdint>
#include <optional>
#include <string>

#include "server/request_readers.h"
#include "services/image_list/folders.h"
#include "services/image_list/list_filter.h"

namespace tessara::routes::images {

// Nothing in here is clamped or cross-checked until list_request_from_query runs.
struct ImageListQuery {
  std::int64_t page = 1;
  // Applies when the client sends no page size; a request for 1000 is held here as 1000 and cut to
  // 400 in the conversion.
  std::int64_t per_page = 50;
  std::optional<std::string> tags;
  std::optional<std::string> exclude_tags;
  std::optional<std::string> rating;
  // A plain bool, since absent and false mean the same for this switch. Setting it together with
  // exclude_favorites is refused in the conversion.
  bool favorites_only = false;
  bool exclude_favorites = false;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::optional<std::int32_t> min_age;
  std::optional<std::int32_t> max_age;
  // Optional so that false stays distinct from absent; all three states reach the filter.
  std::optional<bool> has_faces;
  std::optional<std::string> timeframe;
  std::optional<std::string> filename;
  std::optional<std::int32_t> min_width;
  std::optional<std::int32_t> min_height;
  std::optional<std::string> orientation;
  std::optional<std::int32_t> min_duration;
  std::optional<std::int32_t> max_duration;
  std::optional<std::string> import_source;
  // Absent selects both kinds, while "image" or "video" selects one.
  std::optional<std::string> media_type;
  std::optional<std::string> watched_status;
  // Copied into the filter without a check of its own here.
  std::string sort = "newest";

  // Members with a default value use field_or_default, while optional ones use field and stay
  // empty when absent. A new filter needs a member, an entry here and a copy in
  // list_request_from_query; without the last it is read but has no effect.
  static constexpr auto schema() {
    using Q = ImageListQuery;
    return server::record(
        "ImageListQuery", server::field_or_default("page", &Q::page), server::field_or_default("per_page", &Q::per_page),
        server::field("tags", &Q::tags), server::field("exclude_tags", &Q::exclude_tags),
        server::field("rating", &Q::rating), server::field_or_default("favorites_only", &Q::favorites_only),
        server::field_or_default("exclude_favorites", &Q::exclude_favorites),
        server::field("directory_id", &Q::directory_id), server::field("library_id", &Q::library_id),
        server::field("min_age", &Q::min_age), server::field("max_age", &Q::max_age),
        server::field("has_faces", &Q::has_faces), server::field("timeframe", &Q::timeframe),
        server::field("filename", &Q::filename), server::field("min_width", &Q::min_width),
        server::field("min_height", &Q::min_height), server::field("orientation", &Q::orientation),
        server::field("min_duration", &Q::min_duration), server::field("max_duration", &Q::max_duration),
        server::field("import_source", &Q::import_source), server::field("media_type", &Q::media_type),
        server::field("watched_status", &Q::watched_status), server::field_or_default("sort", &Q::sort));
  }
};

// Narrower than the list's query: it has no sort, excluded tags or exclude_favorites, so the clash
// of favourite switches cannot arise.
struct FolderListQuery {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::optional<std::string> rating;
  bool favorites_only = false;
  std::optional<std::string> tags;
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::optional<std::string> media_type;
  std::optional<std::string> filename;
  std::optional<std::int32_t> min_height;
  std::optional<std::string> orientation;
  std::optional<std::int32_t> min_duration;
  std::optional<std::int32_t> max_duration;
  std::optional<std::string> watched_status;
  std::optional<std::string> timeframe;

  // Follows the same split between defaulted and optional members as ImageListQuery;
  // folder_request_from_query has to copy whatever is added.
  static constexpr auto schema() {
    using Q = FolderListQuery;
    return server::record(
        "FolderListQuery", server::field("directory_id", &Q::directory_id), server::field("library_id", &Q::library_id),
        server::field("rating", &Q::rating), server::field_or_default("favorites_only", &Q::favorites_only),
        server::field("tags", &Q::tags), server::field_or_default("page", &Q::page),
        server::field_or_default("per_page", &Q::per_page), server::field("media_type", &Q::media_type),
        server::field("filename", &Q::filename), server::field("min_height", &Q::min_height),
        server::field("orientation", &Q::orientation), server::field("min_duration", &Q::min_duration),
        server::field("max_duration", &Q::max_duration), server::field("watched_status", &Q::watched_status),
        server::field("timeframe", &Q::timeframe));
  }
};

// The list's filter with its clamped paging (page size 1..400). Throws AppError::bad_request for a
// media_type, a watched_status or a pair of favourite switches the list refuses.
struct ListRequest {
  services::image_list::ImageListFilter filter;
  // The clamped page size and offset are also in filter, but the page number for the reply is
  // taken from here.
  services::image_list::Paging paging;
};
ListRequest list_request_from_query(const ImageListQuery& q);

// The folder view's request (page size 1..500); the same media_type and watched_status checks.
services::image_list::FolderListRequest folder_request_from_query(const FolderListQuery& q);

}  // namespace tessara::routes::images
