/*
 * Checks how a main database that reports damage is probed, probed again and, if the damage
 * persists, freed of its write-ahead log and shared-memory files by renaming them. Recovery takes
 * its pause, clock and probe from an options object, which lets the tests replace waiting with a
 * record, fix the time stamp in the target names and script the probe results. Tests with real
 * files cover the classification itself, while scripted ones cover the decisions that follow from
 * it. Captured log lines are compared as well, since they are how a move or a failed move is
 * reported.
 */
#include "db/resilience.h"

#include <deque>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_test_util.h"
#include "support/test_env.h"

namespace tessara::db {
namespace {

using namespace std::chrono_literals;
using namespace tessara::db::testing;
using tessara::testing::TempDir;
using tessara::testing::write_file;
namespace fs = std::filesystem;

// Must stay the compact form of the moment returned by fixed_time, because the expected quarantine
// names are built from it.
constexpr const char* kStamp = "20250131T134510Z";

core::SystemTime fixed_time() { return *core::parse_rfc3339("2025-01-31T13:45:10+00:00"); }

// Records the pauses and answers probes from a script (or runs the real probe when it runs out).
struct Harness {
  std::deque<std::optional<QuickCheckOutcome>> script;
  int probes = 0;
  std::vector<std::chrono::milliseconds> sleeps;

  // Without scripting, the probe is left unset and the real check runs. With scripting, one entry
  // is taken from the front per probe, so the script must hold at least as many entries as the
  // code under test will ask for. The callbacks keep a pointer to this harness, which therefore
  // has to outlive the options.
  RecoveryOptions options(bool scripted) {
    RecoveryOptions o;
    // Records the requested pause and returns at once, so tests can check its length without
    // spending the time.
    o.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    o.now = fixed_time;
    if (scripted) {
      o.probe = [this](const fs::path&) -> std::optional<QuickCheckOutcome> {
        ++probes;
        auto next = script.front();
        script.pop_front();
        return next;
      };
    }
    return o;
  }
};

void make_database(const fs::path& db) {
  auto conn = Connection::open(db);
  conn.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);");
}

// A write-ahead log whose frames are valid (SQLite would replay them) but carry a broken schema:
// the catalogue entry of t is rewritten through writable_schema and the log kept from a checkpoint.
void damage_through_wal(const fs::path& db) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  auto run = [&](const char* sql) { ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  run("PRAGMA journal_mode = WAL");
  run("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);");
  // Moves the sound schema and both rows into the main file and empties the log. What is written
  // afterwards exists only in the log, so removing the log brings back a readable table with two
  // rows.
  run("PRAGMA wal_checkpoint(TRUNCATE)");
  int on = 1;
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on);
  run("PRAGMA writable_schema = ON");
  // The closing parenthesis is left out on purpose: the stored statement no longer parses, which
  // SQLite reports as a corrupt schema when it next reads the catalogue.
  run("UPDATE sqlite_master SET sql = 'CREATE TABLE t (x' WHERE name = 't'");
  fs::path wal = db.string() + "-wal";
  // The log is copied while the connection is open and put back after the close, so it is in place
  // whatever closing does to the file.
  fs::copy_file(wal, db.string() + ".saved-wal", fs::copy_options::overwrite_existing);
  sqlite3_close(raw);
  fs::copy_file(db.string() + ".saved-wal", wal, fs::copy_options::overwrite_existing);
  fs::remove(db.string() + ".saved-wal");
}

TEST(QuickCheck, ClassifiesHealthyDamagedAndInconclusive) {
  TempDir dir;
  make_database(dir / "ok.db");
  auto ok = open_db_readonly(dir / "ok.db");
  EXPECT_EQ(run_quick_check(ok), QuickCheckOutcome::Healthy);

  write_file(dir / "garbage.db", std::string(8192, 'g'));
  auto garbage = open_db_readonly(dir / "garbage.db");
  EXPECT_EQ(run_quick_check(garbage), QuickCheckOutcome::Damaged);  // SQLITE_NOTADB

  damage_through_wal(dir / "wal.db");
  auto wal = open_db_readonly(dir / "wal.db");
  EXPECT_EQ(run_quick_check(wal), QuickCheckOutcome::Damaged);  // SQLITE_CORRUPT

  // Another connection holds the database exclusively: busy, which says nothing about damage.
  make_database(dir / "busy.db");
  auto writer = Connection::open(dir / "busy.db");
  // The transaction stays open while the reader probes, so the reader meets a lock. It is rolled
  // back afterwards and leaves the data as it was.
  writer.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (3);");
  auto reader = open_db_readonly(dir / "busy.db");
  EXPECT_EQ(run_quick_check(reader), QuickCheckOutcome::Inconclusive);
  writer.exec("ROLLBACK");

  // Opening read-only must not create a file, or a check on a missing database would leave an
  // empty one behind.
  EXPECT_THROW(open_db_readonly(dir / "absent.db"), DbError);
  EXPECT_FALSE(fs::exists(dir / "absent.db"));
}

