// library.db: everything global to a library (tags, watched directories, the task queue,
// collections, music, watch history, users, paired devices, mounted libraries) plus legacy copies
// of the image tables, whose live rows are in the directory databases.
#include <array>
#include <string>

#include "db/schema.h"
#include "db/schema_shared.h"

namespace tessara::db {
namespace {

// The part of the script up to the images table: its last line is the heading for
// schema_sql::kImagesTable, which library_schema_sql() splices in next. IF NOT EXISTS leaves an
// existing table exactly as it is, old columns and old CHECK lists included. A column added here
// therefore reaches new databases only and needs a migration beside it, as show_music has.
// Deleting a tag takes its aliases with it through ON DELETE CASCADE, provided the connection
// enforces foreign keys. The CHECK refuses a category outside the five listed, so allowing a sixth
// also means rebuilding the table in databases that already have it.
constexpr std::string_view kTagsToTaskQueue = R"sql(
-- Tags
CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    category TEXT NOT NULL DEFAULT 'general' CHECK (category IN ('general', 'character', 'copyright', 'artist', 'meta')),
    post_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_tags_name ON tags(name);
CREATE INDEX IF NOT EXISTS idx_tags_category ON tags(category);
CREATE INDEX IF NOT EXISTS idx_tag_post_count ON tags(post_count DESC);
CREATE INDEX IF NOT EXISTS idx_tag_name_post_count ON tags(name, post_count DESC);

CREATE TABLE IF NOT EXISTS tag_aliases (
    alias TEXT PRIMARY KEY,
    target_tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE
);

-- Watched directories (each one's id names its own database file)
CREATE TABLE IF NOT EXISTS watch_directories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    name TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    recursive INTEGER NOT NULL DEFAULT 1,
    auto_tag INTEGER NOT NULL DEFAULT 1,
    auto_age_detect INTEGER NOT NULL DEFAULT 0,
    last_scanned_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    comfyui_prompt_node_ids TEXT,
    comfyui_negative_node_ids TEXT,
    metadata_format TEXT NOT NULL DEFAULT 'auto',
    parent_path TEXT,
    public_access INTEGER NOT NULL DEFAULT 0,
    show_images INTEGER NOT NULL DEFAULT 1,
    show_videos INTEGER NOT NULL DEFAULT 1,
    show_music INTEGER NOT NULL DEFAULT 1,
    family_safe INTEGER NOT NULL DEFAULT 1,
    lan_visible INTEGER NOT NULL DEFAULT 1,
    image_count INTEGER NOT NULL DEFAULT 0,
    tagged_count INTEGER NOT NULL DEFAULT 0,
    favorited_count INTEGER NOT NULL DEFAULT 0
);

-- Images (legacy copy; the directory databases hold the live rows)
)sql";

// Continues after the images table. idx_task_queue_image_id tests json_valid first because
// json_extract raises an error on malformed JSON, which would make the insert itself fail: a
// payload of {"image_id":42} is indexed as 42, while a NULL payload or text that is not JSON is
// indexed as NULL. A query has to repeat that CASE expression for SQLite to use the index. UNIQUE
// in watch_history counts NULLs as distinct, so two rows for image 7 with a NULL library_id can
// both be stored. collections and collection_items appear here in an earlier shape, which steps in
// the migration list replace.
constexpr std::string_view kImageFilesToEnd = R"sql(
CREATE TABLE IF NOT EXISTS image_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    original_path TEXT NOT NULL UNIQUE,
    file_extension TEXT,
    file_exists INTEGER NOT NULL DEFAULT 1,
    file_status TEXT NOT NULL DEFAULT 'available' CHECK (file_status IN ('available', 'missing', 'drive_offline', 'unknown')),
    curation_original_path TEXT,
    curation_discarded_at TEXT,
    last_verified_at TEXT,
    watch_directory_id INTEGER REFERENCES watch_directories(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_image_files_image_id ON image_files(image_id);
CREATE INDEX IF NOT EXISTS idx_image_files_original_path ON image_files(original_path);
CREATE INDEX IF NOT EXISTS idx_image_files_file_status ON image_files(file_status);

CREATE TABLE IF NOT EXISTS image_tags (
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    confidence REAL,
    is_manual INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (image_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_image_tags_tag_id ON image_tags(tag_id);

-- Task queue
CREATE TABLE IF NOT EXISTS task_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_type TEXT NOT NULL CHECK (task_type IN ('tag', 'scan_directory', 'verify_files', 'upload', 'age_detect', 'extract_metadata', 'complete_directory_imports')),
    payload TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'cancelled')),
    priority INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    next_attempt_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_task_queue_status ON task_queue(status);
CREATE INDEX IF NOT EXISTS idx_task_queue_task_type ON task_queue(task_type);
-- The image duplicate rule of enqueue finds waiting tasks of an image through this.
CREATE INDEX IF NOT EXISTS idx_task_queue_image_id ON task_queue(task_type, (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END));

-- Collections
CREATE TABLE IF NOT EXISTS collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    media_type TEXT CHECK (media_type IN ('image', 'video')),
    cover_image_id INTEGER REFERENCES images(id) ON DELETE SET NULL,
    item_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS collection_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    image_id INTEGER NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (collection_id, image_id)
);
CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);
CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);

