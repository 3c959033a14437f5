/*
 * Turns names into keys of text and number chunks and orders names by comparing those keys. A
 * directory row passes through directory_row_name for its text, natural_sort_key for its key and
 * natural_key_less for the verdict. Comparing two rows builds both keys on each call, while the
 * sort builds them up front and moves the rows only at the end.
 */
#include "services/library/natural_sort.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "services/metadata/text_decode.h"

namespace tessara::services {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t digit_run_value(std::string_view run) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : run) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so v never wraps. With v at 1844674407370955161, a next
    // digit of 5 gives exactly the largest value and passes, while a 6 returns 0.
    if (v > (kMax - d) / 10) return 0;  // too large for 64 bits
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

NaturalKey natural_sort_key(std::string_view name) {
  const std::string lowered = unicode_lower(name);
  NaturalKey key;
  // rest and run only point into lowered, which must therefore outlive the loop; text chunks are
  // copied into the key. "Set 10" becomes "set " and 10.
  std::string_view rest = lowered;
  // ASCII digits are single bytes that never occur inside a multi-byte UTF-8 sequence, so cutting
  // the bytes gives the same runs as cutting the code points.
  while (!rest.empty()) {
    const bool digits = is_ascii_digit(rest.front());
    std::size_t n = 1;
    while (n < rest.size() && is_ascii_digit(rest[n]) == digits) ++n;
    std::string_view run = rest.substr(0, n);
    if (digits) {
      key.emplace_back(digit_run_value(run));
    } else {
      key.emplace_back(std::string(run));
    }
    rest.remove_prefix(n);
  }
  return key;
}

bool natural_key_less(const NaturalKey& a, const NaturalKey& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const NameChunk& x = a[i];
    const NameChunk& y = b[i];
    if (x.index() != y.index()) return x.index() < y.index();  // text (0) before number (1)
    if (x == y) continue;
    return x < y;  // numbers by value, texts by bytes (a prefix first)
  }
  // Leading zeros are lost in the value, so "a7" and "a07" have equal keys and neither is less.
  return a.size() < b.size();
}

std::string_view directory_row_name(const core::Json& row) {
  if (!row.is_object()) return {};
  auto it = row.find("name");
  if (it == row.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool compare_directory_names(const core::Json& a, const core::Json& b) {
  return natural_key_less(natural_sort_key(directory_row_name(a)), natural_sort_key(directory_row_name(b)));
}

void sort_directories_by_name(std::vector<core::Json>& rows) {
  if (rows.size() < 2) return;
  std::vector<NaturalKey> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(natural_sort_key(directory_row_name(r)));
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions instead of rows, so keys[i] keeps belonging to rows[i] throughout.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t i, std::size_t j) { return natural_key_less(keys[i], keys[j]); });
  std::vector<core::Json> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace tessara::services
