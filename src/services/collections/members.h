#pragma once
// Collection members: how they are read from library.db, which library a stored member names, and
// how a member is resolved to the full media item of its library and directory. All of it blocks.
//
// A located member names one item (library, directory, image id). A legacy member holds only an
// image id and is looked up in the primary library's directory databases. Earlier versions stored
// the primary library as the word "primary"; such rows count as the primary's uuid everywhere.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "db/library.h"
#include "services/collections/eligibility.h"

namespace tessara::services::collections {

struct CollectionMember {
  std::int64_t image_id = 0;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;  // as stored
  bool located() const { return directory_id.has_value() && library_id.has_value(); }
};

// The members in position order (ties in row order); rows that cannot be read are skipped.
// Throws DbError when the statement cannot be prepared or run.
std::vector<CollectionMember> read_collection_members(db::Connection& conn, std::int64_t collection_id);

// The texts a stored member of this library may carry: its uuid, and "primary" for the primary
// library (both forms are the uuid itself for any other library).
struct LibraryIdForms {
  std::string uuid;
  std::string alias;
};
LibraryIdForms library_id_forms(const db::LibraryRegistry& registry, std::string_view library_id);

bool member_is_eligible(const db::LibraryRegistry& registry, const EligibleMembers& eligible,
                        const CollectionMember& member);

// "/api/images/{id}/thumbnail?directory_id={}&library_id={}" with the uuid percent-encoded.
std::string thumbnail_locator_url(std::int64_t image_id, std::int64_t directory_id, std::string_view library_uuid);

// The directories of a library.db a caller may see: nothing for no restriction.
using VisibleDirectories = std::optional<std::unordered_set<std::int64_t>>;
using VisibleDirectoryQuery = std::function<VisibleDirectories(db::Connection& library_db)>;

struct ResolvedMember {
  std::string library_uuid;
  std::int64_t directory_id = 0;
  core::Json item;  // the collection item record
};

// Resolves members one at a time against their library and candidate directories, keeping each
// library's visible directories and the primary's directory listing for the life of the resolver.
class MemberResolver {
 public:
  // `kind` narrows the files an item may be found by; `visibility` is asked once per library.
  MemberResolver(const db::LibraryRegistry& registry, std::optional<MediaKind> kind, VisibleDirectoryQuery visibility);

  // The first candidate directory that the caller may see and that holds the item with a file
  // that is not missing (of `kind` when given). A member of a library that is not mounted, or
  // that no candidate yields, gives nothing. The library's pool and the visibility query throw.
  std::optional<ResolvedMember> resolve(const CollectionMember& member);

  // Whether the caller may see the directory a located member names. Unlocated members, and
  // members of a library not mounted now, are not held back here.
  bool shows(const CollectionMember& member);

 private:
  const VisibleDirectories& visible_in(const db::LibraryHandle& library);

  const db::LibraryRegistry& registry_;
  std::string item_sql_;
  VisibleDirectoryQuery visibility_;
  std::unordered_map<std::string, VisibleDirectories> visible_;
  std::optional<std::vector<std::int64_t>> primary_directories_;
};

}  // namespace tessara::services::collections