-- Music
CREATE TABLE IF NOT EXISTS music_albums (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    album_key TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL,
    artist TEXT NOT NULL,
    genre TEXT,
    year INTEGER,
    artwork_path TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS music_tracks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    directory_id INTEGER NOT NULL,
    album_id INTEGER NOT NULL REFERENCES music_albums(id),
    title TEXT NOT NULL,
    artist TEXT NOT NULL,
    album_artist TEXT,
    genre TEXT,
    year INTEGER,
    disc_number INTEGER NOT NULL DEFAULT 1,
    track_number INTEGER NOT NULL DEFAULT 0,
    duration REAL,
    file_size INTEGER,
    modified_at INTEGER,
    artwork_path TEXT,
    is_favorite INTEGER NOT NULL DEFAULT 0,
    is_available INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_music_tracks_album_order ON music_tracks(album_id, disc_number, track_number, id);
CREATE INDEX IF NOT EXISTS idx_music_tracks_directory ON music_tracks(directory_id);
CREATE INDEX IF NOT EXISTS idx_music_tracks_artist ON music_tracks(artist);
CREATE INDEX IF NOT EXISTS idx_music_tracks_genre ON music_tracks(genre);

CREATE TABLE IF NOT EXISTS music_collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS music_collection_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_id INTEGER NOT NULL REFERENCES music_collections(id) ON DELETE CASCADE,
    item_type TEXT NOT NULL CHECK (item_type IN ('album', 'track')),
    item_id INTEGER NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (collection_id, item_type, item_id)
);
CREATE INDEX IF NOT EXISTS idx_music_collection_items_collection ON music_collection_items(collection_id, sort_order);

-- Watch history (no foreign key on image_id: videos live in the directory databases)
CREATE TABLE IF NOT EXISTS watch_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL,
    playback_position REAL NOT NULL DEFAULT 0.0,
    duration REAL NOT NULL DEFAULT 0.0,
    completed INTEGER NOT NULL DEFAULT 0,
    last_watched TEXT NOT NULL DEFAULT (datetime('now')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    directory_id INTEGER,
    library_id TEXT,
    UNIQUE (library_id, directory_id, image_id)
);
CREATE INDEX IF NOT EXISTS idx_watch_history_image_id ON watch_history(image_id);
CREATE INDEX IF NOT EXISTS idx_watch_history_completed ON watch_history(completed);

-- Users
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    access_level TEXT NOT NULL DEFAULT 'local_network' CHECK (access_level IN ('localhost', 'local_network', 'public')),
    can_write INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_login TEXT
);
CREATE INDEX IF NOT EXISTS idx_users_username ON users(username);

-- Mounted libraries
CREATE TABLE IF NOT EXISTS mounted_libraries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    auto_mount INTEGER NOT NULL DEFAULT 1,
    mount_order INTEGER NOT NULL DEFAULT 0,
    last_mounted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The final shape of task_queue, rebuilt by two migrations.
constexpr std::string_view kTaskQueueRebuild = R"sql(
CREATE TABLE task_queue_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_type TEXT NOT NULL CHECK (task_type IN ('tag', 'scan_directory', 'verify_files', 'upload', 'age_detect', 'extract_metadata', 'complete_directory_imports')),
    payload TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'cancelled')),
    priority INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    next_attempt_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT
);
INSERT INTO task_queue_new (id, task_type, payload, status, priority, attempts, error_message, next_attempt_at, created_at, started_at, completed_at)
SELECT id,
       CASE WHEN task_type = 'extractmetadata' THEN 'extract_metadata' ELSE task_type END,
       payload, status, priority, attempts, error_message, next_attempt_at, created_at, started_at, completed_at
