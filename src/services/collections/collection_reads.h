#pragma once
// Listing, creating and showing collections. Collections live in the primary library's
// library.db whatever library their members come from. All of it blocks.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/library.h"
#include "services/collections/eligibility.h"
#include "services/collections/members.h"

namespace tessara::services::collections {

// {"collections": [...]}, the last change first. With a kind, counts and covers come from the
// members that really are of that kind, and collections of the other kind are left out. With a
// `visibility` (empty: every directory), counts and covers come from the members the caller may see.
core::Json list_collections(const db::LibraryRegistry& registry, std::optional<MediaKind> kind,
                            const VisibleDirectoryQuery& visibility = {});

struct NewCollection {
  std::string name;
  std::optional<std::string> description;
  std::optional<MediaKind> media_type;
};
// The new, empty collection: description, id, item_count 0, media_type, name.
core::Json create_collection(const db::LibraryRegistry& registry, const NewCollection& collection);

struct DetailRequest {
  std::int64_t collection_id = 0;
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::optional<MediaKind> kind;
  VisibleDirectoryQuery visibility;
};
// page > 1 or 1; per_page 50 when absent, else within 1..200.
std::int64_t clamp_detail_page(std::optional<std::int64_t> page);
std::int64_t clamp_detail_per_page(std::optional<std::int64_t> per_page);

// One collection with a page of its members resolved for the caller, counting only members the
// caller may see. Throws NotFound
// "Collection not found" / "Collection not found in this library" and the errors of the reads.
core::Json collection_detail(const db::LibraryRegistry& registry, const DetailRequest& request);

}  // namespace tessara::services::collections
