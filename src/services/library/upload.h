#pragma once
// Storing an uploaded file in a watched folder of the primary library and importing it there.
// Blocking; run on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/library.h"
#include "services/library/importer.h"
#include "services/library/item_locator.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// The extension of the stored copy, from the client's file name: the text after the last dot of its
// last component (not a leading dot), letter case kept, when it is 1 to 10 ASCII letters and digits;
// otherwise "bin". Outside names never shape a path beyond that.
std::string upload_extension(std::string_view client_filename);

// "tessara_upload_{uuid}.{ext}"
std::string upload_file_name(std::string_view uuid, std::string_view extension);

struct UploadTarget {
  std::int64_t directory_id = 0;
  std::filesystem::path folder;  // the watched folder the copy goes into
};

// The requested directory, else the first directory database in listing order (BadRequest
// "No watch directories configured. Add a directory first." when there is none). BadRequest
// "Directory {} does not exist" when it has no database file or no watch_directories row.
// Directories `visible` refuses count as absent, for the request and the choice alike.
UploadTarget choose_upload_target(const db::LibraryContext& library, std::optional<std::int64_t> requested,
                                  const DirectoryVisible& visible = {});

// Creates `folder`/tessara_upload_{uuid}.{extension} (never replacing anything), writes `content`
// whole and flushes it to disk. A failure removes the file and throws Internal "IO error: {}".
std::filesystem::path write_upload_file(const std::filesystem::path& folder, std::string_view extension,
                                        std::string_view content);

// Imports the stored copy (fast import off). Content the directory already holds leaves no trace:
// the file row the import added and the copy are removed. A path the watcher imported first stays.
ImportOutcome import_upload(const core::AppState& state, const db::LibraryContext& library,
                            const std::filesystem::path& file, std::int64_t directory_id);

}  // namespace tessara::services
