/*
 * Writes deployment records and settings files into temporary directories and checks what the
 * loaders make of them. One record text that loads is the starting point: each bad case parses it
 * afresh, changes one thing and loads it again, so a failure points at that change. A record that
 * cannot be used comes back as an error string naming the cause. The backend setting is more
 * lenient, and an unusable value there simply means Auto.
 */
#include <functional>
#include <filesystem>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "addons/lada/lada_deployment.h"
#include "addons/lada/lada_fixtures.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::kValidLadaDeployment;
using tessara::testing::TempDir;
using tessara::testing::write_file;

TEST(LadaDeployment, RecordRules) {
  TempDir tmp;
  // Writes the same path on each call, so a load sees only the text just given.
  auto load = [&](const std::string& text) {
    write_file(tmp / "lada/deployment.json", text);
    return load_lada_deployment(tmp / "lada");
  };
  auto ok = load(kValidLadaDeployment);
  ASSERT_TRUE(std::holds_alternative<LadaDeployment>(ok));
  const auto& compat = std::get<LadaDeployment>(ok).backend_compatibility;
  EXPECT_EQ(compat.cuda.variant, "cu128");
  EXPECT_EQ(compat.cuda.minimum_driver_major, 570u);
  EXPECT_EQ(compat.xpu.kernel_drivers, (std::vector<std::string>{"i915", "xe"}));
  EXPECT_TRUE(compat.xpu.requires_render_node);

  auto extra = core::Json::parse(kValidLadaDeployment);
  extra["something_new"] = 1;
  // The nested pairs build an object with the keys a and c. Their values are not digests, and the
  // record still loads.
  extra["artifact_sha256"] = {{"a", "b"}, {"c", "d"}};
  EXPECT_TRUE(std::holds_alternative<LadaDeployment>(load(extra.dump())));

  struct Bad {
    const char* what;
    std::function<void(core::Json&)> mutate;
    // Text that must appear somewhere in the error, normally the offending field or value.
    const char* names;
  };
  // The emptied compatibility object lacks both backends, and the error must name cuda, the first
  // one missed.
  const Bad bad[] = {
      {"no probe_config", [](core::Json& j) { j.erase("probe_config"); }, "missing field `probe_config`"},
      {"no xpu entry", [](core::Json& j) { j["backend_compatibility"].erase("xpu"); }, "missing field `xpu`"},
      {"untyped compatibility", [](core::Json& j) { j["backend_compatibility"] = core::Json::object(); },
       "missing field `cuda`"},
      {"negative driver major",
       [](core::Json& j) { j["backend_compatibility"]["cuda"]["minimum_driver_major"] = -1; }, "minimum_driver_major"},
      {"unknown backend", [](core::Json& j) { j["selected_backend"] = "rocm"; }, "rocm"},
  };
  for (const auto& c : bad) {
    auto j = core::Json::parse(kValidLadaDeployment);
    c.mutate(j);
    auto r = load(j.dump());
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.what;
    const auto& text = std::get<std::string>(r);
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(text.rfind("Failed to parse LADA deployment: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.names), std::string::npos) << c.what << ": " << text;
  }

  // Written as raw text because a Json object cannot hold a key twice. The repeated key must be
  // reported even though most required fields are missing too.
  auto dup = load(R"({"addon_version":"1","addon_version":"2"})");
  EXPECT_NE(std::get<std::string>(dup).find("duplicate field `addon_version`"), std::string::npos);

  // Only the file goes and its directory stays, so the system error is about the record itself.
  fs::remove(tmp / "lada/deployment.json");
  auto unreadable = load_lada_deployment(tmp / "lada");
  EXPECT_EQ(std::get<std::string>(unreadable), "Failed to read LADA deployment: No such file or directory (os error 2)");
}

// The value is matched exactly: upper case, a number, or a "lada" entry that is not an object
// falls back to Auto.
TEST(LadaDeployment, BackendPreference) {
  struct Case {
    const char* settings;
    LadaBackendPreference want;
  };
  const Case cases[] = {
      {R"({"lada":{"backend":"cuda"}})", LadaBackendPreference::Cuda},
      {R"({"lada":{"backend":"xpu"}})", LadaBackendPreference::Xpu},
      {R"({"lada":{"backend":"CUDA"}})", LadaBackendPreference::Auto},
      {R"({"lada":{"backend":1}})", LadaBackendPreference::Auto},
      {R"({"lada":"cuda"})", LadaBackendPreference::Auto},
      {R"({})", LadaBackendPreference::Auto},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp / "settings.json", c.settings);
    EXPECT_EQ(lada_backend_preference(tmp.path()), c.want) << c.settings;
  }
}

}  // namespace
}  // namespace tessara::addons
