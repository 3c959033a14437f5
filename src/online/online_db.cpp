#include "online/online_db.h"

#include <sqlite3.h>

namespace tessara::online {

const std::string_view kOnlineSchema =
    "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS remote_sources("
    "source_id TEXT PRIMARY KEY,"
    "provider_family TEXT NOT NULL,"
    "display_name TEXT NOT NULL,"
    "normalized_base_url TEXT NOT NULL UNIQUE,"
    "policy_profile TEXT NOT NULL DEFAULT 'unrestricted',"
    "enabled INTEGER NOT NULL DEFAULT 1,"
    "allow_local_network INTEGER NOT NULL DEFAULT 0,"
    "capabilities_json TEXT NOT NULL,"
    "last_probe_at TEXT,"
    "created_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS remote_connections("
    "connection_id TEXT PRIMARY KEY,"
    "source_id TEXT NOT NULL REFERENCES remote_sources(source_id) ON DELETE CASCADE,"
    "account_display_name TEXT,"
    "credential_ref TEXT,"
    "trust_state TEXT NOT NULL DEFAULT 'unverified',"
    "last_probe_at TEXT);"
    "CREATE TABLE IF NOT EXISTS remote_cache("
    "cache_key TEXT PRIMARY KEY,"
    "source_id TEXT NOT NULL REFERENCES remote_sources(source_id) ON DELETE CASCADE,"
    "payload_json TEXT NOT NULL,"
    "etag TEXT,"
    "fetched_at TEXT NOT NULL,"
    "expires_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS remote_item_cache("
    "source_id TEXT NOT NULL,"
    "remote_post_id TEXT NOT NULL,"
    "item_json TEXT NOT NULL,"
    "fetched_at TEXT NOT NULL,"
    "PRIMARY KEY(source_id,remote_post_id));"
    "CREATE TABLE IF NOT EXISTS import_provenance("
    "source_id TEXT NOT NULL,"
    "remote_post_id TEXT NOT NULL,"
    "library_id TEXT NOT NULL,"
    "directory_id INTEGER NOT NULL,"
    "image_id INTEGER,"
    "content_sha256 TEXT NOT NULL,"
    "canonical_url TEXT NOT NULL,"
    "imported_at TEXT NOT NULL,"
    "UNIQUE(source_id,remote_post_id,library_id,directory_id,content_sha256));"
    "CREATE TABLE IF NOT EXISTS publication_intents("
    "publication_id TEXT PRIMARY KEY,"
    "snapshot_json TEXT NOT NULL,"
    "created_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS publication_targets("
    "target_id TEXT PRIMARY KEY,"
    "publication_id TEXT NOT NULL REFERENCES publication_intents(publication_id) ON DELETE CASCADE,"
    "connection_id TEXT NOT NULL,"
    "idempotency_key TEXT NOT NULL UNIQUE,"
    "state TEXT NOT NULL,"
    "attempt_count INTEGER NOT NULL DEFAULT 0,"
    "remote_post_id TEXT,"
    "remote_url TEXT,"
    "receipt_json TEXT,"
    "error_json TEXT,"
    "updated_at TEXT NOT NULL);";

db::Connection open_online_db(const std::filesystem::path& data_dir) {
  // A failure after the open drops `conn`, which closes the half-opened handle.
  db::Connection conn = db::Connection::open(data_dir / kOnlineDbFile);
  sqlite3_busy_timeout(conn.handle(), kOnlineBusyTimeoutMs);
  conn.exec(kOnlineSchema);
  return conn;
}

}  // namespace tessara::online
