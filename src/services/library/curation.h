#pragma once
// Curation: an item's current files go into a dumpster folder and their rows are marked discarded;
// a restore puts them back and clears the marks. Files and rows stay in step: the rows name the new
// places before the files move (so the watcher never takes a moving file for a lost one), a failed
// move writes the rows back and moves the moved files back, and a start-up pass settles what a
// process that died in between left. Blocking.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/library.h"

#include "services/library/item_locator.h"
#include "services/library/watched_paths.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

inline constexpr std::string_view kDefaultDumpsterFolder = "dumpster";

// Moves one media file without replacing anything; the parent folder of `destination` is created
// first. Throws BadRequest "Refusing to overwrite existing file: {}", Internal "Failed to create
// dumpster directory: {}", "Failed to copy media to dumpster: {}" (no partial file stays) or
// "Failed to remove original media: {}" (the copy is removed again).
void move_media_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// Whether a discard or restore of this process is moving a file from or to `path` (the path's text
// as its rows hold it) right now: from before it writes its rows until its files have moved. The
// watcher leaves the rows of such a path alone; it checks inside the write transaction that would
// change them, which a discard or restore must wait for before it writes its own.
bool curation_moving(std::string_view path);

// Discards the item's current files into the default dumpster (<watched>/dumpster/<relative part>)
// or into <dumpster_path>/<library uuid>/<directory id>/<relative part>; `dumpster_path` is checked
// first (see resolve_dumpster_root; `dumpster_visible` is the caller's folders there). Returns the
// number of files moved. A directory `visible` refuses counts as absent.
std::int64_t run_curation_discard(const core::AppState& state, std::int64_t image_id, std::int64_t directory_id,
                                  const std::optional<std::string>& library_id,
                                  const std::optional<std::string>& dumpster_path, bool loopback_caller,
                                  const DirectoryVisible& visible = {},
                                  const VisibleDirectoryFilter& dumpster_visible = {});

// Moves the item's discarded files back to their places. Returns the number of files restored. A
// row whose dumpster file is gone while a file lies at its original place (a discard that stopped
// after writing its rows) only has its row put back.
std::int64_t run_curation_restore(const core::AppState& state, std::int64_t image_id, std::int64_t directory_id,
                                  const std::optional<std::string>& library_id);

// Rows are written before their files move, so a process that died in between leaves rows that
// name a place where the file is not. Run before the watcher and the task queue start, this sets
// each such row of the library to where its file is: a discard that did not move its file is undone,
// a restore that did not move its file leaves the item discarded, and a restore that moved it is
// finished. Files are never moved here. Returns the number of rows settled. Blocking.
std::size_t settle_interrupted_curation(const db::LibraryContext& library);

namespace testing {
// Called when a discard ("discard") or a restore ("restore") has committed its rows and before it
// moves the first file (test programs stop the process there). Empty to remove.
void set_curation_rows_written_hook(std::function<void(std::string_view operation)> hook);
}  // namespace testing

}  // namespace tessara::services
