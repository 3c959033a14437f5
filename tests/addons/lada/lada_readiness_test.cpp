/*
 * Checks the exact bytes of readiness.json and what remains in the folder when a write fails. The
 * direct writer and its coroutine form both work on temporary folders and return nothing on
 * success or an error text on failure. The second test passes its own rename step to force a
 * failure at the moment of commit.
 */
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/lada/lada_readiness.h"
#include "core/run_coroutine.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::run_coroutine;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// Directory order is unspecified, so callers compare against a single name. Dot files are listed
// too, which is how a leftover temporary file would be noticed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(LadaReadiness, FileIsByteExact) {
  TempDir tmp;
  LadaReadiness r;
  r.status = LadaReadinessStatus::Ready;
  r.configured_backend = LadaBackendPreference::Auto;  // stays "auto" though the probe found cuda
  r.active_backend = LadaBackend::Cuda;
  // Keys are out of order at each level: zeta before alpha, b before a, y before x. The expected
  // text has them sorted, while array elements keep their places.
  r.probe_evidence = core::Json::parse(R"({"zeta": [1, {"b": true, "a": 2.5}], "alpha": {"y": null, "x": "t"}})");
  ASSERT_EQ(write_lada_readiness(tmp / "lada", r), std::nullopt);
  EXPECT_EQ(read_file(tmp / "lada/readiness.json"),
            "{\n"
            "  \"status\": \"ready\",\n"
            "  \"reason\": null,\n"
            "  \"configured_backend\": \"auto\",\n"
            "  \"active_backend\": \"cuda\",\n"
            "  \"probe_evidence\": {\n"
            "    \"alpha\": {\n"
            "      \"x\": \"t\",\n"
            "      \"y\": null\n"
            "    },\n"
            "    \"zeta\": [\n"
            "      1,\n"
            "      {\n"
            "        \"a\": 2.5,\n"
            "        \"b\": true\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");

  // The unset backend and evidence must appear as null rather than be left out.
  LadaReadiness plain;
  plain.status = LadaReadinessStatus::NotInstalled;
  plain.reason = "Install the LADA add-on to enable video restoration";
  plain.configured_backend = LadaBackendPreference::Xpu;
  // The second write replaces the first and leaves nothing else behind.
  ASSERT_EQ(run_coroutine(persist_lada_readiness(tmp / "lada", plain)), std::nullopt);
  EXPECT_EQ(read_file(tmp / "lada/readiness.json"),
            "{\n  \"status\": \"not_installed\",\n  \"reason\": \"Install the LADA add-on to enable video restoration\",\n"
            "  \"configured_backend\": \"xpu\",\n  \"active_backend\": null,\n  \"probe_evidence\": null\n}");
  EXPECT_EQ(names_in(tmp / "lada"), std::vector<std::string>{"readiness.json"});
}

TEST(LadaReadiness, FailedWritesKeepTheOldFile) {
  TempDir tmp;
  LadaReadiness first;
  first.status = LadaReadinessStatus::Probing;
  ASSERT_EQ(write_lada_readiness(tmp / "a/b", first), std::nullopt);  // parents made
  const std::string before = read_file(tmp / "a/b/readiness.json");

  // Its status differs from the first, so a replaced file could not equal the saved text.
  LadaReadiness second;
  second.status = LadaReadinessStatus::RuntimeFailure;
  std::string seen_temp;
  // Behaves like a failing rename(2): it returns -1 and sets errno, from which the writer builds
  // its message. It also records the temporary name, which is gone from the folder afterwards.
  auto failing_rename = [&](const char* from, const char*) {
    seen_temp = fs::path(from).filename().string();
    errno = EXDEV;
    return -1;
  };
  auto failed = write_lada_readiness(tmp / "a/b", second, failing_rename);
  EXPECT_EQ(failed, "Failed to commit LADA readiness: Invalid cross-device link (os error 18)");
  EXPECT_EQ(read_file(tmp / "a/b/readiness.json"), before);
  EXPECT_EQ(names_in(tmp / "a/b"), std::vector<std::string>{"readiness.json"});
  // ".readiness.json.<uuid v4>.tmp"
  ASSERT_EQ(seen_temp.size(), std::string(".readiness.json.").size() + 36 + 4) << seen_temp;
  // The asserted length is 56: 16 for the prefix, 36 for the UUID and 4 for the suffix. It has to
  // hold first, because size() - 4 below would wrap around on a name shorter than four characters.
  EXPECT_EQ(seen_temp.rfind(".readiness.json.", 0), 0u);
  EXPECT_EQ(seen_temp.substr(seen_temp.size() - 4), ".tmp");

  // A regular file stands where a parent folder is needed, so the failure comes at directory
  // creation, before the commit step.
  write_file(tmp / "file", "x");
  auto blocked = write_lada_readiness(tmp / "file/lada", second);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->rfind("Failed to create LADA state directory: ", 0), 0u) << *blocked;
}

}  // namespace
}  // namespace tessara::addons
