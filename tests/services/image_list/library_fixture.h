/*
 * Builds throwaway libraries in a temporary folder and fills them by plain SQL, so that tests can
 * query real databases. A TestLibrary holds the folder and the library opened inside it; a
 * directory is registered first, and items, tags and watch entries are then inserted under ids
 * that the caller picks. Items go into a directory's own database, or into library.db when
 * insert_item is called with library_db set. Rows in different databases are linked by bare ids
 * alone, so a test has to keep those ids consistent. InZone stands apart and changes the time zone
 * of the whole process for a scope.
 */
#pragma once
// Small real libraries for the image-list tests: library.db with watched directories, tags and
// watch history, and per-directory databases holding items, written with plain SQL.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/library.h"
#include "support/test_env.h"

namespace tessara::testing::image_list {

// Members left as nullopt are stored as NULL, except filename, file_hash, path and extension, for
// which insert_item derives a value. Tests fill this with designated initialisers, which must
// follow declaration order, so moving a member can stop them compiling.
struct Item {
  std::int64_t id = 0;
  std::optional<std::string> filename{};  // default "f{id}.png"
  std::optional<std::string> original_filename{};
  std::optional<std::string> file_hash{};  // default "hash{id}"
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};
  std::optional<std::int64_t> file_size{};
  std::optional<double> duration{};
  std::string rating = "pg";
  bool is_favorite = false;
  std::optional<std::int64_t> num_faces{};
  std::optional<std::int64_t> min_age{};
  std::optional<std::int64_t> max_age{};
  std::optional<std::string> import_source{};
  std::string created_at = "2024-01-01T00:00:00+00:00";
  std::optional<std::string> file_modified_at{};
  std::optional<std::string> prompt{};
  // The first file row; extension from the path when not given.
  std::optional<std::string> path{};  // default "/media/d/f{id}.png"
  std::optional<std::string> extension{};
  std::string file_status = "available";
  // Stored as a fixed curation_discarded_at time, not as a flag; false leaves that column NULL.
  bool discarded = false;
};

inline std::string default_path(const Item& it) { return "/media/d/f" + std::to_string(it.id) + ".png"; }

