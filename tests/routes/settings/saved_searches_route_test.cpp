// /api/settings/saved-searches on the real listener.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "settings_fixture.h"

namespace tessara::routes::settings::testing {
namespace {

using core::Json;

// Each answer is collected in made, which is then compared with both the listing and the stored
// section, so the answer, the list and the file must agree in content and order.
TEST(SavedSearchRoutes, CreatedSearchesAreListedOldestFirstWithTheirFiltersAsSent) {
  SettingsServer s;
  const std::string before = tessara::testing::read_file(s.settings_file());
  EXPECT_EQ(s.get("/api/settings/saved-searches").body, R"({"searches":[]})");
  // Listing must not write the file, not even to add an empty section.
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), before);

  // An object, an array, a string and null: the route takes filters as opaque JSON and does not
  // require an object.
  const Json filters[] = {Json{{"media_type", "video"}, {"tags", {"a", "b"}}}, Json::array({1, 2}), "text", nullptr};
  std::vector<Json> made;
  for (std::size_t i = 0; i < std::size(filters); ++i) {
    Json body = {{"name", "  search " + std::to_string(i) + "  "}, {"filters", filters[i]}};
    Reply r = s.post("/api/settings/saved-searches", body.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json search = r.json()["search"];
    // Members in byte order: created_at, filters, id, name.
    EXPECT_TRUE(r.body.starts_with(R"({"search":{"created_at":")")) << r.body;
    EXPECT_LT(r.body.find("\"filters\""), r.body.find("\"id\""));
    // Ids are exactly twelve lowercase hexadecimal digits.
    EXPECT_TRUE(std::regex_match(search["id"].get<std::string>(), std::regex("[0-9a-f]{12}"))) << search;
    // The fraction may be absent or have 3, 6 or 9 digits, and the offset is written as +00:00 and
    // not as Z.
    EXPECT_TRUE(std::regex_match(search["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << search;
    // Surrounding spaces are kept: "  search 0  " comes back unchanged, although a name made of
    // spaces alone is refused.
    EXPECT_EQ(search["name"], body["name"]);
    EXPECT_EQ(search["filters"], filters[i]);
    made.push_back(search);
  }
  EXPECT_NE(made[0]["id"], made[1]["id"]);
  EXPECT_EQ(s.get("/api/settings/saved-searches").json(), (Json{{"searches", made}}));
  EXPECT_EQ(s.stored()["saved_searches"], Json(made));
}

TEST(SavedSearchRoutes, BlankNamesAndMalformedBodiesAreRefused) {
  SettingsServer s;
  const std::string before = tessara::testing::read_file(s.settings_file());
  // The last name consists of an ideographic space and a no-break space, so the blank check has to
  // know whitespace beyond ASCII.
  for (const char* name : {"", "   ", "\t\n", "\u3000\u00a0"}) {
    Reply r = s.post("/api/settings/saved-searches", Json{{"name", name}, {"filters", Json::object()}}.dump());
    EXPECT_EQ(r.status, 400u) << name;
    EXPECT_EQ(r.detail(), "Saved search name cannot be empty");
  }
  // A missing filters member is refused, whereas an explicit null is accepted by the test above.
  EXPECT_EQ(s.post("/api/settings/saved-searches", R"({"name":"x"})").status, 422u);
  EXPECT_EQ(s.post("/api/settings/saved-searches", R"({"name":5,"filters":{}})").status, 422u);
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), before);
}

TEST(SavedSearchRoutes, StoredValuesOfOtherShapes) {
  SettingsServer s;
  Json stored = s.stored();
  // This initialiser makes an object with the member "not", so the section holds something other
  // than a list. Reading passes it through as it is; the next save replaces it with a list of one
  // search.
  stored["saved_searches"] = {{"not", "a list"}};
  stored["jwt_secret"] = "legacy";
  s.store(stored);
  EXPECT_EQ(s.get("/api/settings/saved-searches").json(), (Json{{"searches", {{"not", "a list"}}}}));
  Reply r = s.post("/api/settings/saved-searches", R"({"name":"n","filters":{}})");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(s.stored()["saved_searches"], Json::array({r.json()["search"]}));
  EXPECT_FALSE(s.stored().contains("jwt_secret"));  // every write drops the legacy secret

  // Valid JSON with the wrong root. Reading treats it as having no searches, saving answers 500,
  // deleting finds no match and answers 404, and the file stays untouched by all three.
  s.store_text("[]");
  EXPECT_EQ(s.get("/api/settings/saved-searches").body, R"({"searches":[]})");
  Reply refused = s.post("/api/settings/saved-searches", R"({"name":"n","filters":{}})");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.detail(), "Settings file is not a JSON object");
  EXPECT_EQ(s.request("DELETE", "/api/settings/saved-searches/abc").status, 404u);
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), "[]");
}

TEST(SavedSearchRoutes, DeleteRemovesEveryEntryWithThatExactId) {
  SettingsServer s;
  Json stored = s.stored();
  // The list mixes a repeated id, a bare string and an object without an id. Deletion has to step
  // over the odd entries without failing or dropping them.
  stored["saved_searches"] = Json::array({{{"id", "a1b2c3d4e5f6"}, {"name", "one"}},
                                          "stray",
                                          {{"id", "0000000000ff"}, {"name", "keep"}},
                                          {{"id", "a1b2c3d4e5f6"}, {"name", "copy"}},
                                          {{"name", "no id"}}});
  s.store(stored);
  Reply upper = s.request("DELETE", "/api/settings/saved-searches/A1B2C3D4E5F6");
  // Ids are compared with case, so the upper-case spelling matches neither copy.
  EXPECT_EQ(upper.status, 404u);
  EXPECT_EQ(upper.detail(), "Saved search 'A1B2C3D4E5F6' not found");
  Reply r = s.request("DELETE", "/api/settings/saved-searches/a1b2c3d4e5f6");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"success":true})");
  // Both copies are gone after one request, and the remaining entries keep their order.
  EXPECT_EQ(s.stored()["saved_searches"],
            Json::array({"stray", {{"id", "0000000000ff"}, {"name", "keep"}}, {{"name", "no id"}}}));
  Reply again = s.request("DELETE", "/api/settings/saved-searches/a1b2c3d4e5f6");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.detail(), "Saved search 'a1b2c3d4e5f6' not found");
}

}  // namespace
}  // namespace tessara::routes::settings::testing
