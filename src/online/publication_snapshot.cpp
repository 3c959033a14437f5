/*
 * Turns the metadata requested for a publication into a complete record, and converts that record
 * between its struct and JSON. Reading is strict: small typed helpers turn every mismatch into
 * std::invalid_argument, while both writers go through one template and so give the same keys.
 * Building takes path, rating, prompt and tag ids from the directory's database, tag names from
 * the primary library and the digest from the file itself. Failures there are AppError or whatever
 * the database calls throw, and no state is kept between calls.
 */
#include "online/publication_snapshot.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/text.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "online/media_digests.h"

namespace tessara::online {
namespace {

using core::AppError;

[[noreturn]] void invalid(const std::string& text) { throw std::invalid_argument(text); }

std::string text_of(const core::Json& v, const char* key) {
  if (!v.is_string()) invalid(std::string("invalid type for field `") + key + "`, expected a string");
  return v.get<std::string>();
}

std::int64_t integer_of(const core::Json& v, const char* key) {
  if (v.is_number_integer()) {
    // Unsigned values count as integers too, so 9223372036854775808 would get this far and turn
    // negative in the conversion below. A number such as 1.0 is not an integer here and ends in
    // the type error.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      invalid(std::string("invalid value for field `") + key + "`, expected i64");
    return v.get<std::int64_t>();
  }
  invalid(std::string("invalid type for field `") + key + "`, expected i64");
}

std::optional<std::string> optional_snapshot_text(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  // Only null and absence give nullopt; an empty string stays a present value, which later keeps a
  // caption of "" from being replaced by the prompt.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return text_of(*it, key);
}

// With an ordered J the order of these assignments is the key order of the stored text.
template <class J>
J to_json(const PublicationSnapshot& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  J out = J::object();
  out["library_id"] = s.library_id;
  out["directory_id"] = s.directory_id;
  out["image_id"] = s.image_id;
  out["content_sha256"] = opt(s.content_sha256);
  out["caption"] = opt(s.caption);
  out["alt_text"] = opt(s.alt_text);
  out["content_warning"] = opt(s.content_warning);
  out["tags"] = s.tags;
  out["rating"] = opt(s.rating);
  return out;
}

}  // namespace

PublicationSnapshot read_publication_snapshot(std::string_view text) {
  core::StrictParse parsed = core::parse_strict(text);
  if (!parsed.value) invalid(parsed.error);
  const core::Json& v = *parsed.value;
  if (!v.is_object()) invalid("invalid type, expected struct PublicationSnapshot");
  // Checked first because operator[] on a const value must not be given a missing key. A required
  // key holding null passes here and fails on its type below.
  for (const char* key : {"library_id", "directory_id", "image_id", "tags"})
    if (!v.contains(key)) invalid(std::string("missing field `") + key + "`");
  PublicationSnapshot s;
  s.library_id = text_of(v["library_id"], "library_id");
  s.directory_id = integer_of(v["directory_id"], "directory_id");
  s.image_id = integer_of(v["image_id"], "image_id");
  s.content_sha256 = optional_snapshot_text(v, "content_sha256");
  s.caption = optional_snapshot_text(v, "caption");
  s.alt_text = optional_snapshot_text(v, "alt_text");
  s.content_warning = optional_snapshot_text(v, "content_warning");
  const core::Json& tags = v["tags"];
  if (!tags.is_array()) invalid("invalid type for field `tags`, expected a sequence");
  for (const auto& tag : tags) s.tags.push_back(text_of(tag, "tags"));
  s.rating = optional_snapshot_text(v, "rating");
  return s;
}

std::string snapshot_to_json_text(const PublicationSnapshot& snapshot) {
  return core::dump_compact(to_json<core::OrderedJson>(snapshot));
}

core::OrderedJson snapshot_to_value(const PublicationSnapshot& snapshot) {
  return to_json<core::OrderedJson>(snapshot);
}

PublicationSnapshot build_publication_snapshot(const db::LibraryContext& primary, PublicationSnapshot s) {
  // An id without a database names no watched directory; opening it would create an empty one.
  if (!db::directory_db_exists(primary.directory_dbs.directories(), s.directory_id))
    throw AppError::not_found("Directory not found");
  // Declared outside the try so the pool outlives it; errors from the queries further down are not
  // turned into this message.
  std::optional<db::DbPool> pool;
  try {
    pool = db::directory_db_pool(primary.directory_dbs, s.directory_id);
  } catch (const std::exception&) {
    throw AppError::bad_request("Publication directory is unavailable");
  }
  ImageMedia media;
  std::vector<std::int64_t> tag_ids;
  {
    // The connection and its statements end with this block, before the file is hashed.
    auto conn = pool->get();
    // The lowest file id still marked present wins: with file 4 gone and 7 and 9 present, 7 is
    // used. An unknown image and one without a present file both give no row.
    auto st = conn->prepare(
        "SELECT f.original_path,i.rating,i.prompt FROM images i JOIN image_files f ON f.image_id=i.id "
        "WHERE i.id=?1 AND f.file_exists=1 ORDER BY f.id LIMIT 1");
    st.bind(1, s.image_id);
    if (!st.step()) throw AppError::bad_request("Publication media is unavailable");
    media.path = st.get<std::string>(0);
    media.rating = st.get<std::string>(1);
    media.prompt = st.get<std::optional<std::string>>(2);
    if (s.tags.empty()) {
      auto tags = conn->prepare("SELECT tag_id FROM image_tags WHERE image_id=?1 ORDER BY tag_id");
      tags.bind(1, s.image_id);
      while (tags.step()) tag_ids.push_back(tags.get<std::int64_t>(0));
    }
  }
  // Names follow tag id order, and an id without a name in the library is skipped: ids 3, 5, 8
  // with 5 unknown give two tags.
  if (s.tags.empty() && !tag_ids.empty()) {
    auto lib = primary.pool.get();
    for (std::int64_t id : tag_ids)
      if (auto name = lib->query_optional<std::string>("SELECT name FROM tags WHERE id=?1", id))
        s.tags.push_back(std::move(*name));
  }
  std::string digest;
  try {
    // The row may say the file exists when it can no longer be read, hence the same message as for
    // a missing row.
    digest = hash_media_file(media.path);
  } catch (const std::exception&) {
    throw AppError::bad_request("Publication media is unavailable");
  }
  // Byte for byte: a digest in capitals describes the same bytes but is not what we store.
  if (s.content_sha256 && *s.content_sha256 != digest) throw AppError::bad_request("Publication media changed");
  s.content_sha256 = std::move(digest);
  // Library id and rating replace whatever the request carried.
  s.library_id = primary.uuid;
  s.rating = std::move(media.rating);
  if (!s.caption) s.caption = std::move(media.prompt);
  return s;
}

}  // namespace tessara::online
