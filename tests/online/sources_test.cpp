/*
 * Checks how a remote source is read from its database row and written out again, above all its
 * set of capability flags. The fixture gives each test a fresh folder, insert puts a row into the
 * database there, and load_remote_source reads it back by id. The strict reader
 * read_source_capabilities throws on text it cannot use, while the loader swaps such text for the
 * fallback set, so bad flags do not make a source unreadable. A row that is missing or has a
 * column of the wrong type does end in an AppError.
 */
#include "online/sources.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "online/online_db.h"
#include "support/test_env.h"

namespace tessara::online {
namespace {

using core::AppError;

// The eleven flags in the order capabilities_text writes them, which is also the order the array
// form is read in.
const std::string kAllTrue =
    R"({"browse":true,"search":true,"fetch_detail":true,"fetch_original":true,"authenticate":true,"upload":true,)"
    R"("edit_metadata":true,"delete_remote":true,"favorite":true,"moderation_state":true,"byte_ranges":true})";

class Sources : public ::testing::Test {
 protected:
  // The VALUES list names no columns, so its order must match the table: enabled is the literal 1,
  // ?6 is allow_local_network and ?9 the creation time. An absent probe time is stored as NULL.
  // The folder starts empty, so open_online_db has to set up the table itself.
  void insert(const std::string& id, const std::string& caps, std::optional<std::string> probed = std::nullopt) {
    auto conn = open_online_db(dir_.path());
    conn.execute("INSERT INTO remote_sources VALUES(?1,?2,?3,?4,?5,1,?6,?7,?8,?9)", id, "didedurarive", "My board",
                 "https://" + id + ".example", "safe", 1, caps, probed, "2026-01-01T00:00:00+00:00");
  }
  testing::TempDir dir_;
};

// The stored text keeps a fixed key order, while the value form sorts its keys, so the two are
// compared as separate strings. Family names match exactly: a capital letter makes the name
// unknown, and an unknown family gives no defaults, not the fallback.
TEST_F(Sources, FamilyDefaultsAndTheStoredText) {
  const auto danbooru = family_default_capabilities("danbooru");
  ASSERT_TRUE(danbooru);
  EXPECT_EQ(capabilities_text(*danbooru),
            R"({"browse":true,"search":true,"fetch_detail":true,"fetch_original":true,"authenticate":false,)"
            R"("upload":false,"edit_metadata":false,"delete_remote":false,"favorite":false,)"
            R"("moderation_state":false,"byte_ranges":true})");
  EXPECT_EQ(*danbooru, fallback_capabilities());
  const auto board = family_default_capabilities("didedurarive");
  ASSERT_TRUE(board);
  EXPECT_EQ(capabilities_text(*board),
            R"({"browse":true,"search":true,"fetch_detail":true,"fetch_original":true,"authenticate":true,)"
            R"("upload":false,"edit_metadata":true,"delete_remote":true,"favorite":false,)"
            R"("moderation_state":true,"byte_ranges":true})");
  EXPECT_FALSE(family_default_capabilities("Danbooru"));
  EXPECT_FALSE(family_default_capabilities("brindlebooru"));
  // The value form sorts the keys.
  EXPECT_EQ(core::dump_compact(capabilities_to_value(*board)).substr(0, 40),
            R"({"authenticate":true,"browse":true,"byte)");
  EXPECT_EQ(read_source_capabilities(capabilities_text(*board)), *board);
}

TEST_F(Sources, ReadingTheStoredText) {
  // Flags start out false, which is why setting upload alone gives the expected value for the
  // array row.
  SourceCapabilities all;
  for (bool* f : {&all.browse, &all.search, &all.fetch_detail, &all.fetch_original, &all.authenticate, &all.upload,
                  &all.edit_metadata, &all.delete_remote, &all.favorite, &all.moderation_state, &all.byte_ranges})
    *f = true;
  SourceCapabilities only_upload;
  only_upload.upload = true;
  struct Case {
    std::string text;
    std::optional<SourceCapabilities> expected;  // none: refused
  };
  // An object needs all its flags but may hold extra keys; the second row cuts the closing brace
  // off kAllTrue to add one. An array is read by position, so the sixth entry is upload, and ten
  // entries are one too few.
  const std::vector<Case> cases = {
      {kAllTrue, all},
      {kAllTrue.substr(0, kAllTrue.size() - 1) + R"(,"extra":"ignored"})", all},
      {"[false,false,false,false,false,true,false,false,false,false,false]", only_upload},
      {"[true,true,true,true,true,true,true,true,true,true]", std::nullopt},
      {R"({"browse":true,"search":true,"fetch_detail":true,"fetch_original":true,"authenticate":true,"upload":true,)"
       R"("edit_metadata":true,"delete_remote":true,"favorite":true,"moderation_state":true})",
       std::nullopt},
      {R"({"browse":1})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(read_source_capabilities(c.text), *c.expected) << c.text;
    } else {
      EXPECT_THROW(read_source_capabilities(c.text), std::invalid_argument) << c.text;
    }
  }
}

TEST_F(Sources, LoadAndTheTwoJsonForms) {
  insert("s-one", kAllTrue, "2026-02-03T04:05:06+00:00");
  RemoteSource s = load_remote_source(dir_.path(), "s-one");
  EXPECT_EQ(s.source_id, "s-one");
  EXPECT_EQ(s.provider_family, "didedurarive");
  EXPECT_EQ(s.display_name, "My board");
  EXPECT_EQ(s.normalized_base_url, "https://s-one.example");
  EXPECT_EQ(s.policy_profile, "safe");
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.allow_local_network);
  EXPECT_TRUE(s.capabilities.upload);
  EXPECT_EQ(s.last_probe_at, "2026-02-03T04:05:06+00:00");