TEST(Recovery, DamagedWalIsQuarantinedAndTheMainFileSurvives) {
  TempDir dir;
  const fs::path db = dir / "library.db";
  damage_through_wal(db);
  // Read before recovery so that the quarantined file can be compared byte for byte with the
  // original.
  const std::string wal_bytes = tessara::testing::read_file(db.string() + "-wal");
  Harness h;
  core::log::Capture capture;
  recover_main_database(db, h.options(false));

  // One pause means that damage was seen, waited on once and confirmed by a second probe before
  // any file was moved.
  EXPECT_EQ(h.sleeps, std::vector<std::chrono::milliseconds>({250ms}));
  const fs::path wal_target = dir / (std::string("library.db.wal.damaged-") + kStamp + ".bak");
  const fs::path shm_target = dir / (std::string("library.db.shm.damaged-") + kStamp + ".bak");
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  EXPECT_EQ(tessara::testing::read_file(wal_target), wal_bytes);  // moved, not deleted
  EXPECT_TRUE(fs::exists(shm_target));
  EXPECT_EQ(log_lines(capture),
            std::vector<std::string>({
                "[tessara_lib::db::resilience][ERROR] [DbResilience] " + db.string() +
                    " reports damage; quarantined wal to " + wal_target.string(),
                "[tessara_lib::db::resilience][ERROR] [DbResilience] " + db.string() +
                    " reports damage; quarantined shm to " + shm_target.string(),
                "[tessara_lib][WARN] [Startup] Main database sidecars were quarantined; SQLite will rebuild from "
                "the main file",
            }));

  auto conn = Connection::open(db);
  EXPECT_EQ(conn.query_one<std::string>("PRAGMA quick_check"), "ok");
  // The two rows come from the main file, which the checkpoint had filled before the log was
  // damaged.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM t"), 2);
}

