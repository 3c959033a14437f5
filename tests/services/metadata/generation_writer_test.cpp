/*
 * Checks writing the sidecar for a PNG, with its content gathered from the image's text chunks and
 * an optional provenance record. The fixture builds a small PNG for each test, and a helper turns
 * a refused write into its message so that cases stay short. The tests pin the exact bytes of the
 * file, the precedence of the record over the image, and the conditions under which nothing may be
 * written. Results are read back from disk, partly through the sidecar reader.
 */
#include "services/metadata/generation_writer.h"

#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "services/metadata/generation_sidecar.h"
#include "services/metadata/png_fixture.h"
#include "support/test_env.h"

namespace tessara::services::metadata {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::TempDir;

// This graph supplies the seed "7" and the model "m" expected below. It has no text node, so the
// prompt stays null.
constexpr const char* kGenerationWriterGraph =
    R"({"3":{"class_type":"KSampler","inputs":{"seed":7}},"4":{"class_type":"UNETLoader","inputs":{"unet_name":"m"}}})";

class GenerationWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace tessara::testing;
    image_ = dir_.path() / "brindle-a.png";
    // The chunks stand in the order prompt, workflow, Comment, which differs from the order in
    // which the sidecar lists them.
    write_file(image_, kPngSignature + ihdr_chunk() + text_chunk("prompt", kGenerationWriterGraph) +
                           text_chunk("workflow", R"({"nodes":[1]})") + text_chunk("Comment", "hi") + iend_chunk());
    sidecar_ = dir_.path() / ".brindle-create" / "brindle-a.png.json";
  }

  // The reason of a refused write.
  std::string refusal(const std::optional<Json>& record = std::nullopt) {
    // Hashes the image anew for each call, so a second write carries the same digest as the
    // sidecar left by the first. Reaching the last line means nothing was thrown, hence "written".
    try {
      write_generation_metadata(image_, file_sha256_hex(image_), record);
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.status(), 400);
      return e.message();
    }
    return "written";
  }

  std::vector<std::string> metadata_folder_entries() const {
    std::vector<std::string> names;
    // This iterator throws if the folder does not exist, so call it only once the folder has been
    // made. It lists every entry, which also exposes leftover temporary files.
    for (const auto& e : fs::directory_iterator(dir_.path() / ".brindle-create")) names.push_back(e.path().filename());
    return names;
  }

  TempDir dir_;
  fs::path image_, sidecar_;
};

TEST_F(GenerationWriter, WritesTheRecordInItsFixedForm) {
  // Not the image's real digest: the writer stores the value it is given, as the expected text
  // shows.
  const std::string sha(64, 'a');
  // The record's execution prompt is not an object, so the PNG's graph is used; its NaN CFG
  // overrides the graph's and is written as null.
  const Json record = {{"execution", {{"id", 1}}}, {"cfg", NAN}, {"execution_prompt", "text"}};
  write_generation_metadata(image_, sha, record);
  // The whole file is compared, including the two-space indent and the lack of a final line break.
  // Under png_text the keys are sorted by byte, so "Comment" with its capital comes first.
  const std::string expected = R"({
  "schema": "brindle-create-output-v1",
  "image_sha256": ")" + sha + R"(",
  "generation": {
    "prompt": null,
    "negative_prompt": null,
    "model_name": "m",
    "sampler": null,
    "seed": "7",
    "steps": null,
    "cfg_scale": null,
    "source_format": "comfyui"
  },
  "workflow": {
    "nodes": [
      1
    ]
  },
  "execution_prompt": {
    "3": {
      "class_type": "KSampler",
      "inputs": {
        "seed": 7
      }
    },
    "4": {
      "class_type": "UNETLoader",
      "inputs": {
        "unet_name": "m"
      }
    }
  },
  "execution": {
    "id": 1
  },
  "png_text": {
    "Comment": "hi",
    "prompt": "{\"3\":{\"class_type\":\"KSampler\",\"inputs\":{\"seed\":7}},\"4\":{\"class_type\":\"UNETLoader\",\"inputs\":{\"unet_name\":\"m\"}}}",
    "workflow": "{\"nodes\":[1]}"
  }
})";
  EXPECT_EQ(tessara::testing::read_file(sidecar_), expected);
  EXPECT_EQ(metadata_folder_entries(), std::vector<std::string>{"brindle-a.png.json"});
}

