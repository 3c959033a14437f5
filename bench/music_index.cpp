// Re-indexing unchanged music: what every directory scan pays for a music folder whose files have
// not changed. A generated library of N folders x 10 tracks (one short mp3 copied, then tagged by
// this program through TagLib: half the folders carry an embedded cover, the other half a
// cover.jpg beside the tracks; folders are not named after their albums, so a folder cover is
// only accepted after the check for other albums in the folder) is indexed once with force outside
// the timing; each benchmark iteration then runs index_music_track without force over every track.
//
//   BM_ReindexUnchanged/F   F folders (10 F tracks), every track skipped as unchanged
//   BM_SkipFloor/F          the floor: per track one stat and the current-row SELECT on a pooled
//                           connection, i.e. the least a skip can cost
//   BM_FolderQuery{Range,Like}/F  per track, only the "other tracks in this folder" query: the
//                           index-driven byte range we use, and the LIKE pattern it replaces
//
// Counters: tracks, per_track (wall time per track), first_index_s (the untimed forced first pass).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <sys/stat.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <unistd.h>

#include "core/log.h"
#include "db/library.h"
#include "platform/process.h"
#include "services/music/music_index.h"

namespace {

namespace fs = std::filesystem;
using namespace tessara;
using Clock = std::chrono::steady_clock;

constexpr int kTracksPerFolder = 10;

fs::path make_temp_root() {
  std::string base = (fs::temp_directory_path() / "tessara-bench-music-XXXXXX").string();
  if (!::mkdtemp(base.data())) std::abort();
  return base;
}

void ffmpeg(std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(120);
  if (!platform::run_process(o).success()) {
    fmt::print(stderr, "ffmpeg failed\n");
    std::abort();
  }
}

std::string read_all(const fs::path& p) {
  std::string out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) std::abort();
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

struct MusicLibrary {
  fs::path root = make_temp_root();
  std::unique_ptr<db::LibraryContext> library;
  std::vector<fs::path> tracks;
  double first_index_s = 0;

