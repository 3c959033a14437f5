/*
 * Exercises the store that keeps a remote source's secret in a protected file and finds it again
 * through the database. Each test starts from a fresh folder holding one source, s1. Loading goes
 * from a remote_connections row to its credential_ref, from there to a file under
 * online-credentials, then through unprotecting and parsing. The tests fix the file modes, which
 * connection wins when several exist, which references are refused and how failures are worded.
 */
#include "online/credentials.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_error.h"
#include "online/online_db.h"
#include "platform/credentials.h"
#include "support/test_env.h"

namespace tessara::online {
namespace {

namespace fs = std::filesystem;
using core::AppError;

// Returns an empty string when f finishes normally, so comparing with an expected message also
// fails if nothing was thrown. Exceptions other than AppError pass through to the test runner.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.display();
  }
  return "";
}

// Goes around store_remote_credential, so a test can place content that is properly protected but
// malformed inside. The folder is made here because no store call need have run before.
void write_protected(const fs::path& file, const std::string& plain) {
  fs::create_directories(file.parent_path());
  const auto blob = platform::protect_credential(platform::Bytes(plain.begin(), plain.end()));
  testing::write_file(file, std::string(blob.begin(), blob.end()));
}

class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = open_online_db(dir_.path());
    // Connections refer to a source, so s1 has to exist before add_connection is called. The
    // values are positional: enabled is 1, allow_local_network is 0 and last_probe_at is NULL.
    conn.execute("INSERT INTO remote_sources VALUES(?1,'danbooru','Board',?2,'unrestricted',1,0,'{}',NULL,'t')",
                 "s1", "https://board.example");
  }
  void add_connection(const std::string& id, std::optional<std::string> ref, std::optional<std::string> probed) {
    auto conn = open_online_db(dir_.path());
    conn.execute("INSERT INTO remote_connections VALUES(?1,'s1',NULL,?2,'unverified',?3)", id, ref, probed);
  }
  std::optional<StoredCredential> load() { return load_source_credential(dir_.path(), "s1"); }

  testing::TempDir dir_;
};

