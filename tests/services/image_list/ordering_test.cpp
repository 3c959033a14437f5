// The in-memory order of merged list rows.
#include "services/image_list/ordering.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace tessara::services::image_list {
namespace {

using core::Json;

std::vector<std::int64_t> ordering_ids_of(const std::vector<Json>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.is_object() && r.contains("id") ? r["id"].get<std::int64_t>() : -1);
  return out;
}

std::vector<std::int64_t> ordering_sorted_ids(std::vector<Json> rows, const char* sort) {
  sort_merged_rows(rows, sort);
  return ordering_ids_of(rows);
}

// Four rows whose expected position differs in every order.
std::vector<Json> sample() {
  return {
      Json{{"id", 1}, {"original_filename", "banana.png"}, {"file_size", 300}, {"width", 10}, {"height", 10},
           {"duration", nullptr}, {"import_source", "b"}, {"file_modified_at", "2024-03-01"}, {"created_at", "2024-01-01"}},
      Json{{"id", 2}, {"original_filename", "Apple.png"}, {"file_size", 100}, {"width", 20}, {"height", 20},
           {"duration", 5.0}, {"import_source", "A"}, {"file_modified_at", nullptr}, {"created_at", "2024-05-01"}},
      Json{{"id", 3}, {"original_filename", "cherry.png"}, {"file_size", 300}, {"width", nullptr}, {"height", 30},
           {"duration", 0.0}, {"import_source", nullptr}, {"file_modified_at", "2024-03-01"}, {"created_at", "2020-01-01"}},
      Json{{"id", 4}, {"original_filename", "apple.png"}, {"file_size", 200}, {"width", 5}, {"height", 5},
           {"duration", 100}, {"import_source", "a"}, {"file_modified_at", "2024-02-01"}, {"created_at", "2024-01-01"}},
  };
}

using OrderingIds = std::vector<std::int64_t>;

TEST(MergedRowOrder, EveryNamedOrder) {
  const std::pair<const char*, OrderingIds> cases[] = {
      {"newest", {2, 3, 1, 4}},           {"oldest", {4, 1, 3, 2}},
      {"filename_asc", {2, 4, 1, 3}},     {"filename_desc", {3, 1, 4, 2}},
      {"folder_asc", {3, 2, 4, 1}},       {"folder_desc", {1, 4, 2, 3}},
      {"filesize_smallest", {2, 4, 1, 3}}, {"filesize_largest", {3, 1, 4, 2}},
      {"resolution_low", {3, 4, 1, 2}},   {"resolution_high", {2, 1, 4, 3}},
      {"duration_shortest", {3, 2, 4, 1}}, {"duration_longest", {4, 2, 3, 1}},
      // Anything else is "newest"; RANDOM in capitals does not shuffle.
      {"Newest", {2, 3, 1, 4}},           {"", {2, 3, 1, 4}},
      {"RANDOM", {2, 3, 1, 4}},           {"oldest ", {2, 3, 1, 4}},
  };
  for (const auto& [sort, want] : cases) EXPECT_EQ(ordering_sorted_ids(sample(), sort), want) << sort;
}

TEST(MergedRowOrder, TieBreaksAndMissingKeys) {
  // Ids compare as integers; equal rows of different databases keep their gathering order.
  std::vector<Json> rows = {Json{{"id", 10}, {"original_filename", "x"}, {"tag", "a"}},
                            Json{{"id", 9}, {"original_filename", "X"}},
                            Json{{"id", 10}, {"original_filename", "x"}, {"tag", "b"}}};
  sort_merged_rows(rows, "filename_asc");
  EXPECT_EQ(ordering_ids_of(rows), (OrderingIds{9, 10, 10}));
  EXPECT_EQ(rows[1]["tag"], "a");
  EXPECT_EQ(rows[2]["tag"], "b");

  // A row with no date comes last under newest and first under oldest; a null modification date
  // falls back to the creation date, an empty one does not.
  std::vector<Json> dated = {Json{{"id", 1}}, Json{{"id", 2}, {"file_modified_at", nullptr}, {"created_at", "2024"}},
                             Json{{"id", 3}, {"file_modified_at", ""}, {"created_at", "2025"}}, Json("not an object")};
  EXPECT_EQ(ordering_sorted_ids(dated, "newest"), (OrderingIds{2, 3, 1, -1}));
  EXPECT_EQ(ordering_sorted_ids(dated, "oldest"), (OrderingIds{-1, 1, 3, 2}));

  // A video of duration 0 comes before an item without one when shortest first; longest first
  // they tie on 0 and go by id, the higher first.
  std::vector<Json> durations = {Json{{"id", 1}, {"duration", 0}}, Json{{"id", 2}, {"duration", nullptr}}};
  EXPECT_EQ(ordering_sorted_ids(durations, "duration_shortest"), (OrderingIds{1, 2}));
  EXPECT_EQ(ordering_sorted_ids(durations, "duration_longest"), (OrderingIds{2, 1}));

  // A missing width makes the product 0, before every positive resolution.
  std::vector<Json> sizes = {Json{{"id", 1}, {"width", 1}, {"height", 1}}, Json{{"id", 2}, {"height", 50}}};
  EXPECT_EQ(ordering_sorted_ids(sizes, "resolution_low"), (OrderingIds{2, 1}));
}

