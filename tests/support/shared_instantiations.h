// The JSON library's reader and writer, and the JSON value's own members, are class templates that
// every test file instantiates for the same two value types. Declared here as instantiated
// elsewhere (shared_instantiations.cpp, once for all the suites), so that each unity batch of the tests
// no longer instantiates and emits its own copy of them. Forced into every test file through the
// tests' precompiled header (cmake/build_speed.cmake); without it the files instantiate them as
// before, with the same behaviour.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The input adapters the tests' parse calls reach: a string's iterators and a character pointer.
#define TESSARA_JSON_READERS(kind, json_type)                                                         \
  kind class nlohmann::detail::lexer<json_type, nlohmann::detail::iterator_input_adapter<const char*>>; \
  kind class nlohmann::detail::lexer<json_type,                                                        \
                                     nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  kind class nlohmann::detail::parser<json_type, nlohmann::detail::iterator_input_adapter<const char*>>; \
  kind class nlohmann::detail::parser<json_type,                                                       \
                                      nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  kind class nlohmann::detail::json_sax_dom_parser<json_type>;                                        \
  kind class nlohmann::detail::json_sax_dom_callback_parser<json_type>;                               \
  kind class nlohmann::detail::serializer<json_type>;

TESSARA_JSON_READERS(extern template, nlohmann::json)
TESSARA_JSON_READERS(extern template, nlohmann::ordered_json)

// The JSON value's own members (its comparison, access, iteration and conversion members).
#define TESSARA_JSON_VALUES(kind)                \
  kind class nlohmann::basic_json<>;             \
  kind class nlohmann::basic_json<nlohmann::ordered_map>;

TESSARA_JSON_VALUES(extern template)
