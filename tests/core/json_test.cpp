/*
 * Checks how JSON is written and read. Writing comes in a compact and an indented form, and both
 * must keep integers and floats apart. The strict reader refuses a repeated key and says where it
 * stands, except in objects the caller picks by path; the lenient reader lets the last one win.
 * Both readers share one limit on nesting depth.
 */
#include "core/json.h"
#include "core/json_records.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessara::core {
namespace {

TEST(JsonWrite, CompactSortsKeysKeepsNumberKindsAndReplacesBadUtf8) {
  Json v = Json::parse(R"({"b":1,"a":{"z":5.0,"y":5,"x":-5},"c":[1.5,12.0,1e300]})");
  EXPECT_EQ(dump_compact(v), R"({"a":{"x":-5,"y":5,"z":5.0},"b":1,"c":[1.5,12.0,1e+300]})");
  // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
  // \xff escape. The bad byte turns into U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(dump_compact(Json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
  // JSON has no NaN or infinity, so both are written as null.
  EXPECT_EQ(dump_compact(Json{{"n", std::nan("")}, {"i", std::numeric_limits<double>::infinity()}}),
            R"({"i":null,"n":null})");

  // Unlike Json, which sorts its keys, this type keeps the order of insertion: zeta stays before
  // alpha. The lone 0xC3 opens a two-byte character that never ends, so it is replaced as well.
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = "\xc3";
  EXPECT_EQ(dump_compact(record), "{\"zeta\":1,\"alpha\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonWrite, PrettyIsTwoBlanksColonBlankAndNoFinalNewline) {
  Json v = Json::parse(R"({"s":{"f":1.3,"w":12.0,"i":5,"o":{},"a":[],"n":null,"l":[0.75,"x"]},"e":0.1})");
  // The sum is not exactly 0.3, and the output must have enough digits to read back as the same
  // double.
  v["sum"] = 0.1 + 0.2;
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"e\": 0.1,\n"
            "  \"s\": {\n"
            "    \"a\": [],\n"
            "    \"f\": 1.3,\n"
            "    \"i\": 5,\n"
            "    \"l\": [\n"
            "      0.75,\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"n\": null,\n"
            "    \"o\": {},\n"
            "    \"w\": 12.0\n"
            "  },\n"
            "  \"sum\": 0.30000000000000004\n"
            "}");
  EXPECT_EQ(dump_pretty(Json::object()), "{}");
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
}

TEST(JsonStrictRead, AcceptsValidTextWithNumberKinds) {
  auto r = parse_strict(R"({"a":[{"k":1},{"k":2}],"b":{"c":-5,"d":5.0,"e":"\u00fc"}})");
  ASSERT_TRUE(r.value) << r.error;
  EXPECT_TRUE(r.error.empty());
  EXPECT_TRUE((*r.value)["a"][1]["k"].is_number_unsigned());
  EXPECT_TRUE((*r.value)["b"]["c"].is_number_integer());
  EXPECT_TRUE((*r.value)["b"]["d"].is_number_float());
  EXPECT_EQ(dump_compact(*r.value), R"({"a":[{"k":1},{"k":2}],"b":{"c":-5,"d":5.0,"e":"ü"}})");
  for (const char* scalar : {"1", "\"x\"", "null", "[]", " {} "}) EXPECT_TRUE(parse_strict(scalar).value) << scalar;
}

TEST(JsonStrictRead, RefusesARepeatedKeyAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;
    std::size_t line, column;
  };
  // The position is that of the closing quote of the repeated key, where the reader first knows
  // the whole name. In {"a":1,"a":2} the second "a" takes columns 8 to 10, hence 10. Lines and
  // columns count from 1, and a line break starts the columns again.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`", 1, 10},
      {"{\"x\":[{\"k\":1,\n \"k\":2}]}", "duplicate field `k`", 2, 4},
      {R"({"o":{"deep":{"name":1,"name":1}}})", "duplicate field `name`", 1, 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_strict(c.text);
    EXPECT_FALSE(r.value);
    EXPECT_TRUE(r.duplicate_key);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.column, c.column);
  }
  // The same key in sibling objects is no repetition.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])").value);
}

