#include "app/startup_media.h"

#include <string_view>

namespace tessara::app {
namespace {

// Path components the way a path comparison sees them: repeated and trailing separators vanish,
// "." is dropped except as the first component, a leading "/" is a component of its own.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && !(part == "." && !out.empty()) && !(part == "." && i != 0)) out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool same_path(std::string_view arg, std::string_view flag) {
  auto c = components(arg);
  return c.size() == 1 && c.front() == flag;
}

}  // namespace

MediaArgs scan_media_args(const std::vector<std::string>& args) {
  MediaArgs r;
  for (const auto& a : args) {
    if (same_path(a, "--svp")) r.svp = true;
    if (same_path(a, "--mute")) r.mute = true;
  }
  for (const auto& a : args) {
    if (a.empty() || a.front() != '-') {
      r.candidate = a;
      break;
    }
  }
  return r;
}

}  // namespace tessara::app
