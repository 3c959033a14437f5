#pragma once
// Typed request readers: the JSON body, the query string and path captures, mapped onto records
// before the handler runs. A refusal throws Rejection (status and plain text), which the router
// answers; the handler never sees an unreadable request.
//
// A record names its fields once, in declaration order:
//
//   struct DirectoryCreate {
//     std::string path;
//     std::optional<std::string> library_id;
//     bool recursive = true;
//     static constexpr auto schema() {
//       return server::record("DirectoryCreate", server::field("path", &DirectoryCreate::path),
//                             server::field("library_id", &DirectoryCreate::library_id),
//                             server::field_or_default("recursive", &DirectoryCreate::recursive));
//     }
//   };
//
// Absent fields: std::optional members become nullopt (JSON null too), field_or_default members
// keep their initial value, any other absent field is refused ("missing field `path`"). A JSON
// body may also be an array of the fields in declaration order, where only field_or_default
// fields may be left off the end ("struct DirectoryCreate with 3 elements").
// Enumerations read words through an EnumNames<E> specialisation (names[i] is value i).
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/record_schema.h"
#include "core/text.h"
#include "server/http_types.h"

namespace tessara::server {

// ---- texts shared by the readers -------------------------------------------------------------

inline constexpr std::string_view kJsonContentTypeText = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";
inline constexpr std::string_view kPathPrefix = "Invalid URL: ";
inline constexpr std::string_view kBodyTooLargeText = "Failed to buffer the request body: length limit exceeded";

// ---- record description ----------------------------------------------------------------------

using core::field;
using core::field_or_default;
using core::FieldDef;
using core::record;
using core::RecordDef;

template <class T>
concept Record = requires { T::schema(); };

template <class E>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

// A refusal inside a value: its path ("a.b[2]") and message.
struct ValueError {
  std::string path;
  std::string message;
  std::string text() const { return path.empty() ? message : path + ": " + message; }
};

[[noreturn]] void fail(std::string message);
// "invalid type: integer `5`, expected a string"
[[noreturn]] void type_error(const core::Json& v, std::string_view expected);
[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void duplicate_field(std::string_view key);
[[noreturn]] void invalid_length(std::size_t got, std::string_view expected);
[[noreturn]] void unknown_variant(std::string_view word, const std::string_view* names, std::size_t n);
void prefix_path(ValueError& e, std::string_view key, bool index);

std::string json_string(const core::Json& v);
bool json_bool(const core::Json& v);
std::int64_t json_signed(const core::Json& v, std::int64_t min, std::int64_t max, std::string_view type);
std::uint64_t json_unsigned(const core::Json& v, std::uint64_t max, std::string_view type);
double json_float(const core::Json& v, std::string_view type);
std::size_t json_variant(const core::Json& v, const std::string_view* names, std::size_t n);

bool text_bool(std::string_view s);
std::int64_t text_signed(std::string_view s, std::int64_t min, std::int64_t max);
std::uint64_t text_unsigned(std::string_view s, std::uint64_t max);
double text_float(std::string_view s);
std::size_t text_variant(std::string_view s, const std::string_view* names, std::size_t n);

template <class I>
constexpr std::string_view int_type_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
void read_json_value(const core::Json& v, T& out);

template <Record T>
void read_json_record(const core::Json& v, T& out) {
  constexpr auto def = T::schema();
  constexpr std::size_t n = std::tuple_size_v<decltype(def.fields)>;
  if (v.is_object()) {
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            using M = std::remove_reference_t<decltype(out.*(fd.member))>;
            auto it = v.find(std::string(fd.key));
            if (it == v.end()) {
              if constexpr (is_optional<M>::value) {
                (out.*(fd.member)).reset();
              } else {
                if (!fd.has_default) missing_field(fd.key);
              }
              return;
            }
            try {
              read_json_value(*it, out.*(fd.member));
            } catch (ValueError& e) {
              prefix_path(e, fd.key, false);
              throw;
            }
          };
          (one(f), ...);
        },
        def.fields);
    return;
  }
  if (v.is_array()) {
    // Built piece by piece: GCC 12 misreads `"..." + std::string(...)` once inlined (-Warray-bounds).
    std::string expected = "struct ";
    expected += def.name;
    expected += " with ";
    expected += std::to_string(n);
    expected += " elements";
    if (v.size() > n) invalid_length(v.size(), expected);
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (i >= v.size()) {
              if (!fd.has_default) invalid_length(v.size(), expected);
              ++i;
              return;
            }
            try {
              read_json_value(v[i], out.*(fd.member));
            } catch (ValueError& e) {
              prefix_path(e, std::to_string(i), true);
              throw;
            }
            ++i;
          };
          (one(f), ...);
        },
        def.fields);
    return;
  }
  type_error(v, "struct " + std::string(def.name));
}