TEST(JsonStrictRead, ChosenObjectsKeepTheLastRepeat) {
  std::vector<std::vector<std::string>> asked;
  // Called with the keys leading from the root to an object; returning true lets that object
  // repeat its keys. The paths are recorded to check when the question is asked.
  auto map_member = [&](const std::vector<std::string>& path) {
    asked.push_back(path);
    return path == std::vector<std::string>{"map"};
  };
  auto ok = parse_strict(R"({"map":{"k":1,"k":{"v":2}},"list":[{"x":0}]})", map_member);
  ASSERT_TRUE(ok.value);
  EXPECT_EQ((*ok.value)["map"]["k"], Json({{"v", 2}}));
  // Just one question: the root, the object inside the chosen one and the object in the list are
  // not asked about.
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"map"}}));

  // Anywhere else, including inside the chosen object's values and in array elements, a repeat fails.
  for (const char* text : {R"({"map":{"k":{"v":1,"v":2}}})", R"({"a":1,"a":2})", R"({"list":[{"map":1,"map":2}]})",
                           R"({"o":{"map":{"k":1,"k":2}}})"}) {
    // The last text has an object called "map" too, but its path is "o", "map", which is not the
    // chosen path.
    SCOPED_TRACE(text);
    auto r = parse_strict(text, map_member);
    EXPECT_FALSE(r.value);
    EXPECT_TRUE(r.duplicate_key);
  }
}

TEST(JsonStrictRead, SyntaxErrorsGiveTheParserText) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} x", "\"\xff\"", "{'a':1}"}) {
    SCOPED_TRACE(bad);
    auto r = parse_strict(bad);
    EXPECT_FALSE(r.value);
    EXPECT_FALSE(r.duplicate_key);
    // Broken text is reported with the parser's own message and duplicate_key unset, so a caller
    // can tell it from a repeated key.
    EXPECT_NE(r.error.find("parse error"), std::string::npos) << r.error;
  }
}

TEST(JsonLenientRead, LastOccurrenceWins) {
  auto v = parse_lenient(R"({"a":1,"b":{"c":1,"c":[2]},"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(*v), R"({"a":3,"b":{"c":[2]}})");
  EXPECT_FALSE(parse_lenient("{not json"));
  EXPECT_FALSE(parse_lenient(""));
}

TEST(JsonDepth, BothReadersStopAtTheNestingBoundWhateverFollows) {
  // Builds exactly depth levels around inner: depth 2 with '{' gives {"k":{"k":1}}. For objects
  // each level needs a key as well as the brace.
  const auto nested = [](std::size_t depth, char open, const std::string& inner, char close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += inner;
    text.append(depth, close);
    return text;
  };
  for (char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(std::string(1, open));
    const std::string deepest = nested(kMaxJsonDepth, open, "1", close);
    EXPECT_TRUE(parse_strict(deepest).value);
    EXPECT_TRUE(parse_lenient(deepest));
    // One level more than the deepest accepted text, so an off-by-one in the bound shows on one
    // side or the other.
    const std::string deeper = nested(kMaxJsonDepth + 1, open, "1", close);
    const StrictParse refused = parse_strict(deeper);
    EXPECT_FALSE(refused.value);
    EXPECT_FALSE(refused.duplicate_key);
    EXPECT_EQ(refused.error, "recursion limit exceeded");
    EXPECT_FALSE(parse_lenient(deeper));
  }
  // Reading stops at the bound: the rest of a body of brackets is never looked at.
  const StrictParse brackets = parse_strict(std::string(2 * 1024 * 1024, '['));
  EXPECT_EQ(brackets.error, "recursion limit exceeded");
  // The column is that of the first bracket beyond the bound. The missing closing brackets are not
  // what gets reported, because reading stops long before the end of the text.
  EXPECT_EQ(brackets.column, kMaxJsonDepth + 1);
  // Width is not depth.
  std::string wide = "[";
  // Ten thousand siblings, none deeper than two levels: the depth count has to go down again at
  // each closing bracket.
  for (int i = 0; i < 10000; ++i) wide += "[1],";
  wide += "[]]";
  EXPECT_TRUE(parse_strict(wide).value);
}

}  // namespace
}  // namespace tessara::core
