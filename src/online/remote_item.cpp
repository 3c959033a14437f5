/*
 * Turns provider answers into RemoteItem records, and those records into JSON text and back.
 * parse_provider_page finds the list in an answer and hands its elements to map_remote_post, which
 * takes the provider's key names from the family's table. That direction is lenient: an optional
 * field of an unexpected type is left empty. The readers are strict instead and report what they
 * refuse by throwing std::invalid_argument through one helper. Nothing is kept between calls, but
 * the writers and readers must agree on key names, so a field added to one side is lost on a round
 * trip until the other has it too.
 */
#include "online/remote_item.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/app_error.h"
#include "online/sources.h"

namespace tessara::online {
namespace {

using core::AppError;
using core::Json;
using core::OrderedJson;

// The provider keys of one family, in the order of the item's fields.
struct FamilyKeys {
  const char* canonical_path;  // "{base}{path}{id}"
  const char* tags;
  const char* source_url;
  const char* width;
  const char* height;
  const char* original;
  const char* sample;
  const char* thumbnail;
};

// Filled by position: all members are plain strings, so two swapped keys would still compile and
// quietly read the wrong provider field.
constexpr FamilyKeys kDanbooruKeys{"/posts/", "tag_string", "source", "image_width", "image_height",
                                   "file_url", "large_file_url", "preview_file_url"};
constexpr FamilyKeys kDidedurariveKeys{"/images/", "tags", "source_url", "width", "height",
                                       "url", "sample_url", "thumbnail_url"};

// The result points at a static table, so it is never freed. Null for an unknown family is what
// makes map_remote_post give none.
const FamilyKeys* keys_of(std::string_view family) {
  if (family == kFamilyDanbooru) return &kDanbooruKeys;
  if (family == kFamilyDidedurarive) return &kDidedurariveKeys;
  return nullptr;
}

// The pointer looks into obj and is valid only while obj is unchanged. A key that is present with
// a JSON null gives a pointer to that null, not nullptr; string_of and dimension_of turn both
// cases into none by testing the type.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_of(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A non-negative integer, kept to its low 32 bits.
std::optional<std::uint32_t> dimension_of(const Json* v) {
  if (!v) return std::nullopt;
  // Two branches because a non-negative integer may be held as either unsigned or signed. The sign
  // test comes before the cast, so -1 gives none instead of a huge size.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The id's JSON text without the double quotes at its two ends.
std::string post_id_text(const Json& id) {
  // Working on the JSON text lets numeric and string ids share one path: 123 and "123" both end as
  // 123. The replace handler puts a substitute character in place of invalid UTF-8, where the
  // default handler would throw.
  std::string text = id.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == '"') ++begin;
  while (end > begin && text[end - 1] == '"') --end;
  return text.substr(begin, end - begin);
}

// Gives an explicit null for an absent value, so the key stays in the output. J cannot be deduced
// from the argument and has to be named by the caller.
template <class J>
J nullable(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}
template <class J>
J nullable(const std::optional<std::uint32_t>& v) {
  return v ? J(*v) : J(nullptr);
}

// ---- reading the JSON form -------------------------------------------------------------------

[[noreturn]] void refuse(std::string why) { throw std::invalid_argument(std::move(why)); }

// Tests presence only. A key holding null passes here and is refused by the type check that the
// caller makes next. The reference points into obj.
const Json& required(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) refuse(std::string("missing field `") + key + "`");
  return *it;
}

std::string text_field(const Json& v, const char* key) {
  if (!v.is_string()) refuse(std::string("expected a string for `") + key + "`");
  return v.get<std::string>();
}

// Missing and null mean the same, which matches the null that nullable writes for an absent value.
// Any other non-string is refused, not dropped.
std::optional<std::string> optional_item_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return text_field(*it, key);
}

