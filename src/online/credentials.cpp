/*
 * Stores and loads account secrets as protected files named by a credential reference. Storing
 * serializes the pair to JSON, protects the bytes and writes them into an owner-only folder;
 * loading looks the reference up in the database, then reverses those steps. Storing does not
 * touch the database, so a credential is found only once a remote_connections row holds its
 * reference. File errors reach callers as AppError.
 */
#include "online/credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/app_error.h"
#include "core/atomic_file.h"
#include "core/text.h"
#include "online/online_db.h"
#include "platform/credentials.h"

namespace tessara::online {
namespace {

namespace fs = std::filesystem;
using core::AppError;

AppError invalid_reference() { return AppError::internal("Invalid credential reference"); }
AppError corrupt() { return AppError::internal("Stored remote credential is corrupt"); }

// The folder holds secrets: only its owner may list or enter it.
void make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) throw std::system_error(ec);
  // Created with 0700 at once, so a new folder is not open to others even briefly. An existing one
  // is accepted, and the chmod below narrows its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category());
  if (::chmod(dir.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category());
}

platform::Bytes read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The fallback keeps the code from being 0, which would read as success.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category());
  return platform::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

StoredCredential parse_credential(const platform::Bytes& plain) {
  // With exceptions off, bad JSON yields a discarded value that is neither object nor array, so it
  // ends as corrupt below. Both {"auth_kind":"bearer","secret":"abc"} and ["bearer","abc"] are
  // accepted.
  const auto doc = nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
  const nlohmann::json* kind = nullptr;
  const nlohmann::json* secret = nullptr;
  if (doc.is_object()) {
    auto k = doc.find("auth_kind");
    auto s = doc.find("secret");
    if (k != doc.end()) kind = &*k;
    if (s != doc.end()) secret = &*s;
  } else if (doc.is_array() && doc.size() == 2) {
    kind = &doc[0];
    secret = &doc[1];
  }
  if (!kind || !secret || !kind->is_string() || !secret->is_string()) throw corrupt();
  return {kind->get<std::string>(), secret->get<std::string>()};
}

}  // namespace

// The check must come before the join: appending an absolute path would discard data_dir
// altogether.
fs::path credential_file_path(const fs::path& data_dir, std::string_view credential_ref) {
  // Only a plain name stays inside the folder: no separators, no "." or "..", nothing empty.
  if (credential_ref.empty() || credential_ref == "." || credential_ref == ".." ||
      credential_ref.find('/') != std::string_view::npos || credential_ref.find('\0') != std::string_view::npos ||
      !core::is_valid_utf8(credential_ref))
    throw invalid_reference();
  return data_dir / kCredentialFolder / fs::path(std::string(credential_ref));
}

void store_remote_credential(const fs::path& data_dir, std::string_view credential_ref,
                             const StoredCredential& credential) {
  nlohmann::ordered_json doc;
  doc["auth_kind"] = credential.auth_kind;
  doc["secret"] = credential.secret;
  // Invalid UTF-8 becomes U+FFFD instead of making dump throw, so such bytes do not read back
  // unchanged.
  const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Resolved first, so a bad reference fails before any folder or file is created.
  const fs::path file = credential_file_path(data_dir, credential_ref);
  try {
    const platform::Bytes blob = platform::protect_credential(platform::Bytes(text.begin(), text.end()));
    make_private_folder(file.parent_path());
    core::write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), 0600);
  } catch (const std::system_error& e) {
    throw core::app_error_from_io(e.code());
  }
}

std::optional<StoredCredential> load_source_credential(const fs::path& data_dir, std::string_view source_id) {
  auto conn = open_online_db(data_dir);
  return load_source_credential(conn, data_dir, source_id);
}

std::optional<StoredCredential> load_source_credential(db::Connection& conn, const fs::path& data_dir,
                                                       std::string_view source_id) {
  // SQLite sorts NULL as the smallest value, so DESC puts connections never probed last.
  const auto ref = conn.query_optional<std::string>(
      "SELECT credential_ref FROM remote_connections WHERE source_id=?1 AND credential_ref IS NOT NULL "
      "ORDER BY last_probe_at DESC, connection_id LIMIT 1",
      source_id);
  if (!ref) return std::nullopt;
  const fs::path file = credential_file_path(data_dir, *ref);
  platform::Bytes plain;
  try {
    // Once a reference exists, a missing file is an IO error, not nullopt, and no other
    // connection's credential is tried.
    plain = platform::unprotect_credential(read_all(file));
  } catch (const std::system_error& e) {
    throw core::app_error_from_io(e.code());
  }
  return parse_credential(plain);
}

}  // namespace tessara::online
