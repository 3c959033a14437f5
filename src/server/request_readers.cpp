/*
 * Turns request bodies, query strings and path captures into typed values, and failures into HTTP
 * rejections. The json_* and text_* readers throw ValueError through fail(); prefix_path puts an
 * outer location before the error's path, and reject_json_data and reject_query turn the finished
 * error into a Rejection with status 422 or 400. parse_json_body, read_json_any and read_body
 * throw a Rejection directly, after checking size and, for JSON, the content type.
 * read_body_stream collects a streamed body under a byte limit.
 */
#include "server/request_readers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/core.h>

#include "core/debug_text.h"

namespace tessara::server {

namespace detail {

void fail(std::string message) { throw ValueError{{}, std::move(message)}; }

namespace {

using core::debug_quoted;

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 5 -> "5.0"; keeps "1e+20", "nan", "inf"
  return s;
}

// How a JSON value is named in "invalid type" messages.
std::string unexpected(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null: return "null";
    case core::Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case core::Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case core::Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case core::Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case core::Json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case core::Json::value_t::array: return "sequence";
    case core::Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string variants_text(const std::string_view* names, std::size_t n) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += '`';
    out.append(names[i]);
    out += '`';
  }
  return out;
}

}  // namespace

// Does not return, which the json_* readers rely on: several end in this call with no return after
// it.
void type_error(const core::Json& v, std::string_view expected) {
  fail("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}
void missing_field(std::string_view key) { fail("missing field `" + std::string(key) + "`"); }
void duplicate_field(std::string_view key) { fail("duplicate field `" + std::string(key) + "`"); }
void invalid_length(std::size_t got, std::string_view expected) {
  fail("invalid length " + std::to_string(got) + ", expected " + std::string(expected));
}
void unknown_variant(std::string_view word, const std::string_view* names, std::size_t n) {
  fail("unknown variant `" + std::string(word) + "`, expected " + variants_text(names, n));
}

// Builds the path from the inside out, so the innermost key must be added first. From the path
// "name", index 2 gives "[2].name", and the key "items" then gives "items[2].name": a dot goes in
// only before a part that does not open with a bracket.
void prefix_path(ValueError& e, std::string_view key, bool index) {
  std::string out;
  out.reserve(key.size() + e.path.size() + 3);
  if (index) out += '[';
  out.append(key);
  if (index) out += ']';
  if (!e.path.empty() && e.path.front() != '[') out += '.';
  out.append(e.path);
  e.path = std::move(out);
}

std::string json_string(const core::Json& v) {
  if (!v.is_string()) type_error(v, "a string");
  return v.get<std::string>();
}

bool json_bool(const core::Json& v) {
  if (!v.is_boolean()) type_error(v, "a boolean");
  return v.get<bool>();
}

std::int64_t json_signed(const core::Json& v, std::int64_t min, std::int64_t max, std::string_view type) {
  // is_number_integer is also true for unsigned values, so the second test keeps this branch to
  // those stored as signed.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto x = v.get<std::int64_t>();
    if (x < min || x > max) fail(fmt::format("invalid value: integer `{}`, expected {}", x, type));
    return x;
  }
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    // The cast needs max to be zero or more; a negative one would turn into a huge bound.
    if (x > static_cast<std::uint64_t>(max)) fail(fmt::format("invalid value: integer `{}`, expected {}", x, type));
    return static_cast<std::int64_t>(x);
  }
  type_error(v, type);
}

std::uint64_t json_unsigned(const core::Json& v, std::uint64_t max, std::string_view type) {
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x > max) fail(fmt::format("invalid value: integer `{}`, expected {}", x, type));
    return x;
  }
  if (v.is_number_integer()) {
    auto x = v.get<std::int64_t>();
    // Checked before the cast: with max at UINT64_MAX, -1 would otherwise pass as
    // 18446744073709551615.
    if (x < 0) fail(fmt::format("invalid value: integer `{}`, expected {}", x, type));
    if (static_cast<std::uint64_t>(x) > max) fail(fmt::format("invalid value: integer `{}`, expected {}", x, type));
    return static_cast<std::uint64_t>(x);
  }
  type_error(v, type);
}

double json_float(const core::Json& v, std::string_view type) {
  if (v.is_number()) return v.get<double>();
  type_error(v, type);
}

std::size_t json_variant(const core::Json& v, const std::string_view* names, std::size_t n) {
  if (!v.is_string()) type_error(v, "variant identifier");
  const auto& word = v.get_ref<const std::string&>();
  // The match is exact and case-sensitive, and the result is the position in `names`, so
  // reordering that table changes what the caller gets back.
  for (std::size_t i = 0; i < n; ++i)
    if (names[i] == word) return i;
  unknown_variant(word, names, n);
}

bool text_bool(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  fail("provided string was not `true` or `false`");
}

namespace {

// An optional sign and decimal digits; the magnitude and whether it was negative.
std::pair<bool, std::uint64_t> text_integer(std::string_view s, bool allow_minus) {
  if (s.empty()) fail("cannot parse integer from empty string");
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    // A lone sign is refused, and so is a minus when allow_minus is false, even in -0.
    if (s.empty() || (negative && !allow_minus)) fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  // Overflow is only noted and the scan goes on, so a bad character later in the text is reported
  // in preference to the size.
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') fail("invalid digit found in string");
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests value * 10 + d without computing it. At 1844674407370955161 a 5 still fits and gives
    // UINT64_MAX, while for a 6 the bound drops to 1844674407370955160 and overflow is set.
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  return {negative, value};
}

}  // namespace