template <class U>
std::optional<U> optional_unsigned(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // The range is checked on the 64-bit value before narrowing: for a 32-bit field 4294967295 is
  // accepted and 4294967296 is refused, not wrapped to 0. Negative and fractional numbers fail the
  // type test.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<U>::max())
    return static_cast<U>(it->get<std::uint64_t>());
  refuse(std::string("expected an unsigned integer for `") + key + "`");
}

// Has to run before any key lookup: on an array or a string the lookup finds nothing, and the
// error would blame a missing field instead of the wrong type.
const Json& object_of(const Json& v, const char* what) {
  if (!v.is_object()) refuse(std::string("expected an object for ") + what);
  return v;
}

RemoteMediaVariant variant_from(const Json& v) {
  object_of(v, "a media variant");
  RemoteMediaVariant m;
  m.kind = text_field(required(v, "kind"), "kind");
  m.asset_url = text_field(required(v, "asset_url"), "asset_url");
  m.mime_type = optional_item_text(v, "mime_type");
  m.width = optional_unsigned<std::uint32_t>(v, "width");
  m.height = optional_unsigned<std::uint32_t>(v, "height");
  return m;
}

RemoteItem item_from(const Json& v) {
  object_of(v, "an item");
  RemoteItem item;
  item.source_id = text_field(required(v, "source_id"), "source_id");
  item.remote_post_id = text_field(required(v, "remote_post_id"), "remote_post_id");
  item.canonical_url = text_field(required(v, "canonical_url"), "canonical_url");
  item.remote_revision = optional_item_text(v, "remote_revision");
  item.title = optional_item_text(v, "title");
  const Json& tags = required(v, "tags");
  if (!tags.is_array()) refuse("expected an array for `tags`");
  // One element that is not a string refuses the whole item, unlike read_remote_tags, which skips
  // such elements in a provider's answer.
  for (const auto& t : tags) item.tags.push_back(text_field(t, "tags"));
  item.rating = optional_item_text(v, "rating");
  item.source_url = optional_item_text(v, "source_url");
  item.width = optional_unsigned<std::uint32_t>(v, "width");
  item.height = optional_unsigned<std::uint32_t>(v, "height");
  // Any JSON number will do, so 12 reads as 12.0. Null reads as absent, which is also how a
  // non-finite duration comes back after being written.
  if (auto it = v.find("duration"); it != v.end() && !it->is_null()) {
    if (!it->is_number()) refuse("expected a number for `duration`");
    item.duration = it->get<double>();
  }
  const Json& media = required(v, "media");
  if (!media.is_array()) refuse("expected an array for `media`");
  for (const auto& m : media) item.media.push_back(variant_from(m));
  return item;
}

// Turns a parse failure into the same exception type as a wrong field, so callers of the readers
// have one kind of error to handle for bad text.
Json parse_refusing_repeats(std::string_view text) {
  core::StrictParse parsed = core::parse_strict(text);
  if (!parsed.value) refuse(parsed.error);
  return std::move(*parsed.value);
}

}  // namespace

std::optional<std::string> absolutize_remote_url(std::string_view base_url, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The test is case-sensitive and looks only at the start of the text. Otherwise the base is
  // expected without a trailing slash, as none is removed: "a/b.jpg" and "/a/b.jpg" both become
  // the base followed by "/a/b.jpg".
  if (text->rfind("http://", 0) == 0 || text->rfind("https://", 0) == 0) return *text;
  std::string out(base_url);
  if (text->empty() || text->front() != '/') out.push_back('/');
  out += *text;
  return out;
}

