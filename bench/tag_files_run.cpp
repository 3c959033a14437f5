// Whole tag-file runs over 10 watched folders of 1,000 images, each image with a 20-tag file drawn
// from 500 names, each measured once beside the floor it is held to:
//   plain read             open + read + close of the 10,000 files (reported)
//   floor                  that read, parsing, and the application's statements in the same
//                          transactions on connections opened once
//   plan + import          plan_sidecar_targets and import_stem_group for every group on a fresh
//                          copy of the catalogue (target: within 1.5x of the floor)
//   export / bare writes   export_stem_group of the 10,000 groups beside a loop of exclusive
//                          create, write, fsync and no-replace rename of the same bytes (target:
//                          within 1.5x)
//   absorb                 plan and absorb of every group (reported)
//   per target, 50 dbs     apply_sidecar_tags in a library of 50 directory databases (reported)
//   POST import / export   the same import and export through POST /api/settings/wd14-sidecar/*
//                          on the real listener over loopback, the add-on installed (target: within
//                          1.1x of the direct calls above)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/core.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <curl/curl.h>

#include "addons/addon_manager.h"
#include "bench_library.h"
#include "core/runtime.h"
#include "routes/wd14_sidecar/routes.h"
#include "server/listener.h"
#include "db/directory_db.h"
#include "db/pool.h"
#include "services/tag_files/sidecar_apply.h"
#include "services/tag_files/sidecar_groups.h"
#include "services/tag_files/sidecar_planning.h"
#include "services/tag_files/tag_text.h"