  explicit MusicLibrary(int folders) {
    core::log::set_stdout(false);
    fs::create_directories(root / "lib");
    library = std::make_unique<db::LibraryContext>(db::open_library(root / "lib", "Bench"));
    const fs::path base = root / "base.mp3";
    const fs::path cover = root / "cover.jpg";
    const fs::path embedded = root / "embedded.png";
    ffmpeg({"-f", "lavfi", "-t", "0.3", "-i", "anullsrc=r=8000:cl=mono", "-c:a", "libmp3lame", "-b:a", "32k",
            "-map_metadata", "-1", base.string()});
    ffmpeg({"-f", "lavfi", "-i", "color=c=navy:s=300x300", "-frames:v", "1", cover.string()});
    ffmpeg({"-f", "lavfi", "-i", "color=c=olive:s=300x300", "-frames:v", "1", embedded.string()});
    const std::string picture = read_all(embedded);

    for (int f = 0; f < folders; ++f) {
      const fs::path folder = root / "music" / fmt::format("Artist {:03}", f % 100) / fmt::format("Disc {:05}", f);
      fs::create_directories(folder);
      const bool with_embedded = f % 2 == 0;
      if (!with_embedded) fs::copy_file(cover, folder / "cover.jpg");
      for (int i = 1; i <= kTracksPerFolder; ++i) {
        const fs::path track = folder / fmt::format("{:02} Track.mp3", i);
        fs::copy_file(base, track);
        TagLib::MPEG::File file(track.c_str(), false);
        auto* tag = file.ID3v2Tag(true);
        tag->setTitle(TagLib::String(fmt::format("Track {}", i), TagLib::String::UTF8));
        tag->setArtist(TagLib::String(fmt::format("Artist {:03}", f % 100), TagLib::String::UTF8));
        tag->setAlbum(TagLib::String(fmt::format("Album {:05}", f), TagLib::String::UTF8));
        tag->setYear(1990 + f % 30);
        tag->setTrack(i);
        if (with_embedded) {
          auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
          frame->setMimeType("image/png");
          frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
          frame->setPicture(TagLib::ByteVector(picture.data(), static_cast<unsigned>(picture.size())));
          tag->addFrame(frame);
        }
        file.save(TagLib::MPEG::File::ID3v2);
        tracks.push_back(track);
      }
    }
    const auto t0 = Clock::now();
    for (const auto& t : tracks) services::music::index_music_track(*library, 1, t, true);
    first_index_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Counts track rewrites from here on, so the timed passes can prove they only skipped.
    library->pool.get()->exec(
        "CREATE TABLE bench_rewrites (n INTEGER NOT NULL); INSERT INTO bench_rewrites VALUES (0);"
        "CREATE TRIGGER bench_count AFTER UPDATE ON music_tracks BEGIN UPDATE bench_rewrites SET n = n + 1; END;");
  }
  std::int64_t rewrites() const {
    return library->pool.get()->query_one<std::int64_t>("SELECT n FROM bench_rewrites");
  }
  ~MusicLibrary() {
    library.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

MusicLibrary& library_of(int folders) {
  static std::map<int, std::unique_ptr<MusicLibrary>> made;
  auto& slot = made[folders];
  if (!slot) slot = std::make_unique<MusicLibrary>(folders);
  return *slot;
}

void report(benchmark::State& state, const MusicLibrary& lib) {
  state.counters["tracks"] = static_cast<double>(lib.tracks.size());
  state.counters["per_track"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(lib.tracks.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["first_index_s"] = lib.first_index_s;
}

void BM_ReindexUnchanged(benchmark::State& state) {
  MusicLibrary& lib = library_of(static_cast<int>(state.range(0)));
  const auto before = lib.rewrites();
  for (auto _ : state) {
    for (const auto& t : lib.tracks) services::music::index_music_track(*lib.library, 1, t, false);
  }
  if (lib.rewrites() != before) state.SkipWithError("tracks were rewritten: the pass must be all skips");
  report(state, lib);
}
BENCHMARK(BM_ReindexUnchanged)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SkipFloor(benchmark::State& state) {
  MusicLibrary& lib = library_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto conn = lib.library->pool.get();
    for (const auto& t : lib.tracks) {
      struct stat st {};
      ::stat(t.c_str(), &st);
      auto q = conn->prepare_cached(
          "SELECT t.file_size,t.modified_at,t.artwork_path,t.album_id,a.title FROM music_tracks t "
          "JOIN music_albums a ON a.id=t.album_id WHERE t.path = ?1 AND t.is_available = 1");
      q.bind(1, t.string());
      benchmark::DoNotOptimize(q.step());
    }
  }
  report(state, lib);
}
BENCHMARK(BM_SkipFloor)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void folder_query(benchmark::State& state, const char* sql, bool like) {
  MusicLibrary& lib = library_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto conn = lib.library->pool.get();
    for (const auto& t : lib.tracks) {
      const std::string folder = t.parent_path().string();
      auto q = conn->prepare_cached(sql);
      if (like)
        q.bind(1, folder + "/%");
      else
        q.bind_all(folder + "/", folder + "0");
      int rows = 0;
      while (q.step()) ++rows;
      benchmark::DoNotOptimize(rows);
    }
  }
  report(state, lib);
}
void BM_FolderQueryRange(benchmark::State& state) {
  folder_query(state,
               "SELECT t.path,a.title FROM music_tracks t JOIN music_albums a ON a.id=t.album_id "
               "WHERE t.is_available=1 AND t.path >= ?1 AND t.path < ?2",
               false);
}
void BM_FolderQueryLike(benchmark::State& state) {
  folder_query(state,
               "SELECT t.path,a.title FROM music_tracks t JOIN music_albums a ON a.id=t.album_id "
               "WHERE t.is_available=1 AND t.path LIKE ?1",
               true);
}
BENCHMARK(BM_FolderQueryRange)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Quadratic over the library: 2,000 folders take minutes, so it stops at 600.
BENCHMARK(BM_FolderQueryLike)->Arg(200)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
