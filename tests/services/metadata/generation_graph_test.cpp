/*
 * Checks how a node graph, together with an optional provenance record, becomes generation
 * metadata. The cases cover choosing a prompt variant, following links between text nodes, picking
 * the model and sampler, and letting the record override the graph. Graphs are built as Json and
 * dumped, because the walk takes text; the link resolver is also called directly on Json where its
 * own rules matter. Either input may be missing, and the result then rests on the other.
 */
#include "services/metadata/generation_graph.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessara::services::metadata {
namespace {

using core::Json;

std::string graph_text(const Json& g) { return g.dump(); }

// A studio prompt node "5" with base texts, one variant and the given index.
Json prompt_graph(const Json& index, const Json& variant_face = "F1") {
  // The variant has no negative text, so that must come from the node. prompt_sets_json is itself
  // JSON stored in a string, which is why the array is dumped here and escaped again when the
  // whole graph is dumped.
  Json variant = {{"face", variant_face}, {"scene", "S1"}};
  return {{"5",
           {{"class_type", "BrindlePromptConditioning"},
            {"inputs",
             {{"face", "F0"},
              {"scene", "S0"},
              {"separator", ", "},
              {"negative", "N0"},
              {"prompt_sets_json", Json::array({variant}).dump()},
              {"prompt_set_index", index}}}}}};
}

TEST(GenerationGraph, PromptVariantFollowsTheStudioIndexMapping) {
  struct Case {
    Json index;
    std::string prompt;
  };
  // With one variant, only the integer 2 selects it. Indexes 0 and 1 mean the base texts, 3 and -1
  // fall back to them, and so do the string "2" and the float 2.0, since neither is a JSON
  // integer.
  const std::vector<Case> cases = {
      {0, "F0, S0"}, {1, "F0, S0"}, {2, "F1, S1"}, {3, "F0, S0"}, {"2", "F0, S0"}, {-1, "F0, S0"}, {2.0, "F0, S0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index.dump());
    auto m = walk_generation_graph(graph_text(prompt_graph(c.index)), std::nullopt);
    EXPECT_EQ(m.prompt, c.prompt);
    // The variant has no negative text: the node's own one stands.
    EXPECT_EQ(m.negative_prompt, "N0");
  }
  // A variant's face that resolves to nothing is empty; the node's own face is not consulted.
  auto linked = walk_generation_graph(graph_text(prompt_graph(2, Json::array({"99", 0}))), std::nullopt);
  // The empty face keeps its place in the join, hence the leading separator: "" + ", " + "S1".
  EXPECT_EQ(linked.prompt, ", S1");
}

// "n{i}", built in steps: GCC 12 misreads `"n" + std::to_string(i)` once inlined.
std::string node_id(int i) {
  std::string id = "n";
  id += std::to_string(i);
  return id;
}

// A chain of `links` text nodes ending in "deep", reached from the prompt node's face.
Json chain_graph(int links) {
  // The prompt node is "0" and the text nodes are n1 to n{links}. For links = 2, n1 points to n2
  // and n2 holds "deep".
  Json g = {{"0", {{"class_type", "BrindlePromptConditioning"}, {"inputs", {{"face", Json::array({"n1", 0})}}}}}};
  for (int i = 1; i <= links; ++i) {
    Json text = i == links ? Json("deep") : Json::array({node_id(i + 1), 0});
    g[node_id(i)] = {{"class_type", "Text"}, {"inputs", {{"text", text}}}};
  }
  return g;
}

TEST(GenerationGraph, LinkedTextsResolveWithinTheDepthLimit) {
  // Sixteen text nodes are the longest chain that resolves. One more gives no text at all, not a
  // partial one.
  EXPECT_EQ(walk_generation_graph(graph_text(chain_graph(16)), std::nullopt).prompt, "deep");
  // Nothing resolved: no prompt rather than an empty one, so the catalogue keeps what it holds.
  EXPECT_EQ(walk_generation_graph(graph_text(chain_graph(17)), std::nullopt).prompt, std::nullopt);

  // Two nodes that link to each other must end without a text instead of recursing for ever.
  const Json loop = {{"a", {{"inputs", {{"text", Json::array({"b", 0})}}}}},
                     {"b", {{"inputs", {{"text", Json::array({"a", 0})}}}}}};
  EXPECT_EQ(resolve_prompt_text(Json::array({"a", 0}), loop, 0), std::nullopt);

  struct Case {
    Json inputs;
    std::optional<std::string> text;
  };
  // Prefix and suffix only surround a core text: without one the result is absent, even though
  // both are set. A missing separator joins the parts directly, giving "pcs". A number under
  // "text" is passed over in favour of "Text", whose link is followed, and "string" is preferred
  // to "prompt".
  const std::vector<Case> cases = {
      {{{"prefix", "p"}, {"text", "c"}, {"suffix", "s"}, {"separator", "|"}}, "p|c|s"},
      {{{"prefix", "p"}, {"text", "c"}, {"suffix", "s"}}, "pcs"},
      {{{"prefix", "p"}, {"suffix", "s"}, {"separator", "|"}}, std::nullopt},
      {{{"text", 5}, {"Text", Json::array({"core", 0})}}, "core text"},
      {{{"string", "str"}, {"prompt", "pr"}}, "str"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs.dump());
    const Json graph = {{"t", {{"inputs", c.inputs}}}, {"core", {{"inputs", {{"prompt", "core text"}}}}}};
    EXPECT_EQ(resolve_prompt_text(Json::array({"t", 1}), graph, 0), c.text);
  }
  // None of these is a usable link: the arrays are empty, start with a number instead of a node
  // id, or name a node that the graph lacks.
  for (const Json& v : {Json(3), Json(nullptr), Json::object(), Json::array(), Json::array({1, 0}),
                        Json::array({"missing", 0})})
    EXPECT_EQ(resolve_prompt_text(v, Json::object(), 0), std::nullopt) << v.dump();
}

TEST(GenerationGraph, ModelLoaderAndSamplerComeFromTheGraph) {
  Json g = {{"12", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "twelve"}}}}},
            {"3", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "three"}}}}},
            {"7", {{"class_type", "BrindleSampler"}, {"inputs", {{"seed", 11}, {"steps", 30}, {"cfg", 4.5},
                                                                  {"sampler_name", "euler"}}}}}};
  auto m = walk_generation_graph(graph_text(g), std::nullopt);
  EXPECT_EQ(m.model_name, "three");  // "3" is visited after "12"
  EXPECT_EQ(m.seed, "11");
  EXPECT_EQ(m.steps, 30);
  EXPECT_EQ(m.cfg_scale, 4.5);
  EXPECT_EQ(m.sampler, "euler");
  EXPECT_EQ(m.source_format, "comfyui");
  EXPECT_EQ(m.prompt, std::nullopt);

  // The loader visited last decides even when its name is a link: the model becomes absent and
  // does not fall back to "twelve" from the other loader.
  g["3"]["inputs"]["unet_name"] = Json::array({"12", 0});
  EXPECT_EQ(walk_generation_graph(graph_text(g), std::nullopt).model_name, std::nullopt);

  GenerationMetadata only_format;
  only_format.source_format = "comfyui";
  // Unreadable graph text still marks the record as comfyui, whereas no graph at all leaves every
  // field unset.
  EXPECT_EQ(walk_generation_graph("not json", std::nullopt), only_format);
  EXPECT_EQ(walk_generation_graph(std::nullopt, std::nullopt), GenerationMetadata{});
}

