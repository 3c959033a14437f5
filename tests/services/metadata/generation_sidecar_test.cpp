/*
 * Checks reading the JSON sidecar that lies in a folder beside an image and is tied to the image's
 * bytes by a SHA-256 digest. The fixture prepares image, folder and path but no sidecar; each test
 * writes what it needs and then reads by way of the image path. A read ends with a sidecar, with
 * an error, or with neither when there is nothing to read. The closing test uses no files and
 * covers the JSON forms of the records.
 */
#include "services/metadata/generation_sidecar.h"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tessara::services::metadata {
namespace {

using tessara::testing::TempDir;
using tessara::testing::write_file;
namespace fs = std::filesystem;

// An image with a valid sidecar beside it.
class Sidecar : public ::testing::Test {
 protected:
  // The sidecar itself is left out, so a test that writes nothing sees the absent case. Its name
  // appends ".json" to the full image name, extension included.
  void SetUp() override {
    image_ = dir_ / "00012.png";
    write_file(image_, "pretend png bytes");
    fs::create_directory(dir_ / ".brindle-create");
    sidecar_path_ = dir_ / ".brindle-create" / "00012.png.json";
  }

  // The digest is taken from the image's bytes at the time of the call, so the image must exist
  // then, and a later change to it makes the returned text stale. The keys "extra" and "unknown"
  // check that unfamiliar members are tolerated at both levels.
  std::string valid_json() const {
    return R"({"schema":"brindle-create-output-v1","image_sha256":")" + file_sha256_hex(image_) +
           R"(","generation":{"prompt":"a cat","seed":"42","steps":20,"cfg_scale":7,"source_format":"comfyui",)"
           R"("extra":true},"png_text":{"prompt":"{}"},"unknown":1})";
  }

  // The reader gets the image path, so locating the sidecar is part of what is tested.
  SidecarRead write_and_read(const std::string& json) {
    write_file(sidecar_path_, json);
    return read_generation_sidecar(image_);
  }

  // GoogleTest constructs a new fixture object for each test, so links and folders made in one do
  // not carry over to the next.
  TempDir dir_;
  fs::path image_, sidecar_path_;
};

TEST_F(Sidecar, ValidSidecarIsRead) {
  auto r = write_and_read(valid_json());
  // The streamed message is evaluated only when the assertion fails, which is when the error holds
  // a value to dereference.
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  ASSERT_TRUE(r.sidecar.has_value());
  EXPECT_EQ(r.sidecar->generation.prompt, "a cat");
  EXPECT_EQ(r.sidecar->generation.steps, 20);
  EXPECT_EQ(r.sidecar->generation.cfg_scale, 7.0);
  EXPECT_EQ(r.sidecar->generation.source_format, "comfyui");
  EXPECT_FALSE(r.sidecar->generation.negative_prompt.has_value());
  EXPECT_FALSE(r.sidecar->workflow.has_value());
  EXPECT_EQ(r.sidecar->png_text, (PngTextMap{{"prompt", "{}"}}));
}

TEST_F(Sidecar, AbsentIsNotAnError) {
  // No file in the folder, then no folder at all.
  auto no_file = read_generation_sidecar(image_);
  EXPECT_FALSE(no_file.sidecar.has_value());
  EXPECT_FALSE(no_file.error.has_value());
  // fs::remove deletes a directory only if it is empty, which holds here because no sidecar was
  // written.
  fs::remove(dir_ / ".brindle-create");
  auto no_folder = read_generation_sidecar(image_);
  EXPECT_FALSE(no_folder.sidecar.has_value());
  EXPECT_FALSE(no_folder.error.has_value());
  // The root path has no file name from which a sidecar name could be formed; that too must not
  // count as an error.
  EXPECT_FALSE(read_generation_sidecar("/").error.has_value());
}

