// The list item writers and the row readers.
#include "services/image_list/list_item.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"

namespace tessara::services::image_list {
namespace {

using core::Json;

// Returns the keys in the object's own iteration order, so front and back are the first and last
// members.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ImageListItem, DirectoryItemMembersAndUrls) {
  DirectoryImageRow row;
  row.id = 7;
  row.filename = "f.png";
  // The plus sign goes into the URLs unchanged, while the space in the library id becomes %20.
  row.file_hash = "ab+cd";
  // JSON has no way to write an infinite number, so the item has to carry null instead.
  row.cfg_scale = std::numeric_limits<double>::infinity();
  row.duration = 2.5;
  row.is_favorite = true;
  row.width = 640;
  // Files and tags are found by image id, so the key 7 has to equal row.id.
  FilesByImage files{{7, FileEntry{"/m/f.png", "available", std::nullopt}}};
  TagsByImage tags{{7, {Json{{"name", "red"}, {"category", "general"}}, Json{{"name", "cat"}, {"category", "meta"}}}}};

  auto items = build_directory_image_items({row}, files, tags, 3, std::string("lib one"), std::string("Photos"));
  ASSERT_EQ(items.size(), 1u);
  const Json& it = items[0];
  // Two more than an item from library.db, which has neither library_id nor file_modified_at.
  // Adding a member to the writer means changing this count.
  EXPECT_EQ(it.size(), 31u);
  EXPECT_EQ(keys_of(it).front(), "cfg_scale");
  EXPECT_EQ(keys_of(it).back(), "width");
  EXPECT_TRUE(it["cfg_scale"].is_null());  // infinite
  EXPECT_EQ(it["duration"], 2.5);
  EXPECT_EQ(it["library_id"], "lib one");
  EXPECT_EQ(it["directory_id"], 3);
  EXPECT_EQ(it["directory_name"], "Photos");
  EXPECT_EQ(it["file_path"], "/m/f.png");
  EXPECT_EQ(it["file_status"], "available");
  EXPECT_EQ(it["is_favorite"], true);
  EXPECT_TRUE(it["file_modified_at"].is_null());
  EXPECT_TRUE(it["rating"].is_null());
  EXPECT_EQ(it["thumbnail_url"], "/api/images/7/thumbnail?directory_id=3&library_id=lib%20one&file_hash=ab+cd");
  EXPECT_EQ(it["url"], "/api/images/7/file?directory_id=3&library_id=lib%20one&file_hash=ab+cd");
  // Inside a tag the members come out by name, category first, although they were built the other
  // way round. The tags themselves keep the order they were given in, red before cat.
  EXPECT_EQ(core::dump_compact(it["tags"]),
            R"([{"category":"general","name":"red"},{"category":"meta","name":"cat"}])");

