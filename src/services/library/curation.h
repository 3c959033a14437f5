#pragma once
// Curation: an item's current files go into a dumpster folder and their rows are marked discarded;
// a restore puts them back and clears the marks. Files and rows stay in step: rows are written only
// after every file moved, and a failure after a move moves the files back. Blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "services/library/item_locator.h"

namespace tessara::server {
struct AppState;
}

namespace tessara::services {

inline constexpr std::string_view kDefaultDumpsterFolder = "dumpster";

// Moves one media file without replacing anything; the parent folder of `destination` is created
// first. Throws BadRequest "Refusing to overwrite existing file: {}", Internal "Failed to create
// dumpster directory: {}", "Failed to copy media to dumpster: {}" (no partial file stays) or
// "Failed to remove original media: {}" (the copy is removed again).
void move_media_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// Discards the item's current files into the default dumpster (<watched>/dumpster/<relative part>)
// or into <dumpster_path>/<library uuid>/<directory id>/<relative part>; `dumpster_path` is checked
// first (see resolve_dumpster_root). Returns the number of files moved. A directory `visible`
// refuses counts as absent.
std::int64_t run_curation_discard(const server::AppState& state, std::int64_t image_id, std::int64_t directory_id,
                                  const std::optional<std::string>& library_id,
                                  const std::optional<std::string>& dumpster_path, bool loopback_caller,
                                  const DirectoryVisible& visible = {});

// Moves the item's discarded files back to their places. Returns the number of files restored.
std::int64_t run_curation_restore(const server::AppState& state, std::int64_t image_id, std::int64_t directory_id,
                                  const std::optional<std::string>& library_id);

}  // namespace tessara::services
