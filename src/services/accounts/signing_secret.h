#pragma once
// Storage of the token-signing secret: <data dir>/.credentials/jwt-signing-secret, protected with
// the credential layer, in a 0700 folder, the file 0600. A legacy copy in settings.json
// ("jwt_secret") is moved into the file and removed from the settings. The secret is never logged.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace tessara::services {

inline constexpr const char* kCredentialsDirName = ".credentials";
inline constexpr const char* kSigningSecretFileName = "jwt-signing-secret";
inline constexpr const char* kSigningSecretUnverifiedText = "stored signing credential could not be verified";

// Failures of the steps below; what() is the text the start-up reports.
class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's text, decrypted; nullopt when the file does not exist. Throws SecretStoreError on a
// read error, a failed decryption or text that is not UTF-8.
std::optional<std::string> read_protected_text(const std::filesystem::path& path);

// Removes "jwt_secret" from settings.json (under the settings lock) when `settings` holds it; does
// nothing with no settings or without the member. Throws SecretStoreError when the write fails.
void strip_jwt_secret_from_settings(const std::filesystem::path& settings_path, const std::optional<core::Json>& settings);

// Reads the file back; a read error is passed on, a missing file or another text gives
// "stored signing credential could not be verified".
void verify_stored_signing_secret(const std::filesystem::path& secret_path, const std::string& expected);

// Protects `secret` and writes it atomically to `secret_path` (0600), creating the folder 0700.
void store_signing_secret(const std::filesystem::path& secret_path, const std::string& secret);

// 32 random bytes as 64 lower-case hex digits.
std::string generate_signing_secret();

// The whole establishment at start-up: the legacy settings member, else the stored file, else a new
// secret; stored, verified and the legacy member removed. `settings` is settings.json as parsed
// (nullopt when there is none); `legacy_secret` is a legacy member read earlier, used when
// `settings` no longer holds one. Returns the secret; throws SecretStoreError.
std::string ensure_signing_secret(const std::filesystem::path& data_dir, const std::optional<core::Json>& settings,
                                  const std::optional<std::string>& legacy_secret = std::nullopt);

}  // namespace tessara::services
