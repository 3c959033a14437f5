/*
 * Checks decoded list queries and translates them into the request types of the image list
 * services. Both translations refuse unknown media types and watched states first, then pass tags,
 * ratings and paging through the service helpers and copy the remaining filters as they are.
 */
#include "routes/images/list_query.h"

#include "core/app_error.h"

namespace tessara::routes::images {

namespace il = services::image_list;

namespace {

// Absent values pass. The comparison is exact, so "Video" or an empty string is refused.
void check_media_and_watch(const std::optional<std::string>& media_type,
                           const std::optional<std::string>& watched_status) {
  if (media_type && *media_type != "image" && *media_type != "video")
    throw core::AppError::bad_request("media_type must be image or video");
  if (watched_status && *watched_status != "unwatched" && *watched_status != "in_progress" &&
      *watched_status != "watched")
    throw core::AppError::bad_request("watched_status must be unwatched, in_progress, or watched");
}

}  // namespace

ListRequest list_request_from_query(const ImageListQuery& q) {
  check_media_and_watch(q.media_type, q.watched_status);
  if (q.favorites_only && q.exclude_favorites)
    throw core::AppError::bad_request("favorites_only and exclude_favorites cannot both be true");

  ListRequest r;
  // The paging is kept twice, here for the reply and below in the filter. Both have to come from
  // this clamped result, or the reported page size could differ from the one queried.
  r.paging = il::clamp_paging(q.page, q.per_page, il::kListMaxPerPage);
  il::ImageListFilter& f = r.filter;
  f.directory_id = q.directory_id;
  f.tags = il::clean_tag_list(q.tags);
  f.exclude_tags = il::clean_tag_list(q.exclude_tags);
  f.ratings = il::admitted_ratings(q.rating);
  f.sort = q.sort;
  f.timeframe = q.timeframe;
  f.filename = q.filename;
  f.orientation = q.orientation;
  f.import_source = q.import_source;
  f.watched_status = q.watched_status;
  f.library_id = q.library_id;
  f.min_age = q.min_age;
  f.max_age = q.max_age;
  f.min_width = q.min_width;
  f.min_height = q.min_height;
  f.min_duration = q.min_duration;
  f.max_duration = q.max_duration;
  f.per_page = r.paging.per_page;
  f.offset = r.paging.offset;
  f.favorites_only = q.favorites_only;
  f.exclude_favorites = q.exclude_favorites;
  // An absent media_type differs from both words, so both flags are true; "image" gives true and
  // false, "video" gives false and true.
  f.show_images = q.media_type != "video";
  f.show_videos = q.media_type != "image";
  f.has_faces = q.has_faces;
  return r;
}

il::FolderListRequest folder_request_from_query(const FolderListQuery& q) {
  check_media_and_watch(q.media_type, q.watched_status);
  il::FolderListRequest r;
  r.directory_id = q.directory_id;
  r.library_id = q.library_id;
  r.ratings = il::admitted_ratings(q.rating);
  r.favorites_only = q.favorites_only;
  r.tags = il::clean_tag_list(q.tags);
  // The folder view has its own page size limit, larger than the list's.
  il::Paging p = il::clamp_paging(q.page, q.per_page, il::kFolderMaxPerPage);
  r.page = p.page;
  r.per_page = p.per_page;
  r.offset = p.offset;
  r.media_type = q.media_type;
  r.filename = q.filename;
  r.min_height = q.min_height;
  r.orientation = q.orientation;
  r.min_duration = q.min_duration;
  r.max_duration = q.max_duration;
  r.watched_status = q.watched_status;
  r.timeframe = q.timeframe;
  return r;
}

}  // namespace tessara::routes::images
