/*
 * Builds the request path for a search and filters the items of a result page by rating.
 * build_browse_path shapes the search text for the provider family and escapes it once, as a
 * whole. On the way back, apply_content_policy turns the profile and the family lock into two
 * flags and lets rating_allowed judge each item.
 */
#include "online/browse.h"

#include <algorithm>
#include <array>

#include "core/app_error.h"
#include "core/json.h"
#include "online/sources.h"
#include "services/metadata/text_decode.h"

namespace tessara::online {

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Unsigned, because a negative char would give a bad index into kHex below. UTF-8 text is
    // escaped byte by byte: C3 A9 becomes %C3%A9.
    const auto b = static_cast<unsigned char>(ch);
    if (b == ' ') {
      out += '+';
    } else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
               b == '.' || b == '_') {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

std::string build_browse_path(std::string_view provider_family, std::string_view search, std::uint32_t page,
                              std::uint32_t per_page) {
  std::string tags;
  if (provider_family == kFamilyDidedurarive) {
    // The same Unicode white-space split as a provider's tag text.
    const core::Json text = std::string(search);
    for (const auto& word : read_remote_tags(&text)) {
      if (!tags.empty()) tags += ',';
      tags += word;
    }
  } else {
    tags = std::string(search);
  }
  // The joining commas are escaped too, so words a and b give tags=a%2Cb. For Danbooru, "blue sky"
  // on page 2 with 20 per page gives /posts.json?page=2&limit=20&tags=blue+sky.
  const std::string query = "tags=" + form_urlencode(tags);
  const std::string p = std::to_string(page), n = std::to_string(per_page);
  if (provider_family == kFamilyDanbooru) return "/posts.json?page=" + p + "&limit=" + n + "&" + query;
  if (provider_family == kFamilyDidedurarive)
    return "/images?page=" + p + "&per_page=" + n + "&sort_by=date&sort_order=desc&" + query;
  throw core::AppError::bad_request("Unsupported provider family");
}

bool rating_allowed(bool safe_only, bool hide_adult, const RemoteItem& item) {
  static constexpr std::array<std::string_view, 7> kSafe = {"", "s", "g", "pg", "safe", "pg13", "general"};
  static constexpr std::array<std::string_view, 6> kAdult = {"e", "r", "x", "xxx", "adult", "explicit"};
  const std::string rating = services::ascii_lower(item.rating.value_or(""));
  // An allow list here, a block list below: an unlisted rating such as "unknown" is dropped under
  // safe_only but kept under hide_adult. A missing rating counts as "", which is in kSafe.
  if (safe_only) return std::find(kSafe.begin(), kSafe.end(), rating) != kSafe.end();
  if (hide_adult) return std::find(kAdult.begin(), kAdult.end(), rating) == kAdult.end();
  return true;
}

bool content_policy_allows(std::string_view policy_profile, bool family_locked, const RemoteItem& item) {
  // The lock is tested first, so it overrides even an "unrestricted" profile.
  const bool safe_only = family_locked || policy_profile == "safe";
  const bool hide_adult = safe_only || policy_profile == "adult-hidden";
  return rating_allowed(safe_only, hide_adult, item);
}

void apply_content_policy(RemotePage& page, std::string_view policy_profile, bool family_locked) {
  std::erase_if(page.items,
                [&](const RemoteItem& item) { return !content_policy_allows(policy_profile, family_locked, item); });
}

}  // namespace tessara::online
