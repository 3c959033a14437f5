/*
 * Checks the variable first, where even an empty value counts, then searches GLIBC_TUNABLES for
 * the name as a substring.
 */
#include "core/malloc_settings.h"

#include <cstdlib>
#include <cstring>

namespace tessara::core {

bool malloc_set_by_environment(const char* variable, const char* tunable) {
  if (std::getenv(variable)) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && std::strstr(tunables, tunable);
}

}  // namespace tessara::core