// Writes one images row and one image_files row. watch_directory_id is used only when library_db
// is true; for a directory's own database the argument is ignored, since that form of the insert
// does not name the column.
inline void insert_item(db::Connection& conn, const Item& it, bool library_db = false,
                        std::optional<std::int64_t> watch_directory_id = std::nullopt) {
  conn.execute(
      "INSERT INTO images (id, filename, original_filename, file_hash, width, height, file_size, duration, rating, "
      "is_favorite, num_faces, min_detected_age, max_detected_age, import_source, created_at, file_modified_at, prompt) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
      it.id, it.filename.value_or("f" + std::to_string(it.id) + ".png"), it.original_filename,
      it.file_hash.value_or("hash" + std::to_string(it.id)), it.width, it.height, it.file_size, it.duration, it.rating,
      it.is_favorite, it.num_faces, it.min_age, it.max_age, it.import_source, it.created_at, it.file_modified_at,
      it.prompt);
  std::string path = it.path.value_or(default_path(it));
  // Takes what follows the last dot, so /media/dir2/clip.mp4 gives mp4. A path without a dot gives
  // the whole path, because rfind returns npos and npos + 1 wraps to 0.
  std::string ext = it.extension.value_or(path.substr(path.rfind('.') + 1));
  std::optional<std::string> discarded;
  if (it.discarded) discarded = "2024-01-02T00:00:00+00:00";
  if (library_db) {
    conn.execute("INSERT INTO image_files (image_id, original_path, file_extension, file_status, curation_discarded_at, "
                 "watch_directory_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 it.id, path, ext, it.file_status, discarded, watch_directory_id);
  } else {
    conn.execute("INSERT INTO image_files (image_id, original_path, file_extension, file_status, curation_discarded_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)",
                 it.id, path, ext, it.file_status, discarded);
  }
}

struct DirectoryFlags {
  // Left empty it is stored as NULL, and the library query then shows the directory's path as its
  // name.
  std::optional<std::string> name{};
  bool show_images = true;
  bool show_videos = true;
  bool family_safe = true;
  bool lan_visible = true;
  bool public_access = false;
};

// One open library in a temporary folder.
class TestLibrary {
 public:
  // `uuid`: the library's id as settings.json names it (any text); a fresh one when not given.
  explicit TestLibrary(std::string name = "Local Library", std::optional<std::string> uuid = std::nullopt)
      : context_(open(dir_.path(), std::move(name), std::move(uuid))) {}

  db::LibraryHandle handle() const { return context_; }
  const db::LibraryContext& context() const { return *context_; }
  const std::string& uuid() const { return context_->uuid; }
  const std::filesystem::path& root() const { return dir_.path(); }

  db::PooledConnection library_db() const { return context_->pool.get(); }

  // A watch_directories row and, unless `with_database` is false, its own database.
  void add_directory(std::int64_t id, DirectoryFlags flags = {}, bool with_database = true) {
    auto conn = library_db();
    // The path is derived from the id, so directory 2 is stored as /media/dir2, a text the tests
    // expect literally.
    conn->execute(
        "INSERT INTO watch_directories (id, path, name, show_images, show_videos, family_safe, lan_visible, "
        "public_access) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        id, "/media/dir" + std::to_string(id), flags.name, flags.show_images, flags.show_videos, flags.family_safe,
        flags.lan_visible, flags.public_access);
    // The returned pool is not needed: asking for it is what brings the directory's database into
    // being.
    if (with_database) db::directory_db_pool(context_->directory_dbs, id);
  }

  db::PooledConnection directory_db(std::int64_t id) const {
    return db::directory_db_pool(context_->directory_dbs, id).get();
  }

  void add_items(std::int64_t directory_id, const std::vector<Item>& items) const {
    auto conn = directory_db(directory_id);
    for (const auto& it : items) insert_item(*conn, it);
  }

  std::int64_t add_tag(const std::string& name, const std::string& category = "general") const {
    auto conn = library_db();
    conn->execute("INSERT INTO tags (name, category) VALUES (?1, ?2)", name, category);
    // SQLite keeps the last row id per connection, so it has to be read from the connection that
    // did the insert; a second library_db() call could hand out another one.
    return conn->last_insert_rowid();
  }

  // Writes only the link, into the directory's database. The tag itself is in library.db, so
  // tag_id should be what add_tag returned.
  void tag(std::int64_t directory_id, std::int64_t image_id, std::int64_t tag_id) const {
    directory_db(directory_id)->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, ?2)", image_id, tag_id);
  }

  // library_id is any text or null, so a test can record a view under a library other than this
  // one.
  void watch(std::int64_t directory_id, std::int64_t image_id, std::optional<std::string> library_id, bool completed,
             double position) const {
    library_db()->execute(
        "INSERT INTO watch_history (image_id, directory_id, library_id, completed, playback_position) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        image_id, directory_id, library_id, completed, position);
  }

 private:
  static std::shared_ptr<db::LibraryContext> open(const std::filesystem::path& root, std::string name,
                                                  std::optional<std::string> uuid) {
    // Has to be written before open_library runs, because the library takes its id from this file.
    if (uuid) write_file(root / "settings.json", "{\"library_uuid\": \"" + *uuid + "\"}");
    // Short check-out waits: a database that cannot be opened fails fast instead of after 30 s.
    db::OpenLibraryOptions options;
    options.library_pool.checkout_timeout = std::chrono::milliseconds(300);
    options.directory_pool.checkout_timeout = std::chrono::milliseconds(300);
    return std::make_shared<db::LibraryContext>(db::open_library(root, std::move(name), options));
  }

  // Must stay declared before context_: members are initialised in declaration order and context_
  // is opened inside this folder. On destruction the reference to the context is dropped first,
  // while the folder is still there.
  TempDir dir_;
  std::shared_ptr<db::LibraryContext> context_;
};

// Runs the holder's lifetime in a fixed time zone (a POSIX TZ text), restoring the previous one.
class InZone {
 public:
  explicit InZone(const char* tz) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again, so that local time conversions follow the new zone.
    tzset();
  }
  ~InZone() {
    // An unset TZ and an empty one mean different things, so a variable that was unset before is
    // removed again instead of being set to an empty text.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the old zone a second time, at the end of its own lifetime.
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Gives consecutive ids, so first 5 and count 3 yield 5, 6 and 7; a count of zero or less yields
// an empty list. Names and hashes stay unset and are derived from the id on insertion.
inline std::vector<Item> numbered_items(std::int64_t first, std::int64_t count) {
  std::vector<Item> out;
  for (std::int64_t i = 0; i < count; ++i) {
    Item it;
    it.id = first + i;
    out.push_back(it);
  }
  return out;
}

}  // namespace tessara::testing::image_list
