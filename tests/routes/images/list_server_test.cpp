// GET /api/images and GET /api/images/folders on the real server when a directory database cannot
// be opened. The server keeps the production check-out time-out of 30 s, so a request that waited
// on such a file would stall this test; the broken directory is left out of the page and of the
// total, and one warning names it; a request for that directory alone gets its error.
#include <gtest/gtest.h>

#include <set>

#include "core/log.h"
#include "db/directory_db.h"
#include "item_routes_fixture.h"

namespace tessara::routes::images::testing {
namespace {

struct Broken {
  const char* what;
  void (*make)(const fs::path& file);
  const char* error;
};

TEST(ImageListServer, DirectoryDatabasesThatCannotBeOpenedAreLeftOut) {
  const Broken cases[] = {
      {"not a database", [](const fs::path& f) { tessara::testing::write_file(f, std::string(4096, 'x')); },
       "file is not a database"},
      // What SQLite answers for a file it cannot open at all, as for one in a missing folder.
      {"a folder in place of the file", [](const fs::path& f) { fs::create_directories(f); },
       "unable to open database file"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    ItemServer server;
    for (std::int64_t d = 1; d <= 3; ++d)
      for (int i = 0; i < 2; ++i)
        server.add_item(d, "hash" + std::to_string(d * 10 + i), {FileRow{"/m/" + std::to_string(d * 10 + i) + ".png"}});
    db::delete_directory_db(server.library().directory_dbs, 2);  // also drops its open pool
    c.make(server.directory_db(2));

    core::log::Capture capture;
    for (int round = 0; round < 2; ++round) {
      Reply list = server.get("/api/images");
      ASSERT_EQ(list.status, 200u) << list.body;
      auto body = list.json();
      EXPECT_EQ(body["total"], 4);
      std::multiset<std::int64_t> directories;
      for (const auto& item : body["images"]) directories.insert(item["directory_id"].get<std::int64_t>());
      EXPECT_EQ(directories, (std::multiset<std::int64_t>{1, 1, 3, 3}));

      Reply folders = server.get("/api/images/folders");
      ASSERT_EQ(folders.status, 200u) << folders.body;
      ASSERT_EQ(folders.json()["folders"].size(), 1u);
      EXPECT_EQ(folders.json()["folders"][0]["count"], 4);  // the Unfiled folder of directories 1 and 3

      // Asked for by itself, the directory's failure is the answer (promptly, not after 30 s).
      Reply named = server.get("/api/images?directory_id=2");
      EXPECT_EQ(named.status, 500u) << named.body;
      EXPECT_NE(named.body.find(c.error), std::string::npos) << named.body;
    }
    // Four list requests left the directory out; the warning is written once a minute.
    EXPECT_EQ(capture.count("[Images] Error querying directory 2: "), 1u);
    EXPECT_TRUE(capture.contains(std::string("[tessara_lib::routes::images::list][WARN] [Images] Error querying "
                                             "directory 2: Internal error: Connection pool error: timed out waiting "
                                             "for connection: ") +
                                 c.error));
  }
}

}  // namespace
}  // namespace tessara::routes::images::testing