template <class T>
void read_json_value(const core::Json& v, T& out) {
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      read_json_value(v, inner);
      out = std::move(inner);
    }
  } else if constexpr (std::is_same_v<T, core::Json>) {
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = json_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = json_bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out = static_cast<T>(json_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_type_name<T>()));
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<T>(json_unsigned(v, std::numeric_limits<T>::max(), int_type_name<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(json_float(v, sizeof(T) == 4 ? "f32" : "f64"));
  } else if constexpr (NamedEnum<T>) {
    constexpr auto& names = EnumNames<T>::names;
    out = static_cast<T>(json_variant(v, names.data(), names.size()));
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) type_error(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      try {
        read_json_value(v[i], item);
      } catch (ValueError& e) {
        prefix_path(e, std::to_string(i), true);
        throw;
      }
      out.push_back(std::move(item));
    }
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) type_error(v, "a map");
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      try {
        read_json_value(it.value(), item);
      } catch (ValueError& e) {
        prefix_path(e, it.key(), false);
        throw;
      }
      out.emplace(it.key(), std::move(item));
    }
  } else if constexpr (Record<T>) {
    read_json_record(v, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this field type");
  }
}

template <class T>
void read_text_value(std::string_view s, T& out) {
  if constexpr (is_optional<T>::value) {
    typename T::value_type inner{};
    read_text_value(s, inner);
    out = std::move(inner);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = std::string(s);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = text_bool(s);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out = static_cast<T>(text_signed(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<T>(text_unsigned(s, std::numeric_limits<T>::max()));
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(text_float(s));
  } else if constexpr (NamedEnum<T>) {
    constexpr auto& names = EnumNames<T>::names;
    out = static_cast<T>(text_variant(s, names.data(), names.size()));
  } else {
    static_assert(sizeof(T) == 0, "no query-string reader for this field type");
  }
}

// The key/value pairs of a query string: split at '&' (empty pairs skipped) and at the first '=',
// form-decoded ('+' is a blank); invalid UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

template <Record T>
T read_query_record(std::string_view query) {
  T out{};
  constexpr auto def = T::schema();
  constexpr std::size_t n = std::tuple_size_v<decltype(def.fields)>;
  std::array<bool, n> seen{};
  auto pairs = query_pairs(query);
  for (const auto& [key, value] : pairs) {
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (fd.key == key) {
              if (seen[i]) duplicate_field(fd.key);
              seen[i] = true;
              read_text_value(value, out.*(fd.member));
            }
            ++i;
          };
          (one(f), ...);
        },
        def.fields);
  }
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using M = std::remove_reference_t<decltype(out.*(fd.member))>;
          if (!seen[i] && !is_optional<M>::value && !fd.has_default) missing_field(fd.key);
          ++i;
        };
        (one(f), ...);
      },
      def.fields);
  return out;
}

// The body text after the shared checks (413, 415), parsed strictly; throws Rejection.
core::Json parse_json_body(const Request& req);
[[noreturn]] void reject_json_data(const ValueError& e);
[[noreturn]] void reject_query(const ValueError& e);
[[noreturn]] void reject_path(std::string reason);
const std::string& path_capture(const Request& req, std::string_view name);
std::string decode_path_capture(const std::string& raw);
using core::is_valid_utf8;

}  // namespace detail

// ---- the readers -----------------------------------------------------------------------------

// The whole body; 413 when it went over the limit.
const std::string& read_body(const Request& req);
// A body of any JSON value (keys repeated: the last one counts). 413, 415, 400 as for records.
core::Json read_json_any(const Request& req);

// The JSON body as record T: 413, 415 "Expected request with `Content-Type: application/json`",
// 400 "Failed to parse the request body as JSON: ...", 422 "Failed to deserialize the JSON body
// into the target type: ..." (missing, repeated or mistyped fields).
template <Record T>
T read_json(const Request& req) {
  core::Json v = detail::parse_json_body(req);
  T out{};
  try {
    detail::read_json_record(v, out);
  } catch (const detail::ValueError& e) {
    detail::reject_json_data(e);
  }
  return out;
}

// The query string as record T: 400 "Failed to deserialize query string: ...".
template <Record T>
T read_query(const Request& req) {
  try {
    return detail::read_query_record<T>(req.query);
  } catch (const detail::ValueError& e) {
    detail::reject_query(e);
  }
}

// A path capture as an integer: 400 "Invalid URL: Cannot parse `abc` to a `i64`".
template <std::integral I>
I path_int(const Request& req, std::string_view name) {
  std::string text = detail::decode_path_capture(detail::path_capture(req, name));
  try {
    if constexpr (std::is_signed_v<I>) {
      return static_cast<I>(detail::text_signed(text, std::numeric_limits<I>::min(), std::numeric_limits<I>::max()));
    } else {
      return static_cast<I>(detail::text_unsigned(text, std::numeric_limits<I>::max()));
    }
  } catch (const detail::ValueError&) {
    detail::reject_path("Cannot parse `" + text + "` to a `" + std::string(detail::int_type_name<I>()) + "`");
  }
}
// A path capture as text (percent-decoded; invalid UTF-8 is refused with 400).
std::string path_text(const Request& req, std::string_view name);

// The whole body of a BodyMode::Stream route, at most `limit` bytes. Throws std::length_error
// ("length limit exceeded") for a longer body, and the connection's error when a read fails.
asio::awaitable<std::string> read_body_stream(Request& req, std::size_t limit);

}  // namespace tessara::server
