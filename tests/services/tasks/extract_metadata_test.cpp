/*
 * Runs the extract_metadata task on small PNG files and checks what it leaves in the images row,
 * the log and the returned error text. Most tests write a file and its row, choose the folder's
 * metadata format, call the task through run(), where an empty string means no error, and read the
 * row back as text. The retry test instead sends the task through the real worker loop, and the
 * last test adds the import step that comes before the metadata. SQL triggers make chosen updates
 * fail on demand.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.h"
#include "core/async_locks.h"
#include "services/metadata/generation_sidecar.h"
#include "services/media/file_identity.h"
#include "services/media/thumbnails.h"
#include "services/metadata/png_fixture.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_worker.h"
#include "services/tasks/task_fixture.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::iend_chunk;
using tessara::testing::ihdr_chunk;
using tessara::testing::kPngSignature;
using tessara::testing::text_chunk;
using tessara::testing::read_file;
using tessara::testing::write_file;

const std::string kA1111 =
    "a red fox\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7.5, Seed: 123, Model: m1";
// The sampler node has no links to the text nodes, so the prompt depends on the node ids set for
// the folder: "6" gives "a castle", and 6 with 12 gives both texts joined by a newline.
const std::string kComfyGraph = R"({
  "3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 30, "cfg": 6, "sampler_name": "dpmpp"}},
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a castle"}},
  "12": {"class_type": "CLIPTextEncode", "inputs": {"text": "at dusk"}}
})";

// The generation columns of one row, as text ("" for NULL).
struct Row {
  // Numbers are held as text too, so a default Row equals a database row in which nothing was
  // written. NULL and a stored empty string look the same here.
  std::string prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale;
  bool operator==(const Row&) const = default;
};
// GoogleTest finds this operator through the type's namespace and uses it to print both rows when
// a comparison fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.prompt << "|" << r.negative_prompt << "|" << r.model_name << "|" << r.sampler << "|" << r.seed
            << "|" << r.steps << "|" << r.cfg_scale << "}";
}

// The hash and size columns of one row.
struct Stored {
  std::string hash;
  std::int64_t width, height;
  bool operator==(const Stored&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Stored& s) {
  return os << "{" << s.hash << " " << s.width << "x" << s.height << "}";
}

class ExtractMetadata : public ::testing::Test, public testing::TaskFixture {
 protected:
  // The helpers below use dir, so the folder's row has to exist before a test body starts.
  ExtractMetadata() { dir = add_watch_directory(folder()); }

  // A PNG with these text chunks and an images row for it; returns the image id.
  std::int64_t add_png(const std::string& name, const std::vector<std::pair<std::string, std::string>>& chunks) {
    // Signature, header, text chunks and end chunk are enough for reading text; no pixel data is
    // added, so this is not a complete picture.
    std::string bytes = kPngSignature + ihdr_chunk();
    for (const auto& [k, v] : chunks) bytes += text_chunk(k, v);
    write_file(folder() / name, bytes + iend_chunk());
    auto c = dir_conn(dir);
    // This is not the file's real hash, which lets a test tell whether the import step replaced
    // it.
    c->execute("INSERT INTO images (filename, file_hash) VALUES (?1, ?2)", name, "hash-" + name);
    const std::int64_t id = c->last_insert_rowid();
    c->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", id, (folder() / name).string());
    return id;
  }
  // Each call writes all three columns, so leaving out a node list resets it to NULL instead of
  // keeping the one from an earlier call.
  void set_folder(const std::string& format, std::optional<std::string> positive = std::nullopt,
                  std::optional<std::string> negative = std::nullopt) {
    conn()->execute(
        "UPDATE watch_directories SET metadata_format = ?1, comfyui_prompt_node_ids = ?2, "
        "comfyui_negative_node_ids = ?3 WHERE id = ?4",
        format, positive, negative, dir);
  }
  std::string extract(std::int64_t image, const std::string& name) {
    return run("extract_metadata",
               Json{{"image_id", image}, {"directory_id", dir}, {"image_path", (folder() / name).string()}});
  }
  // Takes the connection as a parameter because the same columns are read from a directory
  // database and from the library.
  static Row read_row(db::Connection& c, std::int64_t image) {
    auto st = c.prepare(
        "SELECT COALESCE(prompt,''), COALESCE(negative_prompt,''), COALESCE(model_name,''), COALESCE(sampler,''), "
        "COALESCE(seed,''), COALESCE(CAST(steps AS TEXT),''), COALESCE(CAST(cfg_scale AS TEXT),'') FROM images "
        "WHERE id = ?1");
    st.bind(1, image);
    // A missing row must not come back as an empty Row, which would pass for "nothing written".
    if (!st.step()) throw std::runtime_error("no row");
    return {st.get<std::string>(0), st.get<std::string>(1), st.get<std::string>(2), st.get<std::string>(3),
            st.get<std::string>(4), st.get<std::string>(5), st.get<std::string>(6)};
  }
  Row row_of(std::int64_t image) { return read_row(*dir_conn(dir), image); }

  std::int64_t dir = 0;
  core::log::Capture logs;
};

TEST_F(ExtractMetadata, FolderFormatChoosesTheReaderAndPresentValuesAreWritten) {
  // kA1111 taken apart: the line before "Negative prompt:" is the prompt, the rest of that line
  // the negative one, and the comma-separated settings fill the other columns.
  const Row a1111{"a red fox", "blurry", "m1", "Euler a", "123", "20", "7.5"};
  struct Case {
    const char* name;
    std::string format;
    std::vector<std::pair<std::string, std::string>> chunks;
    Row expected;
  };
  // In the last case the settings line holds just a seed, so the columns without a value stay
  // empty and the task still succeeds.
  const std::vector<Case> cases{
      {"a1111 text in an auto folder", "auto", {{"parameters", kA1111}}, a1111},
      {"a1111 wins over a graph in an auto folder", "auto", {{"prompt", kComfyGraph}, {"parameters", kA1111}}, a1111},
      {"a folder set to none reads nothing", "none", {{"parameters", kA1111}}, Row{}},
      {"an unknown format finds nothing", "exif", {{"parameters", kA1111}}, Row{}},
      {"prompt and seed only", "a1111", {{"parameters", "p\nSeed: 77"}},
       Row{"p", "", "", "", "77", "", ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_folder(c.format);
    const std::string file = "case" + std::to_string(n++) + ".png";
    const std::int64_t image = add_png(file, c.chunks);
    EXPECT_EQ(extract(image, file), "");
    EXPECT_EQ(row_of(image), c.expected);
  }
  // Image 1 belongs to the first case, whose folder is set to "auto": the log names the format
  // that was found, not the folder's setting.
  EXPECT_TRUE(logs.contains("[TaskQueue] Metadata extracted for image #1 (format: a1111)"));
}

// The PNG offers both a graph and a1111 text, and node 6 is configured, yet none of it reaches the
// row. Columns the sidecar leaves unset stay empty instead of being filled from the PNG.
TEST_F(ExtractMetadata, SidecarWinsOverThePngEvenInAComfyFolder) {
  set_folder("comfyui", "6");
  const std::int64_t image = add_png("gen.png", {{"prompt", kComfyGraph}, {"parameters", kA1111}});
  metadata::GenerationSidecar sidecar;
  sidecar.schema = metadata::kSidecarSchema;
  // The hash is taken from the file add_png has just written, so this must come after it, and the
  // PNG must not be rewritten later.
  sidecar.image_sha256 = metadata::file_sha256_hex(folder() / "gen.png");
  sidecar.generation.prompt = "from the studio";
  sidecar.generation.steps = 12;
  sidecar.generation.source_format = "studio";
  fs::create_directory(folder() / metadata::kSidecarFolderName);
  // The sidecar's name keeps the image's extension: gen.png becomes gen.png.json, in a subfolder
  // next to the image.
  write_file(folder() / metadata::kSidecarFolderName / "gen.png.json",
             metadata::generation_sidecar_to_json(sidecar).dump());

  EXPECT_EQ(extract(image, "gen.png"), "");
  EXPECT_EQ(row_of(image), (Row{"from the studio", "", "", "", "", "12", ""}));
  EXPECT_TRUE(logs.contains("(format: studio)"));
}

TEST_F(ExtractMetadata, ComfyNodeIdListsAsStored) {
  struct Case {
    std::optional<std::string> positive;
    std::string prompt;           // "" when nothing is written
    std::string mismatch_message;  // the Info line's message when nothing is written
  };
  // In the first case " 6 , 12 ," is split at the commas, the blanks are trimmed and the empty
  // last part is dropped, leaving 6 and 12. The JSON form drops its empty entry likewise. "[6,
  // 12]" ends up as "[6" and "12]", which name no node.
  const std::vector<Case> cases{
      {" 6 , 12 ,", "a castle\nat dusk", ""},
      {R"(["6", "", "12"])", "a castle\nat dusk", ""},
      {R"(["12"])", "at dusk", ""},
      // Not an array of strings: split at the comma, brackets included, so no node matches.
      {"[6, 12]", "", "ComfyUI metadata found but configured nodes yielded no prompts"},
      {"  ", "", "ComfyUI metadata found but no node mapping configured"},
      {std::nullopt, "", "ComfyUI metadata found but no node mapping configured"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.positive.value_or("NULL"));
    set_folder("auto", c.positive);
    const std::string file = "comfy" + std::to_string(n++) + ".png";
    const std::int64_t image = add_png(file, {{"prompt", kComfyGraph}});
    EXPECT_EQ(extract(image, file), "");
    const Row got = row_of(image);
    EXPECT_EQ(got.prompt, c.prompt);
    // The graph also holds seed 42 and a sampler, so an empty Row shows that without a prompt the
    // other values are not written either.
    if (c.prompt.empty()) {
      EXPECT_EQ(got, Row{});
      // Two cases share the same message, so the image id is what ties the log line to this case.
      EXPECT_TRUE(logs.contains("[TaskQueue] Metadata config mismatch for image #" + std::to_string(image) + ": " +
                                c.mismatch_message));
    } else {
      // These come from node 3, which is not in the configured list: the list selects prompt nodes
      // only.
      EXPECT_EQ(got.seed, "42");
      EXPECT_EQ(got.sampler, "dpmpp");
    }
  }
}

TEST_F(ExtractMetadata, WithoutDirectoryTheLibraryRowIsUpdated) {
  write_file(folder() / "lib.png", kPngSignature + ihdr_chunk() + text_chunk("parameters", kA1111) + iend_chunk());
  conn()->execute("INSERT INTO images (filename, file_hash) VALUES ('lib.png', 'h-lib')");
  const std::int64_t image = conn()->last_insert_rowid();
  // Leaving out directory_id is what sends the update to the library's own images table.
  EXPECT_EQ(run("extract_metadata", Json{{"image_id", image}, {"image_path", (folder() / "lib.png").string()}}), "");
  EXPECT_EQ(read_row(*conn(), image).prompt, "a red fox");
}

TEST_F(ExtractMetadata, FailedUpdateFailsTheTaskWhichIsRetried) {
  set_folder("auto");
  const std::int64_t image = add_png("locked.png", {{"parameters", kA1111}});
  // The trigger fires for updates that set the prompt column, and ABORT undoes the whole
  // statement, so its other columns are not written either.
  dir_conn(dir)->exec(
      "CREATE TRIGGER refuse_prompt BEFORE UPDATE OF prompt ON images "
      "BEGIN SELECT RAISE(ABORT, 'prompt writes refused'); END;");

  // The real workers with the registered bodies, retrying at once.
  TaskWorkerOptions options;
  options.timings.idle_wait = std::chrono::milliseconds(20);
  options.timings.error_sleep = std::chrono::milliseconds(10);
  // A zero delay makes a failed task due again at once, so the attempts follow each other without
  // a real wait.
  options.timings.retry_delay_seconds = [](std::int64_t) { return std::int64_t{0}; };
  core::Runtime runtime{2};
  auto& q = *state->task_queue;
  // The loop takes this flag as its stop signal, so it must be set before the loop is spawned.
  q.running->store(true);
  // use_future turns the coroutine into a std::future, which lets the test wait below until the
  // loop has really ended.
  auto loop = boost::asio::co_spawn(
      runtime.executor(),
      task_worker_loop(state, 0, q.running, q.paused, std::make_shared<core::AsyncSemaphore>(1), q.task_wakeup, options),
      boost::asio::use_future);
  const auto id = enqueue_task(*state, "extract_metadata",
                               Json{{"image_id", image}, {"directory_id", dir},
                                    {"image_path", (folder() / "locked.png").string()}},
                               0, image);
  ASSERT_TRUE(id.has_value());
  // The result is kept and asserted later, so that the loop is stopped first even when the task
  // never reaches "failed".
  const bool ended = testing::eventually([&] { return row(*id).status == "failed"; });
  q.running->store(false);
  // Clearing the flag comes before the wake-up, so a worker woken from its idle wait already sees
  // that it should stop.
  q.task_wakeup->notify_all();
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(180)), std::future_status::ready);
  ASSERT_TRUE(ended) << row(*id).status;

  const auto r = row(*id);
  // Three attempts match the three warnings counted below, one for each. The stored error carries
  // the "Internal error: " prefix, the log line does not.
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(r.error_message, "Internal error: Database update failed: prompt writes refused");
  EXPECT_EQ(logs.count("[WARN] [TaskQueue] Metadata extraction error for image #" + std::to_string(image) +
                       ": Database update failed: prompt writes refused"),
            3u);
  EXPECT_EQ(row_of(image), Row{});
}

// With complete_import the task first stores the file's current hash and size on its row and
// makes the thumbnail named by that hash; the metadata follows only when that step succeeded.
TEST_F(ExtractMetadata, ImportCompletionRefreshesHashAndDimensionsFirst) {
  // Each row starts with the same hash and a size of 8x6, which differs from the pictures written
  // below, so a refreshed value can be told from a kept one.
  auto add_row = [&](const std::string& name) {
    auto c = dir_conn(dir);
    c->execute("INSERT INTO images (filename, file_hash, width, height) VALUES (?1, 'aaaaaaaaaaaaaaaa', 8, 6)", name);
    return c->last_insert_rowid();
  };
  auto stored = [&](std::int64_t image) {
    auto c = dir_conn(dir);
    return Stored{c->query_one<std::string>("SELECT file_hash FROM images WHERE id = ?1", image),
                  c->query_one<std::int64_t>("SELECT width FROM images WHERE id = ?1", image),
                  c->query_one<std::int64_t>("SELECT height FROM images WHERE id = ?1", image)};
  };
  auto complete = [&](std::int64_t image, const fs::path& path) {
    return run("extract_metadata", Json{{"image_id", image}, {"directory_id", dir}, {"image_path", path.string()},
                                        {"complete_import", true}});
  };
  // The path follows from the hash alone under this root, so a test can name a thumbnail before
  // the task has made it.
  auto thumb = [&](const std::string& hash) { return thumbnail_path(root(), hash); };
  const Stored before{"aaaaaaaaaaaaaaaa", 8, 6};
  fs::create_directories(thumbnails_dir(root()));
  write_file(thumb(before.hash), "old thumbnail");

  // Content that changed on disk: new hash and size, a thumbnail under the new name, the old kept.
  const fs::path grown = folder() / "grown.png";
  tessara::testing::write_solid(grown, 40, 30);
  // The hash covers the file's bytes, so it is computed after the picture is written and before
  // the task runs.
  const std::string grown_hash = full_file_hash(grown);
  const std::int64_t changed = add_row("grown.png");
  EXPECT_EQ(complete(changed, grown), "");
  EXPECT_EQ(stored(changed), (Stored{grown_hash, 40, 30}));
  // The WebP chunk names "VP8 ", "VP8L" and "VP8X" share these three letters, so the check does
  // not depend on which encoding was chosen.
  EXPECT_EQ(tessara::testing::webp_kind(thumb(grown_hash)).substr(0, 3), "VP8");
  EXPECT_EQ(read_file(thumb(before.hash)), "old thumbnail");

  // Dimensions that cannot be read keep the stored ones; the hash is still refreshed.
  const fs::path notes = folder() / "notes.png";
  write_file(notes, "not a picture");
  const std::int64_t unreadable = add_row("notes.png");
  // A file that is no picture does not fail the task: the result is empty, the hash is new and 8x6
  // stays.
  EXPECT_EQ(complete(unreadable, notes), "");
  EXPECT_EQ(stored(unreadable), (Stored{full_file_hash(notes), 8, 6}));

  // A thumbnail already under the new name is left as it is, outdated or not.
  const fs::path wide = folder() / "wide.png";
  tessara::testing::write_solid(wide, 50, 20, {10, 200, 10, 255});
  // Planted under the hash of the finished file, where the task would put its own thumbnail; the
  // marker text shows afterwards whether it was overwritten.
  write_file(thumb(full_file_hash(wide)), "outdated");
  const std::int64_t kept = add_row("wide.png");
  EXPECT_EQ(complete(kept, wide), "");
  EXPECT_EQ(stored(kept), (Stored{full_file_hash(wide), 50, 20}));
  EXPECT_EQ(read_file(thumb(full_file_hash(wide))), "outdated");

  // A gone file changes nothing; an id without a row still gets its thumbnail.
  const std::int64_t gone = add_row("gone.png");
  // This file was never written, and a missing file counts as nothing to do, not as an error.
  EXPECT_EQ(complete(gone, folder() / "gone.png"), "");
  EXPECT_EQ(stored(gone), before);
  const fs::path tall = folder() / "tall.png";
  tessara::testing::write_solid(tall, 20, 50, {10, 10, 200, 255});
  // The row just added has the highest id so far, so adding 100 gives an id without a row. The
  // update then matches nothing, which SQL does not treat as an error.
  EXPECT_EQ(complete(gone + 100, tall), "");
  EXPECT_TRUE(fs::exists(thumb(full_file_hash(tall))));

  // A refused update fails the task before the metadata is read.
  const std::int64_t refused = add_png("refused.png", {{"parameters", kA1111}});
  // Only updates of file_hash are refused, so a prompt could still be written; the empty Row below
  // therefore shows that the task stopped before the metadata step. The trigger comes last because
  // it would also refuse the hash updates of the cases above.
  dir_conn(dir)->exec(
      "CREATE TRIGGER refuse_hash BEFORE UPDATE OF file_hash ON images "
      "BEGIN SELECT RAISE(ABORT, 'hash writes refused'); END;");
  EXPECT_EQ(complete(refused, folder() / "refused.png"), "Internal error: Database error: hash writes refused");
  EXPECT_EQ(row_of(refused), Row{});
  EXPECT_EQ(dir_conn(dir)->query_one<std::string>("SELECT file_hash FROM images WHERE id = ?1", refused),
            "hash-refused.png");
}

}  // namespace
}  // namespace tessara::services
