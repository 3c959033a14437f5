/*
 * Walks a form body with one position that moves only forward, from delimiter to part head to
 * content. next_part() expects the position at a delimiter, or skips an unread content to get
 * there, and leaves it at the first content byte; read() then takes the content and stops at the
 * next delimiter. The flag in_part_ records which of the two places the position is at. Contents
 * are returned as views into the body, without copying, so they live only as long as the body
 * does.
 */
#include "server/multipart.h"

#include <utility>

namespace tessara::server {

namespace {

std::string_view multipart_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One parameter value of a header: a quoted string (with backslash escapes) or a token; `rest`
// moves past it.
std::string read_param_value(std::string_view& rest) {
  std::string value;
  if (!rest.empty() && rest.front() == '"') {
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // A backslash is dropped and the byte after it taken as it is, so an escaped quote does not
      // end the value.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      value.push_back(rest[i]);
    }
    // The closing quote was never reached.
    if (i >= rest.size()) throw MultipartError();
    rest.remove_prefix(i + 1);
    return value;
  }
  // The semicolon itself stays in `rest`, because for_each_param expects one before each further
  // parameter. For `form-data; name="a;b"; filename=c.txt` the values are `a;b` and `c.txt`: only
  // the unquoted form stops at a semicolon.
  const auto end = rest.find(';');
  value = std::string(multipart_trim(rest.substr(0, end)));
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return value;
}

// Parameters "; key=value" of a header value after its first token, each passed to `on`.
template <class F>
void for_each_param(std::string_view value, F on) {
  auto semi = value.find(';');
  if (semi == std::string_view::npos) return;
  std::string_view rest = value.substr(semi);
  while (!rest.empty()) {
    if (rest.front() != ';') throw MultipartError();
    rest.remove_prefix(1);
    rest = multipart_trim(rest);
    // A trailing semicolon with nothing after it is accepted.
    if (rest.empty()) break;
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) throw MultipartError();
    const std::string_view key = multipart_trim(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    rest = multipart_trim(rest);
    std::string v = read_param_value(rest);
    on(key, std::move(v));
    rest = multipart_trim(rest);
  }
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto semi = content_type.find(';');
  if (!iequals(multipart_trim(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  std::optional<std::string> boundary;
  try {
    for_each_param(content_type, [&](std::string_view key, std::string value) {
      // With repeated boundary parameters the last one wins.
      if (iequals(key, "boundary")) boundary = std::move(value);
    });
  } catch (const MultipartError&) {
    return std::nullopt;
  }
  // MIME limits a boundary to 70 characters. An empty one would make the delimiter a bare "--",
  // which ordinary content can easily contain.
  if (boundary && (boundary->empty() || boundary->size() > 70)) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(const Request& req) {
  auto type = req.header("Content-Type");
  auto boundary = type ? multipart_boundary(*type) : std::nullopt;
  if (!boundary) throw Rejection(400, std::string(kMultipartBoundaryText));
  body_ = req.body;
  delimiter_ = "--" + *boundary;
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), delimiter_("--" + std::move(boundary)) {}

// `after` is the position just past a matched boundary and must not exceed the body size, or
// substr throws. With the boundary "ab", a content line "--abc" is not a delimiter, since "c"
// follows, while "--ab--" and "--ab" with blanks and CRLF are.
bool MultipartReader::delimiter_line_at(std::size_t after) const {
  if (body_.substr(after, 2) == "--") return true;
  while (after < body_.size() && (body_[after] == ' ' || body_[after] == '\t')) ++after;
  return body_.substr(after, 2) == "\r\n";
}

std::string_view MultipartReader::find_content_end() {
  // The CRLF before a delimiter belongs to the delimiter, so it is searched for as well and left
  // out of the content.
  const std::string closing = "\r\n" + delimiter_;
  std::size_t end = body_.find(closing, pos_);
  // Only a whole delimiter line ends the content: "--" or blanks and CRLF after the boundary.
  while (end != std::string_view::npos && !delimiter_line_at(end + closing.size()))
    end = body_.find(closing, end + 1);
  if (end == std::string_view::npos) throw MultipartError();
  std::string_view content = body_.substr(pos_, end - pos_);
  // Skips only that CRLF. If "abc" starts at 100, the match is at 103 and the position becomes
  // 105, on the dashes next_part() checks for.
  pos_ = end + 2;  // at the delimiter
  in_part_ = false;
  return content;
}

std::optional<MultipartPartHead> MultipartReader::next_part() {
  if (finished_) return std::nullopt;
  if (in_part_) find_content_end();
  if (!started_) {
    // A preamble before the first delimiter is allowed and ignored.
    if (body_.substr(0, delimiter_.size()) != delimiter_) {
      const auto first = body_.find("\r\n" + delimiter_);
      if (first == std::string_view::npos) throw MultipartError();
      pos_ = first + 2;
    }
    started_ = true;
  }
  if (body_.substr(pos_, delimiter_.size()) != delimiter_) throw MultipartError();
  pos_ += delimiter_.size();
  if (body_.substr(pos_, 2) == "--") {
    finished_ = true;
    return std::nullopt;
  }
  while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) ++pos_;
  if (body_.substr(pos_, 2) != "\r\n") throw MultipartError();
  pos_ += 2;

  // The search starts two bytes back so that the CRLF of the delimiter line can be half of the
  // blank line. A part without headers is then found at pos_ - 2, its head is taken as empty, and
  // adding 4 still lands on the content.
  const auto head_end = body_.find("\r\n\r\n", pos_ - 2);
  if (head_end == std::string_view::npos) throw MultipartError();
  std::string_view head = body_.substr(pos_, head_end >= pos_ ? head_end - pos_ : 0);
  pos_ = head_end + 4;

  MultipartPartHead out;
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw MultipartError();
    // Other headers are ignored, but only after the colon check, so a malformed line fails the
    // form whatever it was meant to be.
    if (!iequals(multipart_trim(line.substr(0, colon)), "Content-Disposition")) continue;
    const std::string_view value = multipart_trim(line.substr(colon + 1));
    for_each_param(value, [&](std::string_view key, std::string v) {
      if (key == "name") out.name = std::move(v);
      else if (key == "filename") out.filename = std::move(v);
    });
  }
  in_part_ = true;
  return out;
}

std::string_view MultipartReader::read() {
  // Consuming the content clears the flag, so a second read() of the same part throws, as does one
  // before the first next_part() or after the end.
  if (!in_part_) throw MultipartError();
  return find_content_end();
}

}  // namespace tessara::server
