/*
 * Checks how a browse request becomes a provider path and how rated items are filtered, using
 * tables of cases and no network. The path tests pin the exact query string for each provider
 * family. The policy tests first check the decision for one rating, then the filtering of a whole
 * page by profile and lock.
 */
#include "online/browse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace tessara::online {
namespace {

TEST(BrowsePath, FamiliesPagesAndFormEncoding) {
  // The two families treat the search differently: "cat dog" stays one text for danbooru and
  // becomes cat+dog, while didedurarive gets the words joined by a comma, escaped as cat%2Cdog.
  const struct {
    std::string family, search;
    std::uint32_t page, per_page;
    std::string path;
  } cases[] = {
      {"danbooru", "", 1, 40, "/posts.json?page=1&limit=40&tags="},
      {"didedurarive", "", 2, 100, "/images?page=2&per_page=100&sort_by=date&sort_order=desc&tags="},
      {"danbooru", "cat dog", 1, 1, "/posts.json?page=1&limit=1&tags=cat+dog"},
      {"didedurarive", "cat dog", 1, 1, "/images?page=1&per_page=1&sort_by=date&sort_order=desc&tags=cat%2Cdog"},
      // Leading, trailing and repeated white space (Unicode too) leave no empty words.
      {"didedurarive", " \tcat\u3000\u00a0dog  ", 1, 1,
       "/images?page=1&per_page=1&sort_by=date&sort_order=desc&tags=cat%2Cdog"},
      // Danbooru gets the text exactly, spaces included.
      {"danbooru", " a  b ", 1, 1, "/posts.json?page=1&limit=1&tags=+a++b+"},
      // Only letters, digits and *-._ stay; bytes of other characters are escaped one by one.
      {"danbooru", "rating:s*-._~!&=+/%é", 4294967295u, 7,
       "/posts.json?page=4294967295&limit=7&tags=rating%3As*-._%7E%21%26%3D%2B%2F%25%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_browse_path(c.family, c.search, c.page, c.per_page), c.path) << c.search;

  // Family names are matched with case, so "Danbooru" is as unknown as an empty name.
  for (const char* family : {"Danbooru", "", "other"}) {
    try {
      build_browse_path(family, "x", 1, 1);
      // Unlike FAIL, this does not return, so the remaining families are still tried.
      ADD_FAILURE() << family;
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.message(), "Unsupported provider family");
    }
  }
}

RemoteItem rated(std::optional<std::string> rating) {
  RemoteItem item;
  // The id is copied from the rating before the rating is moved away. It lets the page test name
  // items by rating, with "none" for a missing one.
  item.remote_post_id = rating.value_or("none");
  item.rating = std::move(rating);
  return item;
}

TEST(ContentPolicy, RatingsPerMode) {
  // A missing or empty rating passes in every mode. Case is ignored, but the text is not trimmed
  // or otherwise tidied: " s" and "pg-13" are not recognised as safe, so they fail safe-only and
  // pass the other two modes, just as "q" does.
  const struct {
    std::optional<std::string> rating;
    bool safe_only, hide_adult, neither;
  } cases[] = {
      {std::nullopt, true, true, true}, {"", true, true, true},      {"s", true, true, true},
      {"G", true, true, true},          {"pg", true, true, true},    {"Safe", true, true, true},
      {"PG13", true, true, true},       {"general", true, true, true}, {"q", false, true, true},
      {"sensitive", false, true, true}, {"e", false, false, true},   {"R", false, false, true},
      {"x", false, false, true},        {"XXX", false, false, true}, {"adult", false, false, true},
      {"Explicit", false, false, true}, {" s", false, true, true},   {"pg-13", false, true, true},
  };
  for (const auto& c : cases) {
    const RemoteItem item = rated(c.rating);
    const std::string label = c.rating.value_or("(none)");
    // The first flag is safe-only and the second hides adult ratings. With both set the stricter
    // one decides: "q" is refused here but allowed on the next line.
    EXPECT_EQ(rating_allowed(true, true, item), c.safe_only) << label;
    EXPECT_EQ(rating_allowed(false, true, item), c.hide_adult) << label;
    EXPECT_EQ(rating_allowed(false, false, item), c.neither) << label;
  }
}

TEST(ContentPolicy, ProfilesAndLockKeepOrder) {
  RemotePage page;
  for (const char* r : {"g", "e", "q", "s", ""}) page.items.push_back(rated(std::string(r)));
  page.items.push_back(rated(std::nullopt));
  // An unknown profile such as "anything" filters nothing, and the lock cuts even "unrestricted"
  // down to what "safe" keeps.
  const struct {
    std::string profile;
    bool locked;
    std::vector<std::string> kept;  // post ids
  } cases[] = {
      {"unrestricted", false, {"g", "e", "q", "s", "", "none"}},
      {"anything", false, {"g", "e", "q", "s", "", "none"}},
      {"adult-hidden", false, {"g", "q", "s", "", "none"}},
      {"safe", false, {"g", "s", "", "none"}},
      {"unrestricted", true, {"g", "s", "", "none"}},
      {"adult-hidden", true, {"g", "s", "", "none"}},
  };
  for (const auto& c : cases) {
    // The policy removes items from the page it is given, so each case works on its own copy.
    RemotePage p = page;
    apply_content_policy(p, c.profile, c.locked);
    std::vector<std::string> ids;
    for (const auto& item : p.items) ids.push_back(item.remote_post_id);
    // Comparing whole vectors checks the order of the kept items as well as which ones remain.
    EXPECT_EQ(ids, c.kept) << c.profile << " locked=" << c.locked;
  }
}

}  // namespace
}  // namespace tessara::online
