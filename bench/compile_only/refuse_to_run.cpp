// Linked into the benchmarks of a build made only to run the tests (its libraries at a test build's
// optimization): such a build compiles them to show that they still build, and a figure from one
// would not be the product's, so the program ends before its main.
#include <cstdio>
#include <cstdlib>

namespace {

[[gnu::constructor]] void refuse_to_run() {
  std::fputs("this benchmark was built by a test build only to check that it compiles; configure without "
             "TESSARA_LIBRARY_OPTIMIZATION to measure\n",
             stderr);
  std::_Exit(2);
}

}  // namespace
