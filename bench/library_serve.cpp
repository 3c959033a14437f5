// A server for load tools: the real listener with the image list and image item routes over a
// synthetic library (directories of items, each with a file row and its WebP thumbnail). Writes
// the thumbnail route's request paths, one per line, to <data dir>/targets.txt, prints "ready" and
// serves until killed. Used by bench/library_load.sh.
//
//   bench_library_serve <port> <empty data dir> [directories, default 20] [items each, default 100]
//
// BENCH_LIST_ADMISSION=off in the environment lets every list request run at once (no admission
// queue), as the list route did before it had one, for a comparison in the same build.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/entry.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "routes/images/list.h"
#include "routes/images/single.h"
#include "server/listener.h"
#include "core/app_state.h"
#include "services/media/thumbnails.h"
#include "sample_thumbnail.h"

namespace {

namespace fs = std::filesystem;
using namespace tessara;

// Watched directories with items that have a file row and a thumbnail; returns the thumbnail
// route's paths.
std::vector<std::string> build_library(const db::LibraryContext& lib, int directories, int items) {
  const std::string webp = bench::sample_thumbnail();
  {
    auto conn = lib.pool.get();
    db::Transaction tx(*conn);
    for (int d = 1; d <= directories; ++d)
      conn->execute("INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, ?3)", d,
                    fmt::format("/media/library/dir{:03}", d), fmt::format("Directory {}", d));
    tx.commit();
  }
  std::vector<std::string> targets;
  for (int d = 1; d <= directories; ++d) {
    auto dir = db::directory_db_pool(lib.directory_dbs, d).get();
    db::Transaction tx(*dir);
    for (int i = 1; i <= items; ++i) {
      const int n = d * 100'003 + i * 7919;
      const std::string hash = fmt::format("{:016x}", static_cast<unsigned long long>(n) * 2654435761ULL);
      const std::string name = fmt::format("IMG_{:05}.png", n % 99'991);
      dir->execute(
          "INSERT INTO images (id, filename, original_filename, file_hash, width, height, file_size, rating, "
          "created_at) VALUES (?1, ?2, ?2, ?3, 1024, 768, ?4, 'pg', ?5)",
          i, name, hash, 100'000 + n % 9'000'000,
          fmt::format("2024-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + n % 12, 1 + n % 28, n % 24, n % 60));
      dir->execute("INSERT INTO image_files (image_id, original_path, file_extension) VALUES (?1, ?2, 'png')", i,
                   fmt::format("/media/library/dir{:03}/{}", d, name));
      std::ofstream(services::thumbnail_path(lib.root, hash), std::ios::binary) << webp;
      targets.push_back(fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", i, d,
                                    lib.uuid, hash));
    }
    tx.commit();
  }
  return targets;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <empty data dir> [directories] [items each]\n", argv[0]);
    return 2;
  }
  app::set_allocator_limits();  // the program's own allocator setting
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const fs::path root = argv[2];
  const int directories = argc > 3 ? std::atoi(argv[3]) : 20;
  const int items = argc > 4 ? std::atoi(argv[4]) : 100;
  core::log::set_stdout(false);

  auto state = std::make_shared<core::AppState>();
  state->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(root, "Local Library"));
  const auto targets = build_library(*state->libraries->primary(), directories, items);
  {
    std::ofstream out(root / "targets.txt");
    for (const auto& t : targets) out << t << '\n';
  }

  routes::images::ImageListRouteOptions list_options;
  if (const char* a = std::getenv("BENCH_LIST_ADMISSION"); a && std::string(a) == "off")
    list_options.admission = std::make_shared<core::AdmissionQueue>(std::size_t{1} << 30, 0);

  core::Runtime runtime;
  server::ServerConfig cfg;
  cfg.port = port;
  cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
  cfg.router.data_dir = root;
  cfg.router.groups.push_back(server::RouteGroupSpec{"/api/images", [state, list_options](server::RouteGroup& g) {
                                                       routes::images::register_image_list_routes(g, state, list_options);
                                                       routes::images::register_image_item_routes(g, state);
                                                     }});
  auto ready = cfg.server_ready;
  server::spawn_serve_http(runtime.executor(), std::move(cfg));
  for (int i = 0; i < 500 && !ready->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ready->load()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