std::int64_t text_signed(std::string_view s, std::int64_t min, std::int64_t max) {
  auto [negative, mag] = text_integer(s, true);
  if (negative) {
    // Negating min itself would overflow for INT64_MIN, hence the detour by one: for -128 it is
    // 127 + 1 = 128, so 128 is accepted after a minus and 129 is not.
    std::uint64_t limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (mag > limit) fail("number too small to fit in target type");
    // At the limit min is returned as it stands, because for INT64_MIN the magnitude does not fit
    // in int64_t before it is negated.
    return mag == limit ? min : -static_cast<std::int64_t>(mag);
  }
  if (mag > static_cast<std::uint64_t>(max)) fail("number too large to fit in target type");
  return static_cast<std::int64_t>(mag);
}

std::uint64_t text_unsigned(std::string_view s, std::uint64_t max) {
  auto [negative, mag] = text_integer(s, false);
  (void)negative;
  if (mag > max) fail("number too large to fit in target type");
  return mag;
}

double text_float(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // p must reach the end, so 1.5x fails, as does 1e999 by its range error. inf and nan are
  // accepted, so the result may not be finite.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) fail("invalid float literal");
  return out;
}

std::size_t text_variant(std::string_view s, const std::string_view* names, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (names[i] == s) return i;
  unknown_variant(s, names, n);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass without looking at its own output: %41 gives 4 * 16 + 1 = 65, an A, while
// %2541 gives the text %41. A % without two hex digits after it stays as it is. The result is raw
// bytes and may not be valid UTF-8, which callers have to deal with.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid prefix byte.
std::string utf8_lossy(std::string s) {
  if (is_valid_utf8(s)) return s;
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // The lead byte only suggests a length; is_valid_utf8 decides. On failure one byte is replaced
    // and the scan resumes at the next, so E2 82 41 gives two U+FFFD and then A.
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0 && c < 0xF8) len = 4;
    if (i + len <= s.size() && is_valid_utf8(std::string_view(s).substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool is_json_content_type(std::string_view ct) {
  auto semi = ct.find(';');
  std::string_view essence = ct.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  std::string lower(essence);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "application/json") return true;
  // Accepts suffix types such as application/problem+json; comparing the first and last slash
  // refuses a name with a second one.
  return lower.starts_with("application/") && lower.ends_with("+json") && lower.find('/') == lower.rfind('/');
}

// The parser's message without nlohmann's "[json.exception.parse_error.101] " tag.
std::string parser_message(std::string msg) {
  if (msg.starts_with("[json.exception.")) {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

void check_json_request(const Request& req) {
  if (req.body_too_large) throw Rejection(413, std::string(kBodyTooLargeText));
  auto ct = req.header("Content-Type");
  if (!ct || !is_json_content_type(*ct)) throw Rejection(415, std::string(kJsonContentTypeText));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Cut off before the empty check, so the loop moves on even past an empty pair: a=1&&b gives
    // (a, 1) and (b, empty).
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoded only after splitting, so an encoded & or = (%26, %3D) stays part of the key or
    // value.
    out.emplace_back(utf8_lossy(percent_decode(k, true)), utf8_lossy(percent_decode(v, true)));
  }
  return out;
}

core::Json parse_json_body(const Request& req) {
  check_json_request(req);
  core::StrictParse parsed = core::parse_strict(req.body);
  if (parsed.value) return std::move(*parsed.value);
  // A repeated key is valid syntax, so it is answered as a data error, 422, and not as 400.
  if (parsed.duplicate_key) throw Rejection(422, std::string(kJsonDataPrefix) + parsed.error);
  throw Rejection(400, std::string(kJsonSyntaxPrefix) + parser_message(parsed.error));
}

void reject_json_data(const ValueError& e) { throw Rejection(422, std::string(kJsonDataPrefix) + e.text()); }
void reject_query(const ValueError& e) { throw Rejection(400, std::string(kQueryPrefix) + e.text()); }
void reject_path(std::string reason) { throw Rejection(400, std::string(kPathPrefix) + reason); }

const std::string& path_capture(const Request& req, std::string_view name) {
  if (const auto* v = req.param(name)) return *v;
  // A handler asking for a capture its pattern lacks: a programming error.
  throw std::logic_error("no path parameter `" + std::string(name) + "` in the matched route");
}

std::string decode_path_capture(const std::string& raw) { return percent_decode(raw, false); }

}  // namespace detail

const std::string& read_body(const Request& req) {
  if (req.body_too_large) throw Rejection(413, std::string(kBodyTooLargeText));
  return req.body;
}

core::Json read_json_any(const Request& req) {
  detail::check_json_request(req);
  if (auto v = core::parse_lenient(req.body)) return std::move(*v);
  // Runs only when the lenient parse has failed, to supply the error text; its value is not used.
  core::StrictParse parsed = core::parse_strict(req.body);
  throw Rejection(400, std::string(kJsonSyntaxPrefix) + detail::parser_message(parsed.error));
}

std::string path_text(const Request& req, std::string_view name) {
  std::string text = detail::decode_path_capture(detail::path_capture(req, name));
  // Query text gets replacement characters for bad bytes, but a path capture is refused with 400.
  if (!detail::is_valid_utf8(text)) detail::reject_path("Invalid UTF-8 in `" + std::string(name) + "`");
  return text;
}

asio::awaitable<std::string> read_body_stream(Request& req, std::size_t limit) {
  std::string body;
  if (!req.body_stream) co_return body;
  while (auto piece = co_await req.body_stream->next()) {
    // body never exceeds limit, so the subtraction cannot wrap; a piece that fills the limit
    // exactly is accepted.
    if (piece->size() > limit - body.size()) throw std::length_error("length limit exceeded");
    body += *piece;
  }
  co_return body;
}

}  // namespace tessara::server