FROM task_queue;
DROP TABLE task_queue;
ALTER TABLE task_queue_new RENAME TO task_queue;
CREATE INDEX IF NOT EXISTS idx_task_queue_status ON task_queue(status);
CREATE INDEX IF NOT EXISTS idx_task_queue_task_type ON task_queue(task_type);
CREATE INDEX IF NOT EXISTS idx_task_queue_claim ON task_queue(status, priority DESC, COALESCE(next_attempt_at, created_at), created_at);
CREATE INDEX IF NOT EXISTS idx_task_queue_image_id ON task_queue(task_type, (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END));)sql";

// Order matters, since later steps read what earlier ones add: the watch_history rebuild copies
// directory_id, the task_queue rebuilds copy next_attempt_at, and the last step copies media_type.
// Where a rebuild creates indexes again, it does so after dropping the old table. Until then the
// old table still owns those names, so IF NOT EXISTS would skip them and the drop would then take
// them away. Old collection items get a NULL directory and library, which keeps them out of the
// partial unique index, while image 5 of directory 1 and image 5 of directory 2 can now share a
// collection.
constexpr std::array<Migration, 22> kLibraryMigrations{{
    {"Add index on collection_items.image_id",
     "CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);"},
    {"Add family_safe and lan_visible to watch_directories",
     "ALTER TABLE watch_directories ADD COLUMN family_safe INTEGER NOT NULL DEFAULT 1;\n"
     "ALTER TABLE watch_directories ADD COLUMN lan_visible INTEGER NOT NULL DEFAULT 1;"},
    {"Add directory_id to watch_history for visibility filtering",
     "ALTER TABLE watch_history ADD COLUMN directory_id INTEGER;"},
    {"Fix NULL attempts in task_queue", "UPDATE task_queue SET attempts = 0 WHERE attempts IS NULL;"},
    {"Add file_extension column and index to image_files (main DB)", schema_sql::kFileExtensionMigration},
    {"Add cached counts to watch_directories for fast /directories responses",
     "ALTER TABLE watch_directories ADD COLUMN image_count INTEGER NOT NULL DEFAULT 0;\n"
     "ALTER TABLE watch_directories ADD COLUMN tagged_count INTEGER NOT NULL DEFAULT 0;\n"
     "ALTER TABLE watch_directories ADD COLUMN favorited_count INTEGER NOT NULL DEFAULT 0;"},
    {"Add curation original path to image_files (main DB)",
     "ALTER TABLE image_files ADD COLUMN curation_original_path TEXT;"},
    {"Add curation discarded timestamp to image_files (main DB)",
     "ALTER TABLE image_files ADD COLUMN curation_discarded_at TEXT;"},
    {"Index curation discard state (main DB)",
     "CREATE INDEX IF NOT EXISTS idx_image_files_curation_discarded_at ON image_files(curation_discarded_at);"},
    {"Use composite identity for watch history", R"sql(
ALTER TABLE watch_history RENAME TO watch_history_legacy;
CREATE TABLE watch_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL,
    playback_position REAL NOT NULL DEFAULT 0.0,
    duration REAL NOT NULL DEFAULT 0.0,
    completed INTEGER NOT NULL DEFAULT 0,
    last_watched TEXT NOT NULL DEFAULT (datetime('now')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    directory_id INTEGER,
    library_id TEXT,
    UNIQUE (library_id, directory_id, image_id)
);
INSERT INTO watch_history (id, image_id, playback_position, duration, completed, last_watched, created_at, directory_id, library_id)
SELECT id, image_id, playback_position, duration, completed, last_watched, created_at, directory_id, NULL
FROM watch_history_legacy;
DROP TABLE watch_history_legacy;
CREATE INDEX IF NOT EXISTS idx_watch_history_image_id ON watch_history(image_id);
CREATE INDEX IF NOT EXISTS idx_watch_history_completed ON watch_history(completed);
CREATE INDEX IF NOT EXISTS idx_watch_history_locator ON watch_history(library_id, directory_id, image_id);)sql"},
    {"Add durable task retry eligibility", "ALTER TABLE task_queue ADD COLUMN next_attempt_at TEXT;"},
    {"Index eligible task claims",
     "CREATE INDEX IF NOT EXISTS idx_task_queue_claim ON task_queue(status, priority DESC, "
     "COALESCE(next_attempt_at, created_at), created_at);"},
    {"Remove foreign key constraint from collection_items.image_id", R"sql(
PRAGMA foreign_keys = OFF;
CREATE TABLE collection_items_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    image_id INTEGER NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (collection_id, image_id)
);
INSERT INTO collection_items_new (id, collection_id, image_id, sort_order, added_at)
SELECT id, collection_id, image_id, sort_order, added_at FROM collection_items;
DROP TABLE collection_items;
ALTER TABLE collection_items_new RENAME TO collection_items;
CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);
CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);
PRAGMA foreign_keys = ON;)sql"},
    {"Repair legacy task queue metadata constraint", kTaskQueueRebuild},
    {"Allow deferred directory completion tasks in task queue", kTaskQueueRebuild},
    {"Add revocable device pairing credentials", R"sql(
CREATE TABLE IF NOT EXISTS paired_devices (
    device_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    public_key_spki TEXT NOT NULL,
    public_key_fingerprint TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen_at TEXT,
    revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS device_pairing_grants (
    grant_id TEXT PRIMARY KEY,
    grant_secret_hash TEXT NOT NULL,
    desktop_session_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    public_key_spki TEXT NOT NULL,
    public_key_fingerprint TEXT NOT NULL,
    challenge TEXT NOT NULL,
    authorized_by TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    consumed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_device_pairing_grants_expiry ON device_pairing_grants(expires_at, consumed_at);
CREATE TABLE IF NOT EXISTS device_pairing_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    device_id TEXT,
    public_key_fingerprint TEXT,
    detail TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_device_pairing_audit_created ON device_pairing_audit(created_at DESC);)sql"},
    {"Bind device pairing grants to their authorizer",
     "ALTER TABLE device_pairing_grants ADD COLUMN authorized_by_user_id INTEGER;"},
    {"Bind device pairing grants to authorizing devices",
     "ALTER TABLE device_pairing_grants ADD COLUMN authorized_by_device_id TEXT;\n"
     "CREATE INDEX IF NOT EXISTS idx_device_pairing_grants_authorizer_device ON "
     "device_pairing_grants(authorized_by_device_id, consumed_at);"},
    {"Scope new image and video collections by media type",
     "ALTER TABLE collections ADD COLUMN media_type TEXT CHECK (media_type IN ('image', 'video'));"},
    {"Store exact directory and library identity for collection items", R"sql(
CREATE TABLE collection_items_exact (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    image_id INTEGER NOT NULL,
    directory_id INTEGER,
    library_id TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO collection_items_exact (id, collection_id, image_id, directory_id, library_id, sort_order, added_at)
SELECT id, collection_id, image_id, NULL, NULL, sort_order, added_at FROM collection_items;
DROP TABLE collection_items;
ALTER TABLE collection_items_exact RENAME TO collection_items;
CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);
CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_collection_items_exact_identity
    ON collection_items(collection_id, library_id, directory_id, image_id)
    WHERE library_id IS NOT NULL AND directory_id IS NOT NULL;)sql"},
    {"Add music visibility to watch directories",
     "ALTER TABLE watch_directories ADD COLUMN show_music INTEGER NOT NULL DEFAULT 1;"},
    // Covers name items of any directory database, so the cover may not point into the legacy
    // images table. Dropping the old table must not cascade into collection_items (foreign keys
    // off), and the AUTOINCREMENT high-water mark carries over so deleted ids are never reused.
    {"Let collection covers name items of any directory", R"sql(
CREATE TABLE collections_rebuilt (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    media_type TEXT CHECK (media_type IN ('image', 'video')),
    cover_image_id INTEGER,
    item_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT
);
INSERT INTO collections_rebuilt (id, name, description, media_type, cover_image_id, item_count, created_at, updated_at)
SELECT id, name, description, media_type, cover_image_id, item_count, created_at, updated_at FROM collections;
UPDATE sqlite_sequence SET seq = (SELECT seq FROM sqlite_sequence WHERE name = 'collections')
WHERE name = 'collections_rebuilt' AND seq < (SELECT seq FROM sqlite_sequence WHERE name = 'collections');
INSERT INTO sqlite_sequence (name, seq)
SELECT 'collections_rebuilt', seq FROM sqlite_sequence WHERE name = 'collections'
AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'collections_rebuilt');
DROP TABLE collections;
ALTER TABLE collections_rebuilt RENAME TO collections;)sql",
     true},
}};

}  // namespace

