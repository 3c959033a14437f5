/*
 * Runs generated PNGs through the whole import and checks what is left on disk, in the directory's
 * catalogue, in the sidecar and in the import log. The fixture builds a library with one watched
 * directory, "out", and a PNG that carries a known graph. Its run method follows the order a
 * caller needs: create an OutputPart in the destination, write and sync the bytes, then hand the
 * part over to import_generation_output. The tests cover repeated outputs, name clashes, refused
 * images, changes made during a save and two jobs racing for one output.
 */
#include "services/create/generation_import.h"

#include <barrier>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/crypto.h"
#include "core/events.h"
#include "core/text.h"
#include "db/directory_db.h"
#include "core/app_state.h"
#include "services/create/output_png.h"
#include "services/media/file_identity.h"
#include "services/media/thumbnails.h"
#include "services/metadata/generation_sidecar.h"
#include "support/generated_png.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::TempDir;

// The executed graph: a prompt node running its first variant, the model loader and the sampler.
std::string studio_graph() {
  // The variant's texts differ from the node's base face and base scene, so a catalogue prompt of
  // "a red fox, in snow" proves that the variant was used. It is stored as JSON text inside the
  // graph's JSON, hence the inner dump.
  const Json variant = {{"face", "a red fox"}, {"scene", "in snow"}};
  const Json graph = {
      {"4", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "flux-dev.safetensors"}}}}},
      {"6",
       {{"class_type", "BrindlePromptConditioning"},
        {"inputs",
         {{"face", "base face"},
          {"scene", "base scene"},
          {"separator", ", "},
          {"prompt_sets_json", Json::array({variant}).dump()},
          {"prompt_set_index", 2}}}}},
      {"8",
       {{"class_type", "BrindleSampler"},
        {"inputs", {{"seed", 123456}, {"steps", 28}, {"cfg", 3.5}, {"sampler_name", "euler"}}}}},
      {"9", {{"class_type", "BrindleImageSave"}, {"inputs", {{"images", Json::array({"8", 0})}}}}}};
  return graph.dump();
}

std::string hex_sha256(const std::string& bytes) { return core::lower_hex(core::sha256_digest(bytes)); }

class GenerationImport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "lib");
    fs::create_directories(root_.path() / "other");
    library_ = std::make_shared<db::LibraryContext>(db::open_library(root_.path() / "lib", "Local Library"));
    // The import looks the library up in this registry as well as taking it as an argument, so
    // both must name the same library for a save to succeed.
    state_.libraries = std::make_shared<db::LibraryRegistry>(library_);
    state_.events = std::make_shared<core::EventBus>();
    dir_id_ = add_directory("out");
    png_ = tessara::testing::generated_png(48, 32, studio_graph(), R"({"nodes":[{"id":6}]})");
  }

  // Creates the folder before its row, because fs::canonical throws for a path that does not
  // exist. The name fills both the folder and the name column.
  std::int64_t add_directory(const std::string& name) {
    fs::create_directories(root_.path() / name);
    auto conn = library_->pool.get();
    conn->execute("INSERT INTO watch_directories (path, name, enabled, show_images) VALUES (?1, ?1, 1, 1)",
                  fs::canonical(root_.path() / name).string());
    return conn->last_insert_rowid();
  }
  fs::path folder(const std::string& name = "out") const { return fs::canonical(root_.path() / name); }

  // Saves the bytes as one output of session-1. A directory id other than dir_id_ is taken to be
  // the folder "second", so a test that passes another id must have created that folder first.
  GenerationImportResult run(const std::string& bytes, std::int64_t dir, const std::string& output = "out-1",
                             std::optional<Json> provenance = Json{{"seed", 7}}) {
    GenerationImportInput in{"session-1", output, dir, folder(dir == dir_id_ ? "out" : "second"),
                             std::move(provenance), hex_sha256(bytes)};
    // The part is created inside the destination folder itself, and is moved into the import,
    // which owns it from then on.
    OutputPart part = OutputPart::create(in.destination);
    part.write_all(bytes);
    part.sync();
    return import_generation_output(state_, *library_, in, std::move(part));
  }
  // Uses the default output id "out-1" each time, so calls within one test share a log key unless
  // nothing was imported before.
  std::string refusal(const std::string& bytes) {
    try {
      run(bytes, dir_id_);
    } catch (const core::AppError& e) {
      return std::to_string(e.status()) + " " + e.message();
    }
    return "imported";
  }

  // The folder's entries other than the metadata folder.
  std::set<std::string> files(const std::string& name = "out") const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder(name)))
      if (e.path().filename() != ".brindle-create") out.insert(e.path().filename());
    return out;
  }
  // Opens a new connection on each call, so a test reads what the import has committed and holds
  // no connection open between steps.
  db::Connection log() const { return db::Connection::open(library_->root / "brindle-create.sqlite"); }
  std::int64_t log_rows() const { return log().query_one<std::int64_t>("SELECT COUNT(*) FROM imports"); }
  // The name is derived from the content: identical bytes give the same name, which is what lets
  // the import recognise a file it already has.
  std::string png_name() const { return "brindle-" + hex_sha256(png_) + ".png"; }

  TempDir root_;
  std::shared_ptr<db::LibraryContext> library_;
  core::AppState state_;
  std::int64_t dir_id_ = 0;
  std::string png_;
};