TEST(Recovery, NothingHappensWithoutADatabaseOrWithAHealthyOne) {
  TempDir dir;
  Harness h;
  core::log::Capture capture;
  // Runs before the database is made: a missing file must be neither created nor reported.
  recover_main_database(dir / "library.db", h.options(false));
  EXPECT_FALSE(fs::exists(dir / "library.db"));

  make_database(dir / "library.db");
  recover_main_database(dir / "library.db", h.options(false));
  EXPECT_TRUE(h.sleeps.empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Recovery, InconclusiveFirstProbeEndsTheCheckQuietly) {
  TempDir dir;
  const fs::path db = dir / "library.db";
  make_database(db);
  auto writer = Connection::open(db);
  writer.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (3);");
  // The open exclusive transaction makes the real probe inconclusive. Not knowing is treated like
  // health here: no pause, no second probe and no log line.
  Harness real;
  core::log::Capture capture;
  recover_main_database(db, real.options(false));
  EXPECT_TRUE(real.sleeps.empty());  // no second probe
  EXPECT_TRUE(capture.lines().empty());
  writer.exec("ROLLBACK");

  for (auto first : {std::optional<QuickCheckOutcome>(QuickCheckOutcome::Inconclusive),
                     std::optional<QuickCheckOutcome>(QuickCheckOutcome::Healthy),
                     std::optional<QuickCheckOutcome>()}) {
    Harness h;
    // A single entry is enough, because these first results end the check. The empty optional
    // stands for a probe that gives no outcome at all.
    h.script = {first};
    recover_main_database(db, h.options(true));
    EXPECT_EQ(h.probes, 1);
    EXPECT_TRUE(h.sleeps.empty());
  }
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Recovery, SecondProbeDecidesBetweenClearedUnknownAndDamage) {
  TempDir dir;
  const fs::path db = dir / "library.db";
  make_database(db);
  const std::string shown = db.string();
  const std::string warn = "[tessara_lib::db::resilience][WARN] [DbResilience] " + shown +
                           " could not be re-probed; leaving sidecars in place";
  struct Case {
    std::optional<QuickCheckOutcome> second;
    std::vector<std::string> lines;
  };
  for (const Case& c : {
           Case{QuickCheckOutcome::Healthy,
                {"[tessara_lib::db::resilience][INFO] [DbResilience] Transient quick_check failure cleared for " +
                 shown}},
           Case{QuickCheckOutcome::Inconclusive, {warn}},
           Case{std::nullopt, {warn}},
       }) {
    // The contents do not matter, since the scripted probe does not read the file; it is there to
    // show that it stays in place unless damage is confirmed.
    write_file(shown + "-wal", "w");
    Harness h;
    h.script = {QuickCheckOutcome::Damaged, c.second};
    core::log::Capture capture;
    recover_main_database(db, h.options(true));
    EXPECT_EQ(h.probes, 2);
    EXPECT_EQ(log_lines(capture), c.lines);
    EXPECT_TRUE(fs::exists(shown + "-wal"));  // nothing moved
  }
}

TEST(Recovery, OnlyThePresentSidecarIsMovedAndFailedRenamesAreReported) {
  TempDir dir;
  const fs::path db = dir / "library.db";
  make_database(db);
  const std::string shown = db.string();
  const fs::path wal_target = dir / (std::string("library.db.wal.damaged-") + kStamp + ".bak");
  const fs::path shm_target = dir / (std::string("library.db.shm.damaged-") + kStamp + ".bak");

  {  // only -wal present
    write_file(shown + "-wal", "wal");
    Harness h;
    h.script = {QuickCheckOutcome::Damaged, QuickCheckOutcome::Damaged};
    core::log::Capture capture;
    recover_main_database(db, h.options(true));
    EXPECT_EQ(log_lines(capture),
              std::vector<std::string>({
                  "[tessara_lib::db::resilience][ERROR] [DbResilience] " + shown + " reports damage; quarantined wal to " +
                      wal_target.string(),
                  "[tessara_lib][WARN] [Startup] Main database sidecars were quarantined; SQLite will rebuild from "
                  "the main file",
              }));
    EXPECT_EQ(tessara::testing::read_file(wal_target), "wal");
    EXPECT_FALSE(fs::exists(shm_target));
    // The clock is fixed, so the next block uses the same target name and needs it free to put a
    // folder there.
    fs::remove(wal_target);
  }
  {  // both renames fail: folders with contents stand at the target names
    write_file(shown + "-wal", "wal");
    write_file(shown + "-shm", "shm");
    for (const auto& t : {wal_target, shm_target}) {
      // A plain file cannot be renamed over a directory, so both moves fail without any change to
      // permissions.
      fs::create_directory(t);
      write_file(t / "keep", "");
    }
    Harness h;
    h.script = {QuickCheckOutcome::Damaged, QuickCheckOutcome::Damaged};
    core::log::Capture capture;
    recover_main_database(db, h.options(true));
    auto lines = log_lines(capture);
    // Exactly two lines also means that the start-up warning is absent: it belongs to a successful
    // quarantine, and here nothing was moved.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[tessara_lib::db::resilience][ERROR] [DbResilience] Could not quarantine " + shown +
                            " sidecar wal: Is a directory (os error 21)");
    EXPECT_EQ(lines[1].rfind("[tessara_lib::db::resilience][ERROR] [DbResilience] Could not quarantine " + shown +
                                 " sidecar shm: ",
                             0),
              0u);
    EXPECT_TRUE(fs::exists(shown + "-wal"));
    EXPECT_TRUE(fs::exists(shown + "-shm"));
  }
}

TEST(Recovery, QuarantineNames) {
  EXPECT_EQ(quarantine_path("/data/library.db", "wal", fixed_time()),
            fs::path("/data/library.db.wal.damaged-20250131T134510Z.bak"));
  // The byte 0xff cannot occur in valid UTF-8. For such a name the target is built from library.db
  // instead, while the directory is kept.
  EXPECT_EQ(quarantine_path("/data/\xff.db", "shm", fixed_time()),
            fs::path("/data/library.db.shm.damaged-20250131T134510Z.bak"));
}

}  // namespace
}  // namespace tessara::db
