/*
 * Turns JSON bodies into typed records and passes them on to the library services. In each record
 * schema() pairs a JSON name with the field it fills, and where a service takes a struct of its
 * own, fields() or update() repacks the values. A new member therefore has to be added in each of
 * these places.
 */
#pragma once
// The request records of the parent-folder, path, ComfyUI and re-extraction routes.
#include <optional>
#include <string>

#include "server/request_readers.h"
#include "services/library/comfyui_nodes.h"
#include "services/library/watch_directories.h"

namespace tessara::routes::directories {

// Members bound with field_or_default carry an initializer, which is the value used when the body
// leaves them out; path has none.
struct ParentDirectoryCreate {
  std::string path;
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
    using P = ParentDirectoryCreate;
    return server::record("ParentDirectoryCreate", field("path", &P::path),
                          field_or_default("recursive", &P::recursive), field_or_default("auto_tag", &P::auto_tag),
                          field_or_default("auto_age_detect", &P::auto_age_detect),
                          field_or_default("show_images", &P::show_images),
                          field_or_default("show_videos", &P::show_videos),
                          field_or_default("show_music", &P::show_music), field("library_id", &P::library_id));
  }

  // Filled by position, so the order must match WatchDirectoryFields. Six booleans stand side by
  // side, and swapping two would still compile. The second slot has no counterpart in this request
  // and stays nullopt.
  services::WatchDirectoryFields fields() const {
    return {path, std::nullopt, recursive, auto_tag, auto_age_detect, show_images, show_videos, show_music,
            library_id};
  }
};

struct ParentDirectoryDelete {
  std::string path;
  std::optional<std::string> library_id;
  // Optional here; the removal handler reads an absent value as false.
  std::optional<bool> remove_children;

  static constexpr auto schema() {
    using server::field;
    using P = ParentDirectoryDelete;
    return server::record("ParentDirectoryDelete", field("path", &P::path), field("library_id", &P::library_id),
                          field("remove_children", &P::remove_children));
  }
};

struct UpdatePathRequest {
  std::string new_path;

  static constexpr auto schema() {
    return server::record("UpdatePathRequest", server::field("new_path", &UpdatePathRequest::new_path));
  }
};

// Each setting is optional, so an absent one reaches the service as nullopt and not as an empty
// string.
struct ComfyUIConfigUpdate {
  std::optional<std::string> comfyui_prompt_node_ids;
  std::optional<std::string> comfyui_negative_node_ids;
  std::optional<std::string> metadata_format;

  static constexpr auto schema() {
    using server::field;
    using C = ComfyUIConfigUpdate;
    return server::record("ComfyUIConfigUpdate", field("comfyui_prompt_node_ids", &C::comfyui_prompt_node_ids),
                          field("comfyui_negative_node_ids", &C::comfyui_negative_node_ids),
                          field("metadata_format", &C::metadata_format));
  }

  // Also filled by position, with three members of one type, so a wrong order would not be caught
  // by the compiler. The values are passed on unchecked; the route checks metadata_format before
  // calling this.
  services::ComfyuiConfigUpdate update() const {
    return {comfyui_prompt_node_ids, comfyui_negative_node_ids, metadata_format};
  }
};

}  // namespace tessara::routes::directories