TEST_F(GenerationWriter, RecordGraphsWinAndASidecarOfThisImageIsReplaced) {
  const Json record = {{"workflow", {{"nodes", {2}}}},
                       {"execution_prompt", {{"9", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "r"}}}}}}},
                       {"seed", 5}};
  // The first write uses the PNG alone. The second finds a sidecar with this image's digest and
  // may therefore replace it.
  ASSERT_EQ(refusal(), "written");
  ASSERT_EQ(refusal(record), "written");
  auto read = read_generation_sidecar(image_);
  ASSERT_TRUE(read.sidecar) << read.error.value_or("");
  EXPECT_EQ(read.sidecar->workflow, (Json{{"nodes", {2}}}));
  EXPECT_EQ(read.sidecar->generation.model_name, "r");
  // The record's graph has no sampler, so "5" comes from its seed field, and the 7 in the PNG's
  // graph no longer counts.
  EXPECT_EQ(read.sidecar->generation.seed, "5");
  // The image's own texts are still stored when the record supplies both graphs.
  EXPECT_EQ(read.sidecar->png_text.at("Comment"), "hi");
}

TEST_F(GenerationWriter, RefusesWhatItMustNotWriteThrough) {
  const std::string not_real = "Could not save generation metadata: The generation metadata folder must be a real directory";
  tessara::testing::write_file(dir_.path() / ".brindle-create", "a file");
  EXPECT_EQ(refusal(), not_real);
  fs::remove(dir_.path() / ".brindle-create");

  fs::create_directory(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / ".brindle-create");
  EXPECT_EQ(refusal(), not_real);
  // The message alone would not show that nothing was created through the link, so the target
  // folder is checked as well.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
  fs::remove(dir_.path() / ".brindle-create");

  // Another image's sidecar under this name is kept as it is.
  fs::create_directory(dir_.path() / ".brindle-create");
  // A valid sidecar except that its digest, 64 times 'b', belongs to no image here; replacing it
  // would lose another image's data.
  const std::string other = R"({"schema":"brindle-create-output-v1","image_sha256":")" + std::string(64, 'b') +
                            R"(","generation":{},"png_text":{}})";
  tessara::testing::write_file(sidecar_, other);
  EXPECT_EQ(refusal(), "Could not save generation metadata: Generation metadata does not match this image");
  EXPECT_EQ(tessara::testing::read_file(sidecar_), other);

  fs::remove(sidecar_);
  // The link's target does not exist, so a check that follows links would report the path as free.
  // The write must be refused all the same.
  fs::create_symlink(dir_.path() / "nowhere.json", sidecar_);
  EXPECT_EQ(refusal(), "Could not save generation metadata: Invalid or oversized generation metadata file");
  fs::remove(sidecar_);

  // The blob alone is 32 MiB (33,554,432 bytes), and the surrounding JSON takes the document
  // beyond that.
  const Json huge = {{"workflow", {{"blob", std::string(33'554'432, 'x')}}}};
  EXPECT_EQ(refusal(huge), "Could not save generation metadata: Generation metadata is too large");
  // The folder remains but must be empty, so the oversized write left no partial file.
  EXPECT_TRUE(metadata_folder_entries().empty());

  EXPECT_EQ(tessara::testing::read_file(image_).substr(0, 8), tessara::testing::kPngSignature);
  try {
    // A bare file name has an empty parent path, so there is no place for the folder. The explicit
    // failure is needed because a call that did not throw would otherwise pass unnoticed.
    write_generation_metadata("brindle-a.png", std::string(64, 'a'), std::nullopt);
    ADD_FAILURE() << "a bare file name was accepted";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.message(), "Could not save generation metadata: Image has no parent directory");
  }
}

}  // namespace
}  // namespace tessara::services::metadata
