// BrindleHub as the curation crash test runs it: the program's own entry, which kills itself with
// SIGKILL the moment a discard or a restore has committed its rows and before it moves a file, when
// TESSARA_TEST_CURATION_KILL names that operation ("discard" or "restore"). The shipped program
// reads no such variable.
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/entry.h"
#include "services/library/curation.h"

int main(int argc, char** argv) {
  if (const char* operation = std::getenv("TESSARA_TEST_CURATION_KILL")) {
    tessara::services::testing::set_curation_rows_written_hook([name = std::string(operation)](std::string_view op) {
      if (op == name) std::raise(SIGKILL);
    });
  }
  return tessara::app::run(argc, argv);
}
