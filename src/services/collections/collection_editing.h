#pragma once
// Changing collections and their members: update, delete, add, remove, reorder. Every statement
// commits on its own; a route that fails part-way keeps what ran before. All of it blocks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/library.h"

namespace tessara::services::collections {

struct CollectionChanges {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::int64_t> cover_image_id;  // any integer: items of every directory are covers
};
// Sets updated_at and the given fields; an id that names no collection changes nothing.
void update_collection(const db::LibraryRegistry& registry, std::int64_t collection_id, const CollectionChanges& changes);
// Removes the members, then the collection.
void delete_collection(const db::LibraryRegistry& registry, std::int64_t collection_id);

struct MemberLocator {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::string library_id;  // a uuid, or "primary" for the primary library
};

// Appends located members, then legacy ids, above the highest position; refuses (writing nothing)
// an item of the wrong kind for a typed collection. Returns the number of rows inserted. Throws
// NotFound "Collection not found", BadRequest "Collection accepts {} media only" and
// "Collection item requires a library_id".
std::int64_t add_collection_items(const db::LibraryRegistry& registry, std::int64_t collection_id,
                                  const std::vector<MemberLocator>& items, const std::vector<std::int64_t>& image_ids);
// Removes the members at these locators and these legacy ids, then recounts.
void remove_collection_items(const db::LibraryRegistry& registry, std::int64_t collection_id,
                             const std::vector<MemberLocator>& items, const std::vector<std::int64_t>& image_ids);
// Locators take positions 0, 1, ... (only the member at that exact locator moves); image ids then
// continue the numbering and move legacy members only. Without locators, image id j moves every
// member with that id to position j.
void reorder_collection_items(const db::LibraryRegistry& registry, std::int64_t collection_id,
                              const std::vector<MemberLocator>& items, const std::vector<std::int64_t>& image_ids);

}  // namespace tessara::services::collections
