// The real program killed in the middle of a catalogue migration into library.db: after a restart
// nothing is half-copied, the source databases are untouched, and a new run finishes the copy.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "services/library/migration_checks.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::eventually;
using tessara::testing::free_loopback_port;
using tessara::testing::plain_http;
using tessara::testing::Program;
using tessara::testing::TempDir;

constexpr int kDirectories = 20;
constexpr int kImagesEach = 500;

// A raw event-stream connection that collects what arrives.
class EventStream {
 public:
  EventStream(std::uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~EventStream() { ::close(fd_); }
  // Reads until `needle` occurs `times` times in what arrived, or the bound passes.
  bool wait_for(const std::string& needle, int times, std::chrono::seconds bound = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    // The count is taken afresh over everything received, so a needle split across two reads is
    // found, and one that came during an earlier wait still counts.
    while (count(needle) < times && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // A closed or failed connection ends the wait early; the return value then rests on what had
      // already arrived.
      if (n <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return count(needle) >= times;
  }
  const std::string& seen() const { return seen_; }

 private:
  int count(const std::string& needle) const {
    int n = 0;
    for (auto i = seen_.find(needle); i != std::string::npos; i = seen_.find(needle, i + 1)) ++n;
    return n;
  }
  int fd_ = -1;
  std::string seen_;
};

// A unique label rather than a digest. It doubles as the stem of the file name, so image 3 of
// directory 2 is d2-3 and d2-3.png.
std::string hash_of(int dir, int image) { return fmt::format("d{}-{}", dir, image); }

// 20 watched directories (disabled, so no watcher or scan touches their rows) of 500 images, each
// with one file row and three tag links, plus one older library.db image sharing a hash with them.
void seed(const fs::path& data, const fs::path& media) {
  fs::create_directories(data);
  db::LibraryContext lib = db::open_library(data, "Local Library");
  auto main = lib.pool.get();
  // The tag links below use the ids 1, 2 and 3, which relies on these being the first rows of the
  // table.
  main->exec("INSERT INTO tags (name) VALUES ('t1'), ('t2'), ('t3')");
  // d1-0 is also the hash of the first image in directory 1, so the migration has to merge that
  // image into this row instead of inserting it.
  main->execute("INSERT INTO images (filename, file_hash) VALUES ('older', ?1)", hash_of(1, 0));
  for (int d = 1; d <= kDirectories; ++d) {
    const std::string name = fmt::format("d{}", d);
    const fs::path folder = media / name;
    fs::create_directories(folder);
    main->execute("INSERT INTO watch_directories (id, path, name, enabled) VALUES (?1, ?2, ?3, 0)", d, folder.string(),
                  name);
    // The id of the watch_directories row also selects the directory's database, which
    // dump_sources later opens by that number, as directories/1.db for d = 1.
    auto conn = db::directory_db_pool(lib.directory_dbs, d).get();
    db::Transaction tx(*conn);
    for (int i = 0; i < kImagesEach; ++i) {
      const std::string file = fmt::format("{}.png", hash_of(d, i));
      conn->execute("INSERT INTO images (filename, file_hash, file_size) VALUES (?1, ?2, 10)", file, hash_of(d, i));
      const std::int64_t id = conn->last_insert_rowid();
      conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", id, (folder / file).string());
      conn->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, 1), (?1, 2), (?1, 3)", id);
    }
    tx.commit();
  }
}

// Turns a result into text that can be compared as a whole. A value that is not text, integer or
// floating point, such as NULL, leaves its field empty but keeps the separator, so columns stay
// aligned: 1, NULL, 'a' gives 1||a|.
std::string dump_rows(db::Connection& conn, const std::string& sql) {
  std::string out;
  auto st = conn.prepare(sql);
  while (st.step()) {
    for (int c = 0; c < st.column_count(); ++c) {
      const auto v = st.get<db::SqlValue>(c);
      if (const auto* s = std::get_if<std::string>(&v)) out += *s;
      else if (const auto* i = std::get_if<std::int64_t>(&v)) out += std::to_string(*i);
      else if (const auto* r = std::get_if<double>(&v)) out += std::to_string(*r);
      out += '|';
    }
    out += '\n';
  }
  return out;
}

// The explicit orderings make two dumps of unchanged databases equal, and the read-only mode keeps
// the check itself from altering what it compares.
std::string dump_sources(const fs::path& data) {
  std::string out;
  for (int d = 1; d <= kDirectories; ++d) {
    auto conn = db::Connection::open(data / "directories" / fmt::format("{}.db", d), db::OpenMode::ReadOnly);
    out += dump_rows(conn, "SELECT * FROM images ORDER BY id");
    out += dump_rows(conn, "SELECT * FROM image_files ORDER BY id");
    out += dump_rows(conn, "SELECT * FROM image_tags ORDER BY image_id, tag_id");
  }
  return out;
}

std::int64_t count(db::Connection& conn, const std::string& sql) { return conn.query_one<std::int64_t>(sql); }

// A reply that is not JSON becomes a discarded value instead of throwing, so the caller's own
// checks report the failure.
Json post(std::uint16_t port, const std::string& target, const std::string& body, int* status = nullptr) {
  auto r = plain_http(port, "POST", target, "application/json", body);
  if (status) *status = r.status;
  return Json::parse(r.body, nullptr, false);
}

TEST(MigrationCrashProgram, AKilledRunLeavesWholeImagesAndTheNextRunFinishes) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  seed(data, tmp / "media");
  const std::string before = dump_sources(data);
  const std::uint16_t port = free_loopback_port();

  {
    // A pause per image keeps the run going long enough to be killed part-way.
    Program program(data, port, {{"TESSARA_MIGRATION_IMAGE_DELAY_MS", "2"}});
    ASSERT_TRUE(program.ready());
    EventStream events(port, "/api/settings/migration/events");
    // Subscribed before the start request, so that the run's first progress events are not missed.
    ASSERT_TRUE(events.wait_for("connected", 1));
    int status = 0;
    post(port, "/api/settings/migration/start", R"({"mode":"full"})", &status);
    ASSERT_EQ(status, 200);
    // Waiting for the second progress event puts the kill after the run has got going; the journal
    // bounds below confirm that it landed part-way.
    ASSERT_TRUE(events.wait_for("\"migration_progress\"", 2)) << events.seen();
    program.stop(SIGKILL);
  }

  std::int64_t copied = 0;
  {
    // The first open after the kill, so SQLite deals with a transaction that was cut off before
    // the counts are read.
    auto main = db::Connection::open(data / "library.db");
    EXPECT_EQ(main.query_one<std::string>("PRAGMA integrity_check"), "ok");
    copied = count(main, "SELECT COUNT(*) FROM images");
    const std::int64_t journaled = count(main, "SELECT COUNT(*) FROM migration_journal");
    EXPECT_GE(journaled, kImagesEach - 1);  // the first directory at least, the older image excluded
    // Below 9,999, or the run had finished before the kill and the checks on a partial copy would
    // prove nothing.
    EXPECT_LT(journaled, kDirectories * kImagesEach - 1);
    EXPECT_EQ(copied, journaled + 1);
    // Every copied image came with all of its files and tags.
    EXPECT_EQ(count(main, "SELECT COUNT(*) FROM images i WHERE (SELECT COUNT(*) FROM image_files f WHERE f.image_id = i.id) <> 1"), 0);
    // The older image is counted as well: it was seeded without tags, so its three come from the
    // merged d1-0.
    EXPECT_EQ(count(main, "SELECT COUNT(*) FROM images i WHERE (SELECT COUNT(*) FROM image_tags t WHERE t.image_id = i.id) <> 3"), 0);
    EXPECT_EQ(count(main, "SELECT COUNT(*) FROM (SELECT file_hash FROM images GROUP BY file_hash HAVING COUNT(*) > 1)"), 0);
    EXPECT_EQ(count(main, "SELECT COUNT(*) FROM (SELECT original_path FROM image_files GROUP BY original_path HAVING COUNT(*) > 1)"), 0);
  }
  EXPECT_EQ(dump_sources(data), before);

  {
    // Clean-up of the killed run (on a copy): exactly what it inserted goes, the older image stays.
    const fs::path copy = tmp / "copy";
    // The clean-up deletes rows, so it works on a copy; the real folder keeps the partial run for
    // the restart below to continue.
    fs::copy(data, copy, fs::copy_options::recursive);
    db::LibraryContext lib = db::open_library(copy, "Local Library");
    const Json cleaned = services::cleanup_migration(lib);
    EXPECT_EQ(cleaned["removed"], copied - 1);
    auto main = lib.pool.get();
    EXPECT_EQ(count(*main, "SELECT COUNT(*) FROM images"), 1);
    EXPECT_EQ(main->query_one<std::string>("SELECT filename FROM images"), "older");
  }

  Program program(data, port);
  ASSERT_TRUE(program.ready());
  EXPECT_EQ(Json::parse(plain_http(port, "GET", "/api/settings/migration/status").body)["status"], "idle");
  int status = 0;
  // At this point some images exist in their source databases alone, so deleting the sources would
  // lose them; the request must be refused.
  const Json refused = post(port, "/api/settings/migration/delete-source", R"({"mode":"x"})", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(refused["detail"], "Cannot delete source data before a completed migration");

  EventStream events(port, "/api/settings/migration/events");
  ASSERT_TRUE(events.wait_for("connected", 1));
  post(port, "/api/settings/migration/start", R"({"mode":"full"})", &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(events.wait_for("\"migration_completed\"", 1)) << events.seen();
  const std::string& seen = events.seen();
  const auto at = seen.find("\"total_skipped\":");
  ASSERT_NE(at, std::string::npos);
  // The key with its quotes and colon is 16 characters, so the number starts at + 16. The new run
  // skips the journaled images plus d1-0, which matches the older row: journaled + 1, the value of
  // copied.
  EXPECT_EQ(std::stoll(seen.substr(at + 16)), copied);

  EXPECT_EQ(post(port, "/api/settings/migration/verify", "")["verified"], true);
  const Json deleted = post(port, "/api/settings/migration/delete-source", R"({"mode":"x"})", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(deleted["deleted"], kDirectories);
  program.stop();

  auto main = db::Connection::open(data / "library.db");
  EXPECT_EQ(count(main, "SELECT COUNT(*) FROM images"), kDirectories * kImagesEach);
  // Distinct paths and rows are both 10,000, so no file was added twice by the interrupted and the
  // second run.
  EXPECT_EQ(count(main, "SELECT COUNT(DISTINCT original_path) FROM image_files"), kDirectories * kImagesEach);
  EXPECT_EQ(count(main, "SELECT COUNT(*) FROM image_files"), kDirectories * kImagesEach);
  EXPECT_EQ(count(main, "SELECT COUNT(*) FROM image_tags"), 3 * kDirectories * kImagesEach);
  EXPECT_TRUE(db::list_directory_db_ids(data / "directories").empty());
}

}  // namespace
}  // namespace tessara::app
