#include "test_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace tessara::testing {
namespace {

std::filesystem::path make_temp(const char* prefix) {
  std::string base = std::filesystem::temp_directory_path().string() + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(base.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return base;
}

// Every test process gets its own XDG folders, so the credential key, the state folder and
// the data folder never touch the real user's files.
struct XdgIsolation {
  std::filesystem::path home;
  XdgIsolation() {
    home = make_temp("tessara-test-home-");
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      auto dir = home / var;
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      ::setenv(var, dir.c_str(), 1);
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  ~XdgIsolation() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

XdgIsolation& isolation() {
  static XdgIsolation iso;
  return iso;
}

// Set up before main() so code that reads the environment at start sees the test folders.
[[maybe_unused]] const bool kIsolated = (isolation(), true);

}  // namespace

TempDir::TempDir() : path_(make_temp("tessara-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

const std::filesystem::path& test_home() { return isolation().home; }

}  // namespace tessara::testing
