#pragma once
// Music collections: named, ordered lists of albums and tracks of one library. Every call checks
// out one connection and runs all its statements on it (the detail resolves its members there
// too, so a busy pool cannot drop members). Synchronous: callers use the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "services/music/music_query.h"

namespace tessara::services::music {

inline constexpr std::string_view kCollectionNotFound = "Music collection not found";
inline constexpr std::string_view kCollectionNameRequired = "Collection name is required";
inline constexpr std::string_view kCollectionNameEmpty = "Collection name cannot be empty";
inline constexpr std::string_view kBadItemType = "item_type must be album or track";
inline constexpr std::string_view kItemNotFound = "Music item not found";

// `visible_folders` below: see visible_folder_condition. A collection counts, and takes its cover
// from, the members in those folders only.
// The collection object; NotFound "Music collection not found".
core::Json load_music_collection(db::Connection& conn, std::int64_t id, std::string_view library_uuid,
                                 std::string_view visible_folders = {});

// {"collections": [...]}, the most recently changed first.
core::Json list_music_collections(const db::LibraryContext& library, std::string_view visible_folders = {});
// `name` already trimmed and not empty. {"collection": {...}}
core::Json create_music_collection(const db::LibraryContext& library, const std::string& name,
                                   const std::optional<std::string>& description);
// {"albums","collection","tracks"}; members without an available track are left out.
// Members outside `visible_folders` (see visible_folder_condition) are left out like gone ones.
core::Json music_collection_detail(const db::LibraryContext& library, std::int64_t id,
                                   std::string_view visible_folders = {});
// Absent fields keep their value; a present name that trims to nothing is BadRequest.
core::Json update_music_collection(const db::LibraryContext& library, std::int64_t id,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& description,
                                   std::string_view visible_folders = {});
void delete_music_collection(const db::LibraryContext& library, std::int64_t id);
// An item outside `visible_folders` is not found, as a missing one is.
core::Json add_music_collection_item(const db::LibraryContext& library, std::int64_t id, const std::string& item_type,
                                     std::int64_t item_id, std::string_view visible_folders = {});
// With `visible_folders`, an album or track the caller could not add (missing, or in no folder it
// may see) is not found as in the add and nothing changes; without, any member goes, and removing
// one that is not there is no error.
core::Json remove_music_collection_item(const db::LibraryContext& library, std::int64_t id,
                                        const std::string& item_type, std::int64_t item_id,
                                        std::string_view visible_folders = {});

}  // namespace tessara::services::music