TEST_F(GenerationImport, ImportsOnceAndFindsTheSameOutputAgain) {
  const auto first = run(png_, dir_id_);
  EXPECT_EQ(first.status, "imported");
  EXPECT_EQ(first.filename, png_name());
  EXPECT_EQ(first.library_id, library_->uuid);
  EXPECT_EQ(first.sha256, hex_sha256(png_));
  EXPECT_EQ(tessara::testing::read_file(folder() / png_name()), png_);

  // The catalogue row carries what ran, the sidecar the record, the log both texts.
  auto conn = db::directory_db_pool(library_->directory_dbs, dir_id_).get();
  auto st = conn->prepare("SELECT prompt, seed, steps, cfg_scale, sampler, model_name FROM images WHERE id = ?1");
  st.bind(1, first.image_id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::string>(0), "a red fox, in snow");
  // The provenance seed 7 wins over the sampler's 123456, while steps, cfg and sampler below still
  // come from the graph.
  EXPECT_EQ(st.get<std::string>(1), "7");
  EXPECT_EQ(st.get<std::int64_t>(2), 28);
  EXPECT_EQ(st.get<double>(3), 3.5);
  EXPECT_EQ(st.get<std::string>(4), "euler");
  EXPECT_EQ(st.get<std::string>(5), "flux-dev.safetensors");
  // The log must use a rollback journal, not write-ahead logging.
  EXPECT_EQ(log().query_one<std::string>("PRAGMA journal_mode"), "delete");
  const Json meta = Json::parse(log().query_one<std::string>("SELECT metadata FROM imports"));
  // Both values are kept as text, not as nested JSON: the graph exactly as it was embedded and the
  // provenance as its dump.
  EXPECT_EQ(meta["prompt"], studio_graph());
  EXPECT_EQ(meta["brindle_create_execution"], R"({"seed":7})");
  EXPECT_TRUE(meta.contains("workflow"));

  // Same session, output, directory and bytes, but a new seed. No second file or row appears, yet
  // the sidecar is brought up to date, so "existing" does not mean that nothing was written.
  const auto again = run(png_, dir_id_, "out-1", Json{{"seed", 99}});
  EXPECT_EQ(again.status, "existing");
  EXPECT_EQ(again.image_id, first.image_id);
  EXPECT_EQ(again.filename, first.filename);
  EXPECT_EQ(files(), std::set<std::string>{png_name()});
  EXPECT_EQ(metadata::read_generation_sidecar(folder() / png_name()).sidecar->generation.seed, "99");

  // Another directory gets its own file and row.
  const std::int64_t second = add_directory("second");
  EXPECT_EQ(run(png_, second).status, "imported");
  EXPECT_EQ(files("second"), std::set<std::string>{png_name()});
  // Session and output id are the same in both imports, so the directory must be part of what
  // identifies a log row.
  EXPECT_EQ(log_rows(), 2);

  // Once the file is gone the output is imported afresh and its row replaced.
  fs::remove(folder() / png_name());
  const auto fresh = run(png_, dir_id_);
  EXPECT_EQ(fresh.status, "imported");
  EXPECT_EQ(fresh.filename, png_name());
  // Still two rows: the stale one for "out" was replaced, not joined by a third.
  EXPECT_EQ(log_rows(), 2);
}

