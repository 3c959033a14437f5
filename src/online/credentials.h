#pragma once
// Secrets of accounts on remote sources. Each lives in its own protected file under the data
// folder's "online-credentials" (folder 0700, files 0600); the database keeps only the file name.
// Blocking: callers run these on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace tessara::online {

inline constexpr std::string_view kCredentialFolder = "online-credentials";

struct StoredCredential {
  std::string auth_kind;  // "bearer" or "api_key_header"
  std::string secret;
};

// The file of a credential reference. The reference must be a plain file name: Internal
// "Invalid credential reference" otherwise.
std::filesystem::path credential_file_path(const std::filesystem::path& data_dir, std::string_view credential_ref);

// Protects the compact {"auth_kind","secret"} text and writes it atomically. Internal
// "Invalid credential reference" or "IO error: {}".
void store_remote_credential(const std::filesystem::path& data_dir, std::string_view credential_ref,
                             const StoredCredential& credential);

// The credential of the source's most recently probed connection (never probed ones last, ties
// to the smallest connection id); none when no connection holds a reference. Internal
// "Database error: {}", "Invalid credential reference", "IO error: {}" or
// "Stored remote credential is corrupt".
std::optional<StoredCredential> load_source_credential(const std::filesystem::path& data_dir,
                                                       std::string_view source_id);
// The same on an online.db connection the operation already holds.
std::optional<StoredCredential> load_source_credential(db::Connection& conn, const std::filesystem::path& data_dir,
                                                       std::string_view source_id);

}  // namespace tessara::online
