/*
 * Turns raw request text and numbers into the cleaned values that the list queries read. An absent
 * or empty text gives an empty list, not an error.
 */
#include "services/image_list/list_filter.h"

#include <algorithm>
#include <limits>

#include "services/metadata/text_decode.h"

namespace tessara::services::image_list {

namespace {

// Keeps empty pieces: ",a" gives "" and "a", and an empty text gives one empty piece. Dropping
// them is left to the callers.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> clean_tag_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  for (std::string_view piece : split_commas(*text)) {
    // Trimming comes before the replacement, so outer blanks don't turn into underscores: " Red
    // Hair " becomes "red_hair".
    std::string name = unicode_lower(trim_unicode(piece));
    std::replace(name.begin(), name.end(), ' ', '_');
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

bool is_admitted_rating(std::string_view word) {
  return word == "pg" || word == "pg13" || word == "r" || word == "x" || word == "xxx";
}

std::vector<std::string> admitted_ratings(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  // Pieces are compared untrimmed, so "pg, r" admits just "pg".
  for (std::string_view piece : split_commas(*text))
    if (is_admitted_rating(piece)) out.emplace_back(piece);
  return out;
}

Paging clamp_paging(std::int64_t page, std::int64_t per_page, std::int64_t max_per_page) {
  Paging p;
  p.page = page >= 2 ? page : 1;
  p.per_page = std::clamp<std::int64_t>(per_page, 1, max_per_page);
  constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max() - kFolderMaxPerPage;
  // Dividing first detects an overflow before the multiplication could cause it. Page 3 at 50 per
  // page gives offset 100.
  if (p.page - 1 > kMaxOffset / p.per_page) {
    p.offset = kMaxOffset;
  } else {
    p.offset = (p.page - 1) * p.per_page;
  }
  return p;
}

}  // namespace tessara::services::image_list
