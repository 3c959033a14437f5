// GET /api/create/workflow on real SQLite files and PNG files with text chunks and generation
// sidecars.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "create_server.h"
#include "services/media/file_identity.h"
#include "services/metadata/generation_sidecar.h"
#include "services/metadata/png_fixture.h"
#include "support/catalogue_fixture.h"

namespace tessara::routes::create::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
namespace meta = services::metadata;

// One node in the list is enough to make a workflow editable. Answers are compared with this
// value's dump as text, so formatting matters as well as content.
const Json kWorkflow = Json{{"links", Json::array()}, {"nodes", Json::array({Json{{"id", 3}, {"type", "KSampler"}}})}};

class WorkflowRoute : public ::testing::Test {
 protected:
  // The folder is made first and then registered as a watched directory. This depends on the
  // members being declared in the order fx_, folder_, dir_, because that is the order they are
  // initialised in.
  WorkflowRoute() : folder_(fx_.server().make_folder("gen")), dir_(fx_.server().add(folder_)) {}

  // A PNG in the watched folder carrying `workflow_text` (none: no text chunk) and its gallery item.
  std::int64_t add_png(const std::string& name, const std::optional<std::string>& workflow_text) {
    // The name makes every file's content, and so its gallery item, its own.
    std::string bytes =
        tessara::testing::kPngSignature + tessara::testing::ihdr_chunk() + tessara::testing::text_chunk("Title", name);
    // The chunk has to go in before the closing IEND chunk.
    if (workflow_text) bytes += tessara::testing::text_chunk("workflow", *workflow_text);
    bytes += tessara::testing::iend_chunk();
    tessara::testing::write_file(folder_ / name, bytes);
    // The item keeps the hash the file has at this moment. A test that rewrites the file
    // afterwards gets an image that no longer matches its gallery item.
    return tessara::testing::add_catalogue_item(
        fx_.server().primary(), dir_, {services::compute_file_hash(folder_ / name), {{(folder_ / name).string()}}});
  }
  void add_sidecar(const std::string& name, std::optional<Json> workflow) {
    meta::GenerationSidecar s;
    s.schema = meta::kSidecarSchema;
    // The sidecar is tied to the image by its content hash, so add_png must have written the file
    // before this is called.
    s.image_sha256 = meta::file_sha256_hex(folder_ / name);
    s.workflow = std::move(workflow);
    fs::create_directories(folder_ / meta::kSidecarFolderName);
    tessara::testing::write_file(folder_ / meta::kSidecarFolderName / (name + ".json"),
                                 meta::generation_sidecar_to_json(s).dump());
  }
  // Anything in `extra` must bring its own leading "&".
  std::string query(std::int64_t image, const std::string& extra = "") const {
    return "/api/create/workflow?library_id=primary&directory_id=" + std::to_string(dir_) +
           "&image_id=" + std::to_string(image) + extra;
  }
  std::string answer(const std::string& target) {
    Reply r = fx_.server().get(target);
    // A success gives the bare body and anything else gives "{status} {detail}", so one string
    // comparison covers both.
    return r.status == 200 ? r.body : std::to_string(r.status) + " " + r.detail();
  }

  CreateServer fx_;
  fs::path folder_;
  std::int64_t dir_;
};

TEST_F(WorkflowRoute, ReadsTheEditableWorkflowOfThePngOrItsSidecar) {
  const std::int64_t png = add_png("a.png", kWorkflow.dump());
  EXPECT_EQ(answer(query(png)), R"({"available":true,"workflow":)" + kWorkflow.dump() + "}");
  EXPECT_EQ(answer(query(png, "&summary=true")), R"({"available":true})");
  // summary=false is the same as leaving it out, and an unknown parameter is ignored.
  EXPECT_EQ(answer(query(png, "&summary=false&unknown=1")),
            R"({"available":true,"workflow":)" + kWorkflow.dump() + "}");

  // A sidecar speaks for the image, with a workflow or without one.
  const Json other = Json{{"nodes", Json::array({1, 2})}};
  // The PNG carries kWorkflow as well, so getting `other` back proves that the sidecar wins.
  const std::int64_t with = add_png("with.png", kWorkflow.dump());
  add_sidecar("with.png", other);
  EXPECT_EQ(answer(query(with)), R"({"available":true,"workflow":)" + other.dump() + "}");
  const std::int64_t without = add_png("without.png", kWorkflow.dump());
  // A sidecar without a workflow is final: the answer does not fall back to the one in the PNG.
  add_sidecar("without.png", std::nullopt);
  EXPECT_EQ(answer(query(without)), R"({"available":false,"workflow":null})");
  EXPECT_EQ(answer(query(without, "&summary=true")), R"({"available":false})");

  // A sidecar that does not belong to the image is an error, with the reader's text.
  const std::int64_t stale = add_png("stale.png", kWorkflow.dump());
  // Writing a proper sidecar first creates its folder; the next line then replaces it with text
  // that does not parse.
  add_sidecar("stale.png", other);
  tessara::testing::write_file(folder_ / meta::kSidecarFolderName / "stale.png.json", "{not json");
  EXPECT_EQ(answer(query(stale)), std::string("400 ") + meta::kSidecarInvalid);
}

