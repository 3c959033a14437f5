/*
 * Reads and updates the "network" section of settings.json in temporary directories, comparing
 * both the returned value and the bytes left on disk. network_config_with_defaults lays stored
 * keys over network_defaults, and update_network_config does the same, applies the fields that are
 * set and writes the result back. Expected values mostly start from network_defaults, so a changed
 * default needs few edits here. Comparing dump() text instead of Json values also checks key order
 * and number form.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "services/network/network_config.h"
#include "support/test_env.h"

namespace tessara::services::network {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The temporary stream closes when the statement ends, so the text is on disk before the next call
// reads it. Binary mode keeps the bytes exact for later comparison.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// A file that cannot be opened reads as empty text rather than raising an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The marker returned when nothing is thrown makes an unexpected success fail the text comparison.
std::string app_error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::AppError& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(NetworkConfig, StoredKeysOverDefaultsOneLevelDeepAndForeignKeysKeptInTheirSortedPlace) {
  tessara::testing::TempDir dir;
  write_file(dir / "settings.json",
             R"({"network":{"local_port":9000,"foo":1,"zz":{"a":1},"upnp_enabled":"yes"},"other":{"x":[1]}})");
  Json expected = network_defaults();
  expected["local_port"] = 9000;
  expected["foo"] = 1;
  expected["zz"] = Json{{"a", 1}};
  // A stored value of the wrong type is passed through as it is, not replaced by the default.
  expected["upnp_enabled"] = "yes";
  EXPECT_EQ(network_config_with_defaults(dir.path()).dump(), expected.dump());

  NetworkConfigUpdate update;
  // Zero is a value like any other here: what counts is that the field is set. The fields left
  // unset keep what was stored, so local_port stays 9000.
  update.public_port = 0;
  Json written = update_network_config(dir.path(), update);
  expected["public_port"] = 0;
  EXPECT_EQ(written.dump(), expected.dump());
  const Json file = Json::parse(read_file(dir / "settings.json"));
  EXPECT_EQ(file["network"].dump(), expected.dump());
  // Sections other than "network" must survive the rewrite.
  EXPECT_EQ(file["other"].dump(), R"({"x":[1]})");
  // The section is written with its keys in byte order, the foreign ones among them.
  const std::string text = read_file(dir / "settings.json");
  EXPECT_LT(text.find("\"auth_required_level\""), text.find("\"foo\""));
  EXPECT_LT(text.find("\"foo\""), text.find("\"local_network_enabled\""));
  EXPECT_LT(text.find("\"upnp_enabled\""), text.find("\"zz\""));
}

// A "network" value that is not an object reads as the defaults and is replaced by the next
// update. A file whose root is not an object also reads as the defaults, but an update refuses it,
// since there is nowhere to put the section.
TEST(NetworkConfig, ShapesOtherThanAnObjectSection) {
  struct Case {
    std::string file;
    std::string update_error;  // empty: the update succeeds
  };
  const Case cases[] = {
      {R"({"network":true,"keep":1})", ""},
      {R"({"network":[1,2]})", ""},
      {"[1,2,3]", "Settings file is not a JSON object"},
      {"\"text\"", "Settings file is not a JSON object"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one case's written file from reaching the next.
    tessara::testing::TempDir dir;
    write_file(dir / "settings.json", c.file);
    EXPECT_EQ(network_config_with_defaults(dir.path()).dump(), network_defaults().dump()) << c.file;
    NetworkConfigUpdate update;
    update.local_network_enabled = true;
    if (c.update_error.empty()) {
      Json written = update_network_config(dir.path(), update);
      Json expected = network_defaults();
      expected["local_network_enabled"] = true;
      EXPECT_EQ(written.dump(), expected.dump()) << c.file;
      EXPECT_EQ(Json::parse(read_file(dir / "settings.json"))["network"].dump(), expected.dump()) << c.file;
    } else {
      EXPECT_EQ(app_error_text([&] { update_network_config(dir.path(), update); }), c.update_error) << c.file;
      // The refused update must leave the original text byte for byte, not a reformatted copy.
      EXPECT_EQ(read_file(dir / "settings.json"), c.file);
    }
  }
}

TEST(NetworkConfig, AuthLevelMustMatchExactlyAndARefusalWritesNothing) {
  for (std::string level : {"None", "ALWAYS", " public", "local_network ", "local-network", ""}) {
    tessara::testing::TempDir dir;
    write_file(dir / "settings.json", R"({"network":{"local_port":1}})");
    NetworkConfigUpdate update;
    // A valid change travels with the bad level. If validation ran after the write or field by
    // field, the port on disk would become 5 instead of staying 1.
    update.local_port = 5;
    update.auth_required_level = level;
    EXPECT_EQ(app_error_text([&] { update_network_config(dir.path(), update); }),
              "Invalid auth_required_level: " + level + ". Must be one of: none, public, local_network, always");
    EXPECT_EQ(read_file(dir / "settings.json"), R"({"network":{"local_port":1}})");
  }
  // No settings file exists here, so the first accepted level also creates it and the later ones
  // overwrite it.
  tessara::testing::TempDir dir;
  for (std::string level : {"none", "public", "local_network", "always"}) {
    NetworkConfigUpdate update;
    update.auth_required_level = level;
    EXPECT_EQ(update_network_config(dir.path(), update)["auth_required_level"], level);
  }
}

TEST(NetworkConfig, EmptyUpdateOnAMissingFileMaterialisesTheDefaults) {
  tessara::testing::TempDir dir;
  // An update with no field set still writes, which is how the defaults reach the disk.
  EXPECT_EQ(update_network_config(dir.path(), {}).dump(), network_defaults().dump());
  EXPECT_EQ(read_file(dir / "settings.json"), core::dump_pretty(Json{{"network", network_defaults()}}));
}

// Updates read, change and write the whole file, so two that overlap without a lock would lose one
// of the changes.
TEST(NetworkConfig, ConcurrentUpdatesOfDifferentKeysAreAllKept) {
  tessara::testing::TempDir dir;
  write_file(dir / "settings.json", R"({"network":{},"elsewhere":{"kept":true}})");
  // Each update changes one key away from its default; a lost read-change-write would put a
  // default back.
  const std::function<void(NetworkConfigUpdate&)> changes[] = {
      [](NetworkConfigUpdate& u) { u.local_network_enabled = true; },
      [](NetworkConfigUpdate& u) { u.public_network_enabled = true; },
      [](NetworkConfigUpdate& u) { u.local_port = 1111; },
      [](NetworkConfigUpdate& u) { u.public_port = 2222; },
      [](NetworkConfigUpdate& u) { u.auth_required_level = "always"; },
      [](NetworkConfigUpdate& u) { u.upnp_enabled = true; },
      [](NetworkConfigUpdate& u) { u.allow_settings_local_network = true; },
  };
  std::vector<std::thread> threads;
  // Twenty threads over seven changes: indexes 0 to 5 run three times and index 6 twice. Repeating
  // a change is harmless because it sets the same value.
  for (int i = 0; i < 20; ++i) {
    // The index is copied because the loop variable moves on while the thread runs. The rest is
    // taken by reference and lives until the joins below.
    threads.emplace_back([&, i] {
      NetworkConfigUpdate update;
      changes[i % 7](update);
      update_network_config(dir.path(), update);
    });
  }
  // The file may be read only after each writer has finished.
  for (auto& t : threads) t.join();
  const Json file = Json::parse(read_file(dir / "settings.json"));
  EXPECT_EQ(file["network"].dump(), Json({{"allow_settings_local_network", true},
                                          {"auth_required_level", "always"},
                                          {"local_network_enabled", true},
                                          {"local_port", 1111},
                                          {"public_network_enabled", true},
                                          {"public_port", 2222},
                                          {"upnp_enabled", true}})
                                        .dump());
  // The foreign section has to come through all twenty rewrites.
  EXPECT_EQ(file["elsewhere"].dump(), R"({"kept":true})");
}

}  // namespace
}  // namespace tessara::services::network