// Returns the baseline, which is not the whole schema. The tables paired_devices,
// device_pairing_grants and device_pairing_audit, the index idx_task_queue_claim, and the
// directory_id and library_id columns of collection_items come from the migrations alone. Code
// that runs only this text therefore gets a database without them; init_library_schema() is the
// call that applies both parts.
const std::string& library_schema_sql() {
  // Built on the first call and kept, with other threads waiting until it is ready. The pieces
  // must be joined in this order: the first ends with the heading of the images table. SQLite
  // accepts a REFERENCES clause that names a table not created yet, but CREATE INDEX needs its
  // table to exist, so each index has to stay below its own table. The views are turned into
  // strings because std::string has no operator+ for string_view before C++26.
  static const std::string sql = std::string(kTagsToTaskQueue) + std::string(schema_sql::kImagesTable) +
                                 std::string(kImageFilesToEnd);
  // Refers to the static string, so the reference stays valid after the call and repeated calls
  // share one copy.
  return sql;
}

// The span views an array with static lifetime, so it does not dangle. The last step in it also
// carries over the id counter of collections. Say ids 1 to 9 were issued and 8 and 9 deleted:
// copying the rows leaves the new table's counter at 7, and the UPDATE lifts it to 9, so the next
// collection gets 10 and not 8. If the copy left no counter row, as can happen with an empty
// table, the INSERT adds one. Both must run before DROP TABLE, which removes the old counter; the
// rename then keeps the new one under the final name.
std::span<const Migration> library_migrations() { return kLibraryMigrations; }

