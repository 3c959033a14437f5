/*
 * Works out whether the program starts locked: one function loads the settings file and parses it
 * leniently, then hands the value to the other, which only inspects it.
 */
#include "app/family_lock.h"

#include <fstream>
#include <sstream>

namespace tessara::app {

bool family_locked_from_settings(const core::Json& settings) {
  if (!settings.is_object()) return false;
  auto it = settings.find("family_mode");
  if (it == settings.end() || !it->is_object()) return false;
  const auto& section = *it;
  // With only "enabled": true the result is true, because auto_lock keeps its default; "enabled":
  // 1 gives false, since a number is not a boolean.
  bool enabled = false;
  bool auto_lock = true;
  if (auto e = section.find("enabled"); e != section.end() && e->is_boolean()) enabled = e->get<bool>();
  if (auto a = section.find("auto_lock_on_start"); a != section.end() && a->is_boolean()) auto_lock = a->get<bool>();
  return enabled && auto_lock;
}

bool read_family_locked(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "settings.json", std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  auto parsed = core::parse_lenient(ss.str());
  return parsed && family_locked_from_settings(*parsed);
}

}  // namespace tessara::app
