// The request readers: every refusal status and text of the JSON body, query and path readers.
#include <gtest/gtest.h>

#include "server/request_readers.h"

namespace tessara::server {

enum class MediaType { Image, Video, All };
// The names stand in the order of the enumerators, so keep both lists in step: "video" must read
// as MediaType::Video. The refusal for an unknown variant lists the names in this same order.
template <>
struct EnumNames<MediaType> {
  static constexpr std::array<std::string_view, 3> names{"image", "video", "all"};
};

namespace {

// The three fields cover three rules. `path` must be present and a string, `library_id` may be
// absent or null, and `recursive` keeps its initializer, true, when the input leaves it out.
struct DirectoryCreate {
  std::string path;
  std::optional<std::string> library_id;
  bool recursive = true;
  // The order of the fields matters, because a JSON array is read by position: ["/m","lib",false]
  // fills path, library_id and recursive. The record name and the number of fields appear in the
  // refusal texts.
  static constexpr auto schema() {
    return record("DirectoryCreate", field("path", &DirectoryCreate::path),
                  field("library_id", &DirectoryCreate::library_id),
                  field_or_default("recursive", &DirectoryCreate::recursive));
  }
};

// Covers the numeric kinds with their different ranges, a sequence whose elements have their own
// error paths, and an enum read by name.
struct Numbers {
  std::int32_t small = 0;
  std::uint32_t count = 0;
  std::optional<double> ratio;
  std::vector<std::int64_t> ids;
  std::optional<MediaType> media_type;
  static constexpr auto schema() {
    return record("Numbers", field("small", &Numbers::small), field("count", &Numbers::count),
                  field("ratio", &Numbers::ratio), field_or_default("ids", &Numbers::ids),
                  field("media_type", &Numbers::media_type));
  }
};

// Nests one record in another, so that errors must name the way down to the inner field. `extra`
// takes free-form JSON.
struct Outer {
  DirectoryCreate inner;
  core::Json extra;
  static constexpr auto schema() {
    return record("Outer", field("inner", &Outer::inner), field_or_default("extra", &Outer::extra));
  }
};

// A nullopt content type sets no header at all, which the readers must refuse just as they refuse
// a wrong type.
Request json_request(std::optional<std::string> content_type, std::string body) {
  Request r;
  r.method = "POST";
  if (content_type) r.headers.set("Content-Type", *content_type);
  r.body = std::move(body);
  return r;
}

// The refusal of `f`, or status 0 when it read the request.
template <class F>
std::pair<unsigned, std::string> refusal(F f) {
  // Just a Rejection is turned into a pair. An exception of another type leaves this helper and
  // makes the test fail.
  try {
    f();
  } catch (const Rejection& r) {
    return {r.status(), r.text()};
  }
  return {0, ""};
}

constexpr const char* kData = "Failed to deserialize the JSON body into the target type: ";

struct BodyCase {
  const char* content_type;  // nullptr: no header
  const char* body;
  unsigned status;
  std::string text;  // exact text; a text ending in "..." is a prefix
};

void expect_text(const std::string& got, const std::string& want, const std::string& ctx) {
  // The three dots are cut off and the rest must open the text. This serves the JSON parse errors,
  // where the words after the fixed opening are left unchecked.
  if (want.size() >= 3 && want.ends_with("...")) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << ctx << " got: " << got;
  } else {
    EXPECT_EQ(got, want) << ctx;
  }
}

TEST(JsonBodyReader, RefusalTexts) {
  const std::string json = "application/json";
  // The cases follow the order of the checks: 415 for the content type, even with a valid body,
  // then 400 for text that is not one whole JSON value, then 422 for JSON that does not fit the
  // record. ["a"] is too short because library_id has no default in array form, although an object
  // may leave it out. The last case shows that a repeated key is refused even inside the unknown
  // field `x`.
  const BodyCase cases[] = {
      {nullptr, R"({"path":"a"})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"path":"a"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", R"({"path":"a"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: ..."},
      {"application/json", "", 400, "Failed to parse the request body as JSON: ..."},
      {"application/json", R"({"path":"a"} x)", 400, "Failed to parse the request body as JSON: ..."},
      {"application/json", "{}", 422, std::string(kData) + "missing field `path`"},
      {"application/json", R"({"path":"a","path":"b"})", 422, std::string(kData) + "duplicate field `path`"},
      {"application/json", R"({"path":5})", 422, std::string(kData) + "path: invalid type: integer `5`, expected a string"},
      {"application/json", R"({"path":null})", 422, std::string(kData) + "path: invalid type: null, expected a string"},
      {"application/json", R"({"path":"a","recursive":"yes"})", 422,
       std::string(kData) + "recursive: invalid type: string \"yes\", expected a boolean"},
      {"application/json", R"(["a"])", 422,
       std::string(kData) + "invalid length 1, expected struct DirectoryCreate with 3 elements"},
      {"application/json", R"(["a",null,true,4])", 422,
       std::string(kData) + "invalid length 4, expected struct DirectoryCreate with 3 elements"},
      {"application/json", R"("text")", 422,
       std::string(kData) + "invalid type: string \"text\", expected struct DirectoryCreate"},
      {"application/json", R"({"path":"a","x":{"k":1,"k":2}})", 422, std::string(kData) + "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    auto req = json_request(c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt, c.body);
    auto [status, text] = refusal([&] { read_json<DirectoryCreate>(req); });
    EXPECT_EQ(status, c.status) << c.body;
    expect_text(text, c.text, c.body);
  }
}

TEST(JsonBodyReader, NumbersVariantsAndNestedPaths) {
  // An integer outside the range is an invalid value, while a number with a fraction part is an
  // invalid type, even 1.0. For example, 2147483648 is one more than the largest i32. Sequence
  // errors count from zero, so the "x" in [1,"x"] is reported at ids[1].
  const BodyCase cases[] = {
      {"application/json", R"({"small":2147483648,"count":1})", 422,
       std::string(kData) + "small: invalid value: integer `2147483648`, expected i32"},
      {"application/json", R"({"small":1,"count":-1})", 422,
       std::string(kData) + "count: invalid value: integer `-1`, expected u32"},
      {"application/json", R"({"small":1.0,"count":1})", 422,
       std::string(kData) + "small: invalid type: floating point `1.0`, expected i32"},
      {"application/json", R"({"small":1,"count":1.5})", 422,
       std::string(kData) + "count: invalid type: floating point `1.5`, expected u32"},
      {"application/json", R"({"small":1,"count":1,"ids":[1,"x"]})", 422,
       std::string(kData) + "ids[1]: invalid type: string \"x\", expected i64"},
      {"application/json", R"({"small":1,"count":1,"media_type":"audio"})", 422,
       std::string(kData) + "media_type: unknown variant `audio`, expected one of `image`, `video`, `all`"},
      {"application/json", R"({"small":1,"count":1,"ids":{}})", 422,
       std::string(kData) + "ids: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto req = json_request(c.content_type, c.body);
    auto [status, text] = refusal([&] { read_json<Numbers>(req); });
    EXPECT_EQ(status, c.status) << c.body;
    expect_text(text, c.text, c.body);
  }

  // The path in front of the message names the record that lacks the field, here `inner`, and the
  // message itself names the field.
  auto outer = json_request("application/json", R"({"inner":{"recursive":false}})");
  auto [status, text] = refusal([&] { read_json<Outer>(outer); });
  EXPECT_EQ(status, 422u);
  EXPECT_EQ(text, std::string(kData) + "inner: missing field `path`");
}

TEST(JsonBodyReader, ReadsObjectsArraysAndDefaults) {
  // A charset parameter on the content type does no harm, and the unknown key "other" is passed
  // over.
  auto a = read_json<DirectoryCreate>(json_request("application/json; charset=utf-8", R"({"path":"/m","other":1})"));
  EXPECT_EQ(a.path, "/m");
  EXPECT_FALSE(a.library_id);
  EXPECT_TRUE(a.recursive);

  // Two elements are enough for three fields, because the last one, recursive, has a default to
  // fall back on.
  auto b = read_json<DirectoryCreate>(json_request("application/json", R"(["/m",null])"));
  EXPECT_EQ(b.path, "/m");
  EXPECT_FALSE(b.library_id);
  EXPECT_TRUE(b.recursive);

  // Media types with the +json suffix count as JSON too.
  auto c = read_json<DirectoryCreate>(json_request("application/vnd.api+json", R"(["/m","lib",false])"));
  EXPECT_EQ(c.library_id, "lib");
  EXPECT_FALSE(c.recursive);

  // 4294967295 is the largest u32, so the upper bound itself is accepted. The integer 2 is fine
  // for a floating point field, although 1.0 is refused for an integer one.
  auto n = read_json<Numbers>(json_request("application/json",
                                           R"({"small":-5,"count":4294967295,"ratio":2,"ids":[1,2],"media_type":"video"})"));
  EXPECT_EQ(n.small, -5);
  EXPECT_EQ(n.count, 4294967295u);
  EXPECT_EQ(n.ratio, 2.0);
  EXPECT_EQ(n.ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(n.media_type, MediaType::Video);

  // A nested record can be given as an array as well. The comparison of `extra` does not depend on
  // the order of the keys.
  auto o = read_json<Outer>(json_request("application/json", R"({"inner":["p",null],"extra":{"b":1,"a":[true]}})"));
  EXPECT_EQ(o.inner.path, "p");
  EXPECT_EQ(o.extra, core::Json::parse(R"({"a":[true],"b":1})"));
}

TEST(JsonBodyReader, FreeFormBodiesKeepTheLastRepeatedKey) {
  // read_json refuses a repeated key with 422, but read_json_any has no target type and lets the
  // later value win. The checks for content type and syntax still apply to it.
  EXPECT_EQ(read_json_any(json_request("application/json", R"({"a":1,"a":2})")), core::Json::parse(R"({"a":2})"));
  auto [status, text] = refusal([&] { read_json_any(json_request("application/json", "[1,")); });
  EXPECT_EQ(status, 400u);
  EXPECT_TRUE(text.starts_with("Failed to parse the request body as JSON: ")) << text;
  EXPECT_EQ(refusal([&] { read_json_any(json_request(std::nullopt, "{}")); }).first, 415u);
}

TEST(BodyReaders, OverTheLimitIs413BeforeAnythingElse) {
  // This request would also fail the later checks, since it has no content type and its body is
  // not JSON. Getting 413 from the JSON readers therefore shows that the size flag is looked at
  // first.
  auto req = json_request(std::nullopt, "partial");
  req.body_too_large = true;
  const std::string text = "Failed to buffer the request body: length limit exceeded";
  EXPECT_EQ(refusal([&] { read_json<DirectoryCreate>(req); }), std::make_pair(413u, text));
  EXPECT_EQ(refusal([&] { read_json_any(req); }), std::make_pair(413u, text));
  EXPECT_EQ(refusal([&] { read_body(req); }), std::make_pair(413u, text));
}

// Each field is optional, so an empty query is valid here. PathQuery below has the required field
// needed to provoke the "missing field" text.
struct ListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::string> library_id;
  std::optional<bool> favorites;
  std::optional<MediaType> media_type;
  std::optional<std::uint16_t> port;
  std::optional<double> ratio;
  static constexpr auto schema() {
    return record("ListQuery", field("page", &ListQuery::page), field("library_id", &ListQuery::library_id),
                  field("favorites", &ListQuery::favorites), field("media_type", &ListQuery::media_type),
                  field("port", &ListQuery::port), field("ratio", &ListQuery::ratio));
  }
};

struct PathQuery {
  std::string path;
  static constexpr auto schema() { return record("PathQuery", field("path", &PathQuery::path)); }
};

// `query` is the raw text after the question mark, still encoded, so the tests control the escapes
// themselves.
Request query_request(std::string query) {
  Request r;
  r.method = "GET";
  r.has_query = true;
  r.query = std::move(query);
  return r;
}

TEST(QueryReader, RefusalTexts) {
  const std::string q = "Failed to deserialize query string: ";
  // A key without "=" reads like one with an empty value. "%2B" decodes to a lone plus sign, which
  // is no number, and "+5" becomes a blank followed by 5. A minus sign is an invalid digit for the
  // unsigned port, not a number that is too small, and 65536 is one past the largest u16.
  const std::pair<const char*, std::string> cases[] = {
      {"page=", q + "cannot parse integer from empty string"},
      {"page", q + "cannot parse integer from empty string"},
      {"page=abc", q + "invalid digit found in string"},
      {"page=1.5", q + "invalid digit found in string"},
      {"page=%2B", q + "invalid digit found in string"},
      {"page=+5", q + "invalid digit found in string"},  // a literal '+' is a blank
      {"page=99999999999999999999", q + "number too large to fit in target type"},
      {"page=-99999999999999999999", q + "number too small to fit in target type"},
      {"port=-1", q + "invalid digit found in string"},
      {"port=65536", q + "number too large to fit in target type"},
      {"page=1&page=2", q + "duplicate field `page`"},
      {"favorites=1", q + "provided string was not `true` or `false`"},
      {"favorites=True", q + "provided string was not `true` or `false`"},
      {"media_type=audio", q + "unknown variant `audio`, expected one of `image`, `video`, `all`"},
      {"media_type=", q + "unknown variant ``, expected one of `image`, `video`, `all`"},
      {"ratio=x", q + "invalid float literal"},
  };
  // Query refusals carry status 400, unlike the 422 that a JSON body of the wrong shape gets.
  for (const auto& [query, text] : cases) {
    auto [status, got] = refusal([&] { read_query<ListQuery>(query_request(query)); });
    EXPECT_EQ(status, 400u) << query;
    EXPECT_EQ(got, text) << query;
  }
  auto [status, got] = refusal([&] { read_query<PathQuery>(query_request("other=1")); });
  EXPECT_EQ(status, 400u);
  EXPECT_EQ(got, q + "missing field `path`");
}

TEST(QueryReader, ReadsSignsEmptyValuesAndFormEncoding) {
  // An encoded plus sign survives decoding as a sign, so "%2B5" reads as 5.
  auto a = read_query<ListQuery>(query_request("page=%2B5&library_id=&favorites=true&media_type=image&port=%2B8790"));
  EXPECT_EQ(a.page, 5);
  EXPECT_EQ(a.library_id, "");  // present, empty
  EXPECT_EQ(a.favorites, true);
  EXPECT_EQ(a.media_type, MediaType::Image);
  EXPECT_EQ(a.port, 8790);

  // Empty pairs between ampersands are skipped, and repeating an unknown key is no error, although
  // repeating a known one is. In "a+b%20c%2B" the literal plus must become a blank before the
  // escapes are decoded; the other way round, the final "+" would be lost.
  auto b = read_query<ListQuery>(query_request("&&page=-3&library_id=a+b%20c%2B&unknown=1&unknown=2&"));
  EXPECT_EQ(b.page, -3);
  EXPECT_EQ(b.library_id, "a b c+");
  EXPECT_FALSE(b.favorites);

  auto c = read_query<ListQuery>(query_request(""));
  EXPECT_FALSE(c.page);
  EXPECT_FALSE(c.library_id);

  // A byte that is not valid UTF-8 is replaced by U+FFFD, whose three UTF-8 bytes are expected
  // here. The path reader refuses the same input.
  auto d = read_query<ListQuery>(query_request("library_id=%FF"));
  EXPECT_EQ(d.library_id, "\xEF\xBF\xBD");
}

// `raw` is the path segment before percent-decoding, as the "%34%32" case needs.
Request path_request(std::string name, std::string raw) {
  Request r;
  r.path_params.emplace_back(std::move(name), std::move(raw));
  return r;
}

TEST(PathReader, IntegersAndTexts) {
  // A literal plus sign works here, unlike in a query, because path segments are not form-encoded.
  // "%34%32" decodes to "42" before it is parsed.
  const std::pair<const char*, std::int64_t> good[] = {{"42", 42}, {"+42", 42}, {"-7", -7}, {"%34%32", 42}};
  for (const auto& [raw, value] : good)
    EXPECT_EQ(path_int<std::int64_t>(path_request("directory_id", raw), "directory_id"), value) << raw;

  // 9223372036854775808 is one past the largest i64. Overflow gets the same text as a bad digit,
  // again unlike the query reader.
  const std::pair<const char*, std::string> bad[] = {
      {"abc", "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"9223372036854775808", "Invalid URL: Cannot parse `9223372036854775808` to a `i64`"},
      {"1.0", "Invalid URL: Cannot parse `1.0` to a `i64`"},
  };
  for (const auto& [raw, text] : bad) {
    auto [status, got] = refusal([&] { path_int<std::int64_t>(path_request("directory_id", raw), "directory_id"); });
    EXPECT_EQ(status, 400u) << raw;
    EXPECT_EQ(got, text) << raw;
  }
  // The type in the message follows the template argument, so a u16 parameter must not be reported
  // as i64.
  EXPECT_EQ(refusal([&] { path_int<std::uint16_t>(path_request("port", "-1"), "port"); }).second,
            "Invalid URL: Cannot parse `-1` to a `u16`");

  EXPECT_EQ(path_text(path_request("tag_name", "blue%20sky"), "tag_name"), "blue sky");
  // The plus sign stays as it is; turning it into a blank belongs to query decoding.
  EXPECT_EQ(path_text(path_request("tag_name", "a+b"), "tag_name"), "a+b");
  EXPECT_EQ(refusal([&] { path_text(path_request("tag_name", "%FF"), "tag_name"); }),
            std::make_pair(400u, std::string("Invalid URL: Invalid UTF-8 in `tag_name`")));
}

}  // namespace
}  // namespace tessara::server
