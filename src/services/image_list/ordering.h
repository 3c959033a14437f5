#pragma once
// The orders of the image list: the sort names, their SQL ORDER BY clauses, and the in-memory
// order of rows merged from several directory databases. Each in-memory order is the counterpart
// of the SQL order of the same name (text keys fold with full Unicode lower-casing here, ASCII
// only in SQL), so a page cut from the merged rows equals what one database holding every row
// would give.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tessara::services::image_list {

enum class SortOrder {
  Newest,
  Oldest,
  Random,
  FolderAsc,
  FolderDesc,
  FilenameAsc,
  FilenameDesc,
  FilesizeSmallest,
  FilesizeLargest,
  ResolutionLow,
  ResolutionHigh,
  DurationShortest,
  DurationLongest,
};

// Exact, case-sensitive match of the thirteen names; anything else orders as "newest".
SortOrder parse_sort_order(std::string_view name);
// "ORDER BY ..." of the list queries.
std::string_view order_by_clause(SortOrder order);

// The full Unicode lower-case mapping (language-independent, Final_Sigma included); ASCII text
// takes a fast path with the same result.
std::string fold_text(std::string_view text);

// The values a row is ordered by (absent where the row has none or holds another type).
struct SortFields {
  std::int64_t id = 0;
  std::optional<std::string_view> file_modified_at;
  std::optional<std::string_view> created_at;
  std::optional<std::string_view> original_filename;
  std::optional<std::string_view> import_source;
  std::int64_t file_size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<double> duration;  // absent: missing or null
};

// A row's key under one order, computed once. Its text (date text, or folded name or import
// source) lives in the text buffer of the list that holds the row.
struct KeyedRow {
  std::int64_t id = 0;
  std::int64_t integer = 0;  // file size, or width x height
  double number = 0.0;       // duration (0.0 when absent)
  std::uint32_t text_offset = 0;
  std::uint32_t text_size = 0;
  std::uint32_t source = 0;  // the list's place in gathering order
  bool has_number = false;
  bool readable = true;  // whether the full row reads (rows that do not take no place in a page)
};

// The rows gathered from one database, in its own order, with their key texts.
struct KeyedList {
  std::vector<KeyedRow> rows;
  std::string text;
  std::uint32_t source = 0;

  void add(SortOrder order, const SortFields& fields);
  std::string_view text_of(const KeyedRow& r) const { return std::string_view(text).substr(r.text_offset, r.text_size); }
};

// Strict weak order of two rows under `order` (not for Random); texts are the rows' key texts.
bool keyed_less(SortOrder order, const KeyedRow& a, std::string_view a_text, const KeyedRow& b,
                std::string_view b_text);

// The per-thread generator behind "random": seeded from the operating system's random source and
// reseeded after a bounded number of draws.
std::mt19937_64& random_generator();

// Walks the rows of several lists in merged order: the order of a stable sort of the lists
// concatenated in gathering order, or for Random a fresh uniform permutation. Rows are produced
// one at a time, so only as much of the order as is read is worked out.
class MergedOrder {
 public:
  // The lists must stay in place while the walk lasts; each is put in order first where needed.
  MergedOrder(std::vector<KeyedList>& lists, SortOrder order);
  // The next row and its list, or nullptr at the end.
  const KeyedRow* next(const KeyedList** list = nullptr);

 private:
  bool heap_less(std::size_t a, std::size_t b) const;  // on list indices, by their current rows

  std::vector<KeyedList>& lists_;
  SortOrder order_;
  std::vector<std::size_t> cursor_;  // next row per list
  std::vector<std::size_t> heap_;    // lists with rows left, as a min-heap of their current rows
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pool_;  // Random: (list, row) not yet drawn
  std::size_t drawn_ = 0;
};

// The sort fields of a list item (JSON object; anything else reads as all keys missing).
SortFields sort_fields_of_item(const core::Json& item);
// Reorders list items in place by the sort name.
void sort_merged_rows(std::vector<core::Json>& rows, std::string_view sort);

}  // namespace tessara::services::image_list
