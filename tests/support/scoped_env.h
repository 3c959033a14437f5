#pragma once
// Sets or removes environment variables for the life of the object, then puts them back in the
// reverse order. Child processes started meanwhile inherit them.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tessara::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv() {
    const std::lock_guard lock(platform::environment_mutex());
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or removes it when `value` is empty (nullopt).
  void set(const std::string& name, const std::optional<std::string>& value) {
    const std::lock_guard lock(platform::environment_mutex());
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tessara::testing
