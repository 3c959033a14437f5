// BrindleHub as the restoration install tests run it: the program's own entry with the add-on's
// options taken from the environment. The shipped program reads none of these variables.
//   TESSARA_TEST_LADA_TRUST_ROOT  a trust-root JSON file (support/lada_trust_root_json.h)
//   TESSARA_TEST_LADA_CA_FILE     the PEM authorities of the release host
//   TESSARA_TEST_LADA_HOST_ROOT   a folder holding proc/, sys/ and dev/ of the accelerator host
//   TESSARA_TEST_LADA_FAIL_RENAME activation renames out of a folder whose name starts with this fail
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "app/entry.h"
#include "support/lada_trust_root_json.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  tessara::addons::LadaOptions o = tessara::addons::production_lada_options();
  o.allow_local_manifest = true;
  try {
    if (const char* path = std::getenv("TESSARA_TEST_LADA_TRUST_ROOT")) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      o.trust_root = tessara::testing::lada_trust_root_from_json(tessara::core::Json::parse(text.str()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unreadable test trust root: %s\n", e.what());
    return 2;
  }
  if (const char* ca = std::getenv("TESSARA_TEST_LADA_CA_FILE")) o.ca_file = fs::path(ca);
  if (const char* host = std::getenv("TESSARA_TEST_LADA_HOST_ROOT"))
    o.accelerator_roots = {fs::path(host) / "proc", fs::path(host) / "sys", fs::path(host) / "dev"};
  if (const char* prefix = std::getenv("TESSARA_TEST_LADA_FAIL_RENAME")) {
    o.activation_rename = [prefix = std::string(prefix)](const fs::path& from, const fs::path& to) {
      if (from.filename().string().rfind(prefix, 0) == 0) return std::make_error_code(std::errc::permission_denied);
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
  }
  return tessara::app::run(argc, argv, std::move(o));
}
