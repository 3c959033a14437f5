/*
 * Establishes the token-signing secret and keeps it in a protected file under the data folder.
 * ensure_signing_secret drives the other steps: it picks a source, stores the secret, reads it
 * back to compare, and only then removes the legacy settings member. A failure before that last
 * step therefore leaves the legacy copy in place. Exceptions caught from the platform and core
 * layers are passed on as SecretStoreError with their text.
 */
#include "services/accounts/signing_secret.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/atomic_file.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/credentials.h"
#include "platform/file_io.h"

namespace tessara::services {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxSecretFileBytes = 1024 * 1024;

// The credentials folder is private to the user: created 0700, tightened when it already exists.
void ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // The error code is not looked at: if the parent could not be made, mkdir below fails and
  // reports it.
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw SecretStoreError(std::system_error(errno, std::generic_category(), "create credentials folder").what());
  if (::chmod(dir.c_str(), 0700) != 0)
    throw SecretStoreError(std::system_error(errno, std::generic_category(), "protect credentials folder").what());
}

}  // namespace

std::optional<std::string> read_protected_text(const fs::path& path) {
  std::string blob;
  try {
    auto fd = platform::open_read_only(path);
    blob = platform::read_up_to(fd.get(), kMaxSecretFileBytes);
  } catch (const platform::IoError& e) {
    // Only a missing file means "no secret yet". Were a denied read reported the same way,
    // ensure_signing_secret would generate a new secret and write it over the existing one.
    if (e.os_error() == ENOENT) return std::nullopt;
    throw SecretStoreError(e.what());
  }
  platform::Bytes plain;
  try {
    plain = platform::unprotect_credential(platform::Bytes(blob.begin(), blob.end()));
  } catch (const std::exception& e) {
    throw SecretStoreError(e.what());
  }
  std::string text(plain.begin(), plain.end());
  // Wiped before the UTF-8 check, so the throw does not leave the decrypted bytes behind in this
  // buffer.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!core::is_valid_utf8(text)) throw SecretStoreError("stream did not contain valid UTF-8");
  return text;
}

void strip_jwt_secret_from_settings(const fs::path& settings_path, const std::optional<core::Json>& settings) {
  // `settings` was parsed earlier; this test avoids taking the lock when there is nothing to
  // remove.
  if (!settings || !settings->is_object() || !settings->contains("jwt_secret")) return;
  try {
    // Read-change-write under the settings lock, so a concurrent settings update is not lost.
    core::update_settings_file(settings_path.parent_path(), [](core::Json& current) {
      // Tested again on the current content, which may have changed since `settings` was parsed.
      if (!current.is_object() || !current.contains("jwt_secret")) return false;
      current.erase("jwt_secret");
      return true;
    });
  } catch (const std::exception& e) {
    throw SecretStoreError(e.what());
  }
}

void verify_stored_signing_secret(const fs::path& secret_path, const std::string& expected) {
  auto stored = read_protected_text(secret_path);
  // Compared before the wipe below destroys the text. A missing file gives false and so the same
  // error as a different secret.
  bool same = stored && *stored == expected;
  if (stored) OPENSSL_cleanse(stored->data(), stored->size());
  if (!same) throw SecretStoreError(kSigningSecretUnverifiedText);
}

void store_signing_secret(const fs::path& secret_path, const std::string& secret) {
  ensure_private_dir(secret_path.parent_path());
  platform::Bytes blob;
  try {
    blob = platform::protect_credential(platform::Bytes(secret.begin(), secret.end()));
    core::write_file_atomic(secret_path, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
                            0600);
  } catch (const std::exception& e) {
    throw SecretStoreError(e.what());
  }
}

std::string generate_signing_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw SecretStoreError("random number generator failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High digit first: the byte 0x3F becomes "3f".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

// A non-empty legacy value wins even when a protected file exists, and overwrites it.
std::string ensure_signing_secret(const fs::path& data_dir, const std::optional<core::Json>& settings,
                                  const std::optional<std::string>& legacy_secret) {
  const fs::path secret_path = data_dir / kCredentialsDirName / kSigningSecretFileName;
  const fs::path settings_path = data_dir / "settings.json";

  std::string secret;
  if (settings && settings->is_object()) {
    auto it = settings->find("jwt_secret");
    if (it != settings->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      secret = it->get<std::string>();
  }
  if (secret.empty() && legacy_secret && !legacy_secret->empty()) secret = *legacy_secret;
  // With no legacy value, a non-empty stored secret is returned as it is, without being rewritten.
  // The settings may still hold an empty or non-string member, which is removed here too. An empty
  // stored file is treated like a missing one.
  if (secret.empty()) {
    auto stored = read_protected_text(secret_path);
    if (stored && !stored->empty()) {
      strip_jwt_secret_from_settings(settings_path, settings);
      return std::move(*stored);
    }
    secret = generate_signing_secret();
  }
  // Keep this order: once the member is stripped, the file is the only copy on disk, so it must
  // have been read back first.
  store_signing_secret(secret_path, secret);
  verify_stored_signing_secret(secret_path, secret);
  strip_jwt_secret_from_settings(settings_path, settings);
  return secret;
}

}  // namespace tessara::services