  // Without a library id the URLs name the primary library; without files the status is unknown.
  auto bare = build_directory_image_items({row}, {}, {}, 3, std::nullopt, std::nullopt);
  EXPECT_EQ(bare[0]["url"], "/api/images/7/file?directory_id=3&library_id=primary&file_hash=ab+cd");
  EXPECT_TRUE(bare[0]["file_path"].is_null());
  EXPECT_EQ(bare[0]["file_status"], "unknown");
  EXPECT_EQ(bare[0]["tags"], Json::array());
  // The word primary is used in the URLs alone; the member itself stays null.
  EXPECT_TRUE(bare[0]["library_id"].is_null());
}

TEST(ImageListItem, LibraryDbItemMembers) {
  LibraryDbImageRow row;
  row.id = 9;
  row.filename = "v.mp4";
  row.file_hash = "h";
  row.rating = "x";
  // Not a number is written as null, just as infinity is.
  row.duration = std::nan("");
  // The last value is the watched directory's id, through which the name is looked up in names.
  FilesByImage files{{9, FileEntry{"/m/v.mp4", "drive_offline", 4}}};
  DirectoryNames names{{4, "Videos"}};
  auto items = build_library_db_image_items({row}, files, names, {});
  const Json& it = items[0];
  EXPECT_EQ(it.size(), 29u);
  EXPECT_FALSE(it.contains("library_id"));
  EXPECT_FALSE(it.contains("file_modified_at"));
  // The file row does hold directory 4, but the item passes on only the name found for it.
  EXPECT_TRUE(it["directory_id"].is_null());
  EXPECT_EQ(it["directory_name"], "Videos");
  EXPECT_EQ(it["is_favorite"], false);
  EXPECT_EQ(it["rating"], "x");
  EXPECT_TRUE(it["duration"].is_null());
  // Unlike a directory item's URLs, these have no query part, even though the row has a hash.
  EXPECT_EQ(it["thumbnail_url"], "/api/images/9/thumbnail");
  EXPECT_EQ(it["url"], "/api/images/9/file");

  // No directory on the file row, or no name for it: null.
  FilesByImage no_dir{{9, FileEntry{"/m/v.mp4", "available", std::nullopt}}};
  EXPECT_TRUE(build_library_db_image_items({row}, no_dir, names, {})[0]["directory_name"].is_null());
  // Directory 5 is not among the names, so the lookup finds nothing.
  FilesByImage unknown_dir{{9, FileEntry{"/m/v.mp4", "available", 5}}};
  EXPECT_TRUE(build_library_db_image_items({row}, unknown_dir, names, {})[0]["directory_name"].is_null());
}

TEST(ImageListItem, RowsThatDoNotReadAreRefused) {
  auto conn = db::Connection::open_in_memory();
  // The columns are declared without types on purpose. SQLite then keeps each value as it was
  // inserted, whereas an INTEGER column would turn the text '8' into a number and row 8 would read
  // after all.
  conn.exec("CREATE TABLE images (id, filename, original_filename, file_hash, width, height, file_size, duration, "
            "rating, is_favorite, prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale, num_faces, "
            "min_detected_age, max_detected_age, created_at, import_source, file_modified_at)");
  // One good row, then one row per way of not reading.
  conn.exec("INSERT INTO images (id, filename, file_hash, width, duration) VALUES (1, 'a', 'h', 2147483647, 3)");
  // One more than a signed 32-bit integer can hold.
  conn.exec("INSERT INTO images (id, filename, file_hash, width) VALUES (2, 'a', 'h', 2147483648)");
  // A blob in a text column is refused, not converted.
  conn.exec("INSERT INTO images (id, filename, file_hash, prompt) VALUES (3, 'a', 'h', x'00ff')");
  // The filename is required, so NULL is not accepted.
  conn.exec("INSERT INTO images (id, filename, file_hash) VALUES (4, NULL, 'h')");
  conn.exec("INSERT INTO images (id, filename, file_hash, steps) VALUES (5, 'a', 'h', 1.5)");
  conn.exec("INSERT INTO images (id, filename, file_hash, is_favorite) VALUES (6, 'a', 'h', 'yes')");
  conn.exec("INSERT INTO images (id, filename, file_hash, duration) VALUES (7, 'a', 'h', 'long')");
  // Digits stored as text do not count as an integer id.
  conn.exec("INSERT INTO images (id, filename, file_hash) VALUES ('8', 'a', 'h')");
  // Ordering by rowid follows the inserts, so the counter in the loop matches the row numbers and
  // row 1 is the good one.
  auto st = conn.prepare("SELECT " + select_list(kDirectoryRowColumns) + " FROM images i ORDER BY rowid");
  int rows = 0;
  while (st.step()) {
    ++rows;
    EXPECT_EQ(read_directory_row(st).has_value(), rows == 1) << "row " << rows;
    EXPECT_EQ(directory_row_readable(st), rows == 1) << "row " << rows;
  }
  // Without this check, a statement that returned no rows would let the loop pass without testing
  // anything.
  EXPECT_EQ(rows, 8);
  auto good = conn.prepare("SELECT " + select_list(kDirectoryRowColumns) + " FROM images i WHERE rowid = 1");
  ASSERT_TRUE(good.step());
  auto row = read_directory_row(good);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->width, 2147483647);
  EXPECT_EQ(row->duration, 3.0);  // an integer reads as a real
}

// The statement's readability test and the reader's must agree for every rule and every kind of
// value, or a walk would count a row as readable that the page then cannot read (or the reverse).
TEST(ImageListItem, ReadabilityInSqlAgreesWithTheReaderForEveryRule) {
  auto conn = db::Connection::open_in_memory();
  // Listed by hand: a rule added to the enumeration is not compared until it is added here too.
  const ColumnRule rules[] = {ColumnRule::ReqInt64, ColumnRule::ReqText, ColumnRule::ReqBool,
                              ColumnRule::OptText,  ColumnRule::OptInt32, ColumnRule::OptInt64,
                              ColumnRule::OptReal,  ColumnRule::OptBool};
  // Covers NULL, integer, real, text and blob values, with empty text and an empty blob among
  // them. The integers sit on both sides of each 32-bit limit, such as -2147483648 and
  // -2147483649, and end with the largest 64-bit one.
  const char* values[] = {"NULL",       "0",           "-5",          "2147483647", "2147483648",
                          "-2147483648", "-2147483649", "1.5",         "'text'",     "''",
                          "x'00ff'",    "x''",         "9223372036854775807"};
  for (ColumnRule rule : rules) {
    for (const char* value : values) {
      // The name must match the alias v in the statement, because the generated SQL refers to the
      // column by it.
      const ColumnSpec spec[] = {{"v", rule}};
      // Column 0 is the value and column 1 is the verdict that SQL reaches on it, so both tests
      // judge the same value in the same row.
      auto st = conn.prepare(fmt::format("SELECT v, {} FROM (SELECT {} AS v)", readable_sql(spec), value));
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.get<std::int64_t>(1) == 1, column_readable(st, 0, rule))
          << "rule " << static_cast<int>(rule) << ", value " << value;
    }
  }
  // Several columns: readable only when every one is.
  const ColumnSpec two[] = {{"a", ColumnRule::ReqInt64}, {"b", ColumnRule::OptText}};
  // NULL is allowed in b because that column is optional.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT " + readable_sql(two) + " FROM (SELECT 1 AS a, NULL AS b)"), 1);
  // The number 2 is not text, so b alone makes the whole row unreadable.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT " + readable_sql(two) + " FROM (SELECT 1 AS a, 2 AS b)"), 0);
  // Here a fails and b is fine, so a good last column does not make up for a bad first one.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT " + readable_sql(two) + " FROM (SELECT 'x' AS a, 'y' AS b)"), 0);
}

}  // namespace
}  // namespace tessara::services::image_list
