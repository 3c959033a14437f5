/*
 * Edits collections and their member rows in the primary library's database. A member row has one
 * of two forms: a full locator of library, directory and image, or a legacy row with an image id
 * and NULL for the other two. Functions that take both lists handle the locators first, then the
 * bare ids. A row may name its library by uuid or by alias, so locator queries match either. The
 * collection row carries its own item_count, which adding and removing must bring up to date after
 * touching the members.
 */
#include "services/collections/collection_editing.h"

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/time.h"
#include "services/collections/eligibility.h"
#include "services/collections/members.h"

namespace tessara::services::collections {

// Writes only the fields that are given; with none, just updated_at moves. Column names are fixed
// literals, and the values are bound.
void update_collection(const db::LibraryRegistry& registry, std::int64_t collection_id, const CollectionChanges& changes) {
  auto conn = registry.primary()->pool.get();
  // Parameters are numbered in the order the assignments are added; the id comes last.
  std::string assignments = "updated_at = ?1";
  // ?1 is taken by updated_at. With a name and a cover but no description, name becomes ?2,
  // cover_image_id ?3 and the id ?4.
  int n = 1;
  const auto assign = [&](const char* column, bool given) {
    if (given) assignments += fmt::format(", {} = ?{}", column, ++n);
  };
  assign("name", changes.name.has_value());
  assign("description", changes.description.has_value());
  assign("cover_image_id", changes.cover_image_id.has_value());
  auto st = conn->prepare(fmt::format("UPDATE collections SET {} WHERE id = ?{}", assignments, n + 1));
  // The binds must follow the order of the assign calls above, or values land in the wrong
  // columns.
  int i = 1;
  st.bind(i++, core::rfc3339_now());
  if (changes.name) st.bind(i++, *changes.name);
  if (changes.description) st.bind(i++, *changes.description);
  if (changes.cover_image_id) st.bind(i++, *changes.cover_image_id);
  st.bind(i, collection_id);
  st.run();
}

void delete_collection(const db::LibraryRegistry& registry, std::int64_t collection_id) {
  auto conn = registry.primary()->pool.get();
  // Members go first, so a failure between the two statements leaves an empty collection rather
  // than members of one that is gone.
  conn->execute("DELETE FROM collection_items WHERE collection_id = ?1", collection_id);
  conn->execute("DELETE FROM collections WHERE id = ?1", collection_id);
}

// Appends members after the existing ones and returns how many were new; those already present are
// skipped without an error.
std::int64_t add_collection_items(const db::LibraryRegistry& registry, std::int64_t collection_id,
                                  const std::vector<MemberLocator>& items, const std::vector<std::int64_t>& image_ids) {
  auto conn = registry.primary()->pool.get();
  std::optional<std::string> media_type;
  try {
    auto st = conn->prepare_cached("SELECT media_type FROM collections WHERE id = ?1");
    st.bind(1, collection_id);
    if (!st.step()) throw core::AppError::not_found("Collection not found");
    media_type = st.get<std::optional<std::string>>(0);
  } catch (const db::DbError&) {
    throw core::AppError::not_found("Collection not found");
  }

  // A collection whose media_type is NULL takes any kind and skips this check. Otherwise all
  // members are checked before the first insert, so a refused request adds nothing.
  if (media_type) {
    // Any type other than "video" is checked as images.
    const MediaKind kind = *media_type == "video" ? MediaKind::Video : MediaKind::Image;
    const EligibleMembers eligible = eligible_collection_members(registry, kind);
    const auto refuse = [&] { return core::AppError::bad_request(fmt::format("Collection accepts {} media only", *media_type)); };
    for (const MemberLocator& item : items)
      if (!eligible.has_located(db::normalize_library_id(registry, item.library_id), item.directory_id, item.image_id))
        throw refuse();
    for (std::int64_t id : image_ids)
      if (!eligible.has_legacy(id)) throw refuse();
  }

  std::int64_t highest = 0;
  try {
    highest = conn->query_one<std::int64_t>(
        "SELECT COALESCE(MAX(sort_order), 0) FROM collection_items WHERE collection_id = ?1", collection_id);
  } catch (const db::DbError&) {
    highest = 0;
  }
  // With a highest sort_order of 7 the first new member gets 8; an empty collection starts at 1.
  const std::int64_t start = highest + 1;
  std::int64_t added = 0;

  // Adds the difference instead of recounting, so it must run once per call: either in the handler
  // below or after the loops.
  const auto count_added = [&] {
    conn->execute("UPDATE collections SET item_count = item_count + ?1, updated_at = ?2 WHERE id = ?3", added,
                  core::rfc3339_now(), collection_id);
  };
  try {
    std::int64_t position = start;
    for (const MemberLocator& item : items) {
      if (item.library_id.empty()) throw core::AppError::bad_request("Collection item requires a library_id");
      // Stored as the uuid; a row that an earlier version stored as "primary" is the same member.
      const LibraryIdForms forms = library_id_forms(registry, item.library_id);
      // The NOT EXISTS part looks for both forms of the library id, since a comparison with the
      // uuid alone would miss a row stored under the alias. A skipped member adds 0 to the count.
      added += conn->execute(
          "INSERT OR IGNORE INTO collection_items (collection_id, image_id, directory_id, library_id, sort_order) "
          "SELECT ?1, ?2, ?3, ?4, ?5 WHERE NOT EXISTS (SELECT 1 FROM collection_items WHERE collection_id = ?1 "
          "AND image_id = ?2 AND directory_id = ?3 AND library_id IN (?4, ?6))",
          collection_id, item.image_id, item.directory_id, forms.uuid, position, forms.alias);
      // Moves on for skipped members too: from 8, three items with the second already present get
      // 8 and 10. The gap does no harm to the order.
      ++position;
    }
    for (std::int64_t id : image_ids) {
      // Legacy rows hold NULL in directory and library, and a unique index in SQL treats NULLs as
      // distinct, so the duplicate is looked for explicitly.
      std::int64_t existing = 0;
      try {
        existing = conn->query_one<std::int64_t>(
            "SELECT COUNT(*) FROM collection_items WHERE collection_id = ?1 AND image_id = ?2 AND directory_id IS NULL "
            "AND library_id IS NULL",
            collection_id, id);
      } catch (const db::DbError&) {
        existing = 0;
      }
      if (existing == 0) {
        conn->execute("INSERT INTO collection_items (collection_id, image_id, sort_order) VALUES (?1, ?2, ?3)",
                      collection_id, id, position);
        ++added;
      }
      ++position;
    }
  } catch (...) {
    // The members inserted before the failure stay: keep the stored count in step with them.
    if (added > 0) {
      // A second failure here is dropped so that the caller receives the original exception.
      try {
        count_added();
      } catch (const db::DbError&) {
      }
    }
    throw;
  }

  if (added > 0) count_added();
  return added;
}

// Ids that are not members match no row and are passed over.
void remove_collection_items(const db::LibraryRegistry& registry, std::int64_t collection_id,
                             const std::vector<MemberLocator>& items, const std::vector<std::int64_t>& image_ids) {
  auto conn = registry.primary()->pool.get();
  for (const MemberLocator& item : items) {
    const LibraryIdForms forms = library_id_forms(registry, item.library_id);
    conn->execute(
        "DELETE FROM collection_items WHERE collection_id = ?1 AND image_id = ?2 AND directory_id = ?3 "
        "AND library_id IN (?4, ?5)",
        collection_id, item.image_id, item.directory_id, forms.uuid, forms.alias);
  }
  for (std::int64_t id : image_ids)
    conn->execute(
        "DELETE FROM collection_items WHERE collection_id = ?1 AND image_id = ?2 AND directory_id IS NULL AND "
        "library_id IS NULL",
        collection_id, id);
  std::int64_t count = 0;
  try {
    // Recounted rather than reduced by the number of ids given, since some of them may not have
    // been members.
    count = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM collection_items WHERE collection_id = ?1", collection_id);
  } catch (const db::DbError&) {
    count = 0;
  }
  conn->execute("UPDATE collections SET item_count = ?1, updated_at = ?2 WHERE id = ?3", count, core::rfc3339_now(),
                collection_id);
}

// Numbers the listed members from 0 in the order given: two locators and one bare id get 0, 1 and
// 2. An id that matches nothing still uses up its number, and members not listed keep their old
// sort_order.
void reorder_collection_items(const db::LibraryRegistry& registry, std::int64_t collection_id,
                              const std::vector<MemberLocator>& items, const std::vector<std::int64_t>& image_ids) {
  auto conn = registry.primary()->pool.get();
  std::int64_t position = 0;
  for (const MemberLocator& item : items) {
    const LibraryIdForms forms = library_id_forms(registry, item.library_id);
    conn->execute(
        "UPDATE collection_items SET sort_order = ?1 WHERE collection_id = ?2 AND image_id = ?3 AND directory_id = ?4 "
        "AND library_id IN (?5, ?6)",
        position++, collection_id, item.image_id, item.directory_id, forms.uuid, forms.alias);
  }
  // With locators the bare ids name legacy members only; alone they keep their old reach.
  const char* by_id = items.empty()
                          ? "UPDATE collection_items SET sort_order = ?1 WHERE collection_id = ?2 AND image_id = ?3"
                          : "UPDATE collection_items SET sort_order = ?1 WHERE collection_id = ?2 AND image_id = ?3 "
                            "AND directory_id IS NULL AND library_id IS NULL";
  // Continues after the locators' positions. When no locators are given, each row with that image
  // id gets the same position, whatever its directory or library.
  for (std::int64_t id : image_ids) conn->execute(by_id, position++, collection_id, id);
}

}  // namespace tessara::services::collections
