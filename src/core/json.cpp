#include "core/json.h"
#include "core/json_records.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace tessara::core {
namespace {

constexpr auto kReplace = Json::error_handler_t::replace;

// A char iterator that reports how many bytes the parser has consumed, so a refusal raised from
// inside the SAX callbacks can name its position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.p_ != b.p_; }

 private:
  const char* p_;
  std::size_t* consumed_;
};

// Builds the value like nlohmann's own DOM parser, but stops at the first repeated object key.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(const std::function<bool(const std::vector<std::string>&)>* keeps_last = nullptr,
                         bool lenient = false)
      : keeps_last_(keeps_last), lenient_(lenient) {}

  Json root;
  std::string error;
  bool duplicate = false;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (too_deep()) return false;
    enter();
    stack_.push_back(place(Json::object()));
    return true;
  }
  bool key(string_t& k) {
    auto& obj = *stack_.back();
    if (!lenient_ && obj.contains(k) && !(keeps_last_ && (*keeps_last_)(path_))) {
      duplicate = true;
      error = "duplicate field `" + k + "`";
      return false;
    }
    if (keeps_last_) key_ = k;
    member_ = &obj[k];
    return true;
  }
  bool end_object() {
    leave();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    enter();
    stack_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    leave();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  // The key path is kept only when a caller asks about it.
  const std::function<bool(const std::vector<std::string>&)>* keeps_last_;
  std::vector<std::string> path_;
  std::string key_;
  bool lenient_;

  // A body of nothing but brackets would otherwise cost time and memory in proportion to its
  // size before it fails; no document this program reads nests anywhere near this deep.
  bool too_deep() {
    if (stack_.size() < kMaxJsonDepth) return false;
    error = "recursion limit exceeded";
    return true;
  }

  void enter() {
    if (!keeps_last_ || stack_.empty()) return;
    path_.push_back(stack_.back()->is_array() ? std::string() : key_);
  }
  void leave() {
    stack_.pop_back();
    if (keeps_last_ && !path_.empty()) path_.pop_back();
  }

  // Pointers to a container stay valid while it is on the stack: its parent gains no new
  // element until the container is closed.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
};

}  // namespace

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, kReplace); }
std::string dump_compact(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, kReplace); }
std::string dump_pretty(const OrderedJson& v) { return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace); }

namespace {

StrictParse parse_with(std::string_view text, StrictBuilder& builder) {
  StrictParse out;
  std::size_t consumed = 0;
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder);
  } catch (const nlohmann::json::exception& e) {
    builder.error = e.what();
  }
  if (ok) {
    out.value = std::move(builder.root);
    return out;
  }
  out.error = builder.error.empty() ? std::string("invalid JSON") : builder.error;
  out.duplicate_key = builder.duplicate;
  // Line and column of the last byte read, both counted from 1 (the column in bytes).
  std::size_t upto = std::min(consumed, text.size());
  out.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < upto; ++i) {
    if (text[i] == '\n') {
      ++out.line;
      line_start = i + 1;
    }
  }
  out.column = upto - line_start;
  return out;
}

}  // namespace

StrictParse parse_strict(std::string_view text) { return parse_strict(text, nullptr); }

StrictParse parse_strict(std::string_view text,
                         const std::function<bool(const std::vector<std::string>& path)>& keeps_last) {
  StrictBuilder builder(keeps_last ? &keeps_last : nullptr);
  return parse_with(text, builder);
}

std::optional<Json> parse_lenient(std::string_view text) {
  StrictBuilder builder(nullptr, true);
  StrictParse parsed = parse_with(text, builder);
  return std::move(parsed.value);
}

}  // namespace tessara::core
