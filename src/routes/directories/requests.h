/*
 * Gives the directory handlers typed values in place of raw query strings and JSON bodies. Each
 * record pairs its members with a static schema() that ties wire names to member pointers, and the
 * server's readers fill the record from that. The creation and update records also convert
 * themselves into the service layer's structs, by position, so the order of those lists must match
 * the structs they fill.
 */
#pragma once
// The request records of the /api/directories routes, as the request readers map them.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "server/request_readers.h"
#include "services/library/directory_records.h"
#include "services/library/directory_update.h"
#include "services/library/watch_directories.h"

namespace tessara::server {
// The array holds names without values, so position is the one link between a name and its
// enumerator. Reordering either side alone would change what a request means.
template <>
struct EnumNames<services::DirectoryMediaType> {
  static constexpr std::array<std::string_view, 3> names{"image", "video", "music"};
};
}  // namespace tessara::server

namespace tessara::routes::directories {

// The optional library of the routes that address one directory.
struct LibraryIdQuery {
  std::optional<std::string> library_id;

  static constexpr auto schema() {
    return server::record("LibraryIdQuery", server::field("library_id", &LibraryIdQuery::library_id));
  }
};

struct DirectoryListQuery {
  std::optional<std::string> library_id;
  std::optional<services::DirectoryMediaType> media_type;

  static constexpr auto schema() {
    return server::record("DirectoryListQuery", server::field("library_id", &DirectoryListQuery::library_id),
                          server::field("media_type", &DirectoryListQuery::media_type));
  }
};

// Of these members only path must be sent: name and library_id are optionals, and the six flags go
// through field_or_default and keep their initializers. A body with just a path therefore gives
// auto_age_detect false and the other five flags true.
struct DirectoryCreate {
  std::string path;
  std::optional<std::string> name;
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
  bool show_images = true;
  bool show_videos = true;
  bool show_music = true;
  std::optional<std::string> library_id;

  static constexpr auto schema() {
    using server::field;
    using server::field_or_default;
    return server::record("DirectoryCreate", field("path", &DirectoryCreate::path),
                          field("name", &DirectoryCreate::name),
                          field_or_default("recursive", &DirectoryCreate::recursive),
                          field_or_default("auto_tag", &DirectoryCreate::auto_tag),
                          field_or_default("auto_age_detect", &DirectoryCreate::auto_age_detect),
                          field_or_default("show_images", &DirectoryCreate::show_images),
                          field_or_default("show_videos", &DirectoryCreate::show_videos),
                          field_or_default("show_music", &DirectoryCreate::show_music),
                          field("library_id", &DirectoryCreate::library_id));
  }

  // The list is positional and holds six bools in a row, so two swapped flags would still compile
  // and silently exchange their settings.
  services::WatchDirectoryFields fields() const {
    return {path, name, recursive, auto_tag, auto_age_detect, show_images, show_videos, show_music, library_id};
  }
};

// Every field optional; null counts as absent. The array form must hold all eleven.
struct DirectoryUpdate {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<bool> recursive;
  std::optional<bool> auto_tag;
  std::optional<bool> auto_age_detect;
  std::optional<bool> public_access;
  std::optional<bool> show_images;
  std::optional<bool> show_videos;
  std::optional<bool> show_music;
  std::optional<bool> family_safe;
  std::optional<bool> lan_visible;

  static constexpr auto schema() {
    using server::field;
    using D = DirectoryUpdate;
    return server::record("DirectoryUpdate", field("name", &D::name), field("enabled", &D::enabled),
                          field("recursive", &D::recursive), field("auto_tag", &D::auto_tag),
                          field("auto_age_detect", &D::auto_age_detect), field("public_access", &D::public_access),
                          field("show_images", &D::show_images), field("show_videos", &D::show_videos),
                          field("show_music", &D::show_music), field("family_safe", &D::family_safe),
                          field("lan_visible", &D::lan_visible));
  }

  // Empty optionals are passed on empty, which lets the update tell "not sent" from false. For a
  // body of {"enabled": false} the result has enabled set to false and the other ten members
  // empty. Nine of the members are adjacent optional bools, so a wrong order here would compile
  // too.
  services::DirectoryChanges changes() const {
    return {name,          enabled,     recursive,   auto_tag,   auto_age_detect, public_access,
            show_images,   show_videos, show_music,  family_safe, lan_visible};
  }
};

// The scan handler also uses a default-constructed ScanOptions when the request has no body, so
// this initializer decides the setting for a missing body as well as for a missing member.
struct ScanOptions {
  bool clean_deleted = false;

  static constexpr auto schema() {
    return server::record("ScanOptions", server::field_or_default("clean_deleted", &ScanOptions::clean_deleted));
  }
};

}  // namespace tessara::routes::directories