// Face and scene made only while the graph ran (here by wildcard nodes) resolve to nothing: the
// save leaves the catalogue's prompt as it was, never an empty text over it.
TEST_F(GenerationImport, APromptThatResolvesToNothingKeepsTheCataloguesPrompt) {
  // The prompt node's face and scene below are links of the form [node id, output slot] instead of
  // strings, so the graph holds no text to read.
  const Json wildcard = {{"class_type", "BrindleWildcard"}, {"inputs", {{"seed", 5}}}};
  const Json graph = {
      {"6",
       {{"class_type", "BrindlePromptConditioning"},
        {"inputs", {{"face", Json::array({"20", 0})}, {"scene", Json::array({"21", 0})}, {"separator", ", "}}}}},
      {"20", wildcard},
      {"21", wildcard}};
  const std::string png = tessara::testing::generated_png(48, 32, graph.dump(), R"({"nodes":[{"id":6}]})");
  const auto first = run(png, dir_id_, "out-1", std::nullopt);
  auto conn = db::directory_db_pool(library_->directory_dbs, dir_id_).get();
  const std::string read = "SELECT prompt FROM images WHERE id = ?1";
  // The column must be NULL. An empty string would count as a prompt and fail here.
  EXPECT_EQ(conn->query_one<std::optional<std::string>>(read, first.image_id), std::nullopt);

  // What the catalogue learnt meanwhile stays when the same picture is saved again.
  conn->execute("UPDATE images SET prompt = 'a lighthouse at dusk' WHERE id = ?1", first.image_id);
  // A new output id with the same bytes takes the path that reuses the file, which still saves
  // metadata to the existing row. That write must not clear the prompt set above.
  const auto again = run(png, dir_id_, "out-2", std::nullopt);
  ASSERT_EQ(again.image_id, first.image_id);
  EXPECT_EQ(conn->query_one<std::optional<std::string>>(read, first.image_id), "a lighthouse at dusk");
}

// The thumbnail comes from the check's own decode: the very bytes the thumbnailer makes of the file.
TEST_F(GenerationImport, ThumbnailIsTheThumbnailersOwn) {
  const struct {
    std::uint32_t w, h;
  } sizes[] = {{48, 32}, {900, 500}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.w);
    const std::string bytes = tessara::testing::generated_png(size.w, size.h, studio_graph(), "{}");
    // The width goes into the output id, giving "out-48" and "out-900", so the second picture is
    // not looked up as a repeat of the first.
    const auto r = run(bytes, dir_id_, "out-" + std::to_string(size.w));
    ASSERT_EQ(r.status, "imported");
    const fs::path image = folder() / r.filename;
    const fs::path expected = root_.path() / "expected.webp";
    // The reference is made from the saved file with the same size constant, then compared byte
    // for byte with the thumbnail stored under the file's hash.
    ASSERT_TRUE(generate_image_thumbnail(image.string(), expected.string(), kThumbnailSize));
    EXPECT_EQ(tessara::testing::read_file(thumbnail_path(library_->root, compute_file_hash(image))),
              tessara::testing::read_file(expected));
  }
}

TEST_F(GenerationImport, NamesNeverReplaceAFileAndIdenticalOnesAreReused) {
  // Occupies the expected name with other content, so a check of the name alone would wrongly take
  // this file for the import.
  tessara::testing::write_file(folder() / png_name(), "another image");
  const auto r = run(png_, dir_id_);
  EXPECT_EQ(r.status, "imported");
  EXPECT_EQ(r.filename, "brindle-" + hex_sha256(png_) + "-1.png");
  EXPECT_EQ(tessara::testing::read_file(folder() / png_name()), "another image");

  // The identical file under a name the log does not know (another output) is taken as it is.
  const auto reused = run(png_, dir_id_, "out-2");
  // The search must go past the occupied first name and compare content to find the "-1" file.
  EXPECT_EQ(reused.status, "existing");
  EXPECT_EQ(reused.filename, r.filename);
  EXPECT_EQ(reused.image_id, r.image_id);
  EXPECT_EQ(files().size(), 2u);
  // Each output gets its own log row, even when two of them share one file and one image.
  EXPECT_EQ(log_rows(), 2);
}

