#include "services/image_list/time_frame.h"

#include <ctime>

#include <fmt/format.h>

namespace tessara::services::image_list {

namespace {

using std::chrono::seconds;

std::optional<seconds> window_of(std::string_view timeframe) {
  if (timeframe == "week") return seconds(604'800);
  if (timeframe == "month") return seconds(2'592'000);
  if (timeframe == "year") return seconds(31'536'000);
  return std::nullopt;
}

// Local midnight of the local date that `t` falls on, as an instant.
core::SystemTime local_midnight(core::SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm local{};
  localtime_r(&tt, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  std::time_t midnight = std::mktime(&local);
  return core::SystemTime(std::chrono::duration_cast<core::SystemTime::duration>(seconds(midnight)));
}

}  // namespace

std::optional<std::string> list_timeframe_cutoff(std::string_view timeframe, core::SystemTime now) {
  if (timeframe == "today") return core::sqlite_datetime(local_midnight(now));
  if (auto w = window_of(timeframe)) return core::sqlite_datetime(now - *w);
  return std::nullopt;
}

std::optional<std::string> folder_timeframe_cutoff(std::string_view timeframe, core::SystemTime now) {
  if (timeframe == "today") return core::sqlite_datetime(local_midnight(now));
  if (auto w = window_of(timeframe)) return core::sqlite_datetime(local_midnight(now - *w));
  return std::nullopt;
}

std::string created_at_condition(std::size_t placeholder) {
  // The first 19 characters with the RFC 3339 "T" read as a blank put both stored forms on one
  // text scale that sorts chronologically.
  return fmt::format("replace(substr(i.created_at, 1, 19), 'T', ' ') >= ?{}", placeholder);
}

}  // namespace tessara::services::image_list
