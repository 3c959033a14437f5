#pragma once
// ImageListFilter: one image-list request's filters, checked, split, cleaned and clamped once by
// the list route, then only read by the list assembly and the two list queries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::services::image_list {

struct ImageListFilter {
  std::optional<std::int64_t> directory_id;
  std::vector<std::string> tags;
  std::vector<std::string> exclude_tags;
  std::vector<std::string> ratings;
  std::string sort = "newest";
  std::optional<std::string> timeframe;
  std::optional<std::string> filename;
  std::optional<std::string> orientation;
  std::optional<std::string> import_source;
  std::optional<std::string> watched_status;
  std::optional<std::string> library_id;
  std::optional<std::int32_t> min_age;
  std::optional<std::int32_t> max_age;
  std::optional<std::int32_t> min_width;  // carried, never a condition
  std::optional<std::int32_t> min_height;
  std::optional<std::int32_t> min_duration;
  std::optional<std::int32_t> max_duration;
  // Row limit and rows to skip of one database query.
  std::int64_t per_page = 50;
  std::int64_t offset = 0;
  bool favorites_only = false;
  bool exclude_favorites = false;
  bool show_images = true;
  bool show_videos = true;
  std::optional<bool> has_faces;
};

// The import_source value that selects items without an import source.
inline constexpr std::string_view kUnfiledImportSource = "__unfiled__";

// A comma list of tag names: each piece trimmed of Unicode white space, fully lower-cased, blanks
// (U+0020) turned into "_"; empty pieces dropped; order and repetitions kept.
std::vector<std::string> clean_tag_list(const std::optional<std::string>& text);
// The pieces of a comma list that are exactly one of pg, pg13, r, x, xxx (others dropped).
std::vector<std::string> admitted_ratings(const std::optional<std::string>& text);
bool is_admitted_rating(std::string_view word);

struct Paging {
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::int64_t offset = 0;
};
// page below 1 gives 1; per_page clamped to 1..max_per_page. An offset that would leave the signed
// 64-bit range (absurd page numbers) is held just inside it, which reads past every row.
Paging clamp_paging(std::int64_t page, std::int64_t per_page, std::int64_t max_per_page);

inline constexpr std::int64_t kListMaxPerPage = 400;
inline constexpr std::int64_t kFolderMaxPerPage = 500;

}  // namespace tessara::services::image_list