std::vector<std::string> read_remote_tags(const Json* value) {
  std::vector<std::string> tags;
  if (!value) return tags;
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    std::string word;
    for (std::int32_t i = 0; i < length;) {
      const std::int32_t start = i;
      UChar32 c;
      // U8_NEXT moves i past one whole character, so start to i is that character's bytes. For an
      // ill-formed sequence c is negative; the check below then avoids the property lookup and the
      // bytes stay in the word unchanged.
      U8_NEXT(bytes, i, length, c);
      if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
        // The empty check keeps runs of white space, and white space at either end, from producing
        // empty tags: " a  b " gives "a" and "b". After the move the word's content is
        // unspecified, so the clear is needed before it is filled again.
        if (!word.empty()) tags.push_back(std::move(word));
        word.clear();
      } else {
        word.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      }
    }
    if (!word.empty()) tags.push_back(std::move(word));
  } else if (value->is_array()) {
    for (const auto& e : *value) {
      if (e.is_string()) {
        // Array strings are taken whole, not split: "a b" in an array is one tag, while the same
        // text as a plain string value is two.
        tags.push_back(e.get<std::string>());
      } else if (e.is_object()) {
        if (auto name = string_of(member(e, "name"))) tags.push_back(std::move(*name));
      }
    }
  }
  return tags;
}

std::optional<RemoteItem> map_remote_post(std::string_view provider_family, std::string_view source_id,
                                          std::string_view base_url, const Json& element) {
  const FamilyKeys* keys = keys_of(provider_family);
  if (!keys || !element.is_object()) return std::nullopt;
  const Json* id = member(element, "id");
  // Only these checks reject an element. Everything after them is optional, so a post with no
  // usable asset URL still becomes an item, with empty media.
  if (!id) return std::nullopt;
  RemoteItem item;
  item.source_id = std::string(source_id);
  item.remote_post_id = post_id_text(*id);
  item.canonical_url = std::string(base_url) + keys->canonical_path + item.remote_post_id;
  item.tags = read_remote_tags(member(element, keys->tags));
  item.rating = string_of(member(element, "rating"));
  item.source_url = string_of(member(element, keys->source_url));
  item.width = dimension_of(member(element, keys->width));
  item.height = dimension_of(member(element, keys->height));
  if (const Json* d = member(element, "duration"); d && d->is_number()) item.duration = d->get<double>();
  // This order becomes the order of item.media. A kind whose key is missing or not a string adds
  // no variant, so a position in media does not tell the kind; look at kind instead.
  const std::pair<const char*, const char*> candidates[] = {
      {"original", keys->original}, {"sample", keys->sample}, {"thumbnail", keys->thumbnail}};
  for (const auto& [kind, key] : candidates) {
    auto url = absolutize_remote_url(base_url, string_of(member(element, key)));
    if (!url) continue;
    // Width and height are the post's own, repeated for each variant, and the MIME type is left
    // empty because no provider key is read for it.
    item.media.push_back({kind, std::move(*url), std::nullopt, item.width, item.height});
  }
  return item;
}

RemotePage parse_provider_page(std::string_view provider_family, std::string_view source_id,
                               std::string_view base_url, const Json& document, std::uint32_t page,
                               std::uint32_t per_page) {
  // Borrows from document, which the caller keeps alive for the whole call; the elements are
  // mapped in place without copying the list.
  const Json* list = nullptr;
  RemotePage out;
  if (provider_family == kFamilyDanbooru) {
    if (!document.is_array()) throw AppError::service_unavailable("Invalid Danbooru response");
    list = &document;
  } else if (provider_family == kFamilyDidedurarive) {
    const Json* images = document.is_object() ? member(document, "images") : nullptr;
    if (!images || !images->is_array()) throw AppError::service_unavailable("Invalid DidedurArive response");
    list = images;
    // A total that is absent, negative or not an integer leaves out.total empty and does not fail
    // the page. For Danbooru the answer is a bare array, so the total stays empty.
    if (const Json* total = member(document, "total")) {
      if (total->is_number_unsigned()) out.total = total->get<std::uint64_t>();
      else if (total->is_number_integer() && total->get<std::int64_t>() >= 0)
        out.total = static_cast<std::uint64_t>(total->get<std::int64_t>());
    }
  } else {
    throw AppError::bad_request("Unsupported provider family");
  }
  // Skipped elements leave no gap, so the page can hold fewer items than the provider sent. An
  // item count below per_page therefore does not prove that this is the last page.
  for (const auto& element : *list)
    if (auto item = map_remote_post(provider_family, source_id, base_url, element)) out.items.push_back(std::move(*item));
  // Echoes the caller's numbers; nothing in the provider's answer is compared with them.
  out.page = page;
  out.per_page = per_page;
  return out;
}

