#pragma once
// SQL pieces shared by the list queries and the folder view. Every value from a request is bound;
// only fixed fragments, the checked rating words, extension lists and integer ids are written
// into statement texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time.h"
#include "db/sqlite.h"
#include "services/image_list/list_item.h"

namespace tessara::services::image_list {

struct ImageListFilter;

inline constexpr std::string_view kAvailableFileCondition =
    "i.id IN (SELECT image_id FROM image_files WHERE file_status != 'missing' AND curation_discarded_at IS NULL)";

// "i.id IN (SELECT image_id FROM image_files WHERE file_extension IN ('png',...))"
std::string image_extension_condition();
std::string video_extension_condition();

// Conditions joined by " AND " after "WHERE ", and their parameters numbered ?1, ?2, ... in the
// order they were added.
class WhereBuilder {
 public:
  WhereBuilder() = default;
  void add(std::string condition) { conditions_.push_back(std::move(condition)); }
  // Appends the value and returns its placeholder number.
  std::size_t bind(db::SqlValue value) {
    params_.push_back(std::move(value));
    return params_.size();
  }
  std::string where() const;
  const std::vector<db::SqlValue>& params() const { return params_; }
  std::vector<db::SqlValue>& params() { return params_; }

 private:
  std::vector<std::string> conditions_;
  std::vector<db::SqlValue> params_;
};

// "?{first},?{first+1},..." (n entries) joined by `sep`.
std::string placeholders(std::size_t n, std::size_t first = 1, std::string_view sep = ",");
// "(i.rating IN ('pg','x') OR i.rating IS NULL)"; only admitted words are written. Empty when none.
std::string rating_condition(const std::vector<std::string>& ratings);
// The watch-history state condition of a watched_status word.
std::string_view watch_state_condition(std::string_view watched_status);

// The conditions both the per-folder and the library-wide lists take from a filter alike: marks,
// ratings, detected ages and faces, time frame and file name...
void add_mark_conditions(const ImageListFilter& f, WhereBuilder& w, core::SystemTime now);
// ...and size, orientation, duration and import source.
void add_shape_conditions(const ImageListFilter& f, WhereBuilder& w);

// Steps a statement whose rows are read leniently: a failure while stepping ends the reading.
bool step_quietly(db::Statement& st);

// name -> id of the tags table rows named in `names` (one statement, names bound).
std::unordered_map<std::string, std::int64_t> lookup_tag_ids(db::Connection& lib, const std::vector<std::string>& names);

// The tags of these images: links read from `links_db`'s image_tags, names and categories from
// `tags_db`'s tags; links to tags that do not load are dropped.
TagsByImage load_tags_by_image(db::Connection& links_db, db::Connection& tags_db, const std::vector<std::int64_t>& ids);

}  // namespace tessara::services::image_list