TEST(MergedRowOrder, FoldsWithFullUnicodeLowerCasing) {
  // Z before é by the bytes of the folded texts; Éclair and éclair fold equal and go by id.
  std::vector<Json> rows = {Json{{"id", 3}, {"original_filename", "éclair"}}, Json{{"id", 1}, {"original_filename", "Zebra"}},
                            Json{{"id", 2}, {"original_filename", "Éclair"}}};
  EXPECT_EQ(ordering_sorted_ids(rows, "filename_asc"), (OrderingIds{1, 2, 3}));
  EXPECT_EQ(fold_text("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(fold_text("İ"), "i\u0307");
  EXPECT_EQ(fold_text("MiXeD 12"), "mixed 12");
}

TEST(MergedRowOrder, RandomIsAPermutationAndZeroOrOneRowStays) {
  std::vector<Json> rows;
  for (int i = 0; i < 200; ++i) rows.push_back(Json{{"id", i}});
  auto shuffled = rows;
  sort_merged_rows(shuffled, "random");
  auto ids = ordering_ids_of(shuffled);
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 200u);
  EXPECT_NE(ids, ordering_ids_of(rows));  // 1 in 200! to fail by chance

  std::vector<Json> one = {Json{{"id", 7}}};
  for (const char* sort : {"random", "newest", "filename_asc"}) {
    sort_merged_rows(one, sort);
    EXPECT_EQ(ordering_ids_of(one), (OrderingIds{7}));
  }
  std::vector<Json> none;
  sort_merged_rows(none, "random");
  EXPECT_TRUE(none.empty());
}

TEST(MergedRowOrder, WalkOverSeveralListsEqualsAStableSortOfTheirConcatenation) {
  // Lists as databases give them: ASCII-folded order, so a non-ASCII capital is out of place here.
  const std::vector<std::vector<std::pair<std::int64_t, const char*>>> gathered = {
      {{1, "apple"}, {2, "Zebra"}, {3, "Éclair"}},
      {{1, "apple"}, {4, "éclair"}, {5, "mango"}},
      {},
      {{1, "Apple"}, {6, "zz"}},
  };
  for (const char* sort : {"filename_asc", "filename_desc", "random"}) {
    const SortOrder order = parse_sort_order(sort);
    std::vector<KeyedList> lists;
    std::vector<Json> items;
    for (std::uint32_t s = 0; s < gathered.size(); ++s) {
      KeyedList list;
      list.source = s;
      for (const auto& [id, name] : gathered[s]) {
        SortFields f;
        f.id = id;
        f.original_filename = name;
        list.add(order, f);
        items.push_back(Json{{"id", id}, {"original_filename", name}, {"source", s}});
      }
      lists.push_back(std::move(list));
    }
    MergedOrder walk(lists, order);
    std::vector<std::pair<std::uint32_t, std::int64_t>> got;
    while (const KeyedRow* r = walk.next()) got.emplace_back(r->source, r->id);
    EXPECT_EQ(walk.next(), nullptr);
    ASSERT_EQ(got.size(), items.size()) << sort;
    if (order == SortOrder::Random) {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
      continue;
    }
    sort_merged_rows(items, sort);
    std::vector<std::pair<std::uint32_t, std::int64_t>> want;
    for (const auto& it : items) want.emplace_back(it["source"].get<std::uint32_t>(), it["id"].get<std::int64_t>());
    EXPECT_EQ(got, want) << sort;
  }
}

}  // namespace
}  // namespace tessara::services::image_list