TEST(GenerationGraph, ProvenanceOverridesWhatItStates) {
  const std::string graph = graph_text(prompt_graph(2));
  struct Case {
    Json record;
    GenerationMetadata expected;
  };
  // What the graph alone yields at index 2; a row expecting this record states that the provenance
  // was ignored.
  GenerationMetadata base;
  base.prompt = "F1, S1";
  base.negative_prompt = "N0";
  base.source_format = "comfyui";
  // Copies the base record and applies one change, so a row shows just what its provenance alters.
  auto with = [&](auto change) {
    GenerationMetadata m = base;
    change(m);
    return m;
  };
  // With "executed_output" as source the record replaces the graph's prompt even when it has no
  // usable text, which clears the field; under another source its text is ignored. Seeds must be
  // non-negative integers and keep all digits up to 18446744073709551615. Steps must fit 32 bits,
  // so 3000000000 is ignored, but -1 is accepted. An integer cfg of 7 becomes 7.0, while the
  // string "7" is ignored.
  const std::vector<Case> cases = {
      {{{"prompt_source", "executed_output"}}, with([](auto& m) { m.prompt.reset(); })},
      {{{"prompt_source", "executed_output"}, {"prompt", "ran"}}, with([](auto& m) { m.prompt = "ran"; })},
      {{{"prompt_source", "other"}, {"prompt", "ran"}}, base},
      {{{"negative_prompt_source", "executed_output"}, {"negative_prompt", 3}},
       with([](auto& m) { m.negative_prompt.reset(); })},
      {{{"seed", -1}}, base},
      {{{"seed", 2.5}}, base},
      {{{"seed", 42}}, with([](auto& m) { m.seed = "42"; })},
      {{{"seed", 18446744073709551615ULL}}, with([](auto& m) { m.seed = "18446744073709551615"; })},
      {{{"steps", 3000000000LL}}, base},
      {{{"steps", -1}}, with([](auto& m) { m.steps = -1; })},
      {{{"cfg", 7}, {"sampler", "dpmpp"}}, with([](auto& m) {
         m.cfg_scale = 7.0;
         m.sampler = "dpmpp";
       })},
      {{{"cfg", "7"}, {"sampler", 1}}, base},
      {Json::array({1}), base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(walk_generation_graph(graph, c.record), c.expected);
  }
  // Without a graph only the record speaks.
  GenerationMetadata only_seed;
  // No source format is expected here, because the record by itself does not set one.
  only_seed.seed = "1";
  EXPECT_EQ(walk_generation_graph(std::nullopt, Json{{"seed", 1}}), only_seed);
}

}  // namespace
}  // namespace tessara::services::metadata
