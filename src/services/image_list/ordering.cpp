/*
 * Holds each list order in two forms, an SQL clause and an in-memory comparison, and merges rows
 * of several lists under one of them. KeyedList::add reduces a row's fields to the single key its
 * order needs, and keyed_less compares those keys without going back to the row. MergedOrder walks
 * several lists through a heap, while sort_merged_rows sends JSON items through the same keys.
 * Rows must be added and compared under the same order, and a changed clause in kOrders needs the
 * matching change in add and keyed_less.
 */
#include "services/image_list/ordering.h"

#include <algorithm>
#include <array>
#include <limits>

#include "services/metadata/text_decode.h"

namespace tessara::services::image_list {

namespace {

struct OrderName {
  std::string_view name;
  SortOrder order;
  std::string_view clause;
};

// The first entry is also the fallback of order_by_clause. Apart from random, each clause ends
// with the id, so rows with equal keys still have a fixed order from one page to the next.
// duration_shortest sorts on a NULL flag first, to put rows without a duration last.
constexpr std::array<OrderName, 13> kOrders{{
    {"newest", SortOrder::Newest, "ORDER BY COALESCE(i.file_modified_at, i.created_at) DESC, i.id DESC"},
    {"oldest", SortOrder::Oldest, "ORDER BY COALESCE(i.file_modified_at, i.created_at) ASC, i.id ASC"},
    {"random", SortOrder::Random, "ORDER BY RANDOM()"},
    {"folder_asc", SortOrder::FolderAsc, "ORDER BY COALESCE(LOWER(i.import_source), '') ASC, i.id ASC"},
    {"folder_desc", SortOrder::FolderDesc, "ORDER BY COALESCE(LOWER(i.import_source), '') DESC, i.id DESC"},
    {"filename_asc", SortOrder::FilenameAsc, "ORDER BY LOWER(i.original_filename) ASC, i.id ASC"},
    {"filename_desc", SortOrder::FilenameDesc, "ORDER BY LOWER(i.original_filename) DESC, i.id DESC"},
    {"filesize_smallest", SortOrder::FilesizeSmallest, "ORDER BY COALESCE(i.file_size, 0) ASC, i.id ASC"},
    {"filesize_largest", SortOrder::FilesizeLargest, "ORDER BY COALESCE(i.file_size, 0) DESC, i.id DESC"},
    {"resolution_low", SortOrder::ResolutionLow,
     "ORDER BY COALESCE(i.width, 0) * COALESCE(i.height, 0) ASC, i.id ASC"},
    {"resolution_high", SortOrder::ResolutionHigh,
     "ORDER BY COALESCE(i.width, 0) * COALESCE(i.height, 0) DESC, i.id DESC"},
    {"duration_shortest", SortOrder::DurationShortest,
     "ORDER BY CASE WHEN i.duration IS NULL THEN 1 ELSE 0 END ASC, COALESCE(i.duration, 0) ASC, i.id ASC"},
    {"duration_longest", SortOrder::DurationLongest, "ORDER BY COALESCE(i.duration, 0) DESC, i.id DESC"},
}};

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Integer reading of a JSON value: a signed 64-bit integer, else 0.
std::int64_t json_integer(const core::Json* v) {
  if (!v) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  // Unsigned values are handled apart because those above the signed maximum have no signed
  // equivalent; 9223372036854775808 reads as 0.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

// The view points into the JSON string itself, so the item must outlive it unchanged.
std::optional<std::string_view> json_text(const core::Json* v) {
  if (v && v->is_string()) return std::string_view(v->get_ref<const std::string&>());
  return std::nullopt;
}

// Gives nullptr for a missing member or a non-object. A member that is present but null still
// gives a pointer, so callers check the type as well.
const core::Json* member(const core::Json& item, const char* key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

}  // namespace

SortOrder parse_sort_order(std::string_view name) {
  for (const auto& o : kOrders)
    if (o.name == name) return o.order;
  return SortOrder::Newest;
}

std::string_view order_by_clause(SortOrder order) {
  for (const auto& o : kOrders)
    if (o.order == order) return o.clause;
  return kOrders[0].clause;
}

std::string fold_text(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return unicode_lower(text);
}

void KeyedList::add(SortOrder order, const SortFields& f) {
  KeyedRow k;
  k.id = f.id;
  k.source = source;
  // Stores an offset and a size instead of a view, because the buffer may move as later texts are
  // appended. The text is copied, so the fields' own strings are not needed after add returns.
  auto set_text = [&](std::string_view t) {
    k.text_offset = static_cast<std::uint32_t>(text.size());
    k.text_size = static_cast<std::uint32_t>(t.size());
    text += t;
  };
  switch (order) {
    case SortOrder::Newest:
    case SortOrder::Oldest:
      // With neither date the key text stays empty and sorts before other texts, as NULL does in
      // SQLite.
      if (f.file_modified_at) {
        set_text(*f.file_modified_at);
      } else if (f.created_at) {
        set_text(*f.created_at);
      }
      break;
    case SortOrder::FilenameAsc:
    case SortOrder::FilenameDesc:
      if (f.original_filename) set_text(fold_text(*f.original_filename));
      break;
    case SortOrder::FolderAsc:
    case SortOrder::FolderDesc:
      if (f.import_source) set_text(fold_text(*f.import_source));
      break;
    case SortOrder::FilesizeSmallest:
    case SortOrder::FilesizeLargest:
      k.integer = f.file_size;
      break;
    case SortOrder::ResolutionLow:
    case SortOrder::ResolutionHigh:
      // Wrapping product, as a signed 64-bit multiplication of two readings would give.
      k.integer = static_cast<std::int64_t>(static_cast<std::uint64_t>(f.width) * static_cast<std::uint64_t>(f.height));
      break;
    case SortOrder::DurationShortest:
    case SortOrder::DurationLongest:
      // The flag tells an absent duration from a real 0.0, which the number alone cannot do.
      k.has_number = f.duration.has_value();
      k.number = f.duration.value_or(0.0);
      break;
    case SortOrder::Random:
      break;
  }
  rows.push_back(k);
}

// Texts compare byte by byte, and ties fall to the id in the same direction as the key. The two
// rows may come from different lists, which is why their texts are passed in separately.
bool keyed_less(SortOrder order, const KeyedRow& a, std::string_view at, const KeyedRow& b, std::string_view bt) {
  switch (order) {
    case SortOrder::Newest:
    case SortOrder::FilenameDesc:
    case SortOrder::FolderDesc:
      if (at != bt) return bt < at;
      return a.id > b.id;
    case SortOrder::Oldest:
    case SortOrder::FilenameAsc:
    case SortOrder::FolderAsc:
      if (at != bt) return at < bt;
      return a.id < b.id;
    case SortOrder::FilesizeSmallest:
    case SortOrder::ResolutionLow:
      if (a.integer != b.integer) return a.integer < b.integer;
      return a.id < b.id;
    case SortOrder::FilesizeLargest:
    case SortOrder::ResolutionHigh:
      if (a.integer != b.integer) return a.integer > b.integer;
      return a.id > b.id;
    case SortOrder::DurationShortest:
      // For durations 5, absent and 2 this gives 2, 5, absent. Under DurationLongest the absent
      // one counts as 0.0 and gives 5, 2, absent.
      if (a.has_number != b.has_number) return a.has_number;
      if (a.number != b.number) return a.number < b.number;
      return a.id < b.id;
    case SortOrder::DurationLongest:
      if (a.number != b.number) return a.number > b.number;
      return a.id > b.id;
    case SortOrder::Random:
      break;
  }
  return false;
}

// For Random the lists stay unsorted and the pool gets one entry for each row. Otherwise each list
// is sorted on its own, and the heap starts with the indices of the non-empty lists.
MergedOrder::MergedOrder(std::vector<KeyedList>& lists, SortOrder order)
    : lists_(lists), order_(order), cursor_(lists.size(), 0) {
  if (order == SortOrder::Random) {
    for (std::size_t l = 0; l < lists.size(); ++l)
      for (std::size_t r = 0; r < lists[l].rows.size(); ++r)
        pool_.emplace_back(static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(r));
    return;
  }
  for (std::size_t l = 0; l < lists.size(); ++l) {
    KeyedList& list = lists[l];
    auto less = [&](const KeyedRow& a, const KeyedRow& b) {
      return keyed_less(order, a, list.text_of(a), b, list.text_of(b));
    };
    // A database's own order already agrees unless non-ASCII capitals fold differently.
    if (!std::is_sorted(list.rows.begin(), list.rows.end(), less))
      std::stable_sort(list.rows.begin(), list.rows.end(), less);
    if (!list.rows.empty()) heap_.push_back(l);
  }
  // The standard heap functions keep the largest element in front, so the reversed comparison
  // brings the list with the smallest current row there.
  auto greater = [this](std::size_t a, std::size_t b) { return heap_less(b, a); };
  std::make_heap(heap_.begin(), heap_.end(), greater);
}

// Both lists must have a row left at their cursor, which holds because next() drops a list from
// the heap once it is used up.
bool MergedOrder::heap_less(std::size_t a, std::size_t b) const {
  const KeyedRow& ra = lists_[a].rows[cursor_[a]];
  const KeyedRow& rb = lists_[b].rows[cursor_[b]];
  if (keyed_less(order_, ra, lists_[a].text_of(ra), rb, lists_[b].text_of(rb))) return true;
  if (keyed_less(order_, rb, lists_[b].text_of(rb), ra, lists_[a].text_of(ra))) return false;
  return a < b;  // equal rows keep their gathering order
}

const KeyedRow* MergedOrder::next(const KeyedList** list) {
  if (order_ == SortOrder::Random) {
    // One step of a forward Fisher-Yates shuffle: a uniform draw among the rows left.
    if (drawn_ >= pool_.size()) return nullptr;
    // With five rows and two drawn, the pick falls on slots 2 to 4 and is swapped into slot 2.
    // Slots before drawn_ are not touched again, so no row comes twice.
    std::uniform_int_distribution<std::size_t> pick(drawn_, pool_.size() - 1);
    std::swap(pool_[drawn_], pool_[pick(random_generator())]);
    auto [l, r] = pool_[drawn_++];
    if (list) *list = &lists_[l];
    return &lists_[l].rows[r];
  }
  if (heap_.empty()) return nullptr;
  auto greater = [this](std::size_t a, std::size_t b) { return heap_less(b, a); };
  // The smallest list is moved to the back, outside the heap, before its cursor advances; changing
  // its current row while inside would break the heap order. It is then pushed in again, or
  // dropped if it has run out. Under FilesizeSmallest, lists holding sizes 1, 4 and 2 give 1, 2,
  // 4.
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  const std::size_t l = heap_.back();
  const KeyedRow* row = &lists_[l].rows[cursor_[l]++];
  if (cursor_[l] < lists_[l].rows.size()) {
    std::push_heap(heap_.begin(), heap_.end(), greater);
  } else {
    heap_.pop_back();
  }
  if (list) *list = &lists_[l];
  return row;
}

std::mt19937_64& random_generator() {
  // Reseeded from the OS source after this many uses, so one seed never serves a thread for long.
  constexpr unsigned kUsesPerSeed = 4096;
  thread_local std::mt19937_64 gen;
  thread_local unsigned uses = 0;
  // Zero on a thread's first call, so the generator is seeded before it is first handed out. The
  // count goes by calls, not by numbers drawn: sort_merged_rows spends one use on a whole shuffle.
  if (uses == 0) {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    gen.seed(seq);
  }
  uses = (uses + 1) % kUsesPerSeed;
  return gen;
}

// The text fields are views into the item, so they must be used before it is moved or changed.
SortFields sort_fields_of_item(const core::Json& item) {
  SortFields f;
  f.id = json_integer(member(item, "id"));
  f.file_modified_at = json_text(member(item, "file_modified_at"));
  f.created_at = json_text(member(item, "created_at"));
  f.original_filename = json_text(member(item, "original_filename"));
  f.import_source = json_text(member(item, "import_source"));
  f.file_size = json_integer(member(item, "file_size"));
  f.width = json_integer(member(item, "width"));
  f.height = json_integer(member(item, "height"));
  // Present unless missing or null; the number reading of anything else that is not a number is 0.
  const core::Json* d = member(item, "duration");
  if (d && !d->is_null()) f.duration = d->is_number() ? d->get<double>() : 0.0;
  return f;
}

void sort_merged_rows(std::vector<core::Json>& rows, std::string_view sort) {
  // Besides saving work, this keeps rows.size() - 1 below from wrapping around on an empty list.
  if (rows.size() < 2) return;
  const SortOrder order = parse_sort_order(sort);
  if (order == SortOrder::Random) {
    // Fisher-Yates from the back, each draw uniform without modulo bias.
    auto& gen = random_generator();
    for (std::size_t i = rows.size() - 1; i > 0; --i) {
      std::uniform_int_distribution<std::size_t> pick(0, i);
      std::swap(rows[i], rows[pick(gen)]);
    }
    return;
  }
  KeyedList list;
  for (const auto& row : rows) list.add(order, sort_fields_of_item(row));
  // Positions are sorted rather than the keyed rows, because a row's index in list.rows is also
  // its index in rows and has to survive to find the JSON item again.
  std::vector<std::size_t> position(list.rows.size());
  for (std::size_t i = 0; i < position.size(); ++i) position[i] = i;
  std::stable_sort(position.begin(), position.end(), [&](std::size_t a, std::size_t b) {
    const KeyedRow& ra = list.rows[a];
    const KeyedRow& rb = list.rows[b];
    return keyed_less(order, ra, list.text_of(ra), rb, list.text_of(rb));
  });
  std::vector<core::Json> out;
  out.reserve(rows.size());
  // Each position occurs exactly once, so no item is moved from twice.
  for (std::size_t p : position) out.push_back(std::move(rows[p]));
  rows = std::move(out);
}

}  // namespace tessara::services::image_list
