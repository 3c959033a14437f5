#pragma once
// Time-frame filters ("today", "week", "month", "year"). The windows keep their local meaning
// (today starts at local midnight), but the cut-off is turned into a UTC instant, since created_at
// is stored in UTC: either as the importer's RFC 3339 text or as SQLite's "YYYY-MM-DD HH:MM:SS".
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace tessara::services::image_list {

// The list's cut-off as UTC "YYYY-MM-DD HH:MM:SS": local midnight of today, or the instant 7, 30
// or 365 days before `now`. Other words (in any other letter case too) give none.
std::optional<std::string> list_timeframe_cutoff(std::string_view timeframe, core::SystemTime now);
// The folder view's cut-off: local midnight of today, or of the local date of the moment 7, 30 or
// 365 days before `now`, as UTC "YYYY-MM-DD HH:MM:SS".
std::optional<std::string> folder_timeframe_cutoff(std::string_view timeframe, core::SystemTime now);
// The condition on i.created_at against the bound cut-off ?N, for both stored forms.
std::string created_at_condition(std::size_t placeholder);

}  // namespace tessara::services::image_list