TEST_F(WorkflowRoute, OnlyAnEditableWorkflowCounts) {
  // {"nodes":[1],"pad":"..."} is 22 bytes besides the padding.
  const auto padded = [](std::size_t total) {
    // For 4,194,304 (4 MiB) the padding is 4,194,282 characters. A total below 22 would wrap
    // around, as std::size_t is unsigned.
    return Json{{"nodes", Json::array({1})}, {"pad", std::string(total - 22, 'x')}}.dump();
  };
  const struct {
    const char* what;
    std::optional<std::string> text;
    bool available;
  } cases[] = {
      {"at the size limit", padded(4'194'304), true},
      {"one byte over", padded(4'194'305), false},
      {"empty nodes", R"({"nodes":[]})", false},
      {"nodes not a list", R"({"nodes":{"1":{}}})", false},
      {"no nodes", R"({"links":[]})", false},
      {"a list", R"([{"nodes":[1]}])", false},
      {"not JSON", "{nodes", false},
      {"no text chunk", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::int64_t image = add_png("case" + std::to_string(n++) + ".png", c.text);
    // The summary gives the verdict without sending megabytes back, and it has to apply the same
    // rules as the full answer.
    EXPECT_EQ(answer(query(image, "&summary=true")), c.available ? R"({"available":true})" : R"({"available":false})")
        << c.what;
  }
}

TEST_F(WorkflowRoute, RefusesStaleOrMisplacedImages) {
  const std::int64_t png = add_png("a.png", kWorkflow.dump());
  // The hash is taken now because the file is deleted below.
  const std::string current = services::compute_file_hash(folder_ / "a.png");
  // The first 15 characters are enough to tell "true" from "false" or from an error text.
  EXPECT_EQ(answer(query(png, "&file_hash=" + current)).substr(0, 15), R"({"available":tr)");

  // A stale version is refused before the file is looked at (here it is gone).
  fs::remove(folder_ / "a.png");
  EXPECT_EQ(answer(query(png, "&file_hash=0011223344556677")),
            "400 The gallery image changed. Open its current version before loading the workflow.");
  EXPECT_EQ(answer(query(png)), "404 Image file is unavailable");

  // Outside the directory's folder, or with other content than the gallery item.
  const fs::path elsewhere = fx_.server().make_folder("elsewhere") / "b.png";
  // The item's hash matches this file, so its place outside the folder is the sole reason left to
  // refuse it.
  tessara::testing::write_file(elsewhere, "png");
  const std::int64_t outside = tessara::testing::add_catalogue_item(
      fx_.server().primary(), dir_, {services::compute_file_hash(elsewhere), {{elsewhere.string()}}});
  EXPECT_EQ(answer(query(outside)), "404 Image file does not match the gallery item");
  const std::int64_t changed = add_png("c.png", kWorkflow.dump());
  // The opposite case: the right place, but the content has changed since the item was added.
  tessara::testing::write_file(folder_ / "c.png", "other bytes");
  EXPECT_EQ(answer(query(changed)), "404 Image file does not match the gallery item");

  const std::string base = "/api/create/workflow?library_id=";
  EXPECT_EQ(answer(base + "nope&directory_id=1&image_id=1"), "404 Library 'nope' not found or not mounted");
  EXPECT_EQ(answer(base + "primary&directory_id=999&image_id=1"),
            "400 Choose an image directory in the selected library");
  // a.png is gone by now and would give a 404, so the 400 shows that the directory is checked
  // before the file.
  fx_.server().exec(fx_.server().primary(), "UPDATE watch_directories SET show_images = 0");
  EXPECT_EQ(answer(query(png)), "400 Destination is not an enabled image directory");

  Reply r = fx_.server().get("/api/create/workflow?library_id=primary&directory_id=x&image_id=1");
  EXPECT_EQ(r.status, 400u);
  // Only the start is compared, since the rest of the text is the parser's own wording.
  EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
}

TEST_F(WorkflowRoute, CallersOnTheLocalNetworkNeedAWriteCredential) {
  const std::int64_t png = add_png("a.png", kWorkflow.dump());
  const std::string reader = fx_.credential(false);
  const std::string writer = fx_.credential(true);
  fx_.server().set_caller("192.168.1.40");

  // No credential gives 401, while a known one without write access gives 403.
  Reply r = fx_.server().get(query(png, "&summary=true"));
  EXPECT_EQ(r.status, 401u);
  fx_.server().set_header("Authorization", reader);
  EXPECT_EQ(answer(query(png, "&summary=true")), "403 Creation requires write access");
  fx_.server().set_header("Authorization", writer);
  EXPECT_EQ(answer(query(png, "&summary=true")), R"({"available":true})");
  // A folder hidden from the local network answers as one that is not in the library.
  fx_.server().exec(fx_.server().primary(), "UPDATE watch_directories SET lan_visible = 0");
  // This is the same text as for directory 999 above, so the caller cannot tell a hidden folder
  // from a missing one.
  EXPECT_EQ(answer(query(png, "&summary=true")), "400 Choose an image directory in the selected library");
  fx_.server().exec(fx_.server().primary(), "UPDATE watch_directories SET lan_visible = 1");

  // The studio and its outputs need no credential: the session id is the capability.
  fx_.server().set_header("Authorization", "");
  EXPECT_EQ(fx_.server().get("/api/create/studio/s1/").status, 200u);
  EXPECT_EQ(fx_.server().get("/api/create/output/s1/o1").status, 200u);
  // Just the two requests above reached the add-on; the workflow queries are answered without it.
  EXPECT_EQ(fx_.addon().count(), 2u);
}

}  // namespace
}  // namespace tessara::routes::create::testing
