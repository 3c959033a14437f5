/*
 * Exercises how ComfyUI prompt graphs embedded in PNG files become a list of nodes, and how a
 * directory's choice of prompt and negative nodes is stored. The first tests call the preview and
 * graph-collecting services directly; the others register a folder through a DirectoryServer and
 * query the routes over HTTP. Several expectations compare raw JSON text, so key order counts as
 * well as values. The stored id lists tie the two routes together: the config route saves them as
 * sent, and the node route splits them when it reads them.
 */
#include <gtest/gtest.h>

#include "directory_server.h"
#include "services/library/comfyui_nodes.h"
#include "services/metadata/png_fixture.h"

namespace tessara::routes::directories::testing {
namespace {

using core::Json;
using tessara::testing::iend_chunk;
using tessara::testing::ihdr_chunk;
using tessara::testing::kPngSignature;
using tessara::testing::text_chunk;

// Joins a signature, a header chunk, an optional text chunk and the end chunk, with no image data
// between them. Passing std::nullopt leaves out the "prompt" chunk, which gives a PNG that carries
// no graph.
void write_png(const fs::path& path, const std::optional<Json>& graph) {
  std::string bytes = kPngSignature + ihdr_chunk();
  if (graph) bytes += text_chunk("prompt", graph->dump());
  bytes += iend_chunk();
  tessara::testing::write_file(path, bytes);
}

Json clip(const std::string& type, Json inputs) { return Json{{"class_type", type}, {"inputs", std::move(inputs)}}; }

TEST(ComfyuiNodes, PreviewCutsAtACharacterStartAndTrims) {
  const std::string a200(200, 'a');
  struct Case {
    std::string text;
    std::string preview;
  };
  // The limit is 200 bytes after trimming, and the cut falls back to the start of a character. In
  // the third case bytes 200 and 201 are the two halves of one character, so only 199 are kept.
  // The first case has 203 bytes with its white space but exactly 200 without, so it gets no dots.
  const std::vector<Case> cases = {
      {"  " + a200 + "\n", a200},
      {std::string(300, 'b'), std::string(200, 'b') + "..."},
      {std::string(199, 'c') + "\xC3\xA9" + "tail", std::string(199, 'c') + "..."},
      {"\xE2\x80\x83 x \xE2\x80\x83", "x"},  // Unicode white space around
  };
  for (const auto& c : cases) EXPECT_EQ(services::prompt_preview(c.text), c.preview) << c.text;
}

TEST(ComfyuiNodes, TheFirstGraphThatNamesANodeWins) {
  std::vector<Json> entries;
  // Both vectors carry over from call to call, which is how a later graph finds node 4 already
  // taken.
  std::vector<std::string> seen;
  services::collect_graph_nodes(Json{{"4", clip("KSampler", {{"seed", 1}})}}.dump(), entries, seen);
  // Text that does not parse, and JSON that is not an object, add nothing and do not throw.
  services::collect_graph_nodes("not json", entries, seen);
  services::collect_graph_nodes("[1,2]", entries, seen);
  services::collect_graph_nodes(
      Json{{"4", clip("CLIPTextEncode", {{"text", "later"}})}, {"5", "not an object"}}.dump(), entries, seen);
  ASSERT_EQ(entries.size(), 2u);
  // Node 4 keeps its KSampler entry although the later graph offers text for it: the first graph
  // wins even when it has less to show.
  EXPECT_EQ(entries[0].dump(), R"({"field":null,"has_text":false,"node_id":"4","node_type":"KSampler","sample_text":null})");
  // Node 5 is listed even though its value is a plain string; with no class_type to read, its type
  // falls back to Unknown.
  EXPECT_EQ(entries[1]["node_type"], "Unknown");
}

TEST(ComfyuiNodesRoute, ListsNodesInOrderWithPreviewsAndTheStoredConfig) {
  DirectoryServer s;
  const fs::path folder = s.make_folder("gen");
  const std::int64_t id = s.add(folder);
  const std::string long_text(300, 'p');
  Json graph = Json::object();
  graph["4"] = clip("KSampler", Json{{"seed", 5}});
  graph["9"] = clip("CLIPTextEncode", Json{{"text", "  " + long_text + " "}});
  // Neither member is a string: class_type is a number and text is a link to another node. The
  // node is still listed, as Unknown and without text.
  graph["10"] = Json{{"class_type", 3}, {"inputs", Json{{"text", Json::array({"4", 0})}}}};
  Json dual = Json::object();
  // A blank string does not count as text, so clip_l supplies the sample, and clip_g after it is
  // not used.
  dual["text"] = "   ";
  dual["clip_l"] = "a cat";
  dual["clip_g"] = "ignored";
  graph["12"] = clip("DualCLIP", dual);
  write_png(folder / "one.png", graph);
  write_png(folder / "TWO.PNG", Json{{"20", clip("Prompt", {{"prompt", std::string(200, 'q')}})}});
  write_png(folder / ".png", Json{{"30", clip("Hidden", {{"text", "x"}})}});  // no extension: not sampled
  tessara::testing::write_file(folder / "notes.txt", "x");
  // Written straight into the row so that the list holds padded, blank and empty items. Reading it
  // back trims the first and drops the others, which leaves 9 and 12.
  s.exec(s.primary(), "UPDATE watch_directories SET comfyui_prompt_node_ids = ' 9 , ,12,' WHERE id = " +
                          std::to_string(id));

  Reply r = s.get("/api/directories/" + std::to_string(id) + "/comfyui-nodes");
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json j = r.json();
  // Only one.png and TWO.PNG count, so the extension is matched without regard to case.
  EXPECT_EQ(j["samples_scanned"], 2);
  EXPECT_EQ(j["current_config"].dump(), R"({"comfyui_negative_node_ids":[],"comfyui_prompt_node_ids":["9","12"]})");
  std::vector<std::string> order;
  for (const auto& n : j["nodes"]) order.push_back(n["node_id"].get<std::string>());
  // Nodes with text come before those without, and within each group ids compare as strings, not
  // numbers: "12", "20", "9", then "10", "4".
  EXPECT_EQ(order, (std::vector<std::string>{"12", "20", "9", "10", "4"}));
  EXPECT_EQ(j["nodes"][0].dump(),
            R"({"field":"clip_l","has_text":true,"node_id":"12","node_type":"DualCLIP","sample_text":"a cat"})");
  EXPECT_EQ(j["nodes"][1]["sample_text"], std::string(200, 'q'));
  EXPECT_EQ(j["nodes"][2]["sample_text"], std::string(200, 'p') + "...");
  EXPECT_EQ(j["nodes"][3].dump(),
            R"({"field":null,"has_text":false,"node_id":"10","node_type":"Unknown","sample_text":null})");
  EXPECT_EQ(r.body.substr(0, 19), R"({"current_config":{)");

  // "primary" selects the same library; an empty id selects none.
  EXPECT_EQ(s.get("/api/directories/" + std::to_string(id) + "/comfyui-nodes?library_id=primary").body, r.body);
  Reply empty = s.get("/api/directories/" + std::to_string(id) + "/comfyui-nodes?library_id=");
  EXPECT_EQ(empty.status, 404u);
  EXPECT_EQ(empty.detail(), "Library '' not found or not mounted");
}

TEST(ComfyuiNodesRoute, SamplesAtMostFiveWithoutFollowingLinksOrLeavingAFlatFolder) {
  DirectoryServer s;
  const fs::path flat = s.make_folder("flat");
  const std::int64_t id = s.add(flat, {{"recursive", false}});
  fs::create_directories(flat / "deeper");
  write_png(flat / "deeper" / "inner.png", Json{{"1", clip("T", {{"text", "x"}})}});
  write_png(s.temp() / "outside.png", Json{{"2", clip("T", {{"text", "y"}})}});
  // The link's target lies outside the folder, so following it would raise the counts below.
  fs::create_symlink(s.temp() / "outside.png", flat / "link.png");
  const std::string nodes = "/api/directories/" + std::to_string(id) + "/comfyui-nodes";

  Reply none = s.get(nodes);
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(none.body, R"({"current_config":{"comfyui_negative_node_ids":[],"comfyui_prompt_node_ids":[]},)"
                       R"("nodes":[],"samples_scanned":0})");

  // The next request must see the changed flag: deeper/inner.png is now sampled, while link.png is
  // still passed over.
  s.exec(s.primary(), "UPDATE watch_directories SET recursive = 1 WHERE id = " + std::to_string(id));
  Json deep = s.get(nodes).json();
  EXPECT_EQ(deep["samples_scanned"], 1);
  ASSERT_EQ(deep["nodes"].size(), 1u);
  EXPECT_EQ(deep["nodes"][0]["node_id"], "1");

  // Together with inner.png this makes seven candidates for five places. The new files carry no
  // graph, so at least four of the five counted have none: the number is of files sampled, not of
  // graphs found.
  for (int i = 0; i < 6; ++i) write_png(flat / ("plain" + std::to_string(i) + ".png"), std::nullopt);
  EXPECT_EQ(s.get(nodes).json()["samples_scanned"], 5);

  Reply missing = s.get("/api/directories/999/comfyui-nodes");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.detail(), "Directory not found");
  // The row stays while its folder goes, which gives 400, whereas an id without a row gives 404.
  fs::remove_all(flat);
  Reply gone = s.get(nodes);
  EXPECT_EQ(gone.status, 400u);
  EXPECT_EQ(gone.detail(), "Directory path does not exist");
}

TEST(ComfyuiConfigRoute, WritesPresentMembersAndEchoesTheRequest) {
  DirectoryServer s;
  const std::int64_t id = s.add(s.make_folder("cfg"));
  const std::string target = "/api/directories/" + std::to_string(id) + "/comfyui-config";
  // Reads the stored columns directly, since the response only repeats the request. SQL NULL
  // becomes the text "<null>", which keeps it apart from a stored empty string.
  auto row = [&] {
    auto conn = s.primary().pool.get();
    auto st = conn->prepare(
        "SELECT comfyui_prompt_node_ids, comfyui_negative_node_ids, metadata_format FROM watch_directories "
        "WHERE id = ?1");
    st.bind(1, id);
    st.step();
    return Json{st.get<std::optional<std::string>>(0).value_or("<null>"),
                st.get<std::optional<std::string>>(1).value_or("<null>"), st.get<std::string>(2)};
  };

  // The unknown member is ignored. Absent members are answered as null and leave their columns
  // alone.
  Reply fmt_only = s.patch(target, R"({"metadata_format":"comfyui","colour":"red"})");
  ASSERT_EQ(fmt_only.status, 200u) << fmt_only.body;
  EXPECT_EQ(fmt_only.body, Json({{"comfyui_negative_node_ids", nullptr},
                                 {"comfyui_prompt_node_ids", nullptr},
                                 {"id", id},
                                 {"metadata_format", "comfyui"},
                                 {"updated", true}})
                               .dump());
  EXPECT_EQ(row(), Json({"<null>", "<null>", "comfyui"}));

  // An empty string is a value, not an absence, so it replaces the NULL in the row. The second
  // list is stored with its spaces and empty item. The format was not sent, so the answer shows
  // null while the row keeps comfyui.
  Reply ids = s.patch(target, R"({"comfyui_prompt_node_ids":"","comfyui_negative_node_ids":" 7 ,,8"})");
  ASSERT_EQ(ids.status, 200u) << ids.body;
  EXPECT_EQ(ids.json()["metadata_format"], nullptr);
  EXPECT_EQ(row(), Json({"", " 7 ,,8", "comfyui"}));
  EXPECT_EQ(s.get("/api/directories/" + std::to_string(id) + "/comfyui-nodes").json()["current_config"].dump(),
            R"({"comfyui_negative_node_ids":["7","8"],"comfyui_prompt_node_ids":[]})");

  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string detail;
  };
  auto invalid_for = [&](const std::string& v) { return "Invalid metadata_format '" + v + "'. Must be one of: auto, a1111, comfyui, none"; };
  // Two rows with the unknown library show the order of checks: a bad format gives 400 before the
  // library matters, while a good one gets as far as the 404. Null members count as absent.
  // Formats must match exactly, so a capital letter or a trailing space is refused.
  const std::vector<Case> cases = {
      {target, "{}", 400, "No fields to update"},
      {target, R"({"comfyui_prompt_node_ids":null,"metadata_format":null})", 400, "No fields to update"},
      {target + "?library_id=nope", R"({"metadata_format":"Auto"})", 400, invalid_for("Auto")},
      {target, R"({"metadata_format":"none "})", 400, invalid_for("none ")},
      {target + "?library_id=nope", R"({"metadata_format":"auto"})", 404, "Library 'nope' not found or not mounted"},
      {"/api/directories/999/comfyui-config", R"({"metadata_format":"auto"})", 404, "Directory not found"},
  };
  for (const auto& c : cases) {
    Reply r = s.patch(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.detail(), c.detail) << c.body;
  }
  EXPECT_EQ(s.patch(target, R"({"metadata_format":5})").status, 422u);
  // The refused requests must not have touched the row, so it still holds the lists of the second
  // patch and the format of the first.
  EXPECT_EQ(row(), Json({"", " 7 ,,8", "comfyui"}));
}

}  // namespace
}  // namespace tessara::routes::directories::testing