TEST_F(CredentialStore, RoundTripThroughAPrivateFileThatIsNotJson) {
  store_remote_credential(dir_.path(), "a.json", {"bearer", "s3cr3t-token"});
  const fs::path folder = dir_ / "online-credentials";
  const fs::path file = folder / "a.json";
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits, leaving the permissions: the owner alone may enter
  // the folder and read the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = testing::read_file(file);
  EXPECT_EQ(bytes.find("s3cr3t-token"), std::string::npos);
  // With exceptions switched off, parse returns a discarded value for text that is not JSON
  // instead of throwing.
  EXPECT_TRUE(nlohmann::json::parse(bytes, nullptr, false).is_discarded());
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // The file alone is not enough: load reaches it through a connection's credential_ref.
  add_connection("c1", "a.json", std::nullopt);
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->auth_kind, "bearer");
  EXPECT_EQ(loaded->secret, "s3cr3t-token");

  // A second store replaces the file.
  store_remote_credential(dir_.path(), "a.json", {"api_key_header", "k2"});
  EXPECT_EQ(load()->secret, "k2");

  // A data folder that does not exist yet is made, like the credential folder.
  const fs::path fresh = dir_ / "new" / "data";
  store_remote_credential(fresh, "b.json", {"bearer", "x"});
  ASSERT_EQ(::stat((fresh / "online-credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Rows without a reference drop out first; the rest rank by newest probe, with never probed last,
// and equal ranks go to the smallest id.
TEST_F(CredentialStore, ChoiceOrder) {
  struct Row {
    std::string id;
    std::optional<std::string> ref;
    std::optional<std::string> probed;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::optional<std::string> expected;  // secret of the chosen file
  };
  // Rows are inserted in the order listed. The tie and never-probed cases insert b before a, so
  // taking the first row would wrongly give b. In the null reference case, a has a probe time and
  // b has none, yet b wins, because a has no file to offer.
  const std::vector<Case> cases = {
      {"probed beats never probed", {{"a", "a.json", std::nullopt}, {"b", "b.json", "2026-01-01T00:00:00+00:00"}}, "b"},
      {"newest probe first",
       {{"a", "a.json", "2026-01-01T00:00:00+00:00"}, {"b", "b.json", "2026-03-01T00:00:00+00:00"}},
       "b"},
      {"tie goes to the smallest id",
       {{"b", "b.json", "2026-01-01T00:00:00+00:00"}, {"a", "a.json", "2026-01-01T00:00:00+00:00"}},
       "a"},
      {"never probed: smallest id", {{"b", "b.json", std::nullopt}, {"a", "a.json", std::nullopt}}, "a"},
      {"null reference passed over",
       {{"a", std::nullopt, "2026-09-01T00:00:00+00:00"}, {"b", "b.json", std::nullopt}},
       "b"},
      {"only null references", {{"a", std::nullopt, "2026-09-01T00:00:00+00:00"}}, std::nullopt},
      {"no connection", {}, std::nullopt},
  };
  // Each secret equals its file's stem, so the loaded secret tells which file was chosen.
  store_remote_credential(dir_.path(), "a.json", {"bearer", "a"});
  store_remote_credential(dir_.path(), "b.json", {"bearer", "b"});
  for (const auto& c : cases) {
    // Only the connections are cleared; the source and both files serve all the cases.
    open_online_db(dir_.path()).execute("DELETE FROM remote_connections");
    for (const auto& r : c.rows) add_connection(r.id, r.ref, r.probed);
    auto got = load();
    EXPECT_EQ(got ? std::optional<std::string>(got->secret) : std::nullopt, c.expected) << c.name;
  }
}

TEST_F(CredentialStore, InvalidReferences) {
  // A reference must be one plain file name, so parent steps, inner separators and even a trailing
  // slash are refused, both when building the path and when storing.
  for (const std::string ref : {"..", "a/b", "", ".", "../x.json", "x.json/"}) {
    EXPECT_EQ(error_of([&] { credential_file_path(dir_.path(), ref); }), "Internal error: Invalid credential reference")
        << ref;
    EXPECT_EQ(error_of([&] { store_remote_credential(dir_.path(), ref, {"bearer", "x"}); }),
              "Internal error: Invalid credential reference")
        << ref;
  }
  EXPECT_EQ(credential_file_path(dir_.path(), "x.json"), dir_ / "online-credentials" / "x.json");
  // The row is inserted directly, so the bad reference reaches the database; loading has to check
  // it again.
  add_connection("c1", "../outside.json", std::nullopt);
  EXPECT_EQ(error_of([&] { load(); }), "Internal error: Invalid credential reference");
}

TEST_F(CredentialStore, UnreadableAndCorruptFiles) {
  add_connection("c1", "c.json", std::nullopt);
  const fs::path file = dir_ / "online-credentials" / "c.json";
  // rfind with position 0 matches only at the start, so the prefix is fixed and the rest of the
  // message is left free.
  auto expect_error = [&](const std::string& prefix, const std::string& what) {
    const std::string e = error_of([&] { load(); });
    EXPECT_EQ(e.rfind(prefix, 0), 0u) << what << ": " << e;
  };
  expect_error("Internal error: IO error: ", "missing file");

  // A blob made under another user's key.
  {
    testing::TempDir other_config;
    const std::string former = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", other_config.path().c_str(), 1);
    // Protected while XDG_CONFIG_HOME points elsewhere, hence under a different key; once the
    // variable is set back, load cannot undo it.
    write_protected(file, R"({"auth_kind":"bearer","secret":"x"})");
    ::setenv("XDG_CONFIG_HOME", former.c_str(), 1);
  }
  expect_error("Internal error: IO error: ", "another key");

  // Well-formed JSON in the clear is not accepted as a fallback.
  testing::write_file(file, R"({"auth_kind":"bearer","secret":"plain"})");
  expect_error("Internal error: IO error: ", "unprotected JSON");

  // These blobs unprotect correctly, so the failure comes from the parsing step: a missing field,
  // text that is not JSON, a number as secret, or an array one element short.
  for (const std::string plain : {R"({"auth_kind":"bearer"})", R"({"secret":"x"})", "not json",
                                  R"({"auth_kind":"bearer","secret":7})", R"(["bearer"])"}) {
    write_protected(file, plain);
    EXPECT_EQ(error_of([&] { load(); }), "Internal error: Stored remote credential is corrupt") << plain;
  }

  // A two-element array is also a valid form, with the kind first and the secret second.
  write_protected(file, R"(["api_key_header","from-array"])");
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->auth_kind, "api_key_header");
  EXPECT_EQ(loaded->secret, "from-array");

  // The kind is judged later, when the credential goes on a request.
  write_protected(file, R"({"auth_kind":"basic","secret":"x","extra":1})");
  // The unknown key "extra" does not make the file corrupt.
  EXPECT_EQ(load()->auth_kind, "basic");
}

}  // namespace
}  // namespace tessara::online
