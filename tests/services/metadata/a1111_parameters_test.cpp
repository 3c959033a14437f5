/*
 * Feeds A1111 parameter texts to the parser and checks how they split into prompt, negative prompt
 * and settings, then checks which text keyword marks such data. Each row pairs a text with a
 * complete expected record, built by a helper and adjusted field by field. A setting the row does
 * not mention is therefore expected to be absent, not merely ignored.
 */
#include "services/metadata/a1111_parameters.h"

#include <gtest/gtest.h>

namespace tessara::services::metadata {
namespace {

// Leaving out the negative prompt gives std::nullopt, which does not compare equal to the empty
// string that the CRLF row expects.
GenerationMetadata expect(std::optional<std::string> prompt, std::optional<std::string> negative = std::nullopt) {
  GenerationMetadata m;
  m.prompt = std::move(prompt);
  m.negative_prompt = std::move(negative);
  m.source_format = "a1111";
  return m;
}

TEST(A1111Parameters, ParsesTheThreeParts) {
  struct Case {
    const char* name;
    std::string text;
    GenerationMetadata want;
  };
  auto full = expect("a cat", "blurry");
  full.steps = 20;
  full.sampler = "Euler a";
  full.cfg_scale = 7.0;
  full.seed = "123";
  full.model_name = "m1";

  auto no_negative = expect("a cat");
  no_negative.steps = 20;

  // The minus sign makes the parser drop the whole Seed entry, while Steps from the same line is
  // still taken.
  auto seed_sign = expect("portrait");
  seed_sign.steps = 20;

  // A value ends at a comma and not at a line break, so "Model: m1\nextra line, more" yields
  // "m1\nextra line".
  auto spilled = expect("p");
  spilled.steps = 20;
  spilled.model_name = "m1\nextra line";

  // "Steps: many" gives no step count, yet the line still ends the prompt, and Sampler is found on
  // the line after it.
  auto other_key = expect("prompt line");
  other_key.sampler = "DPM++";

  // Malformed numbers are dropped whole instead of being cut at the first bad character: 2.5 does
  // not become 2 steps, nor 12a seed 12.
  auto bad_numbers = expect("p");
  bad_numbers.sampler = "x";

  auto plus_steps = expect("p");
  plus_steps.steps = 30;
  plus_steps.cfg_scale = 5.5;

  // A "Negative prompt:" line with nothing after it gives an empty text, not an absent one, and
  // the carriage return does not stay in the prompt.
  auto crlf = expect("a dog", "");
  crlf.steps = 4;

  const Case cases[] = {
      {"prompt, negative, settings",
       "a cat\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 123, Model: m1", full},
      {"settings without a negative prompt", "a cat\nSteps: 20", no_negative},
      {"a signed seed is not taken", "portrait\nSteps: 20, Seed: -1", seed_sign},
      {"single line", "  just a prompt  ", expect("just a prompt")},
      {"empty text", "", expect("")},
      {"negative without settings", "p\nNegative prompt:  ugly \n", expect("p", "ugly")},
      {"last entry runs to the next comma across lines", "p\nSteps: 20, Model: m1\nextra line, more", spilled},
      {"a Steps line without a number still starts settings by the key rule",
       "prompt line\nSteps: many\nSampler: DPM++", other_key},
      {"values that do not parse are absent", "p\nSteps: 2.5, Sampler: x, CFG scale: high, Seed: 12a", bad_numbers},
      {"signed steps and fractional scale", "p\nSteps: +30, CFG scale: 5.5", plus_steps},
      {"the first line is never a settings start", "Steps: 20, Seed: 5", expect("Steps: 20, Seed: 5")},
      {"a long key is not a settings line", "p\nA very long key name here: value",
       expect("p\nA very long key name here: value")},
      {"a key with punctuation is not a settings line", "p\nHello, world: x", expect("p\nHello, world: x")},
      {"lower-case line start is not a settings line", "p\nsteps: 20", expect("p\nsteps: 20")},
      {"Steps with space before the digit", "a dog\r\nNegative prompt:\r\nSteps:  4", crlf},
      {"separator is case-sensitive", "p\nnegative prompt: x", expect("p\nnegative prompt: x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_a1111_parameters(c.text);
    EXPECT_EQ(got.prompt, c.want.prompt);
    EXPECT_EQ(got.negative_prompt, c.want.negative_prompt);
    EXPECT_EQ(got.steps, c.want.steps);
    EXPECT_EQ(got.sampler, c.want.sampler);
    EXPECT_EQ(got.cfg_scale, c.want.cfg_scale);
    EXPECT_EQ(got.seed, c.want.seed);
    EXPECT_EQ(got.model_name, c.want.model_name);
    // The format is set even when the text is empty or holds no settings.
    EXPECT_EQ(got.source_format, "a1111");
  }
}

TEST(A1111Parameters, DetectsTheKeyword) {
  // Only the exact, case-sensitive key counts; its value may be empty.
  EXPECT_TRUE(has_a1111_parameters({{"parameters", ""}}));
  EXPECT_FALSE(has_a1111_parameters({{"Parameters", "x"}, {"prompt", "{}"}}));
}

}  // namespace
}  // namespace tessara::services::metadata