  // Valid JSON, but ten flags are missing, so the whole text is dropped: browse comes out true
  // from the fallback, not false from the row.
  insert("s-two", R"({"browse":false})");
  s = load_remote_source(dir_.path(), "s-two");
  EXPECT_EQ(s.capabilities, fallback_capabilities());
  EXPECT_EQ(core::dump_compact(remote_source_to_json(s)),
            R"({"source_id":"s-two","provider_family":"didedurarive","display_name":"My board",)"
            R"("normalized_base_url":"https://s-two.example","policy_profile":"safe","enabled":true,)"
            R"("allow_local_network":true,"capabilities":{"browse":true,"search":true,"fetch_detail":true,)"
            R"("fetch_original":true,"authenticate":false,"upload":false,"edit_metadata":false,)"
            R"("delete_remote":false,"favorite":false,"moderation_state":false,"byte_ranges":true},)"
            R"("last_probe_at":null})");
  // Sorted keys put last_probe_at right before normalized_base_url, and the creation time stays
  // out of the result.
  const std::string value = core::dump_compact(remote_source_to_value(s));
  EXPECT_EQ(value.substr(0, 48), R"({"allow_local_network":true,"capabilities":{"aut)");
  EXPECT_NE(value.find(R"("last_probe_at":null,"normalized_base_url")"), std::string::npos);
  EXPECT_EQ(value.find("created_at"), std::string::npos);

  insert("s-three", "{{{");
  EXPECT_EQ(load_remote_source(dir_.path(), "s-three").capabilities, fallback_capabilities());
}

TEST_F(Sources, UnknownIdsAndDamagedRows) {
  insert("abc-DEF", kAllTrue);
  // Ids are compared byte for byte, without trimming or folding case, and the 404 does not tell
  // which id was asked for.
  for (const std::string id : {"nope", "abc-def", "ABC-DEF", " abc-DEF", ""}) {
    try {
      load_remote_source(dir_.path(), id);
      FAIL() << id;
    } catch (const AppError& e) {
      EXPECT_EQ(e.status(), 404);
      EXPECT_EQ(e.message(), "Remote source not found");
    }
  }
  EXPECT_EQ(load_remote_source(dir_.path(), "abc-DEF").source_id, "abc-DEF");

  // The x'4142' literal stores a blob, which SQLite leaves as a blob even in a text column, so
  // reading the name as text fails. The load just before shows the row was good until then.
  open_online_db(dir_.path()).execute("UPDATE remote_sources SET display_name=x'4142'");
  try {
    load_remote_source(dir_.path(), "abc-DEF");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.message().rfind("Database error: ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace tessara::online
