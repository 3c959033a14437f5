/*
 * Runs the ComfyUI graph parser on small JSON graphs and checks which prompts and sampler settings
 * come out, then checks how lists of node ids are split. Prompts are read just from the nodes
 * whose ids the caller passes, whereas sampler settings are found through each node's class_type
 * and need no ids. Input that is not a graph yields a record holding nothing but its source
 * format.
 */
#include "services/metadata/comfyui_prompt.h"

#include <gtest/gtest.h>

namespace tessara::services::metadata {
namespace {

// The model input of node "3" links to a node "4" that the graph does not hold, so no model name
// can come from it. Node "8" has a blank text ahead of its clip texts, and node "9" keeps both
// polarities under separate keys.
const char* kGraph = R"({
  "3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 20, "cfg": 7.5, "sampler_name": "euler",
                                             "model": ["4", 0]}},
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a castle"}},
  "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "blurry"}},
  "8": {"class_type": "CLIPTextEncodeSDXL", "inputs": {"text": "  ", "clip_l": " left ", "clip_g": "global"}},
  "9": {"class_type": "Note", "inputs": {"positive": "pos", "negative": "neg"}}
})";

TEST(ComfyuiPrompt, PromptsFromNamedNodesAndSamplerSettings) {
  auto r = parse_comfyui_metadata(kGraph, {"6"}, {"7"});
  EXPECT_TRUE(r.found_prompts);
  EXPECT_EQ(r.metadata.prompt, "a castle");
  EXPECT_EQ(r.metadata.negative_prompt, "blurry");
  EXPECT_EQ(r.metadata.seed, "42");
  EXPECT_EQ(r.metadata.steps, 20);
  EXPECT_EQ(r.metadata.cfg_scale, 7.5);
  EXPECT_EQ(r.metadata.sampler, "euler");
  EXPECT_FALSE(r.metadata.model_name.has_value());
  EXPECT_EQ(r.metadata.source_format, "comfyui");

  // Without ids found_prompts is false although the record still carries settings, so the flag
  // says nothing about whether the record is empty.
  auto settings_only = parse_comfyui_metadata(kGraph, {}, {});
  EXPECT_FALSE(settings_only.found_prompts);
  EXPECT_FALSE(settings_only.metadata.prompt.has_value());
  EXPECT_EQ(settings_only.metadata.seed, "42");
  EXPECT_EQ(settings_only.metadata.sampler, "euler");
}

TEST(ComfyuiPrompt, TextKeysAndJoining) {
  struct Case {
    const char* name;
    std::vector<std::string> positive, negative;
    std::optional<std::string> prompt, negative_prompt;
  };
  // The first key with usable text wins within a node: in "8" the blank text is passed over, "
  // left " is trimmed to "left", and clip_g is not added. Between nodes the caller's list sets the
  // order, so {"7", "6"} gives "blurry" before "a castle". Nothing is deduplicated.
  const Case cases[] = {
      {"blank text falls through to clip_l, trimmed", {"8"}, {}, "left", std::nullopt},
      {"two nodes joined in list order", {"7", "6"}, {}, "blurry\na castle", std::nullopt},
      {"an id listed twice counts twice", {"6", "6"}, {}, "a castle\na castle", std::nullopt},
      {"positive and negative keys differ", {"9"}, {"9"}, "pos", "neg"},
      {"unknown ids and nodes without text are skipped", {"99", "3"}, {"x"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_comfyui_metadata(kGraph, c.positive, c.negative);
    EXPECT_EQ(r.metadata.prompt, c.prompt);
    EXPECT_EQ(r.metadata.negative_prompt, c.negative_prompt);
    // Text from either list is enough to set the flag; ids that lead to no text leave it false.
    EXPECT_EQ(r.found_prompts, c.prompt.has_value() || c.negative_prompt.has_value());
  }
}

// Keys compare as text, so "10" comes before "9" because '1' sorts before '9'. The first sampler
// with a usable value supplies it, decided for each field separately.
TEST(ComfyuiPrompt, SamplerNodesInByteOrderOfKeys) {
  struct Case {
    const char* name;
    const char* graph;
    std::optional<std::string> seed;
    std::optional<std::int32_t> steps;
    std::optional<double> cfg;
    std::optional<std::string> sampler;
  };
  // In the second row node "1" has a linked seed and a cfg given as a string, so 77 and 2.5 come
  // from node "2", while its steps 3 and even its empty sampler name stand. Numbers are converted,
  // not rejected: 9007199254740993 has no exact double and becomes ...992, 3e10 saturates at the
  // 32-bit maximum 2147483647, and -2.9 becomes -2. The class name matches in either case and
  // anywhere in the string, as "x_SAMPLER_y" shows.
  const Case cases[] = {
      {"key 10 before key 9",
       R"({"9":{"class_type":"KSampler","inputs":{"seed":9,"steps":9,"cfg":9,"sampler_name":"nine"}},
           "10":{"class_type":"KSamplerAdvanced","inputs":{"seed":10,"steps":10,"cfg":10,"sampler_name":"ten"}}})",
       "10", 10, 10.0, "ten"},
      {"linked inputs are taken from a later sampler",
       R"({"1":{"class_type":"KSampler","inputs":{"seed":["5",0],"steps":3,"cfg":"7","sampler_name":""}},
           "2":{"class_type":"SamplerCustom","inputs":{"seed":77,"steps":8,"cfg":2.5,"sampler_name":"dpm"}}})",
       "77", 3, 2.5, ""},
      {"seed 2^53+1 goes through a double",
       R"({"1":{"class_type":"KSampler","inputs":{"seed":9007199254740993}}})", "9007199254740992", std::nullopt,
       std::nullopt, std::nullopt},
      {"seed at 2^63 clamps", R"({"1":{"class_type":"KSampler","inputs":{"seed":9223372036854775808}}})",
       "9223372036854775807", std::nullopt, std::nullopt, std::nullopt},
      {"huge and fractional values saturate and truncate",
       R"({"1":{"class_type":"ksampler","inputs":{"seed":-1e30,"steps":3e10,"cfg":1}}})", "-9223372036854775808",
       2147483647, 1.0, std::nullopt},
      {"fraction truncates toward zero", R"({"1":{"class_type":"x_SAMPLER_y","inputs":{"seed":-2.9,"steps":4.9}}})",
       "-2", 4, std::nullopt, std::nullopt},
      {"no class_type string: not a sampler",
       R"({"1":{"class_type":5,"inputs":{"seed":1}},"2":{"inputs":{"seed":2}},"3":[1]})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_comfyui_metadata(c.graph, {}, {});
    EXPECT_EQ(r.metadata.seed, c.seed);
    EXPECT_EQ(r.metadata.steps, c.steps);
    EXPECT_EQ(r.metadata.cfg_scale, c.cfg);
    EXPECT_EQ(r.metadata.sampler, c.sampler);
  }
}

