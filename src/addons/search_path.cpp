/*
 * Joins the program's own folders and an inherited colon-separated path into one list, in which
 * the first spelling of an entry wins.
 */
#include "addons/search_path.h"

#include <set>

#include "services/metadata/text_decode.h"

namespace tessara::addons {

std::vector<std::filesystem::path> unique_path_entries(const std::vector<std::filesystem::path>& own,
                                                       const std::optional<std::string>& inherited) {
  std::vector<std::filesystem::path> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& entry) {
    // The first byte keeps text keys and raw-byte keys apart.
    const bool text = services::is_valid_utf8(entry);
    // "/Opt/Bin" and "/opt/bin" share the key "t/opt/bin", so the later one is dropped.
    std::string key(1, text ? 't' : 'b');
    key += text ? services::unicode_lower(entry) : entry;
    if (seen.insert(std::move(key)).second) out.emplace_back(entry);
  };
  for (const auto& p : own) add(p.native());
  if (inherited) {
    std::size_t start = 0;
    // "a::b" yields "a", an empty entry and "b"; a trailing colon also ends in an empty entry.
    for (;;) {
      std::size_t end = inherited->find(':', start);
      add(inherited->substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return out;
}

}  // namespace tessara::addons
