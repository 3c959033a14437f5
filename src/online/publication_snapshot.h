#pragma once
// The frozen record of what a publication sends: which library image, the metadata to publish and
// the SHA-256 of the media file's bytes when the user asked. Completed once from the library,
// stored as compact JSON text and never changed; delivery re-reads it and sends only bytes that
// still match the digest.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record_schema.h"

namespace tessara::db {
struct LibraryContext;
}

namespace tessara::online {

struct PublicationSnapshot {
  std::string library_id;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::optional<std::string> content_sha256;
  std::optional<std::string> caption;
  std::optional<std::string> alt_text;
  std::optional<std::string> content_warning;
  std::vector<std::string> tags;
  std::optional<std::string> rating;

  static constexpr auto schema() {
    return core::record("PublicationSnapshot", core::field("library_id", &PublicationSnapshot::library_id),
                        core::field("directory_id", &PublicationSnapshot::directory_id),
                        core::field("image_id", &PublicationSnapshot::image_id),
                        core::field("content_sha256", &PublicationSnapshot::content_sha256),
                        core::field("caption", &PublicationSnapshot::caption),
                        core::field("alt_text", &PublicationSnapshot::alt_text),
                        core::field("content_warning", &PublicationSnapshot::content_warning),
                        core::field("tags", &PublicationSnapshot::tags),
                        core::field("rating", &PublicationSnapshot::rating));
  }
};

// Reads a stored snapshot text: the four required fields must be there ("missing field `tags`"),
// no key twice ("duplicate field `x`"), the optional ones may be null or absent, others are
// ignored. Throws std::invalid_argument with the reason.
PublicationSnapshot read_publication_snapshot(std::string_view text);

// The stored form: compact, the nine keys in declaration order, absent values as null.
std::string snapshot_to_json_text(const PublicationSnapshot& snapshot);
// The same nine keys as a value for answers.
core::OrderedJson snapshot_to_value(const PublicationSnapshot& snapshot);

// The path of the image's first file still marked present, with the image's rating and prompt.
struct ImageMedia {
  std::string path;
  std::string rating;
  std::optional<std::string> prompt;
};

// Completes a requested snapshot from the primary library: the directory database of the
// snapshot's directory (NotFound "Directory not found" when it has none; none is created), the
// image's first existing file, the tags when none were asked for, the file's digest, the
// library's uuid, the image's rating and, without a caption, its prompt. BadRequest
// "Publication directory is unavailable", "Publication media is unavailable", "Publication media
// changed"; "Connection pool error: {}", "Database error: {}". Blocking.
PublicationSnapshot build_publication_snapshot(const db::LibraryContext& primary, PublicationSnapshot request);

}  // namespace tessara::online
