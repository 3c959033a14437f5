// A scan of new files beside many other watched folders of the same library: every import looks
// for another folder's catalogue already holding the path, and that look must not grow with the
// number of folders. The scan of one folder of small PNG files runs alone, then beside F other
// watched folders (each with its own database of rows in its own folder), a fresh library each
// time; the ratio to the alone figure is what counts.
//
//   bench_overlap_scan [--files N] [--folders F1,F2,...] [--rows R] [--runs K] [--data DIR]
//
// --files    new files in the scanned folder (default 6000); reused while DIR holds them
// --folders  the other folders' counts to run beside (default 0,30,150)
// --rows     file rows in each other folder's database (default 200)
// --runs     scans per count; the median is reported (default 3)
// --data     where the generated files live (default $TMPDIR/tessara-bench-overlap)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <vips/vips.h>

#include "bench_library.h"
#include "db/directory_db.h"
#include "services/media/image_decode.h"
#include "services/tasks/scan_directory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tessara;

fs::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

std::size_t count_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// Small PNG files of distinct content, so each one is a new item.
void generate(const fs::path& dir, int files) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  services::ensure_vips_started();
  std::vector<unsigned char> pixels(16 * 16 * 3);
  for (int i = 0; i < files; ++i) {
    for (std::size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<unsigned char>((i >> (8 * (p % 3))) + p);
    VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), 16, 16, 3, VIPS_FORMAT_UCHAR);
    const std::string name = (dir / fmt::format("file-{:05}.png", i)).string();
    if (!image || vips_pngsave(image, name.c_str(), nullptr) != 0) {
      std::fprintf(stderr, "cannot write %s: %s\n", name.c_str(), vips_error_buffer());
      std::exit(1);
    }
    g_object_unref(image);
  }
}

// One scan of `media` into a fresh library beside `folders` other watched folders: seconds.
double scan_once(const fs::path& media, int folders, int rows) {
  bench::BenchLibrary lib;
  const db::LibraryContext& library = lib.primary();
  {
    auto conn = lib.pool().get();
    for (int f = 0; f < folders; ++f) {
      const fs::path other = lib.root / "others" / fmt::format("folder-{}", f);
      fs::create_directories(other);
      conn->execute("INSERT INTO watch_directories (path) VALUES (?1)", other.string());
      const std::int64_t id = conn->last_insert_rowid();
      auto dir = db::directory_db_pool(library.directory_dbs, id).get();
      db::Transaction tx(*dir);
      for (int r = 0; r < rows; ++r) {
        dir->execute("INSERT INTO images (filename, file_hash) VALUES ('f.png', ?1)", fmt::format("{}-{}", f, r));
        dir->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", dir->last_insert_rowid(),
                     (other / fmt::format("p-{}.png", r)).string());
      }
      tx.commit();
    }
    conn->execute("INSERT INTO watch_directories (path) VALUES (?1)", media.string());
  }
  const std::int64_t id = lib.pool().get()->query_one<std::int64_t>("SELECT MAX(id) FROM watch_directories");
  const auto start = Clock::now();
  const services::ScanCounts counts =
      services::run_directory_scan(*lib.state, library, media.string(), id, true, false, true);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (counts.imported != count_files(media)) {
    std::fprintf(stderr, "imported %llu of %zu files\n", static_cast<unsigned long long>(counts.imported),
                 count_files(media));
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 6000, rows = 200, runs = 3;
  std::vector<int> counts{0, 30, 150};
  fs::path data = temp_root() / "tessara-bench-overlap";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc)
      files = std::atoi(argv[++i]);
    else if (a == "--rows" && i + 1 < argc)
      rows = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--data" && i + 1 < argc)
      data = argv[++i];
    else if (a == "--folders" && i + 1 < argc) {
      counts.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) counts.push_back(std::atoi(item.c_str()));
    } else {
      std::fprintf(stderr, "usage: %s [--files N] [--folders F1,F2,...] [--rows R] [--runs K] [--data DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  if (count_files(data) != static_cast<std::size_t>(files)) {
    std::printf("generating %d files in %s\n", files, data.string().c_str());
    generate(data, files);
  }
  std::printf("| other folders | scan of %d new files, median of %d | ratio to alone |\n|---|---|---|\n", files, runs);
  double alone = 0;
  for (const int folders : counts) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) times.push_back(scan_once(data, folders, rows));
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    if (alone == 0) alone = median;
    std::printf("| %d | %.2f s | %.2f× |\n", folders, median, median / alone);
    std::fflush(stdout);
  }
  return 0;
}
