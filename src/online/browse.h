#pragma once
// What a browse of a remote source sends and what it keeps: the provider request path for a
// search, and the rating filter that the source's content policy and the family lock impose.
#include <cstdint>
#include <string>
#include <string_view>

#include "online/remote_item.h"

namespace tessara::online {

// The application/x-www-form-urlencoded serialization of one value: a space becomes "+", ASCII
// letters, digits and "*-._" stay, every other byte becomes %XX (upper-case hex).
std::string form_urlencode(std::string_view value);

// The path and query of the provider request for a search: the tags value (the board service
// gets the search's words joined with ","; Danbooru the text as it is), always present, then the
// family's page parameters. BadRequest "Unsupported provider family" for any other family.
std::string build_browse_path(std::string_view provider_family, std::string_view search, std::uint32_t page,
                              std::uint32_t per_page);

// Whether an item stays: `safe_only` keeps only the general ratings (and no rating at all);
// `hide_adult` drops the adult ones; neither keeps everything. Ratings compare ASCII-case-blind.
bool rating_allowed(bool safe_only, bool hide_adult, const RemoteItem& item);

// Drops, in place and keeping the order, the items the profile ("unrestricted", "safe",
// "adult-hidden"; any other text is unrestricted) does not allow; the family lock makes every
// profile "safe".
// Whether one item stays under the profile and the lock (the test apply_content_policy makes).
bool content_policy_allows(std::string_view policy_profile, bool family_locked, const RemoteItem& item);

void apply_content_policy(RemotePage& page, std::string_view policy_profile, bool family_locked);

}  // namespace tessara::online
