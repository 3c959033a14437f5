#pragma once
// Storing the auto-tagger's checked predictions for one image: tag rows in library.db (created on
// first use, keeping the category they were created with), the image's automatic links in its
// directory database (replaced as a whole; manual links are never touched and win over a
// prediction of the same tag), then the post counts of every tag whose links changed.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/library.h"

namespace tessara::services {

struct AutoTagPrediction {
  std::string name;      // normalised
  std::string category;  // general, character, copyright, artist or meta
  double confidence = 0;
};

// (tag id, confidence), one per prediction.
using TagLinks = std::vector<std::pair<std::int64_t, double>>;

// Blocking; holds tag_persistence_lock throughout. Throws AppError: the directory database's own
// failure, "Connection pool error: {}", not found "Image {} was not found in directory {}",
// "Database error: {}". When the links cannot be written, the tag rows this run created and that
// no directory database links are deleted again. A failed count refresh is only logged.
void persist_auto_tag_predictions(const std::vector<AutoTagPrediction>& predictions, const db::LibraryContext& library,
                                  std::int64_t directory_id, std::int64_t image_id);

// One transaction on the directory's database: the image's automatic links are replaced by `links`
// (a link to a tag the image has manually is left out). The ids of the removed automatic links are
// added to `affected`. Throws "Database error: {}" with the links unchanged.
void replace_automatic_image_tags(db::Connection& conn, std::int64_t image_id, const TagLinks& links,
                                  std::set<std::int64_t>& affected);

// Deletes each listed tag that no directory database of the library links, whose post_count is 0
// and that library.db's own image_tags does not name. Directory databases that cannot be opened
// are passed over. Throws at the first failure.
void remove_orphan_created_tags(const db::LibraryContext& library, const std::vector<std::int64_t>& tag_ids);

}  // namespace tessara::services
