#pragma once
// glibc's malloc parameters as the environment gives them.

namespace tessara::core {

// Whether the environment already sets one of glibc's malloc parameters, by its old variable
// (e.g. "MALLOC_ARENA_MAX") or as a tunable in GLIBC_TUNABLES (e.g. "glibc.malloc.arena_max"); a
// setting given there wins over the program's own.
bool malloc_set_by_environment(const char* variable, const char* tunable);

}  // namespace tessara::core
