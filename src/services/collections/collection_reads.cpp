/*
 * Builds the JSON for listing, creating and showing collections from rows in the primary library's
 * database. Listing and detail first turn a row into a record, then read its members in stored
 * order, drop those the caller may not see or that are not of the wanted kind, and replace the
 * stored count with what remains; an unrestricted list without a kind keeps the stored count and
 * cover. Eligible sets and resolvers are built once per call, so visibility is worked out per
 * library and not per collection.
 */
#include "services/collections/collection_reads.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/time.h"

namespace tessara::services::collections {
namespace {

// collection_record reads these columns by position, so a change of order here must be made there
// too. Callers append their own clause and must begin it with a blank.
constexpr const char* kRecordColumns =
    "SELECT id, name, description, cover_image_id, item_count, created_at, updated_at, media_type FROM collections";

core::Json optional_json(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

// The collection record of a row read with kRecordColumns; throws DbError for a row of the wrong shape.
core::Json collection_record(const db::Statement& row) {
  core::Json r = core::Json::object();
  const auto cover = row.get<std::optional<std::int64_t>>(3);
  r["cover_image_id"] = cover ? core::Json(*cover) : core::Json(nullptr);
  r["created_at"] = row.get<std::string>(5);
  r["description"] = optional_json(row.get<std::optional<std::string>>(2));
  r["id"] = row.get<std::int64_t>(0);
  r["item_count"] = row.get<std::int64_t>(4);
  r["media_type"] = optional_json(row.get<std::optional<std::string>>(7));
  r["name"] = row.get<std::string>(1);
  r["updated_at"] = optional_json(row.get<std::optional<std::string>>(6));
  return r;
}

// The cover of a list without a kind: where the first of the members carrying the stored cover id
// lives. A legacy member is looked up as the detail view looks it up; one found nowhere gives way to
// the next.
core::Json stored_cover_url(const db::LibraryRegistry& registry, MemberResolver& resolver,
                            const std::vector<CollectionMember>& members, std::int64_t cover_id) {
  // The same image id can occur in several directories, so position order decides which one
  // supplies the cover: with (7, directory 2) before (7, directory 5), cover 7 links to directory
  // 2.
  for (const CollectionMember& m : members) {
    if (m.image_id != cover_id) continue;
    // A located member gets its link from the stored values alone, with no check that the item
    // still exists. The library id is normalized because the link takes a uuid, not the word
    // "primary".
    if (m.located())
      return thumbnail_locator_url(m.image_id, *m.directory_id, db::normalize_library_id(registry, *m.library_id));
    if (auto found = resolver.resolve(m)) return thumbnail_locator_url(m.image_id, found->directory_id, found->library_uuid);
  }
  return nullptr;
}

}  // namespace

core::Json list_collections(const db::LibraryRegistry& registry, std::optional<MediaKind> kind,
                            const VisibleDirectoryQuery& visibility) {
  auto conn = registry.primary()->pool.get();
  std::optional<EligibleMembers> eligible;
  // Built outside the try blocks below, so an error from a directory database ends the whole
  // listing instead of producing counts that are too low.
  if (kind) eligible = eligible_collection_members(registry, *kind);

  // Records are gathered first, so the listing statement is closed before members_of runs its own
  // statements on the same connection.
  std::vector<core::Json> records;
  {
    // create_collection does not set updated_at, so a collection without later changes sorts by
    // its creation time.
    auto st = conn->prepare(std::string(kRecordColumns) + " ORDER BY COALESCE(updated_at, created_at) DESC");
    while (st.step()) {
      try {
        records.push_back(collection_record(st));
      } catch (const db::DbError&) {
        // A row that cannot be read is left out.
      }
    }
  }

  // A caller restricted to some directories counts and sees covers of those members only.
  std::optional<MemberResolver> seen;
  if (visibility) seen.emplace(registry, std::nullopt, visibility);
  auto members_of = [&](std::int64_t collection_id) {
    std::vector<CollectionMember> members = read_collection_members(*conn, collection_id);
    if (seen) std::erase_if(members, [&](const CollectionMember& m) { return !seen->shows(m); });
    return members;
  };

  core::Json out = core::Json::array();
  if (!kind) {
    // Covers are looked up in every directory: a restricted caller's members are already cut down.
    MemberResolver resolver(registry, std::nullopt, [](db::Connection&) { return VisibleDirectories(); });
    for (core::Json& r : records) {
      const auto& cover = r["cover_image_id"];
      // Without a restriction the stored count and cover stand; only the cover's home is read.
      if (cover.is_null() && !seen) {
        r["cover_thumbnail_url"] = nullptr;
        out.push_back(std::move(r));
        continue;
      }
      std::vector<CollectionMember> members;
      try {
        members = members_of(r["id"].get<std::int64_t>());
      } catch (const db::DbError&) {
        // Members that cannot be read show no cover (and, restricted, none counted).
      }
      // For a stored count of 5 and cover 7, a caller who may see two members, neither of them 7,
      // gets item_count 2 and a null cover id and link.
      if (seen) r["item_count"] = static_cast<std::int64_t>(members.size());
      core::Json url = cover.is_null() ? core::Json(nullptr)
                                       : stored_cover_url(registry, resolver, members, cover.get<std::int64_t>());
      // Without a restriction the stored cover id stays even when no member carries it; only its
      // link is null then.
      if (seen && !cover.is_null() &&
          std::none_of(members.begin(), members.end(),
                       [&](const CollectionMember& m) { return m.image_id == cover.get<std::int64_t>(); }))
        r["cover_image_id"] = nullptr;
      r["cover_thumbnail_url"] = std::move(url);
      out.push_back(std::move(r));
    }
    return core::Json{{"collections", std::move(out)}};
  }

  const std::string_view wanted = media_kind_text(*kind);
  for (core::Json& r : records) {
    const core::Json& type = r["media_type"];
    // Only a collection typed as the other kind is dropped here. An untyped one goes on, and its
    // members decide.
    if (type.is_string() && type.get<std::string>() != wanted) continue;
    std::vector<CollectionMember> members;
    try {
      members = members_of(r["id"].get<std::int64_t>());
    } catch (const db::DbError&) {
      // Unlike the list without a kind, a collection whose members cannot be read is left out, as
      // its count here comes from nothing else.
      continue;
    }
    std::int64_t count = 0;
    core::Json cover_id = nullptr;
    core::Json cover_url = nullptr;
    for (const CollectionMember& m : members) {
      if (!member_is_eligible(registry, *eligible, m)) continue;
      // Each eligible member is counted, but only the first gets past this line to supply the
      // cover. Three eligible members give count 3 and the cover of the one in the lowest
      // position.
      if (count++ > 0) continue;
      cover_id = m.image_id;
      if (m.located()) {
        cover_url = thumbnail_locator_url(m.image_id, *m.directory_id, db::normalize_library_id(registry, *m.library_id));
      } else {
        // The optional is not empty here: for an unlocated member, member_is_eligible has just
        // asked has_legacy, which is this same lookup.
        const auto home = eligible->legacy_home(m.image_id);
        cover_url = thumbnail_locator_url(m.image_id, home->second, home->first);
      }
    }
    // An untyped collection with no eligible member is listed under images only, so an empty one
    // still shows up in one of the two lists. A collection typed video stays in the video list
    // even with count 0.
    if (count == 0 && type.is_null() && *kind != MediaKind::Image) continue;
    r["item_count"] = count;
    r["cover_image_id"] = std::move(cover_id);
    r["cover_thumbnail_url"] = std::move(cover_url);
    out.push_back(std::move(r));
  }
  return core::Json{{"collections", std::move(out)}};
}

core::Json create_collection(const db::LibraryRegistry& registry, const NewCollection& c) {
  auto conn = registry.primary()->pool.get();
  std::optional<std::string> media_type;
  if (c.media_type) media_type = std::string(media_kind_text(*c.media_type));
  conn->execute(
      "INSERT INTO collections (name, description, media_type, item_count, created_at) VALUES (?1, ?2, ?3, 0, ?4)",
      c.name, c.description, media_type, core::rfc3339_now());
  core::Json out = core::Json::object();
  out["description"] = optional_json(c.description);
  // The row id belongs to the connection that ran the insert, so it must be read from this same
  // one.
  out["id"] = conn->last_insert_rowid();
  out["item_count"] = 0;
  out["media_type"] = optional_json(media_type);
  out["name"] = c.name;
  return out;
}

std::int64_t clamp_detail_page(std::optional<std::int64_t> page) { return page && *page > 1 ? *page : 1; }

// The lower bound of 1 matters beyond display, since collection_detail divides by this value. 0
// becomes 1, 500 becomes 200.
std::int64_t clamp_detail_per_page(std::optional<std::int64_t> per_page) {
  return per_page ? std::clamp<std::int64_t>(*per_page, 1, 200) : 50;
}

core::Json collection_detail(const db::LibraryRegistry& registry, const DetailRequest& request) {
  auto conn = registry.primary()->pool.get();
  core::Json record;
  // A failed statement and an unreadable row are reported just like an id that does not exist.
  try {
    auto st = conn->prepare_cached(std::string(kRecordColumns) + " WHERE id = ?1");
    st.bind(1, request.collection_id);
    if (!st.step()) throw core::AppError::not_found("Collection not found");
    record = collection_record(st);
  } catch (const db::DbError&) {
    throw core::AppError::not_found("Collection not found");
  }

  std::optional<EligibleMembers> eligible;
  if (request.kind) {
    const core::Json& type = record["media_type"];
    if (type.is_string() && type.get<std::string>() != media_kind_text(*request.kind))
      throw core::AppError::not_found("Collection not found in this library");
    eligible = eligible_collection_members(registry, *request.kind);
  }

  MemberResolver resolver(registry, request.kind, request.visibility);
  std::vector<CollectionMember> members = read_collection_members(*conn, request.collection_id);
  // Counted and paged over what the caller may see, so the count is what the pages list.
  std::erase_if(members, [&](const CollectionMember& m) {
    return !resolver.shows(m) || (eligible && !member_is_eligible(registry, *eligible, m));
  });
  const auto total = static_cast<std::int64_t>(members.size());

  // A page past the end (or past the 64-bit range) is empty.
  std::int64_t offset = total;
  // Dividing first keeps the product from overflowing; it needs page and per_page of at least 1,
  // as the clamps give. With 120 members and 50 per page, page 3 has offset 100 and 20 entries,
  // while page 4 is cut from 150 to 120 and has none.
  if (request.page - 1 <= std::numeric_limits<std::int64_t>::max() / request.per_page)
    offset = std::min(total, (request.page - 1) * request.per_page);
  const std::int64_t on_page = std::min(request.per_page, total - offset);

  core::Json images = core::Json::array();
  for (std::int64_t i = offset; i < offset + on_page; ++i) {
    const CollectionMember& m = members[static_cast<std::size_t>(i)];
    // A member that does not resolve still holds its place in the count, so a page may list fewer
    // images than per_page. Without a kind, a legacy member leaves a stub with its id; a located
    // one leaves nothing.
    if (auto found = resolver.resolve(m)) {
      images.push_back(std::move(found->item));
    } else if (!m.located() && !request.kind) {
      images.push_back(core::Json{{"collection_legacy_member", true}, {"id", m.image_id}});
    }
  }

  // Worked out from member positions, not from the images listed, so unresolved members do not end
  // the paging early.
  record["has_more"] = offset + on_page < total;
  record["images"] = std::move(images);
  record["item_count"] = total;
  record["page"] = request.page;
  record["per_page"] = request.per_page;
  return record;
}

}  // namespace tessara::services::collections
