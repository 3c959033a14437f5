#pragma once

namespace tessara::app {

// Runs the program and returns its exit code.
int run(int argc, char** argv);

// Caps glibc's malloc arenas at a few (unless the environment sets a cap): run's first step, and
// what benchmarks call first so they measure the allocator the program runs with. Call it before
// any thread starts.
void limit_malloc_arenas();

}  // namespace tessara::app