// Call this after init_library_schema(), as open_library() does. The task_queue rebuild drops the
// table together with its indexes and creates four again, and the three below are not among them,
// so if they were made earlier a rebuild would remove them. Running this at each opening costs
// little, because an index that exists is skipped. That test goes by name alone: a changed
// definition under the same name has no effect on a database that already has the index, so it
// needs a new name or a DROP INDEX first.
void ensure_task_queue_read_indexes(Connection& conn) {
  // The first index begins with a rank worked out from the status, from 0 for processing to 4 for
  // completed. A failed task of priority 9 has rank 2 and so comes after a pending task of
  // priority 0, which has rank 1; priority counts only within a rank, and among equal priorities
  // the newest comes first. SQLite uses an expression index only where the query has the same
  // expression, so this CASE and a query that sorts by it must change together. The other two
  // indexes suit lookups of one status, narrowed by task type or by completion time.
  conn.exec(R"sql(
CREATE INDEX IF NOT EXISTS idx_task_queue_list_order ON task_queue((CASE status WHEN 'processing' THEN 0
    WHEN 'pending' THEN 1 WHEN 'failed' THEN 2 WHEN 'cancelled' THEN 3 WHEN 'completed' THEN 4 ELSE 5 END),
    priority DESC, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_task_queue_status_type ON task_queue(status, task_type);
CREATE INDEX IF NOT EXISTS idx_task_queue_status_completed ON task_queue(status, completed_at);
)sql");
}

// A new task type touches both halves of this setup. The CHECK on task_type in the baseline covers
// new databases, while an existing one keeps its old list until its table is rebuilt, so it needs
// a further migration in the manner of kTaskQueueRebuild. Editing only the baseline would leave
// older libraries refusing the new tasks at insert. The same holds for the lists of status values,
// tag categories and access levels.
void init_library_schema(Connection& conn) {
  // Creates whatever tables are missing, so that the ALTER TABLE steps have something to work on.
  // On an older file the script must not index a column the file may lack: IF NOT EXISTS looks at
  // the index name only, and CREATE INDEX on an absent column fails before the migration that adds
  // the column has had its turn. The indexes on curation_discarded_at and next_attempt_at are
  // accordingly found in the migrations and not in the baseline.
  conn.exec(library_schema_sql());
  // Some steps add columns that the baseline already has, such as show_music; SQLite has no IF NOT
  // EXISTS for ADD COLUMN and reports a duplicate column there. The task_queue rebuild also
  // repairs data as it copies: a row with task_type 'extractmetadata' is written as
  // 'extract_metadata', since the new CHECK would refuse the old spelling and one refused row
  // fails the whole INSERT. Rows keep their ids in the rebuilds, so references to a collection or
  // a task by number still hold afterwards.
  run_migrations(conn, library_migrations());
}

}  // namespace tessara::db