TEST_F(Sidecar, ContentRules) {
  const std::string sha = file_sha256_hex(image_);
  // The same digest in capitals must be refused: the comparison is on the exact text, not on the
  // hex value.
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Joins the document as plain text, so a row can omit a key or give one twice, which a Json
  // object could not hold. The rest argument has to bring its own leading comma.
  auto doc = [&](const std::string& schema, const std::string& digest, const std::string& rest) {
    return R"({"schema":")" + schema + R"(","image_sha256":")" + digest + R"(")" + rest + "}";
  };
  const std::string gen = R"(,"generation":{})";
  const std::string text = R"(,"png_text":{})";
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> error;
  };
  // A mismatch means a well-formed document with another schema or digest; invalid means the shape
  // is wrong. The last row has a numeric schema and a digest that could not match either, and
  // still reports invalid, so shape is judged before content.
  const Case cases[] = {
      {"minimal", doc(kSidecarSchema, sha, gen + text), std::nullopt},
      {"optional parts present", doc(kSidecarSchema, sha, gen + text + R"(,"workflow":[1],"execution":null)"),
       std::nullopt},
      {"trailing white space", doc(kSidecarSchema, sha, gen + text) + " \n\t", std::nullopt},
      {"upper-case digest", doc(kSidecarSchema, upper, gen + text), kSidecarMismatch},
      {"other schema", doc("brindle-create-output-v2", sha, gen + text), kSidecarMismatch},
      {"missing png_text", doc(kSidecarSchema, sha, gen), kSidecarInvalid},
      {"missing generation", doc(kSidecarSchema, sha, text), kSidecarInvalid},
      {"png_text value not a string", doc(kSidecarSchema, sha, gen + R"(,"png_text":{"k":1})"), kSidecarInvalid},
      {"generation steps not an integer", doc(kSidecarSchema, sha, R"(,"generation":{"steps":2.5})" + text),
       kSidecarInvalid},
      {"generation seed not text", doc(kSidecarSchema, sha, R"(,"generation":{"seed":42})" + text), kSidecarInvalid},
      {"a key given twice", doc(kSidecarSchema, sha, gen + text + R"(,"png_text":{})"), kSidecarInvalid},
      {"a key given twice inside generation",
       doc(kSidecarSchema, sha, R"(,"generation":{"prompt":"a","prompt":"b"})" + text), kSidecarInvalid},
      {"trailing characters", doc(kSidecarSchema, sha, gen + text) + "x", kSidecarInvalid},
      {"not JSON", "{", kSidecarInvalid},
      {"not an object", "[]", kSidecarInvalid},
      {"schema not a string", R"({"schema":1,"image_sha256":"x","generation":{},"png_text":{}})", kSidecarInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_and_read(c.json);
    EXPECT_EQ(r.error, c.error);
    // For a file that is present, exactly one of sidecar and error is set.
    EXPECT_EQ(r.sidecar.has_value(), !c.error.has_value());
  }
}

TEST_F(Sidecar, EditedImageNoLongerMatches) {
  // The first read shows that the sidecar did match, so the later mismatch can only come from the
  // changed image bytes.
  ASSERT_TRUE(write_and_read(valid_json()).sidecar.has_value());
  write_file(image_, "edited bytes");
  EXPECT_EQ(read_generation_sidecar(image_).error, kSidecarMismatch);
}

TEST_F(Sidecar, SizeBound) {
  // Padded with trailing blanks to exactly the limit, then one byte more.
  std::string json = valid_json();
  // JSON allows white space after the document, so the padding changes the length and nothing
  // else. The limit is inclusive.
  json.resize(kSidecarSizeLimit, ' ');
  auto at_limit = write_and_read(json);
  EXPECT_FALSE(at_limit.error.has_value()) << *at_limit.error;
  EXPECT_TRUE(at_limit.sidecar.has_value());
  json.push_back(' ');
  EXPECT_EQ(write_and_read(json).error, kSidecarInvalidOrOversized);
}