TEST_F(GenerationImport, RefusesWhatIsNotAGeneratedPng) {
  using tessara::testing::picture_bytes;
  using tessara::testing::png_header_only;
  const std::string not_png = "400 Only generated PNG images can be imported";
  const std::string invalid = "400 Generation output is not a valid supported PNG";
  // Width 16385 is one over the limit of 16384. The first cut keeps the four letters "IDAT" and
  // six bytes after them. An end chunk is 12 bytes (length, type and checksum, four each), so
  // dropping 12 removes it whole and dropping 4 removes only its checksum.
  const struct {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"jpeg", picture_bytes(8, 8, ".jpg"), not_png},
      {"webp", picture_bytes(8, 8, ".webp"), not_png},
      {"empty", "", not_png},
      {"too wide", png_header_only(16'385, 1), invalid},
      {"too much to decode", png_header_only(16'384, 8'193), invalid},
      {"cut inside its pixel data", png_.substr(0, png_.find("IDAT") + 10), invalid},
      {"no header", tessara::testing::kPngSignature + tessara::testing::iend_chunk(), invalid},
      // Every pixel decodes, but the file stops before its end chunk.
      {"no end chunk", png_.substr(0, png_.size() - 12), invalid},
      {"cut inside its end chunk", png_.substr(0, png_.size() - 4), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(c.bytes), c.expected);
    // A refusal must also remove the part, or it would show up in this listing. It also means that
    // no case can affect the next.
    EXPECT_TRUE(files().empty());
  }
  // Bytes after the end chunk are left alone, as decoders leave them.
  EXPECT_EQ(refusal(png_ + "\n"), "imported");
  // files() returns its own set, so removing entries does not disturb the loop.
  for (const auto& name : files()) fs::remove(folder() / name);

  // At the limits the header passes and the decoder has the last word.
  EXPECT_EQ(refusal(png_header_only(16'384, 8'192)), invalid);
  // 16384 x 8192 passes where one more row was refused above. Pixel count alone does not decide:
  // 16384 x 16384 passes with a third argument of 0 and fails with 2.
  EXPECT_TRUE(png_header_within_limits(*parse_png_header(png_header_only(16'384, 8'192))));
  EXPECT_TRUE(png_header_within_limits(*parse_png_header(png_header_only(16'384, 16'384, 0))));
  EXPECT_FALSE(png_header_within_limits(*parse_png_header(png_header_only(16'384, 16'384, 2))));
}

TEST_F(GenerationImport, ChangesWhileSavingLeaveNoFile) {
  // A library unmounted while the output downloaded.
  auto other = std::make_shared<db::LibraryContext>(db::open_library(root_.path() / "other", "Other"));
  // The import still receives library_, but the registry now lists only the other library, as
  // after an unmount.
  state_.libraries = std::make_shared<db::LibraryRegistry>(other);
  EXPECT_EQ(refusal(png_), "400 Selected library was unmounted while saving");
  state_.libraries = std::make_shared<db::LibraryRegistry>(library_);

  // The destination folder replaced by another one at the same path.
  GenerationImportInput in{"s", "o", dir_id_, folder(), std::nullopt, hex_sha256(png_)};
  OutputPart part = OutputPart::create(in.destination);
  part.write_all(png_);
  // The rename takes the unfinished part along, and the new folder gets the old path. The path
  // still matches the input, so the import has to notice that it is a different folder.
  fs::rename(folder(), root_.path() / "moved");
  fs::create_directory(root_.path() / "out");
  try {
    import_generation_output(state_, *library_, in, std::move(part));
    ADD_FAILURE() << "imported into a replaced folder";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.message(), "Destination changed while saving");
  }
  EXPECT_TRUE(files().empty());
  // The part was carried off to the moved folder and must be cleaned up there too.
  EXPECT_TRUE(fs::is_empty(root_.path() / "moved"));

  // A catalogue that refuses the file takes its image and sidecar away again.
  db::retire_directory_db(library_->directory_dbs, dir_id_);
  EXPECT_EQ(refusal(png_), "500 Connection pool error: directory " + std::to_string(dir_id_) + " was removed");
  EXPECT_TRUE(files().empty());
  // The metadata folder itself stays; only the sidecar inside it is withdrawn.
  EXPECT_TRUE(fs::is_empty(folder() / ".brindle-create"));
}

TEST_F(GenerationImport, TwoJobsOfOneOutputEndAsOneImport) {
  // Both threads write their parts in full before they meet here, so the two import calls start as
  // close together as possible.
  std::barrier start(2);
  std::vector<std::string> statuses(2);
  std::vector<std::thread> jobs;
  for (int i = 0; i < 2; ++i) {
    jobs.emplace_back([&, i] {
      GenerationImportInput in{"session-1", "out-1", dir_id_, folder(), Json::object(), hex_sha256(png_)};
      OutputPart part = OutputPart::create(in.destination);
      part.write_all(png_);
      start.arrive_and_wait();
      // Each thread writes its own element, and the vector is read only after both joins, so no
      // lock is needed.
      statuses[i] = import_generation_output(state_, *library_, in, std::move(part)).status;
    });
  }
  for (auto& t : jobs) t.join();
  // Either thread may win, so the statuses are compared without regard to order.
  EXPECT_EQ(std::multiset<std::string>(statuses.begin(), statuses.end()),
            (std::multiset<std::string>{"existing", "imported"}));
  EXPECT_EQ(files(), std::set<std::string>{png_name()});
}

}  // namespace
}  // namespace tessara::services