namespace {

namespace fs = std::filesystem;
namespace tf = tessara::services::tag_files;
namespace db = tessara::db;
using tessara::bench::BenchLibrary;

// BM_Floor turns a flat file index back into folder and image with these sizes, so the run library
// must be built with exactly kFolders and kImagesPerFolder.
constexpr int kFolders = 10;
constexpr int kImagesPerFolder = 1000;
constexpr int kNames = 500;
constexpr int kTagsPerFile = 20;

void write_whole(const fs::path& p, const std::string& bytes) {
  FILE* out = std::fopen(p.c_str(), "wb");
  if (!out) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
}

// The buffer starts at 4096 bytes and doubles when full. A file of 20 short names fits in the
// first read, and a second read returning 0 marks the end.
std::string read_whole(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::string out(4096, '\0');
  std::size_t got = 0;
  for (;;) {
    // Without this growth a full buffer would ask read for zero bytes, get 0 back and look like
    // the end of the file.
    if (got == out.size()) out.resize(out.size() * 2);
    const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// A library with `folders` watched folders of `per_folder` tiny media files each, catalogued
// row by row, and the tag file of every image.
struct RunLibrary {
  BenchLibrary lib;
  fs::path media;
  std::vector<std::int64_t> directory_ids;
  // Filled folder by folder in the order of directory_ids: entry i belongs to folder i /
  // per_folder, and texts holds its content under the same index.
  std::vector<fs::path> tag_files;
  std::vector<std::string> texts;  // per tag file
  std::vector<tf::DirectorySelection> selections;

  RunLibrary(int folders, int per_folder) {
    media = lib.root / "media";
    // The fixed seed makes every run draw the same names, so times from separate runs cover the
    // same tags.
    std::mt19937 rng(7);
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back(fmt::format("name_{:03}", i));
    for (int f = 0; f < folders; ++f) {
      const fs::path folder = media / fmt::format("folder{:02}", f);
      fs::create_directories(folder);
      auto lib_conn = lib.pool().get();
      lib_conn->execute("INSERT INTO watch_directories (path, name) VALUES (?1, 'f')", folder.string());
      // The row id belongs to the connection that did the insert, so it is read from lib_conn
      // before anything else is inserted there.
      const std::int64_t id = lib_conn->last_insert_rowid();
      directory_ids.push_back(id);
      selections.push_back({"primary", id});
      auto conn = db::directory_db_pool(lib.primary().directory_dbs, id).get();
      // One transaction covers the whole folder; without it each of the two inserts per image
      // would commit on its own.
      db::Transaction tx(*conn);
      auto image = conn->prepare("INSERT INTO images (filename, file_hash) VALUES (?1, ?2)");
      auto file = conn->prepare("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)");
      for (int i = 0; i < per_folder; ++i) {
        const fs::path png = folder / fmt::format("img{:04}.png", i);
        write_whole(png, "png");
        // Hashes stay distinct across folders as long as a folder has at most 100,000 images:
        // folder 3, image 12 gives 300012, stored as 00000000000493ec.
        image.bind(1, png.filename().string()).bind(2, fmt::format("{:016x}", f * 100000 + i));
        image.run();
        // The image's row id is bound before file.run(), whose own insert would replace it as the
        // last row id.
        file.bind(1, conn->last_insert_rowid()).bind(2, png.string());
        file.run();
        tf::TagSet tags;
        while (tags.size() < kTagsPerFile) tags.insert(names[rng() % kNames]);
        // The loop above redraws until the set holds kTagsPerFile different names, since a
        // repeated draw does not grow it.
        tag_files.push_back(tf::derived_sidecar_path(png));
        texts.push_back(tf::serialize_tag_line(tags));
      }
      tx.commit();
    }
    write_tag_files();
  }
  void write_tag_files() {
    // Rewrites each file in full, so a round can start from the same bytes whether the previous
    // one left, changed or removed the files.
    for (std::size_t i = 0; i < tag_files.size(); ++i) write_whole(tag_files[i], texts[i]);
  }
  void remove_tag_files() {
    // fs::remove only returns false for a path that is already gone, so this may be called when
    // some or all files are missing.
    for (const fs::path& p : tag_files) fs::remove(p);
  }
  // The catalogue as before any import.
  void clear_tags() {
    // Links live in the directory databases and names in the library database, so both are
    // emptied: a leftover link would point at a tag id that is gone or reused. The image rows
    // stay, because BM_Floor computes their ids.
    for (std::int64_t id : directory_ids) db::directory_db_pool(lib.primary().directory_dbs, id).get()->exec("DELETE FROM image_tags");
    lib.pool().get()->exec("DELETE FROM tags; UPDATE watch_directories SET tagged_count = 0");
  }
};

// Built on the first call and shared by the benchmarks that follow, each of which must bring tags
// and files to the state it needs. Callers fetch it before their timing loop, so the build is not
// measured.
RunLibrary& run_library() {
  static RunLibrary l(kFolders, kImagesPerFolder);
  return l;
}

void BM_PlainRead(benchmark::State& state) {
  auto& l = run_library();
  for (auto _ : state) {
    for (const fs::path& p : l.tag_files) benchmark::DoNotOptimize(read_whole(p).size());
  }
  state.counters["files"] = static_cast<double>(l.tag_files.size());
}

// The read, the parse and the application's statements, on connections opened once.
void BM_Floor(benchmark::State& state) {
  // Reads the tag files without writing them first, so it needs them on disk as the library's
  // constructor or a later rewrite left them.
  auto& l = run_library();
  for (auto _ : state) {
    state.PauseTiming();
    l.clear_tags();
    state.ResumeTiming();
    // The connections are opened after timing resumes, so their cost counts, but once for the
    // whole run and not once per file.
    db::Connection lib = db::Connection::open(l.lib.root / "library.db");
    db::customize_connection(lib);
    std::vector<db::Connection> dirs;
    for (std::int64_t id : l.directory_ids) {
      dirs.push_back(db::Connection::open(db::directory_db_path(l.lib.primary().directory_dbs.directories(), id)));
      db::customize_connection(dirs.back());
    }
    for (std::size_t i = 0; i < l.tag_files.size(); ++i) {
      const tf::ParsedTags parsed = tf::parse_tag_text(read_whole(l.tag_files[i]));
      // For i = 2345 this gives folder 2, and the image id below is 345 + 1 = 346, since row ids
      // in each directory database count from 1 in insertion order.
      const std::size_t d = i / kImagesPerFolder;
      const std::int64_t image_id = static_cast<std::int64_t>(i % kImagesPerFolder) + 1;
      std::vector<std::int64_t> ids;
      // First of three steps per file: the names get their library ids in a transaction of their
      // own, committed before any link uses them.
      lib.exec("BEGIN DEFERRED");
      auto insert = lib.prepare_cached("INSERT OR IGNORE INTO tags (name, category) VALUES (?1, 'general')");
      // The id is looked up and not taken from the last insert, because an ignored insert of a
      // known name creates no row.
      auto select = lib.prepare_cached("SELECT id FROM tags WHERE name = ?1");
      for (const std::string& name : parsed.tags) {
        insert.bind(1, name);
        insert.run();
        select.bind(1, name);
        select.step();
        ids.push_back(select.get<std::int64_t>(0));
        // The statement still stands on its row after step; it has to be reset before the next
        // name can be bound.
        select.reset();
      }
      lib.exec("COMMIT");
      db::Connection& dir = dirs[d];
      // Second step: the links go into the image's own directory database, using tag ids from the
      // library database.
      dir.exec("BEGIN DEFERRED");
      auto link = dir.prepare_cached(
          "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual)\nVALUES (?1, ?2, NULL, 1)");
      for (std::int64_t id : ids) {
        link.bind(1, image_id).bind(2, id);
        link.run();
      }
      dir.exec("COMMIT");

      // Third step: recount. BEGIN IMMEDIATE takes the write lock at once, on the library first
      // and then on every directory database, so no other writer can change the links between
      // counting and storing the totals.
      lib.exec("BEGIN IMMEDIATE");
      for (auto& c : dirs) c.exec("BEGIN IMMEDIATE");
      const std::set<std::int64_t> distinct(ids.begin(), ids.end());
      std::map<std::int64_t, std::int64_t> totals;
      std::string marks;
      // Three ids give "?,?,?". The text depends only on how many ids there are, so files with the
      // same number of tags share one SQL string for prepare_cached.
      for (std::size_t k = 0; k < distinct.size(); ++k) marks += k ? ",?" : "?";
      const std::string sql = fmt::format("SELECT tag_id, COUNT(*) FROM image_tags\nWHERE tag_id IN ({}) GROUP BY tag_id", marks);
      for (auto& c : dirs) {
        // Each directory database counts only its own links, so the totals are sums: 3 images in
        // one folder and 2 in another give a post count of 5.
        auto count = c.prepare_cached(sql);
        int at = 0;
        for (std::int64_t id : distinct) count.bind(++at, id);
        while (count.step()) totals[count.get<std::int64_t>(0)] += count.get<std::int64_t>(1);
      }
      // Only this file's folder gained links, so only its tagged count is taken and stored.
      const auto tagged = dir.query_one<std::int64_t>("SELECT COUNT(DISTINCT image_id) FROM image_tags");
      auto update = lib.prepare_cached("UPDATE tags SET post_count = ?1 WHERE id = ?2");
      for (const auto& [id, total] : totals) {
        update.bind(1, total).bind(2, id);
        update.run();
      }
      lib.execute("UPDATE watch_directories SET tagged_count = ?1 WHERE id = ?2", tagged, l.directory_ids[d]);
      lib.exec("COMMIT");
      // The directory databases were only read in this step, so these commits just release their
      // locks.
      for (auto& c : dirs) c.exec("COMMIT");
    }
  }
}

void run_import_once(RunLibrary& l) {
  // Untimed preparation for the export benchmarks: it fills the catalogue from the tag files,
  // which must therefore exist when it is called.
  const tf::SidecarPlan plan = tf::plan_sidecar_targets(*l.lib.state->libraries, l.selections);
  std::uint64_t budget = tf::kWd14QueryBudget;
  for (const auto& [key, group] : plan.groups) tf::import_stem_group(*l.lib.state->libraries, group, false, budget);
}

void run_import(benchmark::State& state, bool absorb) {
  // Shared by the import and absorb benchmarks; absorb picks both the mode passed on and the
  // status expected back. Planning is inside the timed part, resetting is not.
  auto& l = run_library();
  for (auto _ : state) {
    state.PauseTiming();
    l.clear_tags();
    l.write_tag_files();
    state.ResumeTiming();
    const tf::SidecarPlan plan = tf::plan_sidecar_targets(*l.lib.state->libraries, l.selections);
    std::uint64_t budget = tf::kWd14QueryBudget;
    for (const auto& [key, group] : plan.groups) {
      const tf::SidecarResult r = tf::import_stem_group(*l.lib.state->libraries, group, absorb, budget);
      // Checking the status keeps a group that was skipped or refused from passing as a fast one.
      if (r.status != (absorb ? tf::SidecarStatus::Absorbed : tf::SidecarStatus::Imported)) state.SkipWithError("not imported");
    }
  }
}
void BM_PlanAndImport(benchmark::State& state) { run_import(state, false); }
void BM_PlanAndAbsorb(benchmark::State& state) { run_import(state, true); }

// Export writes what the import put in the catalogue.
void BM_Export(benchmark::State& state) {
  auto& l = run_library();
  for (auto _ : state) {
    state.PauseTiming();
    l.clear_tags();
    l.write_tag_files();
    // The order matters: the import needs the files, and removing them afterwards leaves the
    // target names free, so the timed export has to create every file again.
    run_import_once(l);
    l.remove_tag_files();
    state.ResumeTiming();
    const tf::SidecarPlan plan = tf::plan_sidecar_targets(*l.lib.state->libraries, l.selections);
    for (const auto& [key, group] : plan.groups) {
      if (tf::export_stem_group(*l.lib.state->libraries, group, false).status != tf::SidecarStatus::Exported)
        state.SkipWithError("not exported");
    }
  }
}

void BM_BareWrites(benchmark::State& state) {
  auto& l = run_library();
  for (auto _ : state) {
    state.PauseTiming();
    // The rename below refuses an existing target, so the names must be free before each round.
    // The loop leaves the same files in place again.
    l.remove_tag_files();
    state.ResumeTiming();
    for (std::size_t i = 0; i < l.tag_files.size(); ++i) {
      const fs::path& target = l.tag_files[i];
      // The folder is opened anew for each file, and both the create and the rename resolve their
      // names against this descriptor.
      const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const std::string temp = fmt::format(".tmp{:06}", i);
      const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      // A failed openat is caught here too: writing to descriptor -1 returns -1, which never
      // equals the expected size.
      if (::write(fd, l.texts[i].data(), l.texts[i].size()) != static_cast<ssize_t>(l.texts[i].size())) std::abort();
      ::fsync(fd);
      ::close(fd);
      // The rename comes after fsync, so the final name only appears once the contents have been
      // flushed. RENAME_NOREPLACE makes it fail if the target already exists.
      if (::syscall(SYS_renameat2, dir, temp.c_str(), dir, target.filename().c_str(), RENAME_NOREPLACE) != 0) std::abort();
      ::close(dir);
    }
  }
}

// One target after another in a library of 50 directory databases.
void BM_ApplyPerTarget50Databases(benchmark::State& state) {
  // A separate library of 50 folders with 4 images each, built before the timing loop, so the
  // shared run library is left alone.
  static RunLibrary fifty(50, 4);
  tf::TagSet tags;
  for (int i = 0; i < kTagsPerFile; ++i) tags.insert(fmt::format("name_{:03}", i));
  std::uint64_t budget = tf::kWd14QueryBudget;
  std::int64_t n = 0;
  for (auto _ : state) {
    // Walks the folders first and the images second: n = 137 gives folder 37 and image 137 / 50 %
    // 4 + 1 = 3, so consecutive targets are in different databases.
    const std::int64_t d = fifty.directory_ids[static_cast<std::size_t>(n % 50)];
    const tf::ApplyOutcome o = tf::apply_sidecar_tags(fifty.lib.primary(), d, n / 50 % 4 + 1, tags, budget);
    if (o.error) state.SkipWithError(o.error->what());
    ++n;
  }
}

// The real listener with the tag-file routes over the run library, the add-on installed.
struct RunServer {
  tessara::core::Runtime runtime;
  std::uint16_t port = 0;
  // The same JSON serves import and export: it names every watched folder and sets overwrite to
  // false.
  std::string body;

  explicit RunServer(RunLibrary& l) {
    l.lib.state->addon_manager = std::make_shared<tessara::addons::AddonManager>(l.lib.root);
    fs::create_directories(l.lib.root / "addons" / "wd14-sidecar");
    write_whole(l.lib.root / "addons" / "wd14-sidecar" / "installed.json", "{}");
    tessara::server::ServerConfig cfg;
    // Port 0 lets the system pick a free port; the one chosen comes back through on_listening.
    cfg.port = 0;
    cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
    cfg.router.data_dir = l.lib.root;
    // Held by shared pointer because the callback keeps its own copy, and atomic because it is
    // stored and read on different threads.
    auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
    cfg.on_listening = [bound](std::uint16_t p) { bound->store(p); };
    auto state = l.lib.state;
    cfg.router.groups.push_back(tessara::server::RouteGroupSpec{
        "/api/settings",
        [state](tessara::server::RouteGroup& g) { tessara::routes::wd14_sidecar::register_wd14_sidecar_routes(g, state); }});
    // Copied out before cfg is moved into the server, since the wait below still needs the flag.
    auto ready = cfg.server_ready;
    tessara::server::spawn_serve_http(runtime.executor(), std::move(cfg));
    // Waits at most 1000 x 10 ms, about 10 seconds, before giving up.
    for (int i = 0; i < 1000 && !ready->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ready->load()) std::abort();
    port = bound->load();
    // For ids 1 and 2 the list becomes two objects joined by one comma; the doubled braces in the
    // format string are fmt's escape for literal ones.
    body = R"({"directories":[)";
    for (std::size_t i = 0; i < l.directory_ids.size(); ++i)
      body += fmt::format(R"({}{{"library_id":"primary","directory_id":{}}})", i ? "," : "", l.directory_ids[i]);
    body += R"(],"overwrite":false})";
  }

  // The status of one POST; its answer is read whole and dropped.
  long post(const std::string& operation) const {
    // A new handle for each call means that connecting is part of the measured time.
    CURL* h = curl_easy_init();
    const std::string url = fmt::format("http://127.0.0.1:{}/api/settings/wd14-sidecar/{}", port, operation);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy this string; body is a member and stays unchanged until the transfer
    // is done. Setting it also makes the request a POST.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    // Returning the full count tells libcurl the data was taken; another value would abort the
    // transfer. The unary plus turns the lambda into the plain function pointer this variadic call
    // needs.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t, std::size_t n, void*) { return n; });
    // Stays 0 when the transfer itself fails, so the callers' comparison with 200 covers that case
    // as well.
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return status;
  }
};

RunServer& run_server() {
  // The run library is complete before the server is, so at exit the server is destroyed first,
  // while the library it serves still exists.
  static RunServer s(run_library());
  return s;
}

void BM_PostImport(benchmark::State& state) {
  auto& l = run_library();
  auto& s = run_server();
  for (auto _ : state) {
    state.PauseTiming();
    l.clear_tags();
    l.write_tag_files();
    state.ResumeTiming();
    if (s.post("import") != 200) state.SkipWithError("import refused");
  }
}

void BM_PostExport(benchmark::State& state) {
  auto& l = run_library();
  auto& s = run_server();
  for (auto _ : state) {
    state.PauseTiming();
    l.clear_tags();
    l.write_tag_files();
    // The preparation calls the import directly, so only the export goes through the server.
    run_import_once(l);
    l.remove_tag_files();
    state.ResumeTiming();
    if (s.post("export") != 200) state.SkipWithError("export refused");
  }
}

}  // namespace

// One iteration each, because a round already covers 10,000 files. The two benchmarks that only
// read the files come first, before any that removes them.
BENCHMARK(BM_PlainRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanAndImport)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanAndAbsorb)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWrites)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostImport)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostExport)->Iterations(1)->Unit(benchmark::kMillisecond);
// 200 iterations are 50 folders x 4 images, so each image gets its tags exactly once; a longer run
// would return to images already tagged.
BENCHMARK(BM_ApplyPerTarget50Databases)->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
