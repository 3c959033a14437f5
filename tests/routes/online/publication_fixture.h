#pragma once
// The online routes on the real listener over a primary library holding one watched directory
// with images written straight into its database, tags in library.db, and sources, accounts and
// credentials put into online.db by hand (families and states no route creates). A board on
// loopback answers uploads under each source's own path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "db/directory_db.h"
#include "online/credentials.h"
#include "online/online_db.h"
#include "online/sources.h"
#include "routes/directories/directory_server.h"
#include "routes/online/routes.h"
#include "support/board_server.h"
#include "support/test_env.h"

namespace tessara::routes::online::testing {

using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::BoardReply;
using tessara::testing::BoardRequest;
using tessara::testing::BoardServer;

inline OnlineRouteOptions publication_test_options() {
  OnlineRouteOptions o;
  o.fetch.client.stall_timeout = std::chrono::milliseconds(3000);
  return o;
}

struct SourceSpec {
  std::string family = "didedurarive";
  bool enabled = true;
  bool upload = true;
  std::optional<std::string> capabilities_text;  // replaces the flags when set
  std::string path;                               // under the board's address; empty: a fresh one
  bool credential = true;

  SourceSpec& disabled() { enabled = false; return *this; }
  SourceSpec& read_only() { upload = false; return *this; }
  SourceSpec& stored_capabilities(std::string text) { capabilities_text = std::move(text); return *this; }
  SourceSpec& at(std::string p) { path = std::move(p); return *this; }
  SourceSpec& without_credential() { credential = false; return *this; }
  SourceSpec& of_family(std::string f) { family = std::move(f); return *this; }
};

class PublicationServer {
 public:
  PublicationServer()
      : srv_(ExtraRoutes{"/api/online",
                         [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                           register_online_routes(g, std::move(s), publication_test_options());
                         },
                         true}) {
    folder_ = srv_.make_folder("pictures");
    dir_ = srv_.add(folder_);
  }

  std::filesystem::path data_dir() const { return srv_.primary().root; }
  // The kept-connection wrapper itself: converting it to a plain db::Connection would move the
  // connection out from under its destructor.
  tessara::online::OnlineDb online_db() const { return tessara::online::open_online_db(data_dir()); }

  // An image row with one file row; the file is written unless `bytes` is null.
  std::filesystem::path add_image(std::int64_t id, const std::string& name, std::optional<std::string> bytes,
                                  const std::string& rating = "pg", std::optional<std::string> prompt = std::nullopt,
                                  bool exists = true) {
    const std::filesystem::path path = folder_ / name;
    if (bytes) tessara::testing::write_file(path, *bytes);
    auto pool = db::directory_db_pool(srv_.primary().directory_dbs, dir_);
    auto conn = pool.get();
    conn->execute("INSERT INTO images(id,filename,file_hash,rating,prompt) VALUES(?1,?2,?3,?4,?5)", id, name,
                  "hash-" + std::to_string(id), rating, prompt);
    conn->execute("INSERT INTO image_files(image_id,original_path,file_exists) VALUES(?1,?2,?3)", id, path.string(),
                  exists ? 1 : 0);
    return path;
  }
  void tag_image(std::int64_t image_id, std::int64_t tag_id) {
    auto pool = db::directory_db_pool(srv_.primary().directory_dbs, dir_);
    pool.get()->execute("INSERT INTO image_tags(image_id,tag_id) VALUES(?1,?2)", image_id, tag_id);
  }
  void add_tag(std::int64_t id, const std::string& name) {
    srv_.exec(srv_.primary(), "INSERT INTO tags(id,name) VALUES(" + std::to_string(id) + ",'" + name + "')");
  }

  // A source row (and an account with a bearer credential); returns its id.
  std::string add_source(const SourceSpec& spec = {}) {
    const std::string id = core::uuid_v4();
    const std::string path = spec.path.empty() ? "/b/" + id.substr(0, 8) : spec.path;
    tessara::online::SourceCapabilities caps = *tessara::online::family_default_capabilities("didedurarive");
    caps.upload = spec.upload;
    auto conn = online_db();
    conn.execute("INSERT INTO remote_sources VALUES(?1,?2,?3,?4,'unrestricted',?5,1,?6,NULL,'2026-01-01T00:00:00+00:00')",
                 id, spec.family, "board " + id.substr(0, 4), board_.url(path), spec.enabled,
                 spec.capabilities_text.value_or(tessara::online::capabilities_text(caps)));
    if (spec.credential) {
      const std::string ref = "cred-" + id;
      tessara::online::store_remote_credential(data_dir(), ref, {"bearer", "secret-" + id.substr(0, 8)});
      conn.execute("INSERT INTO remote_connections VALUES(?1,?2,'me',?3,'verified',NULL)", core::uuid_v4(), id, ref);
    }
    return id;
  }
  // The path under which the board receives a source's uploads.
  std::string upload_path(const std::string& source_id) {
    auto conn = online_db();
    std::string base = conn.query_one<std::string>("SELECT normalized_base_url FROM remote_sources WHERE source_id=?1",
                                                   source_id);
    base = base.substr(board_.url("").size());
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/client/v1/publications";
  }

  core::Json snapshot(std::int64_t image_id, core::Json extra = core::Json::object()) const {
    core::Json s = {{"library_id", "primary"}, {"directory_id", dir_}, {"image_id", image_id}, {"tags", core::Json::array()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    return s;
  }
  Reply create(const core::Json& snapshot, const std::vector<std::string>& targets) {
    return srv_.post("/api/online/publications",
                     core::Json{{"snapshot", snapshot}, {"target_source_ids", targets}}.dump());
  }
  // Creates and returns the publication id (empty on failure, reported).
  std::string publish(std::int64_t image_id, const std::vector<std::string>& targets) {
    Reply r = create(snapshot(image_id), targets);
    EXPECT_EQ(r.status, 201u) << r.body;
    return r.status == 201u ? r.json()["publication_id"].get<std::string>() : std::string();
  }
  Reply deliver(const std::string& publication_id) {
    return srv_.post("/api/online/publications/" + publication_id + "/deliver", "", std::nullopt);
  }

  // One target row's columns, by source.
  core::Json target_row(const std::string& publication_id, const std::string& source_id) {
    auto conn = online_db();
    auto st = conn.prepare(
        "SELECT state,attempt_count,remote_post_id,remote_url,receipt_json,error_json,target_id FROM publication_targets "
        "WHERE publication_id=?1 AND connection_id=?2");
    st.bind_all(publication_id, source_id);
    if (!st.step()) return nullptr;
    auto opt = [&st](int c) { return st.is_null(c) ? core::Json(nullptr) : core::Json(st.get<std::string>(c)); };
    return {{"state", st.get<std::string>(0)}, {"attempt_count", st.get<std::int64_t>(1)}, {"remote_post_id", opt(2)},
            {"remote_url", opt(3)}, {"receipt_json", opt(4)}, {"error_json", opt(5)}, {"target_id", st.get<std::string>(6)}};
  }
  std::int64_t count(const std::string& table) {
    return online_db().query_one<std::int64_t>("SELECT count(*) FROM " + table);
  }

  DirectoryServer srv_;
  BoardServer board_;
  std::filesystem::path folder_;
  std::int64_t dir_ = 0;
};

}  // namespace tessara::routes::online::testing
