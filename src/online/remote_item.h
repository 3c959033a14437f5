#pragma once
// The one record into which posts of both provider families are read: RemoteItem with its media
// variants, the page of a browse, the per-family mapping of a provider's answer, and the JSON form
// in which items are answered and cached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tessara::online {

struct RemoteMediaVariant {
  std::string kind;  // "original", "sample" or "thumbnail"
  std::string asset_url;
  std::optional<std::string> mime_type;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const RemoteMediaVariant&) const = default;
};

struct RemoteItem {
  std::string source_id;
  std::string remote_post_id;
  std::string canonical_url;
  std::optional<std::string> remote_revision;
  std::optional<std::string> title;
  std::vector<std::string> tags;
  std::optional<std::string> rating;
  std::optional<std::string> source_url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> duration;
  std::vector<RemoteMediaVariant> media;  // at most one per kind: original, sample, thumbnail

  bool operator==(const RemoteItem&) const = default;
};

struct RemotePage {
  std::vector<RemoteItem> items;
  std::uint32_t page = 1;
  std::uint32_t per_page = 40;
  std::optional<std::uint64_t> total;
  bool stale = false;
  std::optional<std::string> next_cursor;

  bool operator==(const RemotePage&) const = default;
};

// The provider's page as items. ServiceUnavailable "Invalid Danbooru response" (not an array) or
// "Invalid DidedurArive response" (no array under "images"); BadRequest "Unsupported provider
// family" for any other family. Unusable elements are skipped, never fatal.
RemotePage parse_provider_page(std::string_view provider_family, std::string_view source_id,
                               std::string_view base_url, const core::Json& document, std::uint32_t page,
                               std::uint32_t per_page);

// One element of a provider's list; none for an element that is not an object or has no "id".
std::optional<RemoteItem> map_remote_post(std::string_view provider_family, std::string_view source_id,
                                          std::string_view base_url, const core::Json& element);

// An http(s) URL as it is; anything else is appended to the base with one "/" between.
std::optional<std::string> absolutize_remote_url(std::string_view base_url, const std::optional<std::string>& text);

// A string split on Unicode white space; an array's strings and objects' "name" strings; else none.
std::vector<std::string> read_remote_tags(const core::Json* value);

// The JSON forms: every field in declaration order, absent values (and a non-finite duration) as
// null. The readers need the required fields, refuse a repeated key or a value of the wrong type
// (std::invalid_argument with the reason) and ignore unknown keys.
core::OrderedJson remote_item_to_json(const RemoteItem& item);
std::string remote_item_text(const RemoteItem& item);
RemoteItem read_remote_item(std::string_view text);
core::OrderedJson remote_page_to_json(const RemotePage& page);
std::string remote_page_text(const RemotePage& page);
RemotePage read_remote_page(std::string_view text);

}  // namespace tessara::online