TEST(ComfyuiPrompt, TextThatIsNotAGraph) {
  GenerationMetadata only_format;
  only_format.source_format = "comfyui";
  // Valid JSON of the wrong kind, broken JSON and empty text must all give the same record, even
  // though ids are passed.
  for (const char* text : {"[1,2]", "\"x\"", "not json", ""}) {
    auto r = parse_comfyui_metadata(text, {"1"}, {"2"});
    EXPECT_FALSE(r.found_prompts);
    EXPECT_EQ(r.metadata, only_format) << text;
  }
  // Detection asks for the key "prompt" with a value that parses as JSON. The number 42 passes
  // here although it is no graph, so a positive answer does not promise any metadata.
  EXPECT_TRUE(has_comfyui_prompt({{"prompt", "42"}}));
  EXPECT_TRUE(has_comfyui_prompt({{"prompt", "{\"a\":1,\"a\":2}"}}));  // repeated keys are fine here
  EXPECT_FALSE(has_comfyui_prompt({{"prompt", "{oops"}}));
  EXPECT_FALSE(has_comfyui_prompt({{"parameters", "{}"}}));
}

TEST(ComfyuiPrompt, NodeIdLists) {
  using Ids = std::vector<std::string>;
  // A JSON array made up of strings is taken entry by entry, dropping empty entries. Anything else
  // is split at commas, with pieces trimmed and blank ones dropped. Thus "[3, 7]" keeps its
  // brackets as "[3" and "7]", and text after the closing bracket turns the whole input into one
  // plain piece.
  const std::pair<std::optional<std::string>, Ids> cases[] = {
      {std::nullopt, {}},
      {"   ", {}},
      {"3, 7 ,12", {"3", "7", "12"}},
      {",, 4,", {"4"}},
      {R"(["3", "", " 7"])", {"3", " 7"}},  // array entries are not trimmed
      {"  [\"5\"]  ", {"5"}},
      {"[3, 7]", {"[3", "7]"}},  // numbers are no array of strings: split at commas
      {"[\"a\"] x", {"[\"a\"] x"}},
  };
  // The optional tells a missing list from a blank one; both must give no ids.
  for (const auto& [text, ids] : cases) {
    EXPECT_EQ(parse_node_id_list(text ? std::optional<std::string_view>(*text) : std::nullopt), ids)
        << (text ? *text : "NULL");
  }
  // A blank piece is skipped and does not end the sequence, and once the end is reached further
  // calls keep returning std::nullopt.
  NodeIdPieces pieces(" a , ,b");
  EXPECT_EQ(pieces.next_node_id(), "a");
  EXPECT_EQ(pieces.next_node_id(), "b");
  EXPECT_EQ(pieces.next_node_id(), std::nullopt);
  EXPECT_EQ(pieces.next_node_id(), std::nullopt);
}

}  // namespace
}  // namespace tessara::services::metadata