TEST_F(Sidecar, LinksAndOddFilesAreRefused) {
  // A folder that is a link gives its own error even when the file inside is valid.
  TempDir elsewhere;
  fs::create_directory(elsewhere / "real");
  // The digest matches the image, so the only thing left to refuse is the link.
  write_file(elsewhere / "real" / "00012.png.json", valid_json());
  fs::remove_all(dir_ / ".brindle-create");
  fs::create_directory_symlink(elsewhere / "real", dir_ / ".brindle-create");
  EXPECT_EQ(read_generation_sidecar(image_).error, kSidecarFolderIsLink);
  // Removing a symlink leaves its target alone, and the file link made next still points to that
  // valid sidecar.
  fs::remove(dir_ / ".brindle-create");

  // A link as the file itself.
  fs::create_directory(dir_ / ".brindle-create");
  fs::create_symlink(elsewhere / "real" / "00012.png.json", sidecar_path_);
  EXPECT_EQ(read_generation_sidecar(image_).error, kSidecarInvalidOrOversized);
  fs::remove(sidecar_path_);

  // A folder, and a FIFO (which must not block the reader).
  fs::create_directory(sidecar_path_);
  EXPECT_EQ(read_generation_sidecar(image_).error, kSidecarInvalidOrOversized);
  fs::remove(sidecar_path_);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(sidecar_path_.c_str(), 0600), 0);
  EXPECT_EQ(read_generation_sidecar(image_).error, kSidecarInvalidOrOversized);
  fs::remove(sidecar_path_);

  // A regular file where the folder should be.
  fs::remove_all(dir_ / ".brindle-create");
  write_file(dir_ / ".brindle-create", "not a folder");
  // The expected text carries the Linux error number for ENOTDIR. Unlike a missing folder, this is
  // reported as an error.
  EXPECT_EQ(read_generation_sidecar(image_).error, "Not a directory (os error 20)");
}

TEST_F(Sidecar, ImageReadFailureIsReported) {
  // The sidecar must be written before the image goes, since building its text hashes the image.
  // The missing image is then reported, not treated as an absent sidecar.
  write_file(sidecar_path_, valid_json());
  fs::remove(image_);
  EXPECT_EQ(read_generation_sidecar(image_).error, "No such file or directory (os error 2)");
}

TEST(GenerationRecords, JsonForms) {
  GenerationMetadata m;
  m.prompt = "p";
  m.steps = 20;
  m.cfg_scale = 7.0;
  // Absent fields are written as null in a fixed order, and the double 7.0 keeps its ".0".
  EXPECT_EQ(core::dump_compact(generation_metadata_to_json(m)),
            R"({"prompt":"p","negative_prompt":null,"model_name":null,"sampler":null,"seed":null,"steps":20,)"
            R"("cfg_scale":7.0,"source_format":null})");
  EXPECT_EQ(core::dump_compact(metadata_extraction_to_json(metadata_result_no_metadata())),
            R"({"metadata":null,"status":"no_metadata","message":null})");
  auto mismatch = metadata_result_config_mismatch("why");
  EXPECT_EQ(mismatch.status, "config_mismatch");
  EXPECT_EQ(mismatch.message, "why");
  EXPECT_FALSE(mismatch.metadata.has_value());
  auto ok = metadata_result_success(m);
  EXPECT_EQ(ok.status, "success");
  EXPECT_FALSE(ok.message.has_value());

  GenerationSidecar s{kSidecarSchema, "ab", m, core::Json{{"b", 1}, {"a", 2}}, std::nullopt, std::nullopt,
                      {{"prompt", "{}"}}};
  // Sixty characters reach just into the "generation" key, so this checks the order of the first
  // members and not the rest of the document.
  EXPECT_EQ(core::dump_compact(generation_sidecar_to_json(s)).substr(0, 60),
            R"({"schema":"brindle-create-output-v1","image_sha256":"ab","ge)");
  std::string err;
  // The nulls must read back as absent fields, otherwise the record would not equal the one it was
  // made from.
  auto back = generation_metadata_from_json(core::Json::parse(core::dump_compact(generation_metadata_to_json(m))), err);
  ASSERT_TRUE(back.has_value()) << err;
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace tessara::services::metadata
