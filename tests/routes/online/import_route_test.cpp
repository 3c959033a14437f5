/*
 * Drives the import route over HTTP against a real test server whose board serves small generated
 * pictures, then checks the answer, the watched folder and the rows of online.db together. A post
 * has to be in the item cache before it can be imported: tests either call browse() for post 1 or
 * cache a post of their own with post_at. The server's import limit is set to the size of the
 * largest picture, which gives the size tests an exact boundary. Folder listings include hidden
 * files, so a work file left behind fails the comparison. One test swaps in its own importer to
 * check that a refused file is taken away again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/text.h"
#include "routes/online/remote_media_fixture.h"
#include "server/jwt.h"
#include "support/image_fixtures.h"

namespace tessara::routes::online {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Encodes a small picture to disk and reads it back, so the tests hold the exact encoded bytes
// that the board serves and that hashes and the size limit are computed from.
std::string picture_bytes(const fs::path& dir, const std::string& name) {
  const fs::path path = dir / name;
  tessara::testing::write_solid(path, 24, 16);
  return tessara::testing::read_file(path);
}

std::string sha256_hex(const std::string& bytes) { return core::lower_hex(core::sha256_digest(bytes)); }

// Names in a folder, hidden work files included.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no fixed order, so the names are sorted before they are
  // compared with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Holds one picture per format and the server that serves them. Tests that need another route or
// post add it themselves through m_.
class ImportRoute : public ::testing::Test {
 protected:
  ImportRoute()
      : png_(picture_bytes(pictures_.path(), "p.png")),
        jpg_(picture_bytes(pictures_.path(), "p.jpg")),
        webp_(picture_bytes(pictures_.path(), "p.webp")),
        largest_(std::max({png_, jpg_, webp_}, [](const auto& a, const auto& b) { return a.size() < b.size(); })),
        // The lowered import limit is exactly the largest picture's size.
        m_(largest_.size()) {
    // Post 1 points here once browse() has run. Posts cached with post_at name their own path
    // instead.
    m_.board_.route("/f/1.png", media(png_, "image/png"));
  }

  // The post id goes into the URL as it is, so an id with reserved characters must be
  // percent-encoded by the caller.
  Reply import(const std::string& post, const core::Json& body) {
    return m_.srv_.post(m_.item_path(post) + "/import", body.dump());
  }
  // A cached post whose original is at `path` on the board.
  void post_at(const std::string& post, const std::string& path) {
    // The JSON is put together as text without escaping, so neither the post id nor the path may
    // hold a quote or a backslash. The original is the one media variant stored, which is why
    // asking for another kind can fail.
    m_.cache_item(post, R"({"source_id":")" + m_.source_ + R"(","remote_post_id":")" + post +
                            R"(","canonical_url":"https://board/p/)" + post + R"(","rating":"g","tags":[],"media":[)" +
                            R"({"kind":"original","asset_url":")" + m_.board_.url(path) + R"("}]})");
  }
  // Counts straight in online.db, independent of what the route answered.
  std::int64_t provenance_rows() {
    auto conn = tessara::online::open_online_db(m_.srv_.primary().root);
    return conn.query_one<std::int64_t>("SELECT count(*) FROM import_provenance");
  }

  // Members are built in the order they are declared: the folder must exist before the pictures
  // are written into it, and largest_ must be known before m_ takes its size as the limit.
  // Reordering them would read members that are not built yet.
  tessara::testing::TempDir pictures_;
  std::string png_, jpg_, webp_, largest_;
  RemoteMediaServer m_;
};

TEST_F(ImportRoute, ImportsOnceIntoEachDirectoryAndRecordsWhereFrom) {
  ASSERT_EQ(m_.browse(), 200u);
  const fs::path folder = m_.srv_.make_folder("watched");
  const std::int64_t dir = m_.srv_.add(folder);

  Reply first = import("1", {{"directory_id", dir}});
  ASSERT_EQ(first.status, 201u) << first.body;
  const core::Json answer = first.json();
  EXPECT_EQ(answer["status"], "imported");
  EXPECT_EQ(answer["directory_id"], dir);
  EXPECT_EQ(answer["sha256"], sha256_hex(png_));
  // Pins the first key in the raw text, which looking up values by key cannot show.
  EXPECT_TRUE(first.body.starts_with(R"({"directory_id":)")) << first.body;
  // The default name is "remote-", the source id, the post id and the extension.
  const std::string name = "remote-" + m_.source_ + "-1.png";
  // Comparing the whole listing also proves that no temporary download file stayed next to the
  // picture.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{name});
  EXPECT_EQ(tessara::testing::read_file(folder / name), png_);

  auto conn = tessara::online::open_online_db(m_.srv_.primary().root);
  auto st = conn.prepare("SELECT source_id,remote_post_id,library_id,directory_id,image_id,content_sha256 FROM import_provenance");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::string>(0), m_.source_);
  EXPECT_EQ(st.get<std::string>(1), "1");
  EXPECT_EQ(st.get<std::string>(2), m_.srv_.primary_uuid());
  EXPECT_EQ(st.get<std::int64_t>(3), dir);
  EXPECT_EQ(st.get<std::int64_t>(4), answer["image_id"].get<std::int64_t>());
  EXPECT_EQ(st.get<std::string>(5), sha256_hex(png_));
  // One import into one directory leaves exactly one row.
  EXPECT_FALSE(st.step());
  const core::Json images = m_.srv_.get("/api/images").json();
  EXPECT_NE(images.dump().find("\"" + name + "\""), std::string::npos) << images.dump();

  // Again into the same directory: the recorded answer, nothing asked of the board.
  const std::size_t asked = m_.board_.requests().size();
  // The wrong hash is deliberate: a hash mismatch on a fresh download gives 400, so the 200 shows
  // that the recorded import answers before any hash is compared.
  Reply again = import("1", {{"directory_id", dir}, {"expected_sha256", "wrong"}});
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.json()["status"], "already_imported");
  EXPECT_EQ(again.json()["image_id"], answer["image_id"]);
  EXPECT_EQ(again.json()["sha256"], answer["sha256"]);
  EXPECT_EQ(m_.board_.requests().size(), asked);

  // Another directory (on another file system where there is one) downloads again; the content is
  // already in the library, so the file becomes another reference of the same image.
  fs::path other = m_.srv_.make_folder("other");
  // A plain rename cannot cross file systems, so a folder on /dev/shm exercises placing the file
  // when the download and the destination may be on different ones. The random suffix keeps
  // parallel runs apart.
  if (fs::is_directory("/dev/shm")) {
    other = fs::path("/dev/shm") / ("import-test-" + core::uuid_v4());
    fs::create_directory(other);
  }
  // Removes the folder even when an ASSERT leaves the test early. The prefix check leaves the
  // fallback folder under the server's own tree alone, and the error_code overload keeps the
  // destructor from throwing when removal fails.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      if (path.string().starts_with("/dev/shm/")) fs::remove_all(path, ec);
    }
  } cleanup{other};
  const std::int64_t other_dir = m_.srv_.add(other);
  Reply second = import("1", {{"directory_id", other_dir}});
  ASSERT_EQ(second.status, 201u) << second.body;
  // Exactly one more request: the second directory costs a single new download.
  EXPECT_EQ(m_.board_.requests().size(), asked + 1);
  EXPECT_EQ(names_in(other), std::vector<std::string>{name});
  // Provenance is kept per directory, so the same post in two directories gives two rows.
  EXPECT_EQ(provenance_rows(), 2);
}

TEST_F(ImportRoute, ChoosesExtensionsAndNamesThatStayInTheFolder) {
  const fs::path folder = m_.srv_.make_folder("names");
  const std::int64_t dir = m_.srv_.add(folder);
  // The path ends in .JPG while the type says text/plain, so the extension has to come from the
  // path.
  m_.board_.route("/f/ABC.JPG", media(jpg_, "text/plain"));
  // This path has no extension, so the media type decides, and its "; q=1" parameter must be
  // ignored.
  m_.board_.route("/f/12345", media(webp_, "image/webp; q=1"));
  m_.board_.route("/f/caps", media(png_, "Image/PNG"));
  m_.board_.route("/f/p.png", media(png_, "image/png"));
  m_.board_.route("/f/p.jpg", media(jpg_, "image/jpeg"));
  // Occupies the default name of post 77 to force an alternative name.
  fs::path taken = folder / ("remote-" + m_.source_ + "-77.jpg");
  tessara::testing::write_file(taken, "taken");

  // Without a filename, "/f/ABC.JPG?size=big" loses its query and is lowercased to .jpg. "my
  // photo" gets an underscore for the space and the missing .jpg, while "a/b.png" keeps its own
  // .png although the bytes are JPEG. The two UTF-8 bytes of the accented letter become one
  // underscore, so replacement works per character. For post "../x" the filename ".." is unusable;
  // the name falls back to the alternative form, where "../x" turns into "___x".
  const struct {
    std::string post, path;
    std::optional<std::string> filename;
    std::string expected;
  } cases[] = {
      {"a", "/f/ABC.JPG?size=big", std::nullopt, "remote-" + m_.source_ + "-a.jpg"},
      {"b", "/f/12345", std::nullopt, "remote-" + m_.source_ + "-b.webp"},
      {"c", "/f/p.jpg", "my photo", "my_photo.jpg"},
      {"d", "/f/p.jpg", "a/b.png", "a_b.png"},
      {"e", "/f/p.png", "caf\xC3\xA9.png", "caf_.png"},
      {"77", "/f/p.jpg", std::nullopt, "remote-77-1.jpg"},
      {"../x", "/f/p.png", "..", "remote-___x-1.png"},
  };
  for (const auto& c : cases) {
    post_at(c.post, c.path);
    core::Json body = {{"directory_id", dir}};
    // The key is left out when there is no name, so the route sees an absent field and not a null.
    if (c.filename) body["filename"] = *c.filename;
    // Encoding keeps the slash in "../x" from splitting the route's path into more segments.
    Reply r = import(core::percent_encode(c.post), body);
    ASSERT_EQ(r.status, 201u) << c.post << " " << r.body;
    EXPECT_TRUE(fs::is_regular_file(folder / c.expected)) << c.post << " wanted " << c.expected;
  }
  // The next free alternative: "-1" was taken by the case above.
  const fs::path second = m_.srv_.make_folder("names2");
  const std::int64_t second_dir = m_.srv_.add(second);
  tessara::testing::write_file(second / ("remote-" + m_.source_ + "-77.jpg"), "taken");
  tessara::testing::write_file(second / "remote-77-1.jpg", "taken");
  // Post 77 is still cached from the loop. With the default name and "remote-77-1.jpg" both taken,
  // the counter moves on to 2.
  ASSERT_EQ(import("77", {{"directory_id", second_dir}}).status, 201u);
  EXPECT_TRUE(fs::is_regular_file(second / "remote-77-2.jpg"));
  // An occupied name is stepped around, never overwritten.
  EXPECT_EQ(tessara::testing::read_file(taken), "taken");
  // Had ".." in the name been followed, the file would have landed one level up.
  EXPECT_FALSE(fs::exists(folder.parent_path() / "remote-___x-1.png"));

  post_at("caps", "/f/caps");
  // The path has no extension and "Image/PNG" is not recognised, so the media type is matched with
  // case and nothing is left to choose a format from.
  Reply caps = import("caps", {{"directory_id", dir}});
  EXPECT_EQ(caps.status, 400u);
  EXPECT_EQ(caps.detail(), "Remote media format is unsupported");
  post_at("none", "/f/p.jpg");
  // The cached post carries just an original, so a sample cannot be found.
  Reply kind = import("none", {{"directory_id", dir}, {"kind", "sample"}});
  EXPECT_EQ(kind.status, 404u);
  EXPECT_EQ(kind.detail(), "Requested media variant is unavailable");
}

TEST_F(ImportRoute, FailuresLeaveNoFileBehind) {
  const fs::path folder = m_.srv_.make_folder("failures");
  const std::int64_t dir = m_.srv_.add(folder);
  // The largest picture passes exactly at the limit; one byte more does not.
  const std::string type = largest_ == png_ ? "image/png" : largest_ == jpg_ ? "image/jpeg" : "image/webp";
  const std::string extension = largest_ == png_ ? "png" : largest_ == jpg_ ? "jpg" : "webp";
  m_.board_.route("/f/exact", media(largest_, type));
  // One extra byte puts the body at limit + 1, the smallest size that must be refused.
  m_.board_.route("/f/over", media(largest_ + "!", type));
  BoardReply cut = media(png_, "image/png");
  // The board stops halfway through the body, so the download can never complete.
  cut.stall_after = png_.size() / 2;
  m_.board_.route("/f/cut.png", cut);
  const std::string digest = sha256_hex(largest_);
  // Same digest in capitals: it is accepted below, so letter case does not matter, while the
  // digest with a trailing space is refused.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  post_at("exact", "/f/exact");
  post_at("over", "/f/over");
  post_at("cut", "/f/cut.png");
  post_at("hash", "/f/exact");
  post_at("upper", "/f/exact");
  // The three failures come first, so the folder must still be empty after each of them. The
  // success goes last because its file stays.
  const struct {
    std::string post;
    core::Json extra;
    unsigned status;
    std::string detail;
  } cases[] = {
      {"over", core::Json::object(), 400, "Remote media exceeds import limit"},
      {"hash", {{"expected_sha256", digest + " "}}, 400, "Downloaded media hash did not match"},
      {"cut", core::Json::object(), 503, ""},
      {"exact", {{"expected_sha256", upper}}, 201, ""},
  };
  for (const auto& c : cases) {
    core::Json body = c.extra;
    body["directory_id"] = dir;
    Reply r = import(c.post, body);
    EXPECT_EQ(r.status, c.status) << c.post << " " << r.body;
    // An empty detail marks a case whose message is not pinned.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.post;
    }
    const std::vector<std::string> expected =
        c.status == 201 ? std::vector<std::string>{"remote-" + m_.source_ + "-exact." + extension} : std::vector<std::string>{};
    EXPECT_EQ(names_in(folder), expected) << c.post;
  }

  // The destination is looked up after the remote answered.
  Reply unknown = import("upper", {{"directory_id", 9999}});
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.detail(), "Import destination is not a watched directory");
  const fs::path gone = m_.srv_.make_folder("gone");
  const std::int64_t gone_dir = m_.srv_.add(gone);
  // The watch row stays while the folder is gone, which gives a different message from an id that
  // was never watched.
  fs::remove(gone);
  const std::size_t asked = m_.board_.requests().size();
  Reply missing = import("upper", {{"directory_id", gone_dir}});
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.detail(), "Import destination is unavailable");
  // The picture was still fetched once, so the missing folder was noticed after the download.
  EXPECT_EQ(m_.board_.requests().size(), asked + 1);
  // Among all these attempts the "exact" import alone recorded where its file came from.
  EXPECT_EQ(provenance_rows(), 1);
}

// The importer turning the placed file down (or failing on it) leaves nothing in the watched folder.
TEST(ImportRouteRefusal, RemovesThePlacedFile) {
  tessara::testing::TempDir pictures;
  const std::string png = picture_bytes(pictures.path(), "p.png");
  // One entry per importer call, true when the complete picture was already at the given path.
  std::vector<bool> placed_when_called;
  bool refuse = true;
  OnlineRouteOptions options = lowered_limits(tessara::online::kMaxRemoteAssetBytes);
  // Stands in for the real importer. It captures locals by reference, so they have to outlive the
  // server; m is declared after them and is therefore destroyed first.
  options.import_file = [&](const core::AppState&, const db::LibraryContext&, std::string_view path,
                            std::int64_t directory_id) -> services::ImportOutcome {
    placed_when_called.push_back(tessara::testing::read_file(std::string(path)) == png);
    // A thrown error must come out as 500 and an Error outcome as 400, yet both have to clean up
    // in the same way.
    if (!refuse) throw core::AppError::internal("Database error: disk I/O error");
    services::ImportOutcome o;
    o.directory_id = directory_id;
    o.message = "Unsupported file type";
    o.status = services::ImportStatus::Error;
    return o;
  };
  RemoteMediaServer m(std::move(options));
  m.board_.route("/f/1.png", media(png, "image/png"));
  ASSERT_EQ(m.browse(), 200u);
  const fs::path folder = m.srv_.make_folder("watched");
  const std::int64_t dir = m.srv_.add(folder);
  const std::string import_body = core::Json{{"directory_id", dir}}.dump();

  const struct {
    bool refuse;
    unsigned status;
    std::string detail;
  } cases[] = {{true, 400, "Unsupported file type"}, {false, 500, "Database error: disk I/O error"}};
  for (const auto& c : cases) {
    refuse = c.refuse;
    Reply r = m.srv_.post(m.item_path("1") + "/import", import_body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{}) << c.detail;
  }
  // The file was whole and in place at both calls, so the empty folder above means it was removed,
  // not that it was never written.
  EXPECT_EQ(placed_when_called, (std::vector<bool>{true, true}));
  auto conn = tessara::online::open_online_db(m.srv_.primary().root);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM import_provenance"), 0);
}

TEST_F(ImportRoute, OtherMachinesNeedCredentialsAndAVisibleDestination) {
  ASSERT_EQ(m_.browse(), 200u);
  const std::int64_t open = m_.srv_.add(m_.srv_.make_folder("open"));
  const std::int64_t hidden = m_.srv_.add(m_.srv_.make_folder("hidden"));
  // Hides one directory and makes the others visible in a single statement.
  m_.srv_.exec(m_.srv_.primary(), "UPDATE watch_directories SET lan_visible = CASE id WHEN " + std::to_string(hidden) +
                                       " THEN 0 ELSE 1 END");
  m_.srv_.exec(m_.srv_.primary(),
               "INSERT INTO users (id, username, password_hash, is_active, access_level, can_write, created_at) VALUES "
               "(1, 'reader', 'x', 1, 'local_network', 0, '2026-01-01T00:00:00+00:00'),"
               "(2, 'writer', 'x', 1, 'local_network', 1, '2026-01-01T00:00:00+00:00')");
  // Signs with the server's own secret, so the tokens pass as if a login had issued them. The id
  // and name must match the rows inserted above.
  auto token = [&](std::int64_t id, const std::string& name, bool write) {
    server::Claims claims{id, name, "local_network", write, std::nullopt, std::nullopt, std::nullopt};
    return "Bearer " +
           server::encode_access_token({}, claims, server::HmacKey::from_secret(m_.srv_.state().signing_secret));
  };
  const std::string reader = token(1, "reader", false);
  const std::string writer = token(2, "writer", true);
  // From here on requests count as coming from another machine. The setup above ran as the local
  // one.
  m_.srv_.set_caller("192.168.1.50");
  const std::string base = "/api/online/sources/" + m_.source_;
  const std::string import_body = core::Json{{"directory_id", open}}.dump();
  // Reading an asset needs a valid login and importing needs write permission too. The writer's
  // hidden directory is tried before the open one.
  const struct {
    std::string auth, method, target, body;
    unsigned status;
  } cases[] = {
      {"", "GET", base + "/browse", "", 401},
      {"", "POST", base + "/probe", "", 401},
      {"", "GET", base + "/items/1/asset/original", "", 401},
      {"", "POST", base + "/items/1/import", import_body, 401},
      {reader, "GET", base + "/items/1/asset/original", "", 200},
      {reader, "POST", base + "/items/1/import", import_body, 403},
      {writer, "POST", base + "/items/1/import", core::Json{{"directory_id", hidden}}.dump(), 400},
      {writer, "POST", base + "/items/1/import", import_body, 201},
  };
  for (const auto& c : cases) {
    m_.srv_.set_header("Authorization", c.auth);
    Reply r = m_.srv_.request(c.method, c.target, c.body, c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    // A hidden directory gets the same message as an unknown one, so the caller cannot tell that
    // it exists.
    if (c.status == 400) {
      EXPECT_EQ(r.detail(), "Import destination is not a watched directory");
    }
  }
}

}  // namespace
}  // namespace tessara::routes::online
