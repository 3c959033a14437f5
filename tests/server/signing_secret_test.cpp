// The signing secret as the token checks see it: made once and kept protected, the same after a
// restart, and taken over from the legacy settings member so earlier tokens stay valid.
#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/credentials.h"
#include "server/jwt.h"
#include "services/accounts/signing_secret.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// The one place that spells the path, so the permission checks, the deletion and the planted blob
// below all refer to the same file.
fs::path secret_file(const TempDir& d) { return d / ".credentials" / "jwt-signing-secret"; }

mode_t mode_of(const fs::path& p) {
  // Zeroed so that a failed stat, already reported by the EXPECT, yields mode 0, which matches
  // neither 0700 nor 0600.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // st_mode also holds the file type; the mask keeps just the permission and set-id/sticky bits,
  // so one comparison works for directory and file.
  return st.st_mode & 07777;
}

// An absent file gives nullopt, which is distinct from a file holding an empty object.
std::optional<core::Json> settings_of(const TempDir& d) {
  if (!fs::exists(d / "settings.json")) return std::nullopt;
  return core::Json::parse(read_file(d / "settings.json"));
}

// Settings are read from disk again on each call, so calling it twice on one directory acts as a
// restart.
std::string load(const TempDir& d) { return services::ensure_signing_secret(d.path(), settings_of(d)); }

// The claims are fixed and the secret alone varies, so whether a token is accepted later depends
// on the key.
std::string token_for(const std::string& secret) {
  return encode_access_token(JwtHeader{}, Claims{1, "alice", "local_network", true, std::nullopt, std::nullopt, std::nullopt},
                             HmacKey::from_secret(secret));
}

TEST(SigningSecret, FirstStartStoresItProtectedAndRestartsReuseIt) {
  TempDir d;
  const std::string secret = load(d);
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(mode_of(d / ".credentials"), 0700u);
  EXPECT_EQ(mode_of(secret_file(d)), 0600u);
  // Looks at the raw bytes on disk, not at the decrypted text.
  EXPECT_EQ(read_file(secret_file(d)).find(secret), std::string::npos) << "secret stored in clear";
  EXPECT_FALSE(fs::exists(d / "settings.json"));

  const std::string token = token_for(secret);
  const std::string again = load(d);
  EXPECT_EQ(again, secret);
  EXPECT_TRUE(try_decode_jwt_claims(token, again));

  // Replacing the secret (the file deleted) ends every earlier token.
  fs::remove(secret_file(d));
  // With neither file nor settings there is nothing to reuse, so a new secret must come out and
  // the old token's signature no longer matches.
  const std::string fresh = load(d);
  EXPECT_NE(fresh, secret);
  EXPECT_FALSE(try_decode_jwt_claims(token, fresh));
}

TEST(SigningSecret, LegacySettingsMemberIsMovedIntoTheFileAndItsTokensStayValid) {
  TempDir d;
  load(d);  // a secret file already exists: the legacy value replaces it
  write_file(d / "settings.json",
             R"({"jwt_secret":"legacy secret of any form","library_uuid":"u-1","network":{"allow_settings_local_network":true}})");
  const std::string before = token_for("legacy secret of any form");

  EXPECT_EQ(load(d), "legacy secret of any form");
  EXPECT_EQ(services::read_protected_text(secret_file(d)), "legacy secret of any form");
  auto settings = settings_of(d);
  ASSERT_TRUE(settings);
  // Just jwt_secret is taken out. Comparing parsed JSON keeps key order and spacing out of the
  // check.
  EXPECT_EQ(*settings, core::Json::parse(R"({"library_uuid":"u-1","network":{"allow_settings_local_network":true}})"));

  // The settings no longer hold the member, so this load can find the value only in the protected
  // file.
  const std::string after_restart = load(d);
  EXPECT_EQ(after_restart, "legacy secret of any form");
  EXPECT_TRUE(try_decode_jwt_claims(before, after_restart));
}

TEST(SigningSecret, LegacyMemberThatIsNoSecretIsDroppedAndEmptyTextRegenerated) {
  TempDir d;
  const std::string stored = load(d);
  // A number and an empty string: neither may replace the stored secret, yet the member goes and
  // its neighbour theme stays.
  for (const char* legacy : {R"({"jwt_secret":42,"theme":"dark"})", R"({"jwt_secret":"","theme":"dark"})"}) {
    write_file(d / "settings.json", legacy);
    EXPECT_EQ(load(d), stored) << legacy;
    EXPECT_EQ(*settings_of(d), core::Json::parse(R"({"theme":"dark"})")) << legacy;
  }

  // A file that decrypts to empty text counts as no secret.
  auto blob = platform::protect_credential({});
  // The blob is properly protected, so it is the emptiness of its text that is tested, not a
  // failed decryption.
  write_file(secret_file(d), std::string(blob.begin(), blob.end()));
  const std::string regenerated = load(d);
  EXPECT_TRUE(std::regex_match(regenerated, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(regenerated, stored);
  EXPECT_EQ(services::read_protected_text(secret_file(d)), regenerated);
}

}  // namespace
}  // namespace tessara::server
