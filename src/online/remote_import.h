#pragma once
// The parts of copying a remote post into a watched folder that do not talk HTTP: the earlier
// import lookup and the provenance row, the extension and file-name rules, the destination lookup,
// and the hidden work file the download is hashed into before it takes its final name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "core/crypto.h"
#include "db/sqlite.h"
#include "platform/file_io.h"

namespace tessara::online {

inline constexpr std::uint64_t kMaxRemoteImportBytes = 2147483648ull;  // 2 GiB of body, inclusive

struct PreviousImport {
  std::int64_t image_id = 0;
  std::string content_sha256;
};

// The latest recorded import of the post into the directory. Blocking.
std::optional<PreviousImport> find_previous_import(db::Connection& online, std::string_view source_id,
                                                   std::string_view remote_post_id, std::int64_t directory_id);

struct ProvenanceRow {
  std::string source_id;
  std::string remote_post_id;
  std::string library_id;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::string content_sha256;
  std::string canonical_url;
  std::string imported_at;
};
// INSERT OR IGNORE: an identical row is skipped. Blocking.
void record_import_provenance(db::Connection& online, const ProvenanceRow& row);

// The last path segment's extension, ASCII lower-cased; none for "..", no dot, or a leading only dot.
std::optional<std::string> url_path_extension(std::optional<boost::urls::url_view> url);
// jpg, png, gif, mp4, mov, jpeg, webp, webm; none for anything else.
std::optional<std::string> supported_url_extension(std::optional<std::string> extension);
// The extension for a Content-Type: visible ASCII or tab only, the essence before ';' trimmed and
// compared exactly ("Image/PNG" gives none).
std::optional<std::string> mime_to_extension(std::string_view content_type);

// "SELECT path FROM watch_directories WHERE id=?1". Blocking.
std::optional<std::string> watch_directory_path(db::Connection& library, std::int64_t directory_id);
// BadRequest "Import destination is not a watched directory" for none.
std::string require_watch_directory(std::optional<std::string> path);
// The folder with every link resolved; BadRequest "Import destination is unavailable" when it cannot
// be (missing, no access) or is no folder. Blocking.
std::filesystem::path require_reachable_directory(const std::filesystem::path& path);

// The requested name, else "remote-{source}-{post}.{ext}".
std::string default_import_file_name(const std::optional<std::string>& requested, std::string_view source_id,
                                     std::string_view post_id, std::string_view extension);
// Every character other than ASCII letters, digits, '.', '_' and '-' becomes one '_' (a multi-byte
// UTF-8 character too).
std::string sanitize_import_file_name(std::string_view name);
// The first name tried: sanitised, with ".{ext}" added when it has no extension of its own.
std::string first_import_file_name(const std::optional<std::string>& requested, std::string_view source_id,
                                   std::string_view post_id, std::string_view extension);
// The n-th name tried after a taken one: "remote-{post}-{n}.{ext}", the post id reduced to
// [A-Za-z0-9_-] so no separator or dot name can lead out of the folder.
std::string alternative_import_file_name(std::string_view post_id, std::uint64_t n, std::string_view extension);

// Internal "Importer returned no image ID" for none.
std::int64_t require_imported_image_id(std::optional<std::int64_t> image_id);

// A download's hidden work file in the destination folder: ".{uuid}.part", so no scan or watcher
// takes it for media. Removed when dropped unless it took its final name. Blocking; every failure
// is Internal "IO error: {}".
class ImportWorkFile {
 public:
  explicit ImportWorkFile(const std::filesystem::path& folder);
  ~ImportWorkFile();
  ImportWorkFile(const ImportWorkFile&) = delete;
  ImportWorkFile& operator=(const ImportWorkFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Hashes and appends the bytes.
  void write(std::string_view bytes);
  // Closes the file; the lower-case hex SHA-256 of what was written.
  std::string finish();
  // Gives the file the first free name of `first`, then the alternatives: never replacing a file,
  // and never a name whose folder is not the work file's own. Returns the final path.
  std::filesystem::path place(const std::string& first, std::string_view post_id, std::string_view extension);
  // Deletes the file now (failure ignored).
  void discard();

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  platform::UniqueFd fd_;
  core::Sha256 sha_;
  bool placed_ = false;
};

}  // namespace tessara::online