OrderedJson remote_item_to_json(const RemoteItem& item) {
  OrderedJson media = OrderedJson::array();
  for (const auto& m : item.media) {
    OrderedJson v;
    v["kind"] = m.kind;
    v["asset_url"] = m.asset_url;
    v["mime_type"] = nullable<OrderedJson>(m.mime_type);
    v["width"] = nullable<OrderedJson>(m.width);
    v["height"] = nullable<OrderedJson>(m.height);
    media.push_back(std::move(v));
  }
  // Keys come out in the order they are assigned, so moving a line here changes the text that is
  // produced.
  OrderedJson v;
  v["source_id"] = item.source_id;
  v["remote_post_id"] = item.remote_post_id;
  v["canonical_url"] = item.canonical_url;
  v["remote_revision"] = nullable<OrderedJson>(item.remote_revision);
  v["title"] = nullable<OrderedJson>(item.title);
  v["tags"] = item.tags;
  v["rating"] = nullable<OrderedJson>(item.rating);
  v["source_url"] = nullable<OrderedJson>(item.source_url);
  v["width"] = nullable<OrderedJson>(item.width);
  v["height"] = nullable<OrderedJson>(item.height);
  // JSON has no way to write NaN or infinity, so both are written as null.
  v["duration"] = item.duration && std::isfinite(*item.duration) ? OrderedJson(*item.duration) : OrderedJson(nullptr);
  v["media"] = std::move(media);
  return v;
}

std::string remote_item_text(const RemoteItem& item) { return core::dump_compact(remote_item_to_json(item)); }

RemoteItem read_remote_item(std::string_view text) { return item_from(parse_refusing_repeats(text)); }

OrderedJson remote_page_to_json(const RemotePage& page) {
  OrderedJson items = OrderedJson::array();
  for (const auto& item : page.items) items.push_back(remote_item_to_json(item));
  OrderedJson v;
  v["items"] = std::move(items);
  v["page"] = page.page;
  v["per_page"] = page.per_page;
  // Spelled out because nullable would accept this 64-bit count through optional's implicit
  // conversion to its 32-bit form and cut it: 4294967296 would be written as 0.
  v["total"] = page.total ? OrderedJson(*page.total) : OrderedJson(nullptr);
  v["stale"] = page.stale;
  v["next_cursor"] = nullable<OrderedJson>(page.next_cursor);
  return v;
}

std::string remote_page_text(const RemotePage& page) { return core::dump_compact(remote_page_to_json(page)); }

RemotePage read_remote_page(std::string_view text) {
  const Json doc = parse_refusing_repeats(text);
  object_of(doc, "a page");
  RemotePage page;
  const Json& items = required(doc, "items");
  if (!items.is_array()) refuse("expected an array for `items`");
  // One refused item refuses the whole page by its exception; no partly read page is returned.
  for (const auto& item : items) page.items.push_back(item_from(item));
  page.page = optional_unsigned<std::uint32_t>(doc, "page").value_or(0);
  if (!doc.contains("page")) refuse("missing field `page`");
  if (!doc.contains("per_page")) refuse("missing field `per_page`");
  page.per_page = optional_unsigned<std::uint32_t>(doc, "per_page").value_or(0);
  page.total = optional_unsigned<std::uint64_t>(doc, "total");
  const Json& stale = required(doc, "stale");
  if (!stale.is_boolean()) refuse("expected a boolean for `stale`");
  page.stale = stale.get<bool>();
  page.next_cursor = optional_item_text(doc, "next_cursor");
  return page;
}

}  // namespace tessara::online
